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
        const Fst free = star(unite({other, freeToFree}));
        Fst result = concat({free, star(concat({freeToDigit, star(afterDigitToDigit), unite({other, afterDigitToFree}), free})),
                             optional(concat({freeToDigit, star(afterDigitToDigit)}))});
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
    Fst body = token + star(gap + token);
    if (lastTokens) {
        // Entered beside the next token after each gap, never instead of
        // one, so the tokens are not read twice over.
        const Fst lastWord = optional(punctuationRun) + *lastTokens;
        body = (body + optional(gap + lastWord)) | lastWord;
    }
    Fst result = leading + optional(body + optional(gap));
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
