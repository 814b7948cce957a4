// The tagged-text protocol and the sentence shape every language shares.
#include "Common.hpp"

#include <fst/arcsort.h>
#include <fst/rmepsilon.h>

#include <cctype>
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

Fst tagInside() { return star(utf8CharExcept(" \t\n\r\f\v<>")); }

Fst markupTagStart() {
    return concat({accept("<"), unite({byteRange('a', 'z'), byteRange('A', 'Z'), accept("/")}), tagInside()});
}

Fst markupTag() { return concat({markupTagStart(), accept(">")}); }

Fst markupTagEnd() {
    const Fst letter = unite({byteRange('a', 'z'), byteRange('A', 'Z')});
    return unite({concat({letter, tagInside(), accept("="), tagInside(), accept(">")}), accept("/>")});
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
        std::vector<Fst> outside = {fullWidthDigit};
        for (const auto& mark : options.notInNames) outside.push_back(accept(mark));
        const Fst character = weighted(difference(utf8CharExcept(" \t\n\r\f\v0123456789"), unite(outside)), 1);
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
    Fst classWord = optional(punctuationRun) + classTokens + optional(punctuationRun);
    if (options.markupAround) {
        const Fst tagBefore = weighted(nameToken(unite({markupTag(), markupTagEnd()})), 1);
        const Fst tagAfter = weighted(nameToken(unite({markupTag(), markupTagStart()})), 1);
        classWord = concat({optional(punctuationRun), optional(tagBefore), classTokens, optional(tagAfter), optional(punctuationRun)});
    }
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

Fst verbalizer(const Fst& classReaders, bool determinize, const Fst* nameValue) {
    const Fst value = nameValue ? optimize(compose(copyValue(), *nameValue)) : copyValue();
    const Fst name = concat({skipSpaces(), remove("tokens"), skipSpaces(), remove("{"), skipSpaces(),
                             readField("name", value), remove("}"), skipSpaces()});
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

// The generator's own encoder (the library's is C++20 and out of its reach).
std::string utf8(char32_t c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    static const unsigned lead[] = {0, 0xC0, 0xE0, 0xF0};
    const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    std::string out(1, static_cast<char>(lead[tail] | (c >> (6 * tail))));
    for (int k = tail - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
    return out;
}

namespace {

// Single characters as an acceptor.
Fst characters(const std::vector<std::string>& marks) {
    std::vector<Fst> parts;
    for (const auto& written : marks) parts.push_back(accept(written));
    return unite(parts);
}

Fst characters(const Pairs& marks) {
    std::vector<std::string> written;
    for (const auto& mark : marks) written.push_back(mark.first);
    return characters(written);
}

}  // namespace

Fst anyScriptDigit() {
    // The zeros of the scripts' runs of ten decimal digits.
    static const char32_t zeros[] = {0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66,
                                     0x0BE6, 0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040,
                                     0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0,
                                     0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0,
                                     0xFF10};
    Pairs pairs;
    for (const char32_t zero : zeros) {
        for (int d = 0; d <= 9; ++d) pairs.emplace_back(utf8(zero + static_cast<char32_t>(d)), std::string(1, static_cast<char>('0' + d)));
    }
    return stringMap(pairs);
}

std::string superscript(int d) {
    // One, two and three are Latin-1's; the others follow zero at U+2070.
    static const char32_t codes[] = {0x2070, 0x00B9, 0x00B2, 0x00B3, 0x2074, 0x2075, 0x2076, 0x2077, 0x2078, 0x2079};
    return utf8(codes[d]);
}

std::string subscript(int d) { return utf8(0x2080 + static_cast<char32_t>(d)); }

namespace {

Fst digitForms(std::string (*form)(int)) {
    Pairs pairs;
    for (int d = 0; d <= 9; ++d) pairs.emplace_back(form(d), std::string(1, static_cast<char>('0' + d)));
    return stringMap(pairs);
}

}  // namespace

Fst superscriptDigit() { return digitForms(superscript); }

Fst subscriptDigit() { return digitForms(subscript); }

const Pairs& fractionCharacters() {
    static const Pairs pairs = {{"½", "1/2"}, {"⅓", "1/3"}, {"⅔", "2/3"}, {"¼", "1/4"}, {"¾", "3/4"}, {"⅕", "1/5"},
                                {"⅖", "2/5"}, {"⅗", "3/5"}, {"⅘", "4/5"}, {"⅙", "1/6"}, {"⅚", "5/6"}, {"⅐", "1/7"},
                                {"⅛", "1/8"}, {"⅜", "3/8"}, {"⅝", "5/8"}, {"⅞", "7/8"}, {"⅑", "1/9"}, {"⅒", "1/10"}};
    return pairs;
}

Fst vulgarFraction() { return stringMap(fractionCharacters()); }

Fst codeNumber(const Fst& cardinal, const Fst& spelled) {
    return optimize(unite({compose(concat({byteRange('1', '9'), repeat(digit(), 0, 3)}), cardinal),
                           compose(unite({concat({accept("0"), star(digit())}), concat({byteRange('1', '9'), repeat(digit(), 4), star(digit())})}),
                                   spelled)}));
}

Fst leftoverSpeaker(const LeftoverNames& names) {
    const std::string& sep = names.separator;
    auto spoken = [](const Pairs& marks, const std::string& around) {
        Pairs said;
        for (const auto& [written, name] : marks) said.emplace_back(written, around + name + around);
        return stringMap(said);
    };
    const Fst anyDigit = removeOutput(anyScriptDigit());
    const Fst number = compose(plus(anyScriptDigit()), names.number);
    // A mark between two digits is spoken by its name there; kept as
    // written (or named as a symbol) elsewhere, at a cost, so that it is
    // spoken wherever it stands between numbers.
    const Fst betweenSaid = spoken(names.betweenDigits, sep);
    const Fst group = concat({number, star(concat({betweenSaid, number}))});
    // A named mark costs a little, so that a markup tag holding one is kept whole.
    const Fst symbolSaid = weighted(spoken(names.symbols, ""), 0.5f);
    // The spoken pieces in a row, set apart; two runs of digits are never
    // neighbours, so a run is read whole.
    const Fst marksSaid = concat({symbolSaid, star(concat({insert(sep), symbolSaid}))});
    const Fst gap = insert(sep);
    const Fst said = unite({concat({group, star(concat({gap, marksSaid, gap, group})), optional(concat({gap, marksSaid}))}),
                            concat({marksSaid, star(concat({gap, group, gap, marksSaid})), optional(concat({gap, group}))})});
    // What is copied: punctuation, spaces and markup tags, beside which a
    // spoken piece needs no separator, and the rest (letters), beside which
    // it does.
    std::string ascii;
    for (int c = 0x21; c < 0x7F; ++c) {
        if (!std::isalnum(c)) ascii += static_cast<char>(c);
    }
    Pairs marks;
    for (const char c : ascii) marks.emplace_back(std::string(1, c), "");
    for (const auto& [from, to] : std::vector<std::pair<char32_t, char32_t>>{
             {0xA1, 0xBF}, {0x2000, 0x206F}, {0x3000, 0x303F}, {0xFE30, 0xFE4F}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20},
             {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}}) {
        for (char32_t c = from; c <= to; ++c) marks.emplace_back(utf8(c), "");
    }
    const Fst named = unite({anyDigit, characters(names.symbols), characters(names.betweenDigits),
                             characters(names.keptBetweenLetters)});
    const Fst tag = markupTag();
    const Fst apart = unite({whitespace(), difference(characters(marks), named), tag,
                             weighted(characters(names.betweenDigits), 1.0f)});
    const Fst oneLetter = difference(utf8CharExcept(" \t\n\r\f\v"), unite({characters(marks), named}));
    // Letters, with the marks kept between two of them (and/or).
    const Fst letter = concat({oneLetter, star(concat({optional(characters(names.keptBetweenLetters)), oneLetter}))});
    const Fst copied = unite({apart, letter});
    const Fst before = unite({concat({letter, insert(sep)}), apart});  // the last copied before a spoken piece
    const Fst after = unite({concat({insert(sep), letter}), apart});   // the first copied after one
    const Fst between = unite({concat({insert(sep), letter, insert(sep)}), apart,
                               concat({after, star(copied), before})});
    const Fst withSpoken = concat({optional(concat({star(copied), before})), said, star(concat({between, said})),
                                   optional(concat({after, star(copied)}))});
    return optimize(unite({star(copied), withSpoken}));
}

// ---- Written shapes several languages read alike --------------------------

namespace {

Fst spacesAround(const Fst& mark) {
    const Fst spaces = optional(removeOutput(plus(accept(" "))));
    return concat({spaces, mark, spaces});
}

}  // namespace

Fst rangeDash() { return spacesAround(removeOutput(unite({accept("-"), accept("\xE2\x80\x93")}))); }

Fst rangeOf(const Fst& from, const Fst& word, const Fst& until) { return concat({from, rangeDash(), word, until}); }

Fst rateSlash() { return spacesAround(remove("/")); }

Fst dimensionCross() { return spacesAround(removeOutput(unite({accept("x"), accept("X"), accept("\xC3\x97")}))); }

std::vector<std::string> poweredSymbols(const std::string& symbol, int power) {
    const std::string digit = std::to_string(power);
    return {symbol + digit, symbol + (power == 2 ? "\xC2\xB2" : "\xC2\xB3"), symbol + "^" + digit};
}

std::vector<std::string> degreeSymbols(char scale) {
    const std::string letter(1, scale);
    std::vector<std::string> written = {"\xC2\xB0" + letter, "\xC2\xB0 " + letter, "\xC2\xBA" + letter};
    if (scale == 'C') written.push_back("\xE2\x84\x83");
    if (scale == 'F') written.push_back("\xE2\x84\x89");
    return written;
}

Fst zoneOffset(const Pairs& zones, const Fst& number, const std::string& plusWord, const std::string& minusWord) {
    const Fst sign = stringMap({{"+", " " + plusWord + " "}, {"-", " " + minusWord + " "},
                                {"\xE2\x88\x92", " " + minusWord + " "}});
    // Hours and minutes lose a leading zero (UTC+05:30 is five thirty).
    const Fst hours = compose(unite({concat({optional(remove("0")), digit()}), concat({byteRange('1', '2'), digit()})}), number);
    const Fst minute = compose(unite({concat({remove("0"), byteRange('1', '9')}), concat({byteRange('1', '5'), digit()})}), number);
    const Fst minutes = unite({remove(":00"), concat({remove(":"), insert(" "), minute})});
    // Four digits without a colon are hours and minutes too (GMT+0530).
    const Fst twoDigitHours = compose(unite({concat({remove("0"), digit()}), concat({byteRange('1', '2'), digit()})}), number);
    const Fst joinedMinutes = unite({remove("00"), concat({insert(" "), minute})});
    return optimize(concat({stringMap(zones), sign, unite({concat({hours, optional(minutes)}), concat({twoDigitHours, joinedMinutes})})}));
}

Fst dottedGroups(const Fst& group, const std::string& dot) {
    const Fst one = compose(repeat(digit(), 1, 3), group);
    const Fst next = concat({cross(".", " " + dot + " "), one});
    return optimize(concat({one, next, plus(next)}));
}

Fst serialCode(const Fst& letters, const Fst& number, const Pairs& marks) {
    const Fst mark = stringMap(marks);
    const Fst numberRun = compose(plus(digit()), number);
    const Fst gap = insert(" ");
    // Letters and digits alternate within a chunk, so that each run is read whole.
    const Fst chunk = unite({concat({letters, star(concat({gap, numberRun, gap, letters})), optional(concat({gap, numberRun}))}),
                             concat({numberRun, star(concat({gap, letters, gap, numberRun})), optional(concat({gap, letters}))})});
    const Fst code = concat({chunk, star(concat({mark, chunk}))});
    // A digit and a letter or a mark; a number alone or a fraction's shape
    // is no code.
    const Fst anyByte = star(byteRange(1, 255));
    const Fst fractionShape = concat({plus(digit()), optional(concat({accept("/"), plus(digit())}))});
    const Fst coded = difference(concat({anyByte, digit(), anyByte}), fractionShape);
    return optimize(compose(coded, code));
}

Fst hyphenatedDates(const Fst& month, const Fst& day, const Fst& year, const Fst& dayFirst) {
    const Fst dash = remove("-");
    return optimize(unite({concat({month, dash, day, optional(concat({dash, year}))}), concat({month, dash, year}),
                           concat({day, dash, month, optional(concat({dash, year})), dayFirst})}));
}

}  // namespace grammars
