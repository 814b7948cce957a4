// The tagged-text protocol and the sentence shape every language shares.
#include "Common.hpp"

#include <fst/arcsort.h>
#include <fst/rmepsilon.h>

namespace grammars {

Fst whitespace() { return anyOf(" \t\n\r\f\v"); }

Fst nonSpaceRun() { return plus(utf8CharExcept(" \t\n\r\f\v")); }

Fst punctuationMark() { return anyOf("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"); }

Fst digit() { return byteRange('0', '9'); }

Fst field(const std::string& key, const Fst& value) { return insert(key + ": \"") + value + insert("\" "); }

Fst classToken(const std::string& cls, const Fst& fields, float cost) {
    return optimize(weighted(insert("tokens { " + cls + " { ") + fields + insert("} } "), cost));
}

Fst nameToken(const Fst& word) { return insert("tokens { name: \"") + word + insert("\" } "); }

Fst sentence(const Fst& classTokens, const SentenceOptions& options) {
    const Fst punctuationRun = weighted(nameToken(plus(punctuationMark())), 1);
    const Fst classWord = optional(punctuationRun) + classTokens + optional(punctuationRun);
    const Fst word = optimize(weighted(nameToken(nonSpaceRun()), wordCost));
    const Fst token = classWord | word;
    Fst gap;
    if (options.keepSpaces) {
        gap = nameToken(plus(whitespace()));
    } else {
        gap = removeOutput(plus(whitespace()));
    }
    Fst leading = options.keepSpaces ? optional(nameToken(plus(whitespace()))) : optional(removeOutput(plus(whitespace())));
    Fst body = token + star(gap + token);
    Fst result = leading + optional(body + optional(gap));
    // A text of spaces only.
    fst::RmEpsilon(&result);
    fst::ArcSort(&result, fst::ILabelCompare<fst::StdArc>());
    return result;
}

Fst skipSpaces() { return star(remove(" ")); }

Fst copyValue() { return star(utf8CharExcept("")); }

Fst copyWords() { return star(utf8CharExcept("\"")); }

Fst keepOrder() { return insert("preserve_order: true "); }

Fst readKeepOrder() {
    return concat({remove("preserve_order"), skipSpaces(), remove(":"), skipSpaces(), remove("true"), skipSpaces()});
}

Fst readField(const std::string& key, const Fst& value) {
    return concat({remove(key), skipSpaces(), remove(":"), skipSpaces(), remove("\""), value, remove("\""),
                   skipSpaces()});
}

Fst readClass(const std::string& cls, const Fst& body) {
    return concat({skipSpaces(), remove("tokens"), skipSpaces(), remove("{"), skipSpaces(), remove(cls), skipSpaces(),
                   remove("{"), skipSpaces(), body, skipSpaces(), remove("}"), skipSpaces(), remove("}"),
                   skipSpaces()});
}

Fst verbalizer(const Fst& classReaders) {
    const Fst name = concat({skipSpaces(), remove("tokens"), skipSpaces(), remove("{"), skipSpaces(),
                             readField("name", copyValue()), remove("}"), skipSpaces()});
    Fst result = optimize(name | classReaders);
    return result;
}

Fst spaceCollapser() {
    const Fst other = utf8CharExcept(" ");
    const Fst spaces = cross(plus(accept(" ")), accept(" "));
    return optimize(star(other | spaces));
}

}  // namespace grammars
