// The tagged-text protocol and the sentence shape every language shares.
#include "Common.hpp"

#include <fst/arcsort.h>
#include <fst/rmepsilon.h>

#include <vector>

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

Fst writtenNumbers(const Fst& anyDigit, int top, int from) {
    Pairs pairs;
    for (int n = from; n <= top; ++n) {
        pairs.emplace_back(std::to_string(n), std::to_string(n));
        if (n < 10) pairs.emplace_back("0" + std::to_string(n), std::to_string(n));
    }
    return optimize(compose(star(anyDigit), stringMap(pairs)));
}

std::string romanNumeral(int n) {
    static const std::pair<int, const char*> values[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"},
                                                         {100, "C"},  {90, "XC"},  {50, "L"},  {40, "XL"},
                                                         {10, "X"},   {9, "IX"},   {5, "V"},   {4, "IV"},
                                                         {1, "I"}};
    std::string out;
    for (const auto& [value, letters] : values) {
        for (; n >= value; n -= value) out += letters;
    }
    return out;
}

Fst romanNumerals(int top) {
    Pairs pairs;
    for (int n = 1; n <= top; ++n) pairs.emplace_back(romanNumeral(n), std::to_string(n));
    return stringMap(pairs);
}

Fst plainToken(const std::string& cls, const Fst& fields) {
    return insert("tokens { " + cls + " { ") + fields + insert("} } ");
}

Fst sayWord(const std::string& spoken) { return insert("tokens { name: \"" + spoken + "\" } "); }

Fst sayMap(const Pairs& writtenToSpoken) {
    std::vector<Fst> parts;
    for (const auto& [written, spoken] : writtenToSpoken) parts.push_back(concat({remove(written), sayWord(spoken)}));
    return optimize(unite(parts));
}

namespace {

// Copies the states and arcs of `part` into `f`; returns the offset of its states.
int copyInto(Fst& f, const Fst& part) {
    const int offset = f.NumStates();
    for (int s = 0; s < part.NumStates(); ++s) f.AddState();
    for (int s = 0; s < part.NumStates(); ++s) {
        for (fst::ArcIterator<Fst> arcs(part, s); !arcs.Done(); arcs.Next()) {
            auto arc = arcs.Value();
            arc.nextstate += offset;
            f.AddArc(offset + s, arc);
        }
    }
    return offset;
}

// A machine of `hubs` states, all final, the first the start, where each
// edge reads its part from one hub to another: one copy of each part, where
// a regular expression over the same parts would repeat them. Each part must
// read something, or the hubs would form a cycle of arcs that read nothing.
struct Edge {
    int from;
    const Fst* part;
    int to;
};

Fst network(int hubs, const std::vector<Edge>& edges) {
    const auto one = fst::TropicalWeight::One();
    Fst f;
    for (int h = 0; h < hubs; ++h) f.SetFinal(f.AddState(), one);
    f.SetStart(0);
    for (const auto& edge : edges) {
        const Fst& part = *edge.part;
        const int offset = copyInto(f, part);
        f.AddArc(edge.from, fst::StdArc(0, 0, one, offset + part.Start()));
        for (int s = 0; s < part.NumStates(); ++s) {
            const auto w = part.Final(s);
            if (w != fst::TropicalWeight::Zero()) f.AddArc(offset + s, fst::StdArc(0, 0, w, edge.to));
        }
    }
    return f;
}

// Tokens separated by gaps, a gap after the last one allowed:
// (token gap)* token?, with one copy of `token`.
Fst separatedTokens(const Fst& token, const Fst& gap) { return network(2, {{0, &token, 1}, {1, &gap, 0}}); }

Fst sentenceOf(const Fst& classTokens, const SentenceOptions& options, const Fst* lastTokens) {
    if (options.adjacentTokens) {
        // Full-width digits are digits too: a name never takes one.
        const Fst fullWidthDigit = concat({accept("\xEF\xBC"), byteRange(0x90, 0x99)});
        const Fst character = weighted(difference(utf8CharExcept(" \t\n\r\f\v0123456789"), fullWidthDigit), 1);
        const Fst other = unite({weighted(nameToken(plus(character)), wordCost), nameToken(plus(whitespace()))});
        // Two classes never meet between two digits: "25:00" is not 2 and
        // 5:00, and a digit run too long for a number is not two numbers.
        // The sentence keeps whether the last class ended with a digit; the
        // next class must then start with something else.
        const Fst byte = byteRange(1, 255);
        const Fst digitByte = unite({digit(), concat({accept("\xEF\xBC"), byteRange(0x90, 0x99)})});
        auto inputs = [&](const Fst& language) { return optimize(compose(language, classTokens)); };
        const Fst anyText = star(byte);
        std::vector<Fst> opening = {digitByte};
        for (const auto& sign : options.signs) opening.push_back(accept(sign));
        const Fst startsWithDigit = concat({unite(opening), anyText});
        const Fst endsWithDigit = concat({anyText, digitByte});
        const Fst endsOther = difference(anyText, endsWithDigit);
        const Fst startsOther = difference(anyText, startsWithDigit);
        const Fst freeToDigit = inputs(endsWithDigit), freeToFree = inputs(endsOther);
        const Fst afterDigitToDigit = inputs(optimize(compose(startsOther, endsWithDigit)));
        const Fst afterDigitToFree = inputs(optimize(compose(startsOther, endsOther)));
        // Two hubs: the last class did not end with a digit (or none came
        // yet), or it did.
        Fst result = network(2, {{0, &other, 0}, {0, &freeToFree, 0}, {0, &freeToDigit, 1}, {1, &afterDigitToDigit, 1},
                                 {1, &afterDigitToFree, 0}, {1, &other, 0}});
        fst::RmEpsilon(&result);
        fst::ArcSort(&result, fst::ILabelCompare<fst::StdArc>());
        return result;
    }
    std::vector<Fst> marks = {options.spokenMarks.empty() ? punctuationMark()
                                                           : difference(punctuationMark(), anyOf(options.spokenMarks))};
    for (const auto& mark : options.extraPunctuation) marks.push_back(accept(mark));
    const Fst punctuationRun = weighted(nameToken(plus(unite(marks))), 1);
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
    Fst result;
    if (lastTokens) {
        // Entered beside the next token after each gap, never instead of
        // one, so the tokens are not read twice over.
        const Fst lastWord = optional(punctuationRun) + *lastTokens;
        Fst body = token + star(gap + token);
        body = (body + optional(gap + lastWord)) | lastWord;
        result = leading + optional(body + optional(gap));
    } else {
        result = leading + separatedTokens(token, gap);
    }
    // A text of spaces only.
    fst::RmEpsilon(&result);
    fst::ArcSort(&result, fst::ILabelCompare<fst::StdArc>());
    return result;
}

}  // namespace

Fst sentence(const Fst& classTokens, const SentenceOptions& options) { return sentenceOf(classTokens, options, nullptr); }

Fst sentence(const Fst& classTokens, const SentenceOptions& options, const Fst& lastTokens) {
    return sentenceOf(classTokens, options, &lastTokens);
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

Fst verbalizer(const Fst& classReaders, bool determinize) {
    const Fst name = concat({skipSpaces(), remove("tokens"), skipSpaces(), remove("{"), skipSpaces(),
                             readField("name", copyValue()), remove("}"), skipSpaces()});
    return determinize ? optimize(name | classReaders) : compact(optimize(name) | classReaders);
}

Fst spaceCollapser(const std::vector<std::string>& closingMarks) {
    const Fst other = utf8CharExcept(" ");
    const Fst spaces = cross(plus(accept(" ")), accept(" "));
    if (closingMarks.empty()) return optimize(star(other | spaces));
    // Both readings of a space before a mark stay; the one without the space is cheaper.
    std::vector<Fst> parts = {other, spaces};
    for (const auto& mark : closingMarks) parts.push_back(weighted(concat({remove(" "), star(remove(" ")), accept(mark)}), -1.0f));
    return compact(star(unite(parts)));
}

}  // namespace grammars
