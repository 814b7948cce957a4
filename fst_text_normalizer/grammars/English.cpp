// The English grammars: cardinals, ordinals, decimals, fractions, money,
// measures, dates, times, telephone numbers, electronic addresses and a few
// abbreviations, read as an American listener would hear them.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "Languages.hpp"

namespace grammars {

namespace {

const char* const ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                            "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                            "seventeen", "eighteen", "nineteen"};
const char* const tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
const char* const scales[] = {"", "thousand", "million", "billion", "trillion", "quadrillion", "quintillion"};
const char* const months[] = {"January", "February", "March", "April", "May", "June", "July",
                              "August", "September", "October", "November", "December"};

// The fraction characters (½, ⅓ ...) with their numerators and denominators.
std::vector<std::tuple<std::string, int, int>> fractionParts() {
    std::vector<std::tuple<std::string, int, int>> parts;
    for (const auto& [written, value] : fractionCharacters()) {
        const auto slash = value.find('/');
        parts.emplace_back(written, std::stoi(value.substr(0, slash)), std::stoi(value.substr(slash + 1)));
    }
    return parts;
}

// 1 to 999 in words, the American way: no "and", tens and units apart.
std::string under1000(int n) {
    std::string out;
    if (n >= 100) {
        out = std::string(ones[n / 100]) + " hundred";
        n %= 100;
        if (n == 0) return out;
        out += " ";
    }
    if (n < 20) return out + ones[n];
    out += tens[n / 10];
    if (n % 10) out += std::string(" ") + ones[n % 10];
    return out;
}

std::string words(std::int64_t n) {
    if (n == 0) return "zero";
    std::string out;
    int scale = 0;
    while (n > 0) {
        const int group = static_cast<int>(n % 1000);
        if (group) {
            std::string part = under1000(group);
            if (scale) part += std::string(" ") + scales[scale];
            out = out.empty() ? part : part + " " + out;
        }
        n /= 1000;
        ++scale;
    }
    return out;
}

std::string ordinalOf(const std::string& cardinal) {
    const auto space = cardinal.rfind(' ');
    const std::string head = space == std::string::npos ? "" : cardinal.substr(0, space + 1);
    const std::string last = space == std::string::npos ? cardinal : cardinal.substr(space + 1);
    static const Pairs irregular = {{"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
                                    {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
    for (const auto& [from, to] : irregular) {
        if (last == from) return head + to;
    }
    if (last.back() == 'y') return head + last.substr(0, last.size() - 1) + "ieth";
    return head + last + "th";
}

std::string suffixOf(int n) {
    if (n % 100 >= 11 && n % 100 <= 13) return "th";
    switch (n % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

// Years as SayAs reads them (1000 to 9999).
std::string yearWords(int n) {
    const int hi = n / 100, lo = n % 100;
    if (lo == 0) return n == 2000 || n == 1000 ? words(n) : words(hi) + " hundred";
    if (n >= 2001 && n <= 2009) return "two thousand " + words(lo);
    if (lo >= 10) return words(hi) + " " + words(lo);
    return words(hi) + " oh " + words(lo);
}

std::string pluralLast(const std::string& s) {
    if (s.back() == 'y') return s.substr(0, s.size() - 1) + "ies";
    return s + "s";
}


// One digit read as its word.
Fst digitWord() {
    Pairs pairs;
    for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), ones[d]);
    return stringMap(pairs);
}

// A run of digits read one by one, spaced.
Fst digitByDigit() { return optimize(digitWord() + star(insert(" ") + digitWord())); }

// Digits without a leading zero, up to 10^15 − 1, to words. Built by group:
// a group of three digits reads hundreds, then tens and units.
Fst tensAndUnits() {  // "01".."99" -> words (two digits)
    Pairs pairs;
    for (int n = 1; n <= 99; ++n) {
        char two[12];
        std::snprintf(two, sizeof two, "%02d", n);
        pairs.emplace_back(two, under1000(n));
    }
    return stringMap(pairs);
}

// Three digits (000..999) to " <words>", or nothing for 000.
Fst groupOfThree() {
    const Fst tu = tensAndUnits();
    const Fst hundreds = concat({byteRange('1', '9'), insert(" hundred")});
    const Fst hundredsWords = compose(hundreds, stringMap({{"1 hundred", "one hundred"}, {"2 hundred", "two hundred"},
        {"3 hundred", "three hundred"}, {"4 hundred", "four hundred"}, {"5 hundred", "five hundred"},
        {"6 hundred", "six hundred"}, {"7 hundred", "seven hundred"}, {"8 hundred", "eight hundred"},
        {"9 hundred", "nine hundred"}}));
    return optimize(unite({remove("000"), concat({remove("0"), insert(" "), tu}),
                           concat({insert(" "), hundredsWords, remove("00")}),
                           concat({insert(" "), hundredsWords, insert(" "), tu})}));
}

// The leading group: 1 to 3 digits, no leading zero, to "<words>".
Fst leadingGroup() {
    std::vector<Fst> parts;
    Pairs small;
    for (int n = 1; n <= 99; ++n) small.emplace_back(std::to_string(n), under1000(n));
    const Fst g3 = groupOfThree();
    // Three digits starting 1-9: the group reader without its leading space.
    const Fst threeDigits = compose(concat({byteRange('1', '9'), repeat(digit(), 2)}), g3);
    const Fst trimmed = compose(threeDigits, concat({remove(" "), star(utf8CharExcept(""))}));
    return optimize(stringMap(small) | trimmed);
}

Fst cardinalWords() {
    const Fst lead = leadingGroup();
    const Fst g3 = groupOfThree();
    std::vector<Fst> lengths = {cross("0", "zero"), lead};
    for (int groups = 2; groups <= 7; ++groups) {
        Fst number = concat({lead, insert(std::string(" ") + scales[groups - 1])});
        for (int s = groups - 2; s >= 0; --s) {
            // A later group with its scale, or nothing when it is 000.
            Fst withScale = g3;
            if (s) {
                withScale = optimize(unite({remove("000"),
                                            compose(difference(repeat(digit(), 3), accept("000")),
                                                    concat({g3, insert(std::string(" ") + scales[s])}))}));
            }
            number = number + withScale;
        }
        lengths.push_back(optimize(number));
    }
    return optimize(unite(lengths));
}

// Digits with optional thousands commas to digits alone (classify side).
Fst plainNumber() {
    const Fst lead = concat({byteRange('1', '9'), repeat(digit(), 0, 2)});
    // Groups of three after commas, or after no-break or narrow no-break spaces (1 000 000).
    const Fst groupMark = unite({remove(","), remove("\xC2\xA0"), remove("\xE2\x80\xAF")});
    const Fst withCommas = concat({lead, plus(concat({groupMark, repeat(digit(), 3)}))});
    const Fst without = concat({byteRange('1', '9'), repeat(digit(), 0, 14)});
    return optimize(unite({accept("0"), without, withCommas}));
}

// The scale words an amount may carry, the Indian ones too (1.5 lakh rupees).
Fst quantityWord() {
    return stringMap({{"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"},
                      {"trillion", "trillion"}, {"lakh", "lakh"}, {"lakhs", "lakh"}, {"crore", "crore"},
                      {"crores", "crore"}});
}

// A scale written short after an amount: $5k, $4.2bn, €8m, $3 mln.
Fst quantityAbbreviation() {
    return stringMap({{"k", "thousand"}, {"K", "thousand"}, {"m", "million"}, {"M", "million"}, {"mn", "million"},
                      {"mln", "million"}, {"MM", "million"}, {"b", "billion"}, {"B", "billion"}, {"bn", "billion"},
                      {"Bn", "billion"}, {"BN", "billion"}, {"tn", "trillion"}, {"trn", "trillion"},
                      {"T", "trillion"}});
}

std::string spelledDigits(const std::string& digits) {
    std::string out;
    for (const char c : digits) out += (out.empty() ? "" : " ") + std::string(ones[c - '0']);
    return out;
}

// Two digits said after another number: 05 is "zero five".
std::string pairWords(int n) { return n < 10 ? std::string("zero ") + ones[n] : words(n); }

// Digits as English speakers read them in a house number: up to two as a
// number, three as a digit and a pair (seven thirty seven, three zero
// five), four as two pairs (forty ninety, eleven hundred, two
// thousand five); a leading zero or a longer run digit by digit.
Fst pairedNumber() {
    Pairs small, pair, roundHigh, thousandsAndUnits;
    for (int n = 0; n <= 99; ++n) {
        char two[12];
        std::snprintf(two, sizeof two, "%02d", n);
        small.emplace_back(std::to_string(n), words(n));
        if (n > 0) pair.emplace_back(two, pairWords(n));
        if (n >= 10 && n % 10 == 0) roundHigh.emplace_back(std::to_string(n), words(n));
    }
    for (int n = 1; n <= 9; ++n) thousandsAndUnits.emplace_back(std::to_string(n), words(n) + " thousand");
    const Fst nonZero = byteRange('1', '9');
    const Fst pairs = stringMap(pair);
    const Fst oneDigit = stringMap(Pairs(small.begin() + 1, small.begin() + 10));
    // Twelve, forty three: a first pair that is not a multiple of ten.
    const Fst highPair = compose(concat({nonZero, nonZero}), stringMap(small));
    return optimize(unite({
        stringMap(small),
        concat({oneDigit, insert(" "), pairs}),
        concat({oneDigit, cross("00", " hundred")}),
        concat({highPair, insert(" "), pairs}),
        concat({highPair, cross("00", " hundred")}),
        concat({stringMap(roundHigh), insert(" "), compose(concat({nonZero, digit()}), pairs)}),
        concat({stringMap(thousandsAndUnits), remove("0"), unite({remove("00"), concat({remove("0"), insert(" "), oneDigit})})}),
        compose(concat({accept("0"), plus(digit())}), digitByDigit()),
        compose(concat({nonZero, repeat(digit(), 4), star(digit())}), digitByDigit())}));
}

std::string lowerCase(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upperCase(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// `item`, then any number of `separator` and `item` again, with one copy of
// `item`: the separator leads from its ends back to its start.
Fst separatedBy(const Fst& item, const Fst& separator) {
    Fst result(item);
    const auto offset = result.NumStates();
    std::vector<fst::StdArc::StateId> itemEnds;
    for (fst::StateIterator<Fst> states(item); !states.Done(); states.Next()) {
        if (item.Final(states.Value()) != fst::TropicalWeight::Zero()) itemEnds.push_back(states.Value());
    }
    for (fst::StateIterator<Fst> states(separator); !states.Done(); states.Next()) result.AddState();
    for (fst::StateIterator<Fst> states(separator); !states.Done(); states.Next()) {
        const auto state = states.Value();
        for (fst::ArcIterator<Fst> arcs(separator, state); !arcs.Done(); arcs.Next()) {
            auto arc = arcs.Value();
            arc.nextstate += offset;
            result.AddArc(state + offset, arc);
        }
        const auto weight = separator.Final(state);
        if (weight != fst::TropicalWeight::Zero()) result.AddArc(state + offset, fst::StdArc(0, 0, weight, result.Start()));
    }
    for (const auto end : itemEnds) {
        result.AddArc(end, fst::StdArc(0, 0, item.Final(end), separator.Start() + offset));
    }
    return compact(result);
}

// What no class reads is still spoken: a run of up to four digits as a
// number, a longer one or one with a leading zero digit by digit, and the
// marks by their names.
LeftoverNames leftoverNames() {
    LeftoverNames names;
    names.number = codeNumber(cardinalWords(), digitByDigit());
    names.symbols = {{"@", "at"}, {"%", "percent"}, {"$", "dollar"}, {"\xE2\x82\xAC", "euro"}, {"\xC2\xA3", "pound"},
                     {"\xC2\xA5", "yen"}, {"\xE2\x82\xB9", "rupee"}, {"\xE2\x82\xA9", "won"}, {"\xC2\xA2", "cent"},
                     {"+", "plus"}, {"=", "equals"}, {"*", "asterisk"}, {"#", "hash"}, {"&", "and"}, {"^", "caret"},
                     {"<", "less than"}, {">", "greater than"}, {"\xC2\xB0", "degrees"}, {"\xC2\xBA", "degrees"},
                     {"\xC3\x97", "times"},
                     {"\xC3\xB7", "divided by"}, {"\xE2\x88\x95", "divided by"}, {"\xE2\x88\x97", "times"},
                     {"\xE2\x88\x99", "dot"}, {"\xE2\x8B\x85", "dot"}, {"\xC2\xB1", "plus or minus"},
                     {"\xE2\x88\x92", "minus"}, {"\xE2\x89\xA4", "less than or equal to"},
                     {"\xE2\x89\xA5", "greater than or equal to"}, {"\xE2\x89\xA6", "less than or equal to"},
                     {"\xE2\x89\xA7", "greater than or equal to"}, {"\xE2\x89\xA0", "not equal to"},
                     {"\xE2\x89\x88", "approximately"}, {"\xE2\x88\x9A", "square root of"}, {"\xCF\x80", "pi"},
                     {"\xE2\x88\x9E", "infinity"}, {"\xC2\xA7", "section"}, {"\xC2\xB6", "paragraph"}};
    names.symbols.emplace_back("/", "slash");
    // The signs of logic, sets and relational algebra (A ∪ B, ∀x, R ⋈ S).
    names.symbols.insert(names.symbols.end(), {
        {"\xE2\x88\xAA", "union"}, {"\xE2\x88\xA9", "intersection"}, {"\xE2\x88\x80", "for all"},
        {"\xE2\x88\x83", "there exists"}, {"\xE2\x88\x84", "there does not exist"}, {"\xE2\x88\x85", "empty set"},
        {"\xE2\x88\x91", "sum"}, {"\xE2\x88\x8F", "product"}, {"\xE2\x88\xAB", "integral"},
        {"\xE2\x88\x82", "partial"}, {"\xE2\x88\x87", "nabla"}, {"\xE2\x8B\x88", "join"},
        {"\xE2\x9F\x95", "left outer join"}, {"\xE2\x9F\x96", "right outer join"},
        {"\xE2\x9F\x97", "full outer join"}, {"\xE2\x8B\x89", "left semijoin"}, {"\xE2\x8B\x8A", "right semijoin"},
        {"\xE2\x88\xA7", "and"}, {"\xE2\x88\xA8", "or"}, {"\xC2\xAC", "not"}, {"\xE2\x87\x92", "implies"},
        {"\xE2\x87\x94", "if and only if"}, {"\xE2\x89\xA1", "is equivalent to"},
        {"\xE2\x88\x9D", "is proportional to"}, {"\xE2\x88\xB4", "therefore"}, {"\xE2\x88\xB5", "because"},
        {"\xE2\x88\x88", "element of"}, {"\xE2\x88\x89", "not an element of"}, {"\xE2\x88\x8B", "contains"},
        {"\xE2\x8A\x82", "subset of"}, {"\xE2\x8A\x83", "superset of"}, {"\xE2\x8A\x86", "subset of or equal to"},
        {"\xE2\x8A\x87", "superset of or equal to"}, {"\xE2\x8A\x84", "not a subset of"},
        {"\xE2\x89\xAA", "much less than"}, {"\xE2\x89\xAB", "much greater than"}, {"\xE2\x8A\x95", "exclusive or"},
        {"\xE2\x8A\x97", "tensor product"}, {"\xE2\x88\xA0", "angle"}, {"\xE2\x88\xA5", "parallel to"},
        {"\xE2\x8A\xA5", "perpendicular to"}, {"\xE2\x89\x85", "congruent to"}, {"\xE2\x88\x96", "set minus"}});
    // Raised and lowered digits and the fraction characters (x², H₂O, ½)
    // where no class reads them.
    names.symbols.emplace_back("\xE2\x84\x83", "degrees Celsius");
    names.symbols.emplace_back("\xE2\x84\x89", "degrees Fahrenheit");
    for (int d = 0; d <= 9; ++d) {
        names.symbols.emplace_back(superscript(d), d == 2 ? "squared" : d == 3 ? "cubed" : ones[d]);
        names.symbols.emplace_back(subscript(d), ones[d]);
    }
    for (const auto& [written, numerator, denominator] : fractionParts()) {
        const std::string name = denominator == 2 ? "half" : denominator == 4 ? "quarter" : ordinalOf(words(denominator));
        names.symbols.emplace_back(written, words(numerator) + " " + name + (numerator > 1 ? "s" : ""));
    }
    names.keptBetweenLetters = {"/"};
    names.betweenDigits = {{"*", "times"}, {".", "point"}};
    return names;
}

}  // namespace

LanguageGrammars buildEnglish() {
    const Fst space = removeOutput(plus(anyOf(" ")));
    const Fst number = plainNumber();
    const Fst digits = plus(digit());
    // A minus sign as typed or as typeset (U+2212).
    const Fst sign = optional(field("negative", unite({accept("-"), cross("\xE2\x88\x92", "-")})));
    std::vector<Fst> classes;

    // Cardinals (digits kept; the verbalizer reads them), leading zeros and
    // long runs included.
    // The tokens that ranges and hyphenated measures are made of.
    const Fst cardinalToken = classToken("cardinal", sign + field("integer", number), 1.0f);
    Fst ordinalToken, decimalToken, measureToken, yearToken, timeToken, moneyToken, moneyAmount, moneyLarge, moneyLargeToken,
        percentToken, hyphenatedWord, monthDayToken, factorToken;
    // Tokens read only at the very end of the text: an abbreviation whose
    // full stop also ends the sentence keeps it (at 6 a.m.).
    std::vector<Fst> last, endsSentence;
    const Fst fullStop = nameToken(insert("."));
    // These tokens and the forms that begin with one of them are merged into
    // one machine, so that a number is read once by their shared beginnings
    // rather than once per form.
    std::vector<Fst> numberLed;
    numberLed.push_back(cardinalToken);
    // Numbers in words up to the quintillions where commas group them; a
    // run of more than fifteen digits without them is read digit by digit.
    classes.push_back(classToken("cardinal", field("integer", repeat(digit(), 1, 15)), 3.0f));
    classes.push_back(weighted(nameToken(compose(concat({repeat(digit(), 16), star(digit())}), digitByDigit())), 3.0f));
    classes.push_back(classToken("cardinal", sign + concat({field("integer", number), space,
                                                            field("quantity", quantityWord())}), 0.9f));
    // Ordinals with the suffix that fits the last two digits (1st, 11th,
    // 22nd, 5,000th), any number the cardinal reads.
    {
        const Fst anyDigits = star(unite({digit(), accept(",")}));
        const Fst notAfterOne = optional(concat({anyDigits, anyOf("023456789")}));
        auto suffix = [](const std::string& s) {
            std::string upper = s;
            for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return unite({remove(s), remove(upper)});
        };
        const Fst written = unite({concat({notAfterOne, accept("1"), suffix("st")}),
                                   concat({notAfterOne, accept("2"), suffix("nd")}),
                                   concat({notAfterOne, accept("3"), suffix("rd")}),
                                   concat({anyDigits, accept("1"), digit(), suffix("th")}),
                                   concat({notAfterOne, anyOf("0456789"), suffix("th")})});
        // The number with its suffix dropped, read as the cardinal reads it.
        const Fst ordinalNumber = optimize(compose(written, number));
        ordinalToken = classToken("ordinal", field("integer", ordinalNumber), 1.0f);
        numberLed.push_back(ordinalToken);
    }
    // Decimals: 3.14, .5, -2.5, 1.5 million.
    const Fst decimalFields = concat({optional(field("integer_part", number)), remove("."),
                                      field("fractional_part", digits)});
    decimalToken = classToken("decimal", sign + decimalFields, 1.0f);
    numberLed.push_back(decimalToken);
    // Percentages: a number before "%." is a percentage and a full stop, not
    // a number and a run of marks.
    {
        const Fst amount = unite({insert("cardinal { ") + sign + field("integer", number) + insert("} "),
                                  insert("decimal { ") + sign + decimalFields + insert("} ")});
        percentToken = classToken("measure", concat({amount, optional(space), field("units", accept("%"))}), 0.9f);
        numberLed.push_back(percentToken);
    }
    classes.push_back(classToken("decimal", sign + concat({decimalFields, space, field("quantity", quantityWord())}), 0.9f));
    // A scale written short and joined to its number: 2.5k, 10k, 4bn (a
    // capital K stays a letter: 4K, a 5K run).
    {
        // After a decimal the capitals are scales too (1.2M users, 2.5B).
        const Pairs shortScales = {{"k", "thousand"}, {"bn", "billion"}, {"mln", "million"}};
        Pairs decimalScales = shortScales;
        decimalScales.insert(decimalScales.end(), {{"K", "thousand"}, {"M", "million"}, {"B", "billion"}});
        classes.push_back(classToken("cardinal", sign + concat({field("integer", number), field("quantity", stringMap(shortScales))}), 0.9f));
        classes.push_back(classToken("decimal", sign + concat({decimalFields, field("quantity", stringMap(decimalScales))}), 0.9f));
    }
    // Fractions: 1/2, 3/4, 2 1/2.
    {
        // Any whole numbers up to seven digits over a denominator from 2,
        // which may carry an ordinal's suffix (1/4th).
        const Fst whole = concat({byteRange('1', '9'), repeat(digit(), 0, 6)});
        const Fst denominator = concat({difference(whole, accept("1")),
                                        optional(removeOutput(stringMap({{"st", ""}, {"nd", ""}, {"rd", ""}, {"th", ""},
                                                                         {"ST", ""}, {"ND", ""}, {"RD", ""}, {"TH", ""}})))});
        const Fst fraction = concat({field("numerator", whole), remove("/"), field("denominator", denominator)});
        classes.push_back(classToken("fraction", concat({sign, fraction}), 1.0f));
        const Fst mixed = concat({field("integer_part", number), space, fraction});
        classes.push_back(classToken("fraction", concat({field("negative", accept("-")), mixed}), 0.9f));
        classes.push_back(classToken("fraction", mixed, 0.9f));
        // A mixed number before its noun reads the fraction as an adjective:
        // two and three quarter cups (but two and three quarters of a cup).
        const Fst notNoun = stringMap({{"of", ""}, {"and", ""}, {"or", ""}, {"to", ""}, {"in", ""}, {"on", ""},
                                       {"at", ""}, {"for", ""}, {"by", ""}, {"from", ""}, {"is", ""}, {"are", ""},
                                       {"was", ""}, {"were", ""}, {"with", ""}, {"than", ""}, {"times", ""}});
        const Fst noun = difference(plus(byteRange('a', 'z')), notNoun);
        classes.push_back(optimize(concat({classToken("fraction", concat({mixed, field("morphosyntactic_features", insert("adjective"))}), 0.8f),
                                           space, nameToken(noun)})));
        // The vulgar fraction characters, alone or after a whole number (2½).
        std::vector<Fst> characters;
        for (const auto& [written, numerator, denominator] : fractionParts()) {
            characters.push_back(concat({remove(written), field("numerator", insert(std::to_string(numerator))),
                                         field("denominator", insert(std::to_string(denominator)))}));
        }
        const Fst character = optimize(unite(characters));
        classes.push_back(classToken("fraction", concat({optional(concat({field("integer_part", number), optional(space)})),
                                                         character}), 0.8f));
        // Said as people say them.
        classes.push_back(weighted(nameToken(stringMap({{"24/7", "twenty four seven"}, {"50-50", "fifty fifty"}, {"50/50", "fifty fifty"},
                                                        {"9/11", "nine eleven"}})), 0.5f));
    }
    // Money: the currency's name (singular) in the tag, its symbol or code
    // before or after the amount; amounts shared by every currency.
    {
        const Fst pre = stringMap({{"$", "dollar"}, {"US$", "US dollar"}, {"\xE2\x82\xAC", "euro"},
                                   {"\xC2\xA3", "pound"}, {"\xC2\xA5", "yen"}, {"\xE2\x82\xB9", "rupee"},
                                   {"Rs.", "rupee"}, {"Rs", "rupee"}, {"\xE2\x82\xA9", "won"},
                                   {"\xE2\x82\xBD", "ruble"}, {"\xE2\x82\xB1", "peso"}, {"R$", "real"},
                                   {"C$", "Canadian dollar"}, {"CA$", "Canadian dollar"}, {"A$", "Australian dollar"},
                                   {"AU$", "Australian dollar"}, {"HK$", "Hong Kong dollar"}, {"\xE2\x82\xAA", "shekel"},
                                   {"\xE2\x82\xBA", "lira"}, {"\xE2\x82\xA6", "naira"}, {"\xE0\xB8\xBF", "baht"},
                                   {"\xE2\x82\xAB", "dong"}});
        const Fst post = stringMap({{"$", "dollar"}, {"\xE2\x82\xAC", "euro"}, {"\xC2\xA3", "pound"}, {"\xC2\xA5", "yen"},
                                    {"\xE2\x82\xB9", "rupee"}, {"\xE2\x82\xA9", "won"}, {"\xE2\x82\xBD", "ruble"},
                                    {"\xE2\x82\xAA", "shekel"}, {"\xE2\x82\xBA", "lira"}, {"\xE2\x82\xAB", "dong"},
                                    {"\xE2\x82\xA6", "naira"}, {"\xE0\xB8\xBF", "baht"}, {"\xE2\x82\xB1", "peso"}});
        const Fst codes = stringMap({{"USD", "dollar"}, {"EUR", "euro"}, {"GBP", "pound"}, {"JPY", "yen"},
                                     {"INR", "rupee"}, {"KRW", "won"}, {"CNY", "yuan"}, {"RMB", "yuan"},
                                     {"CHF", "Swiss franc"}, {"CAD", "Canadian dollar"}, {"AUD", "Australian dollar"},
                                     {"HKD", "Hong Kong dollar"}, {"RUB", "ruble"}, {"MXN", "peso"}, {"BRL", "real"},
                                     {"ZAR", "rand"}, {"ILS", "shekel"}, {"TRY", "lira"}, {"NGN", "naira"},
                                     {"THB", "baht"}, {"VND", "dong"}});
        // Cents: zeros past the second digit say nothing ($20.500).
        const Fst cents = optimize(unite({concat({repeat(digit(), 2), star(remove("0"))}), concat({digit(), insert("0")})}));
        const Fst amount = concat({field("integer_part", number), optional(concat({remove("."), field("fractional_part", cents)}))});
        // More than two digits after the point: a decimal amount ($3.250).
        const Fst decimalAmount = concat({field("integer_part", number), remove("."),
                                          field("decimal_part", difference(concat({repeat(digit(), 3), star(digit())}),
                                                                           concat({repeat(digit(), 2), plus(accept("0"))})))});
        const Fst large = concat({field("integer_part", number),
                                  optional(concat({remove("."), field("decimal_part", digits)})),
                                  unite({concat({space, field("quantity", quantityWord())}),
                                         concat({optional(space), field("quantity", quantityAbbreviation())})})});
        // Three decimals or more without a whole part ($.525): point and digits.
        const Fst decimalAlone = concat({remove("."), field("decimal_part", difference(concat({repeat(digit(), 3), star(digit())}),
                                                                                       concat({repeat(digit(), 2), plus(accept("0"))})))});
        // Cents alone ($.25): a whole part of 0, which the reader leaves out.
        const Fst centsAlone = concat({field("integer_part", insert("0")), remove("."), field("fractional_part", cents)});
        const Fst gap = optional(space);
        moneyAmount = amount;
        moneyLarge = large;
        moneyLargeToken = classToken("money", concat({field("currency_maj", pre), gap, large}), 0.8f);
        moneyToken = classToken("money", concat({field("currency_maj", pre), amount}), 1.0f);
        numberLed.push_back(moneyToken);
        const Fst amounts = unite({amount, decimalAmount, centsAlone, decimalAlone});
        classes.push_back(classToken("money", unite({concat({field("currency_maj", pre), unite({decimalAmount, centsAlone, decimalAlone})}),
                                                     concat({field("currency_maj", pre), space, amounts}),
                                                     concat({field("currency_maj", codes), gap, amounts}),
                                                     concat({amounts, gap, field("currency_maj", unite({codes, post}))})}),
                                     1.0f));
        classes.push_back(classToken("money", unite({concat({field("currency_maj", unite({pre, codes})), gap, large}),
                                                     concat({large, gap, field("currency_maj", unite({codes, post}))})}),
                                     0.8f));
    }
    // Measures: an amount and a unit symbol; the verbalizer chooses singular or plural.
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> units = {
        {"km", {"kilometer", "kilometers"}},    {"m", {"meter", "meters"}},
        {"cm", {"centimeter", "centimeters"}},  {"mm", {"millimeter", "millimeters"}},
        {"kg", {"kilogram", "kilograms"}},      {"g", {"gram", "grams"}},
        {"mg", {"milligram", "milligrams"}},    {"lb", {"pound", "pounds"}},
        {"lbs", {"pound", "pounds"}},           {"oz", {"ounce", "ounces"}},
        {"mi", {"mile", "miles"}},              {"ft", {"foot", "feet"}},
        {"yd", {"yard", "yards"}},              {"mph", {"mile per hour", "miles per hour"}},
        {"km/h", {"kilometer per hour", "kilometers per hour"}},
        {"kph", {"kilometer per hour", "kilometers per hour"}},
        {"l", {"liter", "liters"}},             {"L", {"liter", "liters"}},
        {"ml", {"milliliter", "milliliters"}},  {"mL", {"milliliter", "milliliters"}},
        {"\xC2\xB0" "C", {"degree Celsius", "degrees Celsius"}},
        {"\xC2\xB0" "F", {"degree Fahrenheit", "degrees Fahrenheit"}},
        {"%", {"percent", "percent"}},          {"GB", {"gigabyte", "gigabytes"}},
        {"\xC2\xA2", {"cent", "cents"}},
        {"MB", {"megabyte", "megabytes"}},      {"TB", {"terabyte", "terabytes"}},
        {"kB", {"kilobyte", "kilobytes"}},      {"KB", {"kilobyte", "kilobytes"}},
        {"Hz", {"hertz", "hertz"}},             {"kHz", {"kilohertz", "kilohertz"}},
        {"MHz", {"megahertz", "megahertz"}},    {"GHz", {"gigahertz", "gigahertz"}},
        {"kW", {"kilowatt", "kilowatts"}},      {"W", {"watt", "watts"}},
        {"V", {"volt", "volts"}},               {"ms", {"millisecond", "milliseconds"}},
        // The abbreviations of time, weight, data and rate as people write
        // them, singular and plural alike: the count decides the spoken form.
        {"sec", {"second", "seconds"}},         {"secs", {"second", "seconds"}},
        {"min", {"minute", "minutes"}},         {"mins", {"minute", "minutes"}},
        {"h", {"hour", "hours"}},               {"hr", {"hour", "hours"}},
        {"hrs", {"hour", "hours"}},             {"wk", {"week", "weeks"}},
        {"wks", {"week", "weeks"}},             {"mo", {"month", "months"}},
        {"mos", {"month", "months"}},           {"yr", {"year", "years"}},
        {"yrs", {"year", "years"}},             {"kgs", {"kilogram", "kilograms"}},
        {"gb", {"gigabyte", "gigabytes"}},      {"mb", {"megabyte", "megabytes"}},
        {"tb", {"terabyte", "terabytes"}},      {"kb", {"kilobyte", "kilobytes"}},
        {"Mbps", {"megabit per second", "megabits per second"}},
        {"mbps", {"megabit per second", "megabits per second"}},
        {"Gbps", {"gigabit per second", "gigabits per second"}},
        {"gbps", {"gigabit per second", "gigabits per second"}},
        {"kbps", {"kilobit per second", "kilobits per second"}},
        {"km/hr", {"kilometer per hour", "kilometers per hour"}},
        {"kmh", {"kilometer per hour", "kilometers per hour"}},
        {"m/s", {"meter per second", "meters per second"}},
        {"sq ft", {"square foot", "square feet"}},  {"sq mi", {"square mile", "square miles"}},
        {"sq km", {"square kilometer", "square kilometers"}},
        {"km\xC2\xB2", {"square kilometer", "square kilometers"}},
        {"m\xC2\xB2", {"square meter", "square meters"}},
        {"gal", {"gallon", "gallons"}},         {"ha", {"hectare", "hectares"}},
        {"kWh", {"kilowatt hour", "kilowatt hours"}},  {"MW", {"megawatt", "megawatts"}},
        {"GW", {"gigawatt", "gigawatts"}},      {"kcal", {"kilocalorie", "kilocalories"}},
        {"tsp", {"teaspoon", "teaspoons"}},     {"tbsp", {"tablespoon", "tablespoons"}},
        {"ppm", {"part per million", "parts per million"}},
        {"\xC2\xB0", {"degree", "degrees"}},  {"\xC2\xBA", {"degree", "degrees"}},
        {"sq in", {"square inch", "square inches"}},  {"sq m", {"square meter", "square meters"}},
        {"sq yd", {"square yard", "square yards"}},   {"sq cm", {"square centimeter", "square centimeters"}},
        {"sq. ft.", {"square foot", "square feet"}},  {"sq.ft.", {"square foot", "square feet"}},
        {"sqft", {"square foot", "square feet"}},     {"ft\xC2\xB2", {"square foot", "square feet"}},
        {"in\xC2\xB2", {"square inch", "square inches"}}, {"cm\xC2\xB2", {"square centimeter", "square centimeters"}},
        {"mm\xC2\xB2", {"square millimeter", "square millimeters"}}, {"mi\xC2\xB2", {"square mile", "square miles"}},
        {"cu in", {"cubic inch", "cubic inches"}},    {"cu ft", {"cubic foot", "cubic feet"}},
        {"cu m", {"cubic meter", "cubic meters"}},    {"cu yd", {"cubic yard", "cubic yards"}},
        {"cu cm", {"cubic centimeter", "cubic centimeters"}}, {"m\xC2\xB3", {"cubic meter", "cubic meters"}},
        {"cm\xC2\xB3", {"cubic centimeter", "cubic centimeters"}}, {"ft\xC2\xB3", {"cubic foot", "cubic feet"}},
        {"cc", {"cubic centimeter", "cubic centimeters"}}, {"fl oz", {"fluid ounce", "fluid ounces"}},
        {"\xC2\xB0 C", {"degree Celsius", "degrees Celsius"}}, {"\xC2\xB0 F", {"degree Fahrenheit", "degrees Fahrenheit"}},
        {"\xC2\xBA" "C", {"degree Celsius", "degrees Celsius"}}, {"\xC2\xBA" "F", {"degree Fahrenheit", "degrees Fahrenheit"}},
        {"\xE2\x84\x83", {"degree Celsius", "degrees Celsius"}}, {"\xE2\x84\x89", {"degree Fahrenheit", "degrees Fahrenheit"}},
        {"nm", {"nanometer", "nanometers"}},          {"\xC2\xB5m", {"micrometer", "micrometers"}},
        {"\xCE\xBCm", {"micrometer", "micrometers"}}, {"\xC2\xB5s", {"microsecond", "microseconds"}},
        {"ns", {"nanosecond", "nanoseconds"}},        {"mA", {"milliampere", "milliamperes"}},
        {"mAh", {"milliampere hour", "milliampere hours"}}, {"kV", {"kilovolt", "kilovolts"}},
        {"dB", {"decibel", "decibels"}},              {"kPa", {"kilopascal", "kilopascals"}},
        {"hPa", {"hectopascal", "hectopascals"}},     {"psi", {"pound per square inch", "pounds per square inch"}},
        {"rpm", {"revolution per minute", "revolutions per minute"}},
        {"bpm", {"beat per minute", "beats per minute"}}, {"fps", {"frame per second", "frames per second"}},
        {"mpg", {"mile per gallon", "miles per gallon"}}, {"px", {"pixel", "pixels"}},
        {"MWh", {"megawatt hour", "megawatt hours"}}, {"GWh", {"gigawatt hour", "gigawatt hours"}},
        {"TWh", {"terawatt hour", "terawatt hours"}}, {"kJ", {"kilojoule", "kilojoules"}},
        {"kN", {"kilonewton", "kilonewtons"}},        {"Mb", {"megabit", "megabits"}}, {"Gb", {"gigabit", "gigabits"}},
        {"kms", {"kilometer", "kilometers"}},         {"yds", {"yard", "yards"}},
        {"qt", {"quart", "quarts"}},                  {"pt", {"pint", "pints"}},
        {"cal", {"calorie", "calories"}},             {"atm", {"atmosphere", "atmospheres"}},
        {"mmHg", {"millimeter of mercury", "millimeters of mercury"}},
        {"mol", {"mole", "moles"}},                   {"mmol", {"millimole", "millimoles"}},
        {"Pa", {"pascal", "pascals"}},                {"MPa", {"megapascal", "megapascals"}},
        {"mV", {"millivolt", "millivolts"}},          {"Wh", {"watt hour", "watt hours"}},
        {"\xC2\xB5g", {"microgram", "micrograms"}}, {"mcg", {"microgram", "micrograms"}},
        {"in.", {"inch", "inches"}},
    };
    // Units typed in capitals (25KG, 5 KM) or capitalised (Km).
    for (const char* written : {"km", "kg", "cm", "mm", "mg", "lb", "lbs", "oz", "mi", "ft", "yd", "mph", "kph", "ml",
                                "kms", "kgs", "kmh", "sq ft", "sq km", "sq mi", "sq m", "cu ft", "cu in"}) {
        for (const auto& [symbol, spoken] : std::vector(units)) {
            if (symbol != written) continue;
            units.push_back({upperCase(symbol), spoken});
            if (symbol.size() > 1 && symbol.find(' ') == std::string::npos) {
                units.push_back({std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(symbol[0])))) +
                                     symbol.substr(1),
                                 spoken});
            }
        }
    }
    // Squares and cubes of the lengths (25 m2, 5 cm³, 3 ft^2) and the
    // temperature scales however the degree is written (-8 °C, 20 ℃).
    {
        auto known = [&](const std::string& written) {
            for (const auto& unit : units) {
                if (unit.first == written) return true;
            }
            return false;
        };
        for (const char* base : {"m", "cm", "mm", "km", "ft", "mi", "yd", "in", "dm"}) {
            const std::pair<std::string, std::string>* spoken = nullptr;
            static const std::pair<std::string, std::string> inch = {"inch", "inches"}, decimeter = {"decimeter", "decimeters"};
            for (const auto& unit : units) {
                if (unit.first == base) spoken = &unit.second;
            }
            if (!spoken) spoken = std::string(base) == "in" ? &inch : &decimeter;
            const auto one = spoken->first, many = spoken->second;
            for (int power = 2; power <= 3; ++power) {
                const std::string word = power == 2 ? "square " : "cubic ";
                for (const auto& written : poweredSymbols(base, power)) {
                    if (!known(written)) units.push_back({written, {word + one, word + many}});
                }
            }
        }
        for (const char scale : {'C', 'F'}) {
            const std::string name = scale == 'C' ? "Celsius" : "Fahrenheit";
            for (const auto& written : degreeSymbols(scale)) {
                if (!known(written)) units.push_back({written, {"degree " + name, "degrees " + name}});
            }
        }
    }
    // Rates: a unit per another (60 km/h, 9.8 m/s², 5 mg/kg).
    {
        Pairs per = {{"s", "second"},   {"sec", "second"}, {"h", "hour"},       {"hr", "hour"},
                           {"min", "minute"}, {"day", "day"},    {"d", "day"},        {"yr", "year"},
                           {"m", "meter"},    {"km", "kilometer"}, {"kg", "kilogram"}, {"g", "gram"},
                           {"L", "liter"},    {"l", "liter"},    {"ml", "milliliter"}, {"gal", "gallon"},
                           {"m\xC2\xB2", "square meter"}, {"m\xC2\xB3", "cubic meter"}, {"s\xC2\xB2", "second squared"},
                           {"week", "week"},  {"month", "month"}, {"year", "year"}, {"mi", "mile"},
                           {"hour", "hour"},  {"minute", "minute"}, {"second", "second"}, {"mL", "milliliter"},
                           {"ft", "foot"},    {"lb", "pound"},   {"oz", "ounce"},     {"cm", "centimeter"},
                           {"mm", "millimeter"}, {"ha", "hectare"}, {"km\xC2\xB2", "square kilometer"},
                           {"cm\xC2\xB2", "square centimeter"}, {"cm\xC2\xB3", "cubic centimeter"}};
        for (const auto& [base, name] : Pairs{{"m", "meter"}, {"cm", "centimeter"}, {"km", "kilometer"}, {"ft", "foot"}}) {
            for (int power = 2; power <= 3; ++power) {
                for (const auto& written : poweredSymbols(base, power)) {
                    bool listed = false;
                    for (const auto& entry : per) listed = listed || entry.first == written;
                    if (!listed) per.emplace_back(written, (power == 2 ? "square " : "cubic ") + name);
                }
            }
        }
        // A price per unit: $3/lb, €2 / kg, $10/hr.
        {
            Pairs perSaid;
            for (const auto& [denominator, name] : per) perSaid.emplace_back(denominator, "per " + name);
            numberLed.push_back(concat({moneyToken, nameToken(concat({rateSlash(), stringMap(perSaid)}))}));
        }
        std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rates;
        for (const char* base : {"m", "km", "cm", "mm", "ft", "mi", "g", "kg", "mg", "\xC2\xB5g", "mcg", "mol", "mmol", "lb", "L",
                                 "l", "ml", "mL", "W", "kW",
                                 "MB", "GB", "kB", "Mb", "Gb", "kcal", "cal", "J", "kJ"}) {
            for (const auto& [symbol, spoken] : units) {
                if (symbol != base) continue;
                for (const auto& [denominator, name] : per) {
                    const auto written = symbol + "/" + denominator;
                    bool known = false;
                    for (const auto& unit : units) known = known || unit.first == written;
                    if (!known) rates.push_back({written, {spoken.first + " per " + name, spoken.second + " per " + name}});
                }
            }
        }
        units.insert(units.end(), rates.begin(), rates.end());
        // A unit per unit without an amount, in the plural (flow in ml/s).
        {
            Pairs ratesSaid;
            for (const auto& [written, spoken] : rates) ratesSaid.emplace_back(written, spoken.second);
            classes.push_back(weighted(nameToken(stringMap(ratesSaid)), wordCost - 1));
        }
        // A rate without its first unit: 15 /kg, $3/lb is money.
        for (const auto& [denominator, name] : per) {
            rates.clear();
            rates.push_back({"/" + denominator, {"per " + name, "per " + name}});
            units.insert(units.end(), rates.begin(), rates.end());
        }
        // Per a quantity named by one letter, said as the letter (1/f).
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            const std::string written = "/" + std::string(1, letter);
            bool known = false;
            for (const auto& unit : units) known = known || unit.first == written;
            const std::string spoken = "per " + upperCase(std::string(1, letter));
            if (!known) units.push_back({written, {spoken, spoken}});
        }
    }
    {
        // A rate's slash may stand between spaces (90 km / h, 15 /kg).
        Pairs symbols;
        std::vector<Fst> rateSymbols;
        for (const auto& [written, spoken] : units) {
            const auto slash = written.find('/');
            if (slash == std::string::npos) {
                symbols.emplace_back(written, written);
            } else {
                rateSymbols.push_back(concat({accept(written.substr(0, slash)), rateSlash(), insert("/"),
                                              accept(written.substr(slash + 1))}));
            }
        }
        const Fst unit = optimize(unite({stringMap(symbols), optimize(unite(rateSymbols))}));
        const Fst gap = optional(removeOutput(anyOf(" ")));
        // An amount may carry a scale word (500 thousand km, 1.5 million tons).
        const Fst scale = concat({space, field("quantity", quantityWord())});
        const Fst amount = unite({insert("cardinal { ") + sign + field("integer", number) + optional(scale) + insert("} "),
                                  insert("decimal { ") + sign + decimalFields + optional(scale) + insert("} ")});
        measureToken = classToken("measure", concat({amount, gap, field("units", unit)}), 1.0f);
        numberLed.push_back(measureToken);
        // A factor (2.5x, 10x) keeps its x; a double quote or prime right
        // after a number is inches (12", 55″).
        const Fst inchMarks = unite({accept("\""), accept("\xE2\x80\xB3")});
        const Fst inchToken = classToken("measure", concat({amount, field("units", inchMarks)}), 1.0f);
        factorToken = classToken("measure", concat({amount, field("units", accept("x"))}), 1.0f);
        numberLed.push_back(factorToken);
        numberLed.push_back(inchToken);
        // "in" is inches where nothing else can be meant: after feet (5 ft
        // 10 in), a dimension (12 x 12 in) or a fraction (3 1/4 in).
        const Fst inToken = classToken("measure", concat({amount, gap, field("units", accept("in"))}), 1.0f);
        numberLed.push_back(concat({classToken("measure", concat({amount, gap, field("units", accept("ft"))}), 1.0f), space,
                                    inToken}));
        // A lone s is seconds after a decimal (10.5 s, 2.5s) and after a
        // spaced whole number not ending in zero (3 s); after 80 it may be
        // a decade's (80 s), kept a letter.
        {
            const Fst notRound = compose(number, concat({star(digit()), byteRange('1', '9')}));
            const Fst secondsAmount = unite({concat({insert("decimal { "), sign, decimalFields, insert("} "), gap}),
                                             concat({insert("cardinal { "), sign, field("integer", notRound), insert("} "), space})});
            numberLed.push_back(classToken("measure", concat({secondsAmount, field("units", accept("s"))}), 1.0f));
        }
        // A blood pressure is one number over another: 120/80 mmHg.
        numberLed.push_back(weighted(concat({cardinalToken, nameToken(cross("/", "over")),
                                             classToken("measure", concat({amount, gap, field("units", accept("mmHg"))}), 1.0f)}),
                                     -1.5f));
        units.push_back({"s", {"second", "seconds"}});
        units.push_back({"x", {"x", "x"}});
        units.push_back({"\"", {"inch", "inches"}});
        units.push_back({"\xE2\x80\xB3", {"inch", "inches"}});
        // A fraction or a mixed number before its unit (1/2 mm, 3 1/4 in),
        // where "in" can only be inches.
        {
            const Fst whole = concat({byteRange('1', '9'), repeat(digit(), 0, 6)});
            const Fst fraction = concat({field("numerator", whole), remove("/"), field("denominator", difference(whole, accept("1")))});
            const Fst fractionAmount = concat({insert("fraction { "), optional(concat({field("integer_part", number), space})),
                                               fraction, insert("} ")});
            classes.push_back(classToken("measure", concat({fractionAmount, gap, field("units", unite({unit, accept("in"), inchMarks}))}),
                                         0.7f));
            units.push_back({"in", {"inch", "inches"}});
            // A fraction less than one before a measure's name in full: 1/4 mile,
            // 2/3 cup (one quarter of a mile).
            std::vector<Fst> names;
            for (const char* name : {"mile", "inch", "foot", "pound", "ounce", "hour", "minute", "second", "cup", "teaspoon",
                                     "tablespoon", "gallon", "liter", "yard", "acre", "day", "week", "month", "year"}) {
                names.push_back(accept(name));
                units.push_back({name, {name, pluralLast(name)}});
            }
            classes.push_back(classToken("measure", concat({insert("fraction { "), fraction, insert("} "), space,
                                                            field("units", unite(names))}), 0.7f));
        }
        // Dimensions: 3 x 4 m, 2x4 ft, 10 x 20 x 5 cm, said with "by".
        {
            // Without a unit, a times sign is arithmetic (3 × 4) and only a letter x is "by".
            const Fst by = nameToken(concat({dimensionCross(), insert("by")}));
            const Fst letterX = concat({star(accept(" ")), anyOf("xX"), star(accept(" "))});
            const Fst byLetter = compose(letterX, by);
            const Fst side = unite({cardinalToken, decimalToken, measureToken, inchToken});
            numberLed.push_back(weighted(unite({concat({side, star(concat({by, side})), by, unite({measureToken, inchToken, inToken})}),
                                                concat({side, star(concat({byLetter, side})), byLetter, side})}),
                                         0.1f));
        }
        // A measure joined to its noun by a hyphen is an adjective: the unit
        // stays singular (a 5-km race, a 5.56-millimeter round, 10-year-old).
        Pairs singularUnits;
        for (const auto& [written, spoken] : units) {
            if (written != "%" && written.find(' ') == std::string::npos) singularUnits.emplace_back(written, spoken.first);
        }
        const Fst lowerWord = plus(byteRange('a', 'z'));
        const Fst hyphenated = concat({remove("-"), unite({stringMap(singularUnits),
                                                             weighted(concat({lowerWord, star(concat({accept("-"), lowerWord}))}), 0.5f)})});
        numberLed.push_back(concat({unite({cardinalToken, decimalToken, ordinalToken}), nameToken(hyphenated)}));
        hyphenatedWord = hyphenated;
        Pairs feet;
        for (int f = 1; f <= 9; ++f) {
            for (int i = 0; i <= 11; ++i) {
                std::string spoken = words(f) + (f == 1 ? " foot" : " feet");
                if (i) spoken += " " + words(i) + (i == 1 ? " inch" : " inches");
                feet.emplace_back(std::to_string(f) + "'" + std::to_string(i) + "\"", spoken);
            }
            feet.emplace_back(std::to_string(f) + "'", words(f) + (f == 1 ? " foot" : " feet"));
        }
        classes.push_back(classToken("measure", field("units", stringMap(feet)), 1.0f));
    }
    // Dates: month names in the tag, days and years as digits.
    {
        Pairs monthNames, monthNumbers, days, dayNumbers, years, decades;
        const char* const abbreviations[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (int m = 0; m < 12; ++m) {
            std::string lower = months[m];
            lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
            monthNames.emplace_back(months[m], months[m]);
            monthNames.emplace_back(lower, months[m]);
            monthNames.emplace_back(upperCase(months[m]), months[m]);
            if (std::string(abbreviations[m]) != months[m]) {
                monthNames.emplace_back(upperCase(abbreviations[m]), months[m]);
                monthNames.emplace_back(upperCase(abbreviations[m]) + ".", months[m]);
                std::string lowerAbbreviation = abbreviations[m];
                lowerAbbreviation[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowerAbbreviation[0])));
                for (const auto& a : {std::string(abbreviations[m]), lowerAbbreviation}) {
                    monthNames.emplace_back(a, months[m]);
                    monthNames.emplace_back(a + ".", months[m]);
                }
            }
            char two[12];
            std::snprintf(two, sizeof two, "%02d", m + 1);
            monthNumbers.emplace_back(two, months[m]);
            if (m < 9) monthNumbers.emplace_back(std::to_string(m + 1), months[m]);
        }
        for (const char* sept : {"Sept", "Sept.", "sept", "sept.", "SEPT", "SEPT."}) monthNames.emplace_back(sept, "September");
        for (int d = 1; d <= 31; ++d) {
            days.emplace_back(std::to_string(d), std::to_string(d));
            days.emplace_back(std::to_string(d) + suffixOf(d), std::to_string(d));
            char two[12];
            std::snprintf(two, sizeof two, "%02d", d);
            dayNumbers.emplace_back(two, std::to_string(d));
            if (d < 10) dayNumbers.emplace_back(std::to_string(d), std::to_string(d));
        }
        for (int y = 1000; y <= 2099; ++y) years.emplace_back(std::to_string(y), std::to_string(y));
        // A two-digit year in a numeric date is read as written (zero five).
        Pairs shortYears, lateDays;
        for (int y = 0; y <= 99; ++y) {
            char two[12];
            std::snprintf(two, sizeof two, "%02d", y);
            shortYears.emplace_back(two, two);
        }
        // A first number above 12 is the day (23/10/2007).
        for (int d = 13; d <= 31; ++d) lateDays.emplace_back(std::to_string(d), std::to_string(d));
        const Fst month = field("month", stringMap(monthNames));
        const Fst day = field("day", stringMap(days));
        const Fst year = field("year", stringMap(years));
        // A comma before the year, with or without a space (5th june,2001).
        const Fst beforeYear = unite({space, concat({remove(","), optional(space)})});
        const Fst order = keepOrder();
        const Fst ofWord = optional(concat({space, removeOutput(accept("of"))}));
        // A day before its month is read with the article (the ninth of
        // August); one written before the day is kept as written.
        const Fst article = optional(concat({field("article", unite({accept("the"), accept("The")})), space}));
        std::vector<Fst> forms = {
            concat({month, space, day}),
            concat({month, space, day, beforeYear, year}),
            concat({month, space, year}),
            concat({article, day, ofWord, space, month, order}),
            concat({article, day, ofWord, space, month, beforeYear, year, order}),
            concat({year, remove("/"), field("month", stringMap(monthNumbers)), remove("/"),
                    field("day", stringMap(dayNumbers))}),
            // ISO dates are tagged year first; the verbalizer reads month, day,
            // year, an order the driver's permutations reach.
            concat({year, remove("-"), field("month", stringMap(monthNumbers)), remove("-"),
                    field("day", stringMap(dayNumbers))}),
            concat({field("month", stringMap(monthNumbers)), remove("/"), field("day", stringMap(dayNumbers)),
                    remove("/"), year}),
        };
        {
            const Fst monthNumber = field("month", stringMap(monthNumbers));
            const Fst anyYear = unite({year, field("year", stringMap(shortYears))});
            for (const char* mark : {"/", "-"}) {
                // Month first as Americans write it (10/23/07), unless the first number is above 12.
                forms.push_back(concat({monthNumber, remove(mark), field("day", stringMap(dayNumbers)), remove(mark),
                                        std::string(mark) == "/" ? anyYear : year}));
                forms.push_back(concat({field("day", stringMap(lateDays)), remove(mark), monthNumber, remove(mark),
                                        std::string(mark) == "/" ? anyYear : year, order}));
            }
            // A month of two digits and a year of the last two centuries
            // (05/2020, 12/1999); 1/2007 and 3/1000 stay fractions.
            Pairs modernYears;
            for (int y = 1900; y <= 2099; ++y) modernYears.emplace_back(std::to_string(y), std::to_string(y));
            forms.push_back(concat({compose(repeat(digit(), 2), monthNumber), remove("/"), field("year", stringMap(modernYears))}));
            // Day first with dots (21.03.2019), or year first (2020.01.05).
            forms.push_back(concat({field("day", stringMap(dayNumbers)), remove("."), monthNumber, remove("."), year, order}));
            forms.push_back(concat({year, remove("."), monthNumber, remove("."), field("day", stringMap(dayNumbers))}));
        }
        classes.push_back(classToken("date", unite(forms), 0.8f));
        yearToken = classToken("date", year, 0.9f);
        // A four-digit number from 1000 to 2099 is a year (1994: nineteen
        // ninety four), unless a plural noun follows it (2024 votes).
        numberLed.push_back(yearToken);
        {
            const Fst small = byteRange('a', 'z');
            const Fst notPlural = unite({concat({star(small), unite({accept("ss"), accept("us"), accept("is")})}),
                                         stringMap({{"as", ""}, {"has", ""}, {"was", ""}, {"its", ""}, {"yes", ""},
                                                    {"this", ""}, {"perhaps", ""}, {"always", ""}, {"besides", ""},
                                                    {"towards", ""}, {"afterwards", ""}, {"sometimes", ""}, {"does", ""},
                                                    {"goes", ""}, {"less", ""}, {"unless", ""}, {"whereas", ""}})});
            const Fst pluralNoun = difference(concat({plus(small), accept("s")}), notPlural);
            // An amount of money before its plural noun likewise: ten $100 bills.
            classes.push_back(optimize(concat({unite({cardinalToken, moneyToken}), space,
                                               weighted(nameToken(pluralNoun), wordCost - 1.5f)})));
        }
        // The words before a year (in 1999, since 2001, by 2030, the year 1066).
        {
            std::vector<std::string> context = {"in", "since", "by", "from", "until", "till", "before", "after",
                                                "during", "of", "around", "circa", "to", "through", "between",
                                                "year", "early", "late", "mid", "summer", "winter", "spring",
                                                "autumn", "fall", "in early", "in late", "in mid"};
            Pairs words;
            for (const auto& w : context) {
                words.emplace_back(w, w);
                std::string capital = w;
                capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
                words.emplace_back(capital, capital);
            }
            // They outweigh a plural noun after the year (in 2015 sales grew).
            classes.push_back(optimize(concat({weighted(nameToken(stringMap(words)), wordCost - 2), space, yearToken})));
            // c. before a year is circa (born c. 1850).
            classes.push_back(optimize(concat({weighted(nameToken(cross("c.", "circa")), wordCost - 2), space, yearToken})));
            // Between 2010 and 2015: both years.
            classes.push_back(optimize(concat({weighted(nameToken(stringMap({{"between", "between"}, {"Between", "Between"}})),
                                                        wordCost - 2),
                                               space, yearToken, space, weighted(nameToken(accept("and")), wordCost - 2),
                                               space, yearToken})));
        }
        for (int y = 1000; y <= 2090; y += 10) decades.emplace_back(std::to_string(y) + "s", std::to_string(y) + "s");
        for (int y = 1000; y <= 2090; y += 10) {
            for (const char* tail : {" s", "'s", "\xE2\x80\x99s"}) decades.emplace_back(std::to_string(y) + tail, std::to_string(y) + "s");
        }
        for (int y = 20; y <= 90; y += 10) {
            for (const char* head : {"'", "\xE2\x80\x99", ""}) {
                for (const char* tail : {"s", "'s", "\xE2\x80\x99s"}) {
                    decades.emplace_back(head + std::to_string(y) + tail, std::to_string(y) + "s");
                }
            }
        }
        const Fst decade = classToken("date", field("year", stringMap(decades)), 0.8f);
        monthDayToken = classToken("date", concat({month, space, day, optional(concat({beforeYear, year}))}), 0.8f);
        // A year cut to two digits after an apostrophe: '99, the class of '05.
        {
            std::vector<Fst> cut;
            for (const char* apostrophe : {"'", "\xE2\x80\x99"}) cut.push_back(remove(apostrophe));
            classes.push_back(classToken("date", concat({unite(cut), field("year", stringMap(shortYears))}), 0.9f));
        }
        classes.push_back(decade);
        // From one decade to another: the 1950s–70s, the '60s-'80s.
        classes.push_back(optimize(rangeOf(decade, nameToken(insert("to")), decade)));
        // Sep-04-2019, 04-Sep, 4-Sep-19 is not a date of ours (the year has four digits).
        classes.push_back(classToken("date", hyphenatedDates(month, field("day", stringMap(dayNumbers)), year, order), 0.8f));
        classes.push_back(optimize(concat({nameToken(cross("mid-", "mid")), decade})));
        classes.push_back(optimize(concat({decade, nameToken(hyphenatedWord)})));
        // Days of one month: June 1-5 (June first to fifth), 1–5 June (the
        // first to the fifth of June), the year after either.
        {
            const Fst dayOrdinal = classToken("ordinal", field("integer", stringMap(days)), 1.0f);
            const Fst to = nameToken(insert("to"));
            const Fst yearAfter = optional(concat({beforeYear, classToken("date", year, 0.9f)}));
            classes.push_back(optimize(concat({classToken("date", concat({month, space, day}), 0.8f), rangeDash(), to, dayOrdinal,
                                               yearAfter})));
            classes.push_back(optimize(concat({nameToken(insert("the")), dayOrdinal, rangeDash(), to,
                                               classToken("date", concat({day, space, month, optional(concat({beforeYear, year})),
                                                                          order}), 0.8f)})));
        }
        const Fst era = field("era", stringMap({{"BC", "BC"}, {"AD", "AD"}, {"BCE", "BCE"}, {"CE", "CE"},
                                                {"B.C.", "BC"}, {"A.D.", "AD"}, {"B.C", "BC"}, {"A.D", "AD"},
                                                {"B.C.E.", "BCE"}, {"C.E.", "CE"}}));
        // A quarter of a year: 2Q22, 3Q2021, Q1 2024.
        {
            Pairs quarterYears, quarters;
            for (int y = 0; y <= 99; ++y) {
                char two[12];
                std::snprintf(two, sizeof two, "%02d", y);
                quarterYears.emplace_back(two, y < 10 ? std::string("zero ") + ones[y] : words(y));
            }
            for (int y = 1000; y <= 2099; ++y) quarterYears.emplace_back(std::to_string(y), yearWords(y));
            for (int q = 1; q <= 4; ++q) quarters.emplace_back(std::to_string(q), "the " + ordinalOf(ones[q]) + " quarter of ");
            const Fst quarter = stringMap(quarters), quarterYear = stringMap(quarterYears);
            classes.push_back(weighted(nameToken(unite({concat({quarter, remove("Q"), quarterYear}),
                                                        concat({remove("Q"), quarter, removeOutput(anyOf(" '")), quarterYear})})),
                                       0.8f));
        }
        const Fst eraYear = field("year", concat({byteRange('1', '9'), repeat(digit(), 0, 3)}));
        const Fst eraDate = classToken("date", concat({eraYear, space, era}), 0.8f);
        classes.push_back(eraDate);
        classes.push_back(classToken("date", concat({era, space, eraYear, order}), 0.8f));
        // Ranges of dates: 500-1000 BC (the era once, after the second
        // year), 200 BC–100 AD, Jan 5 - Feb 10, Jan–Mar, January–March 2020.
        {
            const Fst to = nameToken(insert("to"));
            Pairs monthsAlone;
            for (const auto& [written, spoken] : monthNames) {
                if (written != "may") monthsAlone.emplace_back(written, spoken);
            }
            const Fst monthAlone = nameToken(stringMap(monthsAlone));
            numberLed.push_back(weighted(unite({rangeOf(cardinalToken, to, eraDate), rangeOf(eraDate, to, eraDate)}), 0.1f));
            classes.push_back(optimize(weighted(concat({rangeOf(monthAlone, to, monthAlone), optional(concat({space, yearToken}))}),
                                                0.1f)));
        }
    }
    // Times: digits in the tag.
    const Fst meridiem = stringMap({{"am", "a m"}, {"pm", "p m"}, {"AM", "a m"}, {"PM", "p m"},
                                    {"a.m.", "a m"}, {"p.m.", "p m"}, {"A.M.", "a m"}, {"P.M.", "p m"},
                                    {"a.m", "a m"}, {"p.m", "p m"}, {"Am", "a m"}, {"Pm", "p m"},
                                    {"A.M", "a m"}, {"P.M", "p m"}});
    {
        Pairs hours12, hours24;
        for (int h = 1; h <= 12; ++h) {
            hours12.emplace_back(std::to_string(h), std::to_string(h));
            if (h < 10) hours12.emplace_back("0" + std::to_string(h), std::to_string(h));
        }
        for (int h = 0; h <= 23; ++h) {
            hours24.emplace_back(std::to_string(h), std::to_string(h));
            if (h < 10) hours24.emplace_back("0" + std::to_string(h), std::to_string(h));
        }
        // Zones in capitals or lower case, spelled letter by letter.
        Pairs zoneNames;
        // Zones in capitals, lower case or with dots (E.S.T.), spelled letter by letter.
        for (const char* zone : {"EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT", "GMT", "UTC", "BST",
                                 "CET", "CEST", "IST", "JST", "ET", "PT", "CT", "MT", "AKST", "AKDT", "HST",
                                 "AST", "ADT", "NST", "WET", "EET", "AEST", "AEDT", "KST", "SGT", "HKT"}) {
            std::string dotted;
            for (const char* c = zone; *c; ++c) dotted += std::string(1, *c) + ".";
            const std::string lastDotless = dotted.substr(0, dotted.size() - 1);
            for (const auto& written : {std::string(zone), lowerCase(zone), dotted, lowerCase(dotted), lastDotless,
                                        lowerCase(lastDotless)}) {
                zoneNames.emplace_back(written, zone);
            }
        }
        // A zone may carry its offset from universal time (UTC+2, GMT-3:30).
        const Fst offsets = zoneOffset(zoneNames, cardinalWords(), "plus", "minus");
        classes.push_back(weighted(nameToken(offsets), 0.8f));
        const Fst zones = unite({stringMap(zoneNames), offsets});
        const Fst sixty = concat({byteRange('0', '5'), digit()});
        const Fst minute = field("minutes", sixty);
        // Seconds written are said, :00 too (11:30:00 p.m.: eleven hours
        // thirty minutes and zero seconds p m).
        const Fst second = optional(concat({remove(":"), field("seconds", sixty)}));
        const Fst zone = optional(concat({optional(space), field("zone", zones)}));
        const Fst gap = optional(space);
        timeToken = unite({classToken("time", concat({field("hours", stringMap(hours12)), remove(":"), minute, second,
                                                      gap, field("suffix", meridiem), zone}), 0.8f),
                           classToken("time", concat({field("hours", stringMap(hours12)), gap,
                                                      field("suffix", meridiem), zone}), 0.8f),
                           // A dot between hours and minutes before a meridiem (2.45 p.m.).
                           classToken("time", concat({field("hours", stringMap(hours12)), remove("."), minute, gap,
                                                      field("suffix", meridiem), zone}), 0.8f),
                           classToken("time", concat({field("hours", stringMap(hours24)), remove(":"), minute, second,
                                                      zone}), 1.0f),
                           // Midnight at the end of a day (24:00).
                           classToken("time", concat({field("hours", accept("24")), remove(":"), field("minutes", accept("00")),
                                                      zone}), 1.0f)});
        numberLed.push_back(timeToken);
        endsSentence.push_back(timeToken);
        // Military time before hours: 0900 hrs (zero nine hundred hours),
        // 14:30 hours (fourteen thirty hours).
        {
            Pairs militaryHours, militaryMinutes;
            for (int n = 0; n <= 59; ++n) {
                char two[12];
                std::snprintf(two, sizeof two, "%02d", n);
                if (n <= 23) militaryHours.emplace_back(two, pairWords(n));
                militaryMinutes.emplace_back(two, n == 0 ? std::string("hundred") : n < 10 ? std::string("oh ") + ones[n] : words(n));
            }
            const Fst military = concat({stringMap(militaryHours), optional(remove(":")), insert(" "), stringMap(militaryMinutes)});
            const Fst hoursWord = stringMap({{"hrs", "hours"}, {"hours", "hours"}, {"hrs.", "hours"}, {"HRS", "hours"}});
            classes.push_back(optimize(weighted(concat({nameToken(military), space, nameToken(hoursWord)}), 0.8f)));
        }
        // Numbers about a colon that are no time are a ratio: 4:3, 16:9
        // (sixteen to nine), a 3:1 win.
        numberLed.push_back(weighted(concat({cardinalToken, nameToken(cross(":", "to")), cardinalToken}), 0.5f));
        // An hour past 12 with a meridiem is no time: kept as written.
        Pairs badHours, meridiemWritten;
        for (int h = 13; h <= 99; ++h) badHours.emplace_back(std::to_string(h), std::to_string(h));
        for (const char* m : {"am", "pm", "AM", "PM", "a.m.", "p.m.", "A.M.", "P.M."}) meridiemWritten.emplace_back(m, m);
        const Fst written = concat({stringMap(badHours), accept(":"), repeat(digit(), 2)});
        classes.push_back(optimize(weighted(concat({nameToken(written), space, nameToken(stringMap(meridiemWritten))}), 50.0f)));
    }

    // Telephone numbers: NANP with or without +1 and an extension; +44 and
    // other country codes with groups of digits.
    {
        const Fst d = digitWord();
        auto digits = [&](int count) {
            Fst f = d;
            for (int i = 1; i < count; ++i) f = f + insert(" ") + d;
            return optimize(f);
        };
        const Fst sep = removeOutput(anyOf("-. "));
        // The service area codes (N00: 800, 900) are said in hundreds.
        Pairs serviceAreas;
        for (int n = 5; n <= 9; ++n) serviceAreas.emplace_back(std::to_string(n) + "00", std::string(ones[n]) + " hundred");
        const Fst areaDigits = optimize(unite({digits(3), weighted(stringMap(serviceAreas), -0.1f)}));
        const Fst area = optimize(areaDigits | concat({remove("("), areaDigits, remove(")"), optional(space)}));
        const Fst number = concat({area, optional(sep), insert(", "), digits(3), sep, insert(", "), digits(4)});
        const Fst local = concat({digits(3), remove("-"), insert(", "), digits(4)});
        // The country code is said as its digits, the plus unsaid.
        const Fst nanpCountry = optional(concat({field("country_code", concat({optional(remove("+")), cross("1", "one")})),
                                                 optional(sep)}));
        // An extension after a word for it, or after one more hyphen (1 to 4 digits).
        const Fst extension = optional(concat({optional(space),
                                               removeOutput(unite({accept("ext."), accept("ext"), accept("x"),
                                                                   accept("Ext."), accept("extension")})),
                                               optional(space), field("extension", digitByDigit())}));
        // One more group after a hyphen (1 to 4 digits) is read as the others.
        const Fst lastGroup = optional(concat({remove("-"), insert(", "), compose(repeat(digit(), 1, 4), digitByDigit())}));
        const Fst nanp = concat({nanpCountry, field("number_part", concat({number, lastGroup})), extension});
        // A number spelled in words (1-800-GO-U-HAUL): the letters in capitals
        // as written, groups of digits digit by digit.
        const Fst upperGroup = plus(byteRange('A', 'Z'));
        const Fst digitGroup = compose(repeat(digit(), 1, 4), digitByDigit());
        const Fst groups = concat({star(concat({digitGroup, cross("-", " ")})), upperGroup,
                                   star(concat({cross("-", " "), unite({upperGroup, digitGroup})}))});
        const Fst country = concat({field("country_code", concat({optional(remove("+")), cross("1", "one")})), sep});
        classes.push_back(classToken("telephone", concat({country, field("number_part", concat({area, sep, insert(", "), groups}))}), 0.7f));
        // +44 20 7946 0958: the country code, then groups of 1 to 8 digits.
        const Fst group = compose(repeat(digit(), 1, 8), digitByDigit());
        const Fst international = concat({field("country_code", concat({remove("+"), d, optional(insert(" ") + d),
                                                                         optional(insert(" ") + d)})),
                                          space, field("number_part", concat({group, star(concat({sep, insert(", "), group}))}))});
        classes.push_back(classToken("telephone", nanp, 0.7f));
        classes.push_back(classToken("telephone", field("number_part", local), 1.5f));
        classes.push_back(classToken("telephone", international, 0.7f));
        // Service numbers are dialled digit by digit: Call 911, dial 311.
        Pairs services;
        for (const char* service : {"211", "311", "411", "511", "611", "711", "811", "911", "988", "999", "112"}) {
            services.emplace_back(service, spelledDigits(service));
        }
        const Fst dial = stringMap({{"call", "call"}, {"Call", "Call"}, {"dial", "dial"}, {"Dial", "Dial"},
                                    {"called", "called"}, {"calling", "calling"}, {"CALL", "CALL"}});
        classes.push_back(optimize(concat({weighted(nameToken(dial), wordCost - 1), space, nameToken(stringMap(services))})));
        classes.push_back(weighted(nameToken(cross("911", "nine one one")), 0.5f));
    }

    // Electronic addresses: e-mail, URLs with paths and queries, file URLs
    // and bare domains, read as heard: runs of letters as written, digits
    // one by one (a round number as a number: rtx-6000, six thousand), the
    // marks named; a two-letter ending (a country's domain, a code) and the
    // usual file types and protocols spelled in capitals.
    {
        const Fst letter = optimize(byteRange('a', 'z') | byteRange('A', 'Z'));
        const Fst letterRun = concat({insert(" "), plus(letter), insert(" ")});
        const Fst round = concat({byteRange('1', '9'), repeat(accept("0"), 1, 6)});
        const Fst runDigits = unite({compose(round, cardinalWords()), compose(difference(plus(digit()), round), digitByDigit())});
        const Fst digitRun = optimize(concat({insert(" "), runDigits, insert(" ")}));
        // Letters and digits alternate, each run whole.
        const Fst part = optimize(unite({concat({letterRun, star(concat({digitRun, letterRun})), optional(digitRun)}),
                                         concat({digitRun, star(concat({letterRun, digitRun})), optional(letterRun)})}));
        Pairs spelled;
        for (const char* type : {"html", "htm", "pdf", "php", "asp", "aspx", "jpg", "jpeg", "png", "gif", "svg", "xml",
                                 "css", "js", "txt", "csv", "mp3", "mp4", "zip", "exe", "www", "ftp", "http", "https",
                                 "doc", "docx", "xls", "xlsx", "ppt", "pptx", "json", "xhtml", "yml", "yaml", "sql", "cpp",
                                 "dll", "iso", "apk", "dmg", "rtf", "odt", "wav", "avi", "mov", "mkv", "bmp", "tif", "tiff",
                                 "webp", "flac", "ogg", "tgz", "bz2", "msi", "xz"}) {
            spelled.emplace_back(type, upperCase(type));
            spelled.emplace_back(upperCase(type), upperCase(type));
        }
        const Fst twoLetters = compose(repeat(letter, 2), stringMap([] {
            Pairs upper;
            for (char a = 'a'; a <= 'z'; ++a) {
                for (char b = 'a'; b <= 'z'; ++b) {
                    const std::string pair{a, b};
                    upper.emplace_back(pair, upperCase(pair));
                    upper.emplace_back(upperCase(pair), upperCase(pair));
                }
            }
            return upper;
        }()));
        const Fst spelledType = stringMap(spelled);
        // The last run of a domain or a path: a two-letter one or a known
        // type in capitals (cheaper), any other as written.
        const Fst ending = optimize(concat({insert(" "), unite({twoLetters, spelledType, weighted(concat({letter, plus(letter)}), 0.1f)}),
                                            insert(" ")}));
        const Fst endsInLetters = concat({optional(digitRun), letterRun, star(concat({digitRun, letterRun}))});
        const Fst endingPart = optimize(concat({optional(concat({optional(endsInLetters), digitRun})), ending}));
        const Fst dot = cross(".", " dot ");
        const Fst symbols = stringMap({{".", " dot "}, {"-", " dash "}, {"_", " underscore "}, {"+", " plus "}, {"&", " and "}});
        // Marks may lead, close or double in a name (_abc, abc_, first__last).
        const Fst endMarks = star(stringMap({{"-", " dash "}, {"_", " underscore "}}));
        const Fst userName = optimize(concat({endMarks, part, star(concat({plus(symbols), part})), endMarks}));
        const Fst label = optimize(part + star(unite({cross("-", " dash "), cross("_", " underscore ")}) + part));
        const Fst domain = optimize(concat({label, star(concat({dot, label})), dot, ending}));
        const Fst email = concat({userName, cross("@", " at "), domain});
        const Fst protocol = stringMap({{"http://", "HTTP colon slash slash"}, {"https://", "HTTPS colon slash slash"},
                                        {"ftp://", "FTP colon slash slash"}, {"HTTP://", "HTTP colon slash slash"},
                                        {"HTTPS://", "HTTPS colon slash slash"}});
        const Fst www = weighted(cross(unite({accept("www."), accept("WWW.")}), accept("WWW dot ")), -0.1f);
        const Fst port = optional(concat({cross(":", " colon "), digitRun}));
        // What follows the domain never ends in a full stop or a comma: one
        // after the address belongs to the sentence.
        const Fst marks = stringMap({{"-", " dash "}, {"_", " underscore "}, {"=", " equals "}, {"&", " and "},
                                     {"?", " question mark "}, {"#", " hash "}, {"%", " percent "}, {"~", " tilde "},
                                     {"+", " plus "}, {"/", " slash "}, {":", " colon "}});
        // Runs stay whole: two parts never meet, and a dot is always followed
        // by a part; the path's last run is an ending.
        const Fst piece = unite({concat({unite({marks, dot}), part}), marks});
        const Fst tailPieces = optimize(unite({concat({optional(part), star(piece)}),
                                               concat({optional(concat({optional(part), star(piece)})),
                                                       unite({dot, cross("-", " dash ")}), endingPart})}));
        const Fst tail = optional(concat({cross("/", " slash "), tailPieces}));
        const Fst address = concat({optional(www), domain, port, tail});
        const Fst url = concat({field("protocol", protocol), field("domain", address)});
        // A file URL names a path from the root: file:///c/docs/intro.html.
        const Fst fileUrl = concat({field("protocol", cross(unite({accept("file://"), accept("FILE://")}), accept("file colon slash slash"))),
                                    field("domain", concat({cross("/", " slash "), tailPieces}))});
        const Fst bare = field("domain", unite({address, concat({email, tail})}));
        // A path from the root with a folder or a file type in it
        // (/home/me/notes.txt); a colon after it is the sentence's.
        const Fst anyByte = byteRange(1, 255);
        const Fst pathShape = difference(concat({accept("/"), plus(anyByte), anyOf("/."), plus(anyByte)}),
                                         concat({plus(anyByte), accept(":")}));
        const Fst rootPath = field("domain", compose(pathShape, concat({cross("/", " slash "), tailPieces})));
        classes.push_back(classToken("electronic", optimize(unite({url, fileUrl, bare, rootPath})), 0.7f));
    }

    const Fst upper = byteRange('A', 'Z'), lower = byteRange('a', 'z');
    const Fst capitalised = concat({upper, plus(lower)});
    const Fst codeDigits = codeNumber(cardinalWords(), digitByDigit());
    // Serial codes and model names: letters as letters, digits as numbers
    // in their runs (K9X41T, MP3, Q3, 4K, F-16, COVID-19), the letters as
    // written.
    {
        // A hyphen is a pause between the runs, a slash is kept as written
        // (1/f-4s, 123/261788/2021).
        const Fst letters = unite({plus(upper), plus(lower), capitalised});
        numberLed.push_back(weighted(nameToken(serialCode(letters, codeDigits, {{"-", " "}, {"/", "/"}})), 3.0f));
        // Groups of digits between hyphens, one of them five digits or more,
        // are a code of digits (a ZIP+4 code, 32423-3948): every group digit
        // by digit, as the long one is read.
        {
            const Fst group = plus(digit());
            const Fst grouped = concat({group, plus(concat({accept("-"), group}))});
            const Fst longGroup = concat({star(byteRange(1, 255)), repeat(digit(), 5), star(byteRange(1, 255))});
            const Fst spelledGroups = concat({digitByDigit(), plus(concat({cross("-", " "), digitByDigit()}))});
            numberLed.push_back(weighted(nameToken(compose(compose(grouped, longGroup), spelledGroups)), 2.5f));
        }
        // Groups of digits between dots that are no decimal: an address of
        // four groups (192.168.0.1: one ninety two dot one sixty eight ...),
        // a version of three or more (2.3.1, v10.15.7: ten point fifteen
        // point seven).
        const Fst group = repeat(digit(), 1, 3);
        const Fst fourGroups = concat({group, accept("."), group, accept("."), group, accept("."), group});
        const Fst version = compose(difference(concat({group, plus(concat({accept("."), group}))}), fourGroups),
                                    dottedGroups(codeDigits, "point"));
        numberLed.push_back(weighted(nameToken(compose(fourGroups, dottedGroups(pairedNumber(), "dot"))), 1.0f));
        numberLed.push_back(weighted(nameToken(version), 1.0f));
        const Fst twoGroups = concat({compose(group, codeDigits), cross(".", " point "), compose(group, codeDigits)});
        classes.push_back(weighted(nameToken(concat({unite({cross("v", "version "), cross("V", "version ")}),
                                                     unite({version, twoGroups})})), 1.0f));
        // A standard's name and its part, a dotted number of three digits
        // or more after capitals, keeps its dot (IEEE802.11, ISO9001.2; a
        // version stays one: DD2.0).
        const Fst run = compose(plus(digit()), codeDigits);
        const Fst standard = compose(concat({repeat(digit(), 3), star(digit())}), codeDigits);
        classes.push_back(weighted(nameToken(concat({repeat(upper, 2, 6), insert(" "), standard, accept("."), run})), 0.5f));
    }
    // A Greek letter standing alone is its name (the selection σ of a
    // relation, the sum Σ); inside a word it stays a letter.
    classes.push_back(weighted(nameToken(stringMap({
                                             {"\xCE\xB1", "alpha"}, {"\xCE\xB2", "beta"}, {"\xCE\xB3", "gamma"},
                                             {"\xCE\xB4", "delta"}, {"\xCE\xB5", "epsilon"}, {"\xCE\xB8", "theta"},
                                             {"\xCE\xBB", "lambda"}, {"\xCE\xBC", "mu"}, {"\xCF\x81", "rho"},
                                             {"\xCF\x83", "sigma"}, {"\xCF\x84", "tau"}, {"\xCF\x86", "phi"},
                                             {"\xCF\x87", "chi"}, {"\xCF\x88", "psi"}, {"\xCF\x89", "omega"},
                                             {"\xCE\x93", "gamma"}, {"\xCE\x94", "delta"}, {"\xCE\x98", "theta"},
                                             {"\xCE\x9B", "lambda"}, {"\xCE\xA0", "pi"}, {"\xCE\xA3", "sigma"},
                                             {"\xCE\xA6", "phi"}, {"\xCE\xA8", "psi"}, {"\xCE\xA9", "omega"}})),
                               wordCost - 1));
    // A card's or an account's last four digits after "ending in" are read
    // digit by digit (a card ending in 4821); a year stays a year.
    {
        const Fst year = concat({unite({accept("19"), accept("20")}), repeat(digit(), 2)});
        classes.push_back(optimize(concat({weighted(nameToken(unite({accept("ending"), accept("ends"), accept("Ending")})), wordCost - 1),
                                           space, nameToken(unite({accept("in"), accept("with")})), space,
                                           nameToken(compose(difference(repeat(digit(), 4), year), digitByDigit()))})));
    }
    // Street addresses: the house number in pairs, the street's type and
    // direction in full, a state after its city, the ZIP code digit by digit
    // (4311 Elm Ave, Springfield, OR 97477).
    {
        const Pairs typeNames = {
            {"St", "Street"}, {"St.", "Street"}, {"Street", "Street"}, {"Ave", "Avenue"}, {"Ave.", "Avenue"},
            {"Avenue", "Avenue"}, {"Blvd", "Boulevard"}, {"Blvd.", "Boulevard"}, {"Boulevard", "Boulevard"},
            {"Rd", "Road"}, {"Rd.", "Road"}, {"Road", "Road"}, {"Dr", "Drive"}, {"Dr.", "Drive"}, {"Drive", "Drive"},
            {"Ln", "Lane"}, {"Ln.", "Lane"}, {"Lane", "Lane"}, {"Expy", "Expressway"}, {"Expy.", "Expressway"},
            {"Hwy", "Highway"}, {"Hwy.", "Highway"}, {"Highway", "Highway"}, {"Ct", "Court"}, {"Ct.", "Court"},
            {"Court", "Court"}, {"Pl", "Place"}, {"Pl.", "Place"}, {"Place", "Place"}, {"Pkwy", "Parkway"},
            {"Pkwy.", "Parkway"}, {"Parkway", "Parkway"}, {"Ter", "Terrace"}, {"Ter.", "Terrace"},
            {"Terrace", "Terrace"}, {"Cir", "Circle"}, {"Cir.", "Circle"}, {"Circle", "Circle"}, {"Way", "Way"},
            {"Sq", "Square"}, {"Sq.", "Square"}, {"Square", "Square"}, {"Trl", "Trail"}, {"Fwy", "Freeway"},
            {"Plz", "Plaza"}, {"Aly", "Alley"}, {"Cres", "Crescent"},
            // Typed in lower case (5th st, 123 e 3rd ave).
            {"st", "Street"}, {"st.", "Street"}, {"street", "Street"}, {"ave", "Avenue"}, {"ave.", "Avenue"},
            {"avenue", "Avenue"}, {"blvd", "Boulevard"}, {"blvd.", "Boulevard"}, {"rd", "Road"}, {"rd.", "Road"},
            {"road", "Road"}, {"dr", "Drive"}, {"dr.", "Drive"}, {"ln", "Lane"}, {"pkwy", "Parkway"}, {"hwy", "Highway"}};
        // A type's full stop is its own (Main St., Apt 5), not a mark after it.
        Pairs dotted, dotless;
        for (const auto& entry : typeNames) (entry.first.back() == '.' ? dotted : dotless).push_back(entry);
        const Fst types = optimize(unite({stringMap(dotted), weighted(stringMap(dotless), 0.05f)}));
        // Apt 5, Ste. 200, Unit 4B, Bldg 7, Fl. 3, Hwy 1 before their number.
        classes.push_back(optimize(concat({weighted(nameToken(stringMap({{"Apt", "apartment"}, {"apt", "apartment"},
                                                                          {"Ste", "suite"}, {"Rm", "room"}, {"Rm.", "room"},
                                                                          {"Bldg", "building"}, {"Bldg.", "building"},
                                                                          {"Fl", "floor"}, {"Fl.", "floor"},
                                                                          {"Hwy", "highway"}, {"Hwy.", "highway"},
                                                                          {"Rte", "route"}, {"Rte.", "route"},
                                                                          {"Rt.", "route"}})),
                                                    wordCost - 1),
                                           space, unite({cardinalToken, weighted(nameToken(concat({codeDigits, insert(" "), plus(upper)})), 1.0f)})})));
        const Fst directions = stringMap({{"N", "North"}, {"N.", "North"}, {"S", "South"}, {"S.", "South"},
                                          {"E", "East"}, {"E.", "East"}, {"W", "West"}, {"W.", "West"},
                                          {"NE", "Northeast"}, {"NW", "Northwest"}, {"SE", "Southeast"},
                                          {"SW", "Southwest"}});
        // In a street with its house number a compass letter may be lower case (450 e 3rd ave).
        const Fst lowerDirections = stringMap({{"n", "North"}, {"n.", "North"}, {"s", "South"}, {"s.", "South"},
                                               {"e", "East"}, {"e.", "East"}, {"w", "West"}, {"w.", "West"}});
        const char* const states[][2] = {
            {"AL", "Alabama"}, {"AK", "Alaska"}, {"AZ", "Arizona"}, {"AR", "Arkansas"}, {"CA", "California"},
            {"CO", "Colorado"}, {"CT", "Connecticut"}, {"DE", "Delaware"}, {"FL", "Florida"}, {"GA", "Georgia"},
            {"HI", "Hawaii"}, {"ID", "Idaho"}, {"IL", "Illinois"}, {"IN", "Indiana"}, {"IA", "Iowa"},
            {"KS", "Kansas"}, {"KY", "Kentucky"}, {"LA", "Louisiana"}, {"ME", "Maine"}, {"MD", "Maryland"},
            {"MA", "Massachusetts"}, {"MI", "Michigan"}, {"MN", "Minnesota"}, {"MS", "Mississippi"},
            {"MO", "Missouri"}, {"MT", "Montana"}, {"NE", "Nebraska"}, {"NV", "Nevada"}, {"NH", "New Hampshire"},
            {"NJ", "New Jersey"}, {"NM", "New Mexico"}, {"NY", "New York"}, {"NC", "North Carolina"},
            {"ND", "North Dakota"}, {"OH", "Ohio"}, {"OK", "Oklahoma"}, {"OR", "Oregon"}, {"PA", "Pennsylvania"},
            {"RI", "Rhode Island"}, {"SC", "South Carolina"}, {"SD", "South Dakota"}, {"TN", "Tennessee"},
            {"TX", "Texas"}, {"UT", "Utah"}, {"VT", "Vermont"}, {"VA", "Virginia"}, {"WA", "Washington"},
            {"WV", "West Virginia"}, {"WI", "Wisconsin"}, {"WY", "Wyoming"}, {"DC", "D C"}, {"PR", "Puerto Rico"}};
        Pairs stateNames;
        for (const auto& state : states) stateNames.emplace_back(state[0], state[1]);
        const Fst state = nameToken(stringMap(stateNames));
        const Fst zip = nameToken(concat({compose(repeat(digit(), 5), digitByDigit()),
                                          optional(concat({cross("-", " "), compose(repeat(digit(), 4), digitByDigit())}))}));
        const Fst placeName = concat({capitalised, repeat(concat({accept(" "), capitalised}), 0, 2)});
        const Fst comma = nameToken(accept(","));
        // City, ST 12345 after a street, and anywhere with its ZIP code.
        const Fst cityState = concat({nameToken(placeName), comma, space, state});
        // A house number may carry a capital (221B: two twenty one B).
        const Fst houseNumber = nameToken(concat({compose(concat({byteRange('1', '9'), repeat(digit(), 0, 4)}), pairedNumber()),
                                                  optional(concat({insert(" "), upper}))}));
        const Fst streetName = unite({nameToken(concat({capitalised, repeat(concat({accept(" "), capitalised}), 0, 2)})),
                                      ordinalToken});
        const Fst street = concat({houseNumber, space, optional(concat({nameToken(unite({directions, lowerDirections})), space})), streetName, space,
                                   nameToken(types), optional(concat({space, nameToken(directions)}))});
        // A highway for a street: 1234 Hwy 50, 5000 US Hwy 1, 4 Old Hwy 99 N.
        const Fst highwayWords = nameToken(stringMap({{"Hwy", "Highway"}, {"Hwy.", "Highway"}, {"Highway", "Highway"},
                                                      {"Route", "Route"}, {"Rte", "Route"}, {"Rte.", "Route"}, {"Rt.", "Route"},
                                                      {"US", "US"}, {"SR", "SR"}, {"State", "State"}, {"Old", "Old"},
                                                      {"County", "County"}, {"Interstate", "Interstate"}}));
        const Fst highway = concat({houseNumber, space, highwayWords, repeat(concat({space, highwayWords}), 0, 2), space,
                                    cardinalToken, optional(concat({space, nameToken(directions)}))});
        numberLed.push_back(weighted(concat({unite({street, highway}),
                                             optional(concat({comma, space, cityState, optional(concat({space, zip}))}))}),
                                     1.0f));
        classes.push_back(optimize(weighted(concat({cityState, space, zip}), wordCost + 1)));
        // A numbered street's type: 5th Ave, 42nd St.
        classes.push_back(optimize(concat({ordinalToken, space, weighted(nameToken(types), 0.6f)})));
        // A compass letter before a numbered street: W 57th St.
        classes.push_back(optimize(concat({weighted(nameToken(directions), wordCost - 1), space, ordinalToken, space,
                                           weighted(nameToken(types), 0.6f)})));
        // A city and its state where the text ends (Austin, TX.), the states
        // that are also words aside (OK, IN, ME, OR, HI, OH, ID).
        {
            Pairs plainStates;
            for (const auto& [code, name] : stateNames) {
                if (code != "OK" && code != "IN" && code != "ME" && code != "OR" && code != "HI" && code != "OH" && code != "ID")
                    plainStates.push_back({code, name});
            }
            last.push_back(optimize(weighted(concat({nameToken(placeName), comma, space, nameToken(stringMap(plainStates)),
                                                     optional(nameToken(accept(".")))}),
                                             wordCost + 1)));
        }
    }
    // Arithmetic: plus, minus, times, divided by, equals, to the power of.
    // Without an equals sign a hyphen is a range and a slash a fraction, so
    // only the other operators (and a spaced slash) make an expression.
    {
        const Fst operand = unite({cardinalToken, decimalToken, nameToken(lower)});
        const Fst strong = stringMap({{"+", "plus"}, {"\xC3\x97", "times"}, {"*", "times"}, {"\xC3\xB7", "divided by"},
                                      {"^", "to the power of"}, {"\xC2\xB1", "plus or minus"}, {"<", "less than"},
                                      {">", "greater than"}, {"\xE2\x89\xA4", "less than or equal to"},
                                      {"\xE2\x89\xA5", "greater than or equal to"}, {"\xE2\x89\xA0", "not equal to"},
                                      {"\xE2\x88\x97", "times"}, {"\xE2\x88\x99", "times"}, {"\xE2\x8B\x85", "times"},
                                      {"\xE2\x88\x95", "divided by"}, {"\xE2\x89\xA6", "less than or equal to"},
                                      {"\xE2\x89\xA7", "greater than or equal to"}, {"\xE2\x89\x88", "approximately equal to"},
                                      {"\xE2\x8A\x82", "subset of"}, {"\xE2\x8A\x83", "superset of"},
                                      {"\xE2\x8A\x86", "subset of or equal to"}, {"\xE2\x8A\x87", "superset of or equal to"},
                                      {"\xE2\x88\x88", "element of"}});
        // With an equals sign, a letter x between numbers is times too (2 x 3 = 6).
        const Fst weak = stringMap({{"-", "minus"}, {"\xE2\x88\x92", "minus"}, {"/", "divided by"}, {"x", "times"}});
        const Fst g = optional(space);
        const Fst spacedSlash = concat({space, nameToken(cross("/", "divided by")), space});
        const Fst strongStep = unite({concat({g, nameToken(strong), g, operand}), concat({spacedSlash, operand})});
        const Fst anyStep = unite({strongStep, concat({g, nameToken(weak), g, operand})});
        const Fst equals = concat({g, nameToken(cross("=", "equals")), g, operand});
        const Fst powers = nameToken(stringMap({{"\xC2\xB2", "squared"}, {"\xC2\xB3", "cubed"}}));
        numberLed.push_back(weighted(unite({concat({operand, star(anyStep), equals}), concat({operand, plus(strongStep)}),
                                            concat({operand, powers})}),
                                     0.5f));
    }
    // Roman numerals after names (Henry VIII: the eighth) and around the
    // words that number things (World War II, Chapter IV, Part iii, the XXI
    // century); never a word of their own (I, mix).
    {
        Pairs cardinalRoman, regnalRoman, titleRoman, centuries;
        for (int n = 1; n <= 100; ++n) {
            const auto r = romanNumeral(n);
            cardinalRoman.emplace_back(r, words(n));
            if (n <= 40) cardinalRoman.emplace_back(lowerCase(r), words(n));
            if (n <= 40) regnalRoman.emplace_back(r, "the " + ordinalOf(words(n)));
            if (n >= 2 && n < 40 && r.size() >= 2) titleRoman.emplace_back(r, words(n));
            if (n <= 30) {
                for (const char* c : {" century", " Century", " centuries"}) centuries.emplace_back(r + c, ordinalOf(words(n)) + c);
            }
        }
        Pairs regnal, takers;
        for (const char* name : {"Henry", "Edward", "George", "William", "Richard", "Charles", "James", "Louis",
                                 "Elizabeth", "Mary", "John", "Paul", "Pius", "Leo", "Benedict", "Gregory", "Innocent",
                                 "Clement", "Boniface", "Urban", "Alexander", "Nicholas", "Peter", "Catherine",
                                 "Frederick", "Philip", "Ivan", "Ramesses", "Ramses", "Napoleon", "Victor", "Alfonso",
                                 "Ferdinand", "Constantine", "Otto", "Gustav", "Olaf", "Harald", "Christian",
                                 "Frederik", "Wilhelm", "Francis", "Sixtus", "Felipe", "Carlos", "Willem", "Rama",
                                 "Haakon", "Hussein", "Anne", "Victoria", "Isabella", "Stephen", "Harold", "David",
                                 "Robert", "Edmund", "Leopold", "Rudolf", "Joseph", "Karl", "Umberto", "Emmanuel",
                                 "Selim", "Suleiman", "Mehmed", "Murad", "Julius", "Adrian", "Felix", "Juan"}) {
            regnal.emplace_back(name, name);
        }
        for (const char* word : {"Chapter", "Part", "Volume", "Vol.", "Book", "Act", "Scene", "Article", "Section",
                                 "Appendix", "Phase", "Stage", "Level", "Class", "Type", "Grade", "Title", "War",
                                 "Bowl", "Episode", "Round", "Division", "Schedule", "Category", "Psalm", "Canto",
                                 "Clause", "Annex", "Mark", "Apollo", "Rocky", "Vatican", "Fantasy", "Unit",
                                 "Tier", "Wars", "Series", "Game", "Olympiad", "Gemini"}) {
            takers.emplace_back(word, word);
            takers.emplace_back(lowerCase(word), lowerCase(word));
        }
        const Fst regnalNames = stringMap(regnal), takerWords = stringMap(takers);
        classes.push_back(optimize(weighted(concat({nameToken(regnalNames), space, nameToken(stringMap(regnalRoman))}),
                                            wordCost + 1)));
        classes.push_back(optimize(weighted(concat({nameToken(takerWords), space, nameToken(stringMap(cardinalRoman))}),
                                            wordCost + 1)));
        const Fst otherName = difference(capitalised, unite({regnalNames, takerWords}));
        classes.push_back(optimize(weighted(concat({nameToken(otherName), space, nameToken(stringMap(titleRoman))}),
                                            wordCost + 2)));
        classes.push_back(optimize(weighted(nameToken(stringMap(centuries)), wordCost + 1)));
    }
    // The words that begin a sentence after a full stop.
    const Fst starters = stringMap({{"The", "The"}, {"A", "A"}, {"An", "An"}, {"It", "It"}, {"He", "He"}, {"She", "She"},
                                    {"We", "We"}, {"They", "They"}, {"I", "I"}, {"In", "In"}, {"On", "On"}, {"At", "At"},
                                    {"But", "But"}, {"And", "And"}, {"So", "So"}, {"If", "If"}, {"When", "When"}, {"This", "This"},
                                    {"That", "That"}, {"There", "There"}, {"His", "His"}, {"Her", "Her"}, {"Its", "Its"},
                                    {"Our", "Our"}, {"Their", "Their"}, {"My", "My"}, {"Your", "Your"}, {"As", "As"},
                                    {"For", "For"}, {"To", "To"}, {"Of", "Of"}, {"Then", "Then"}, {"Also", "Also"},
                                    {"However", "However"}, {"After", "After"}, {"Before", "Before"}, {"What", "What"}, {"Who", "Who"},
                                    {"Why", "Why"}, {"How", "How"}, {"Where", "Where"}, {"Yes", "Yes"}, {"No", "No"},
                                    {"Not", "Not"}, {"All", "All"}, {"Some", "Some"}, {"One", "One"}, {"You", "You"}});
    // A lone I after a name that ends the text is a numeral (Sam I: the
    // first); inside a sentence it is the pronoun (Sam I am).
    last.push_back(optimize(weighted(concat({nameToken(difference(capitalised, starters)), space, nameToken(cross("I", "the first")),
                                             optional(nameToken(plus(anyOf(".!?\"')"))))}),
                                     wordCost + 2)));
    // Abbreviations read as words; initials and dotted capitals read as
    // letters, their full stops dropped.
    {
        // A title stands before a name, so its full stop never ends a
        // sentence (Mr. What); Dr. may be a street's Drive at the end of one.
        const Pairs titles = {
            {"Mr.", "mister"}, {"Mrs.", "misses"}, {"Ms.", "miz"}, {"Prof.", "professor"},
            {"Gen.", "general"}, {"Gov.", "governor"}, {"Sen.", "senator"}, {"Rep.", "representative"},
            {"Capt.", "captain"}, {"Lt.", "lieutenant"}, {"Col.", "colonel"}, {"Sgt.", "sergeant"},
            {"Rev.", "reverend"}, {"Hon.", "honorable"}, {"Pres.", "president"}, {"Mme.", "madame"},
            {"Messrs.", "messieurs"}, {"mr.", "mister"}, {"mrs.", "misses"}, {"ms.", "miz"},
            {"prof.", "professor"}};
        const Fst otherAbbreviations = stringMap({
            {"Dr.", "doctor"}, {"dr.", "doctor"}, {"St.", "saint"}, {"Jr.", "junior"}, {"Sr.", "senior"},
            {"vs.", "versus"}, {"vs", "versus"},
            {"etc.", "et cetera"}, {"e.g.", "for example"}, {"i.e.", "that is"}, {"approx.", "approximately"},
            {"a.k.a.", "also known as"}, {"et al.", "et al"}, {"cf.", "compare"}, {"Inc.", "incorporated"},
            {"Ltd.", "limited"}, {"Co.", "company"}, {"Corp.", "corporation"}, {"Mt.", "mount"}, {"Ft.", "fort"},
            {"Dept.", "department"}, {"Univ.", "university"}, {"Bros.", "brothers"}, {"est.", "established"},
            {"ca.", "circa"}, {"vol.", "volume"}, {"Vol.", "volume"}, {"pp.", "pages"}, {"Fig.", "figure"},
            {"fig.", "figure"}, {"Eq.", "equation"}, {"misc.", "miscellaneous"}, {"Apt.", "apartment"},
            {"Ste.", "suite"}, {"Ph.D.", "P h D"}, {"WWII", "World War two"}, {"WWI", "World War one"},
            {"Mon.", "Monday"}, {"Tue.", "Tuesday"}, {"Tues.", "Tuesday"}, {"Wed.", "Wednesday"},
            {"Thu.", "Thursday"}, {"Thur.", "Thursday"}, {"Thurs.", "Thursday"}, {"Fri.", "Friday"},
            {"Sat.", "Saturday"}, {"Sun.", "Sunday"}, {"ch.", "chapter"}, {"Ch.", "chapter"}});
        const Fst whitelist = unite({stringMap(titles), otherAbbreviations});
        classes.push_back(weighted(nameToken(whitelist), 1.0f));
        // Titles without their full stop before a name (Mr Smith, Dr Jones).
        classes.push_back(optimize(weighted(concat({nameToken(stringMap({{"Mr", "mister"}, {"Mrs", "misses"}, {"Ms", "miz"},
                                                                           {"Dr", "doctor"}, {"Prof", "professor"}})),
                                                    space, nameToken(capitalised)}),
                                            wordCost + 0.5f)));
        // From one day of the week to another: Mon–Fri, Mon-Sat.
        {
            Pairs days;
            for (const auto& [written, spoken] : Pairs{{"Mon", "Monday"}, {"Tue", "Tuesday"}, {"Tues", "Tuesday"},
                                                       {"Wed", "Wednesday"}, {"Thu", "Thursday"}, {"Thurs", "Thursday"},
                                                       {"Fri", "Friday"}, {"Sat", "Saturday"}, {"Sun", "Sunday"}}) {
                days.emplace_back(written, spoken);
                days.emplace_back(written + ".", spoken);
            }
            const Fst day = nameToken(stringMap(days));
            classes.push_back(optimize(weighted(rangeOf(day, nameToken(insert("to")), day), 1.0f)));
            // Before a date, with its comma: Wed, Jan 5.
            classes.push_back(optimize(weighted(concat({day, nameToken(accept(",")), space, monthDayToken}), 1.0f)));
        }
        endsSentence.push_back(weighted(nameToken(otherAbbreviations), 1.0f));
        // No. 1, no. 7, #1: number one.
        // Likewise p. 5 (page five), § 3 and ¶ 2.
        const Fst numberWord = nameToken(stringMap({{"No.", "number"}, {"no.", "number"}, {"Nos.", "numbers"},
                                                    {"nos.", "numbers"}, {"No", "number"}, {"p.", "page"}, {"P.", "page"},
                                                    {"\xC2\xA7", "section"}, {"\xC2\xA7\xC2\xA7", "sections"},
                                                    {"\xC2\xB6", "paragraph"}}));
        classes.push_back(optimize(concat({weighted(numberWord, wordCost - 1), space, cardinalToken})));
        classes.push_back(optimize(concat({weighted(nameToken(unite({cross("#", "number"), cross("\xC2\xA7", "section"),
                                                                     cross("\xC2\xB6", "paragraph")})),
                                                    0.5f),
                                           cardinalToken})));
        // St. before a name is saint (St. Louis), after a name or an ordinal
        // street (Main St., 5th St.); before a name wins (Visit St. Louis).
        const Fst name = concat({byteRange('A', 'Z'), star(utf8CharExcept(" \t\n\r\f\v"))});
        classes.push_back(optimize(weighted(concat({nameToken(cross("St.", "saint")), space, nameToken(name)}), wordCost + 0.2f)));
        classes.push_back(optimize(weighted(concat({nameToken(name), space, nameToken(cross("St.", "street"))}), wordCost + 0.5f)));
        // The other street types after a name: Elm Rd., Oak Blvd, Park Ave.
        classes.push_back(optimize(weighted(concat({nameToken(name), space,
                                                    nameToken(stringMap({{"Rd.", "Road"}, {"Rd", "Road"}, {"Ave.", "Avenue"},
                                                                         {"Ave", "Avenue"}, {"Blvd.", "Boulevard"},
                                                                         {"Blvd", "Boulevard"}, {"Ln.", "Lane"},
                                                                         {"Pkwy.", "Parkway"}, {"Pkwy", "Parkway"},
                                                                         {"Hwy.", "Highway"}, {"Expy.", "Expressway"},
                                                                         {"Expy", "Expressway"}}))}),
                                            wordCost + 0.5f)));
        classes.push_back(optimize(concat({ordinalToken, space, weighted(nameToken(cross("St.", "street")), 0.5f)})));
        // Dotted capitals are read as the capitals alone: U.S.A. is USA.
        const Fst dottedCapital = concat({upper, remove(".")});
        const Fst dottedCapitals = optimize(weighted(nameToken(concat({dottedCapital, plus(dottedCapital)})), 1.0f));
        classes.push_back(dottedCapitals);
        endsSentence.push_back(dottedCapitals);
        // Initials before a name, read as capitals together: C. S. Lewis is
        // CS Lewis; not a capital that ends a sentence before the next one's
        // first word (Plan B. The ...).
        const Fst surname = difference(capitalised, starters);
        const Fst initials = concat({dottedCapital, star(concat({optional(removeOutput(plus(accept(" ")))), dottedCapital}))});
        classes.push_back(optimize(weighted(concat({nameToken(initials), space, nameToken(surname)}), wordCost + 1)));
    }
    // An ordinal's suffix that does not fit its number is read as written
    // after the number (3th: three th).
    numberLed.push_back(concat({cardinalToken, weighted(nameToken(stringMap({{"st", "st"}, {"nd", "nd"}, {"rd", "rd"}, {"th", "th"},
                                                                             {"ST", "ST"}, {"ND", "ND"}, {"RD", "RD"}, {"TH", "TH"}})),
                                                        1.5f)}));
    // A number glued to a closing bracket or quote and a word: (3)Goodbye.
    numberLed.push_back(weighted(concat({unite({cardinalToken, decimalToken, ordinalToken, percentToken}),
                                         nameToken(plus(anyOf(")]}\"'"))), nameToken(plus(unite({upper, lower})))}),
                                 2.0f));

    // Ranges read "to" between their ends: 10am-2pm, 6-10pm, 9:00-17:00, 1990-1995,
    // 2020-21, pages 10-20, $20-$40, $20-40, 3-4 hrs, 52%-48%, with a hyphen
    // or an en dash.
    {
        const Fst to = nameToken(insert("to"));
        const Fst amountToken = unite({cardinalToken, decimalToken});
        const Fst shortYear = classToken("cardinal", field("integer", concat({byteRange('1', '9'), digit()})), 1.0f);
        // The dash spaced or not (9:00 am - 5:30 pm).
        // A second number of fewer digits than the first is no range's end
        // but the rest of a code (978-0, 32423-3948).
        std::vector<Fst> shorterSecond;
        for (int n = 2; n <= 15; ++n) {
            shorterSecond.push_back(concat({repeat(digit(), n), rangeDash(), repeat(digit(), 1, n - 1)}));
        }
        const Fst numbers = compose(difference(star(byteRange(1, 255)), optimize(unite(shorterSecond))),
                                    rangeOf(amountToken, to, amountToken));
        // A season of two years with a slash, no fraction: 2019/20 (twenty
        // nineteen to twenty), 2019/2020.
        numberLed.push_back(weighted(concat({yearToken, nameToken(cross("/", "to")), unite({shortYear, yearToken})}), -1.2f));
        std::vector<Fst> ranges = {numbers};
        for (const auto& [from, until] : std::vector<std::pair<Fst, Fst>>{
                 {timeToken, timeToken}, {cardinalToken, timeToken}, {yearToken, yearToken}, {yearToken, shortYear},
                 {factorToken, factorToken}, {amountToken, factorToken},
                 {moneyToken, moneyToken}, {moneyLargeToken, moneyLargeToken}, {amountToken, measureToken},
                 {measureToken, measureToken}, {ordinalToken, ordinalToken}}) {
            ranges.push_back(rangeOf(from, to, until));
        }
        // $20-40: the currency written once, before the first end; a scale
        // after the second end is the first's too ($10-20 million, $5–10k,
        // $1.5–$2 billion: one point five to two billion dollars).
        for (const auto& [symbol, currency] : Pairs{{"$", "dollar"}, {"\xE2\x82\xAC", "euro"}, {"\xC2\xA3", "pound"}}) {
            const Fst currencyField = field("currency_maj", insert(currency));
            ranges.push_back(rangeOf(concat({remove(symbol), cardinalToken}), to,
                                     classToken("money", concat({moneyAmount, currencyField}), 1.0f)));
            ranges.push_back(rangeOf(concat({remove(symbol), amountToken}), to,
                                     classToken("money", concat({optional(remove(symbol)), moneyLarge, currencyField}), 1.0f)));
        }
        numberLed.push_back(weighted(unite(ranges), 0.1f));
    }

    LanguageGrammars g;
    // The classes that end with a full stop keep it at the end of the text.
    {
        // Each of the two sets is one deterministic machine, so that a text
        // is read once by the shared beginnings of its forms rather than once
        // per form: the forms led by a number, and all the others.
        const Fst allClasses = unite({optimize(unite(classes)), optimize(unite(numberLed))});
        const Fst endsWithDot = concat({star(byteRange(1, 255)), accept(".")});
        // Not a class whose words keep the full stop already (St. Paul.).
        const Fst anyOutput = star(byteRange(1, 255));
        const Fst keepsDot = difference(anyOutput, concat({anyOutput, accept(".\" } ")}));
        const Fst endingInDot = optimize(compose(compose(endsWithDot, allClasses), keepsDot));
        last.push_back(concat({endingInDot, weighted(fullStop, -0.5f)}));
        // The same for times and abbreviations before the first word of the
        // next sentence (at 6 a.m. Then ...).
        const Fst nextSentence = optimize(concat({compose(endsWithDot, unite(endsSentence)), weighted(fullStop, -0.5f), space,
                                                  nameToken(starters)}));


        // A class may take a possessive (the 29th's, April 29th's), and
        // classes may follow one another in a word with punctuation between
        // them (11:20AM,2:40PM; 5pm,4A.M.?-34).
        const Fst possessive = nameToken(unite({accept("'s"), accept("\xE2\x80\x99s")}));
        const Fst classWord = concat({allClasses, optional(possessive)});
        // Between them: punctuation, or a dash of two hyphens or more, or an
        // em dash (Francis I--the first); one hyphen is a range or a minus.
        const Fst dash = unite({concat({accept("-"), plus(accept("-"))}), accept("\xE2\x80\x94")});
        const Fst between = weighted(nameToken(unite({plus(anyOf(",;:?!()[]\"'")), dash})), 1.0f);
        // Words may lead or close such a row ($.01,here), at a cost that
        // keeps a row of words with no class in it one word.
        const Fst plainWord = weighted(nameToken(plus(unite({byteRange('a', 'z'), byteRange('A', 'Z')}))), wordCost - 10);
        const Fst chained = concat({star(concat({plainWord, between})), separatedBy(classWord, between),
                                    star(concat({between, plainWord}))});
        g.classify = sentence(unite({chained, nextSentence}), {}, optimize(unite(last)));
    }

    // The verbalizer spells what the classes keep as digits.
    {
        const Fst v = copyWords();
        const Fst sp = insert(" ");
        auto opt = [](const Fst& f) { return optional(f); };
        const Fst cardinal = cardinalWords();
        const Fst spelled = digitByDigit();
        // An integer: words, or digit by digit for a leading zero or a long run.
        const Fst integer = optimize(cardinal | weighted(spelled, 5.0f));
        const Fst negative = opt(readField("negative", cross("-", "minus")) + sp);
        const Fst quantity = opt(sp + readField("quantity", v));
        const Fst cardinalBody = concat({negative, readField("integer", integer), quantity});
        const Fst decimalBody = concat({negative, opt(readField("integer_part", cardinal) + sp), insert("point "),
                                        readField("fractional_part", spelled), quantity});
        // An ordinal is its cardinal with the last word made ordinal.
        Pairs lastWords;
        std::vector<Fst> numberWords;
        for (int k = 1; k <= 19; ++k) lastWords.emplace_back(ones[k], ordinalOf(ones[k]));
        for (int k = 2; k <= 9; ++k) lastWords.emplace_back(tens[k], ordinalOf(tens[k]));
        lastWords.emplace_back("hundred", "hundredth");
        for (int k = 1; k <= 6; ++k) lastWords.emplace_back(scales[k], ordinalOf(scales[k]));
        lastWords.emplace_back("zero", "zeroth");
        for (const auto& [word, ordinal] : lastWords) numberWords.push_back(accept(word));
        const Fst lastMadeOrdinal = concat({star(concat({unite(numberWords), accept(" ")})), stringMap(lastWords)});
        const Fst ordinalBody = readField("integer", optimize(compose(cardinal, lastMadeOrdinal)));
        // A denominator is its ordinal (a half and a quarter aside), plural
        // unless the numerator is 1.
        const Fst ordinalWords = optimize(compose(cardinal, lastMadeOrdinal));
        const Fst otherDenominator = difference(plus(digit()), unite({accept("2"), accept("4")}));
        const Fst singularDenominator = optimize(unite({stringMap({{"2", "half"}, {"4", "quarter"}}),
                                                        compose(otherDenominator, ordinalWords)}));
        const Fst pluralDenominator = optimize(unite({stringMap({{"2", "halves"}, {"4", "quarters"}}),
                                                      concat({compose(otherDenominator, ordinalWords), insert("s")})}));
        const Fst notOne = optimize(difference(plus(digit()), accept("1")));
        const Fst cardinalNotOne = compose(notOne, cardinal);
        const Fst properOne = concat({readField("numerator", cross("1", "one")), sp, readField("denominator", singularDenominator)});
        const Fst properMany = concat({readField("numerator", cardinalNotOne), sp, readField("denominator", pluralDenominator)});
        const Fst mixedNumber = concat({readField("integer_part", cardinal), insert(" and "), unite({properOne, properMany})});
        const Fst fractionBody = unite({
            concat({negative, opt(readField("integer_part", cardinal) + insert(" and ")), unite({properOne, properMany})}),
            concat({readField("integer_part", cardinal), insert(" and "), readField("numerator", cardinal), sp,
                    readField("denominator", singularDenominator), readField("morphosyntactic_features", remove("adjective"))})});
        // Money: integer_part, fractional_part, quantity and currency_maj in any
        // order the driver tries; the reader takes this one.
        struct Currency { const char* name; const char* many; const char* minorOne; const char* minorMany; };
        std::vector<Fst> moneyReaders;
        Pairs centsMap;
        for (int c = 1; c <= 99; ++c) {
            char two[12];
            std::snprintf(two, sizeof two, "%02d", c);
            centsMap.emplace_back(two, words(c));
        }
        const Fst centsNotOne = compose(difference(repeat(digit(), 2), accept("01")), stringMap(centsMap));
        const Currency currencies[] = {
            {"dollar", "dollars", "cent", "cents"}, {"US dollar", "US dollars", "cent", "cents"},
            {"euro", "euros", "cent", "cents"},
            {"pound", "pounds", "penny", "pence"}, {"yen", "yen", "", ""}, {"rupee", "rupees", "paisa", "paise"},
            {"won", "won", "", ""}, {"yuan", "yuan", "", ""}, {"ruble", "rubles", "kopek", "kopeks"},
            {"peso", "pesos", "centavo", "centavos"}, {"real", "reais", "centavo", "centavos"},
            {"Swiss franc", "Swiss francs", "centime", "centimes"},
            {"Canadian dollar", "Canadian dollars", "cent", "cents"},
            {"Australian dollar", "Australian dollars", "cent", "cents"},
            {"Hong Kong dollar", "Hong Kong dollars", "cent", "cents"}, {"rand", "rand", "cent", "cents"},
            {"shekel", "shekels", "agora", "agorot"}, {"lira", "lira", "", ""}, {"naira", "naira", "kobo", "kobo"},
            {"baht", "baht", "", ""}, {"dong", "dong", "", ""}};
        for (const Currency c : currencies) {
            const Fst maj = readField("currency_maj", cross(c.name, ""));
            const Fst majorOne = concat({readField("integer_part", cross("1", "one")), insert(std::string(" ") + c.name)});
            const Fst majorMany = concat({readField("integer_part", cardinalNotOne), insert(std::string(" ") + c.many)});
            const Fst major = unite({majorOne, majorMany});
            std::vector<Fst> forms = {concat({major, opt(readField("fractional_part", remove("00")))})};
            if (*c.minorOne) {
                const Fst minor = unite({concat({readField("fractional_part", cross("01", "one")), insert(std::string(" ") + c.minorOne)}),
                                         concat({readField("fractional_part", centsNotOne), insert(std::string(" ") + c.minorMany)})});
                forms.push_back(concat({major, sp, minor}));
                forms.push_back(weighted(concat({readField("integer_part", remove("0")), minor}), -1.0f));
            } else {
                // No minor unit: the fraction is a decimal (three hundred point five zero yen).
                forms.push_back(concat({readField("integer_part", cardinal), insert(" point "),
                                        readField("fractional_part", spelled), insert(std::string(" ") + c.many)}));
            }
            forms.push_back(concat({opt(readField("integer_part", cardinal) + sp), insert("point "), readField("decimal_part", spelled),
                                    insert(std::string(" ") + c.many)}));
            forms.push_back(concat({readField("integer_part", cardinal), opt(insert(" point ") + readField("decimal_part", spelled)),
                                    sp, readField("quantity", v), sp, insert(c.many)}));
            // The currency read first: its name is known before the amount,
            // which is then read once rather than once per currency.
            moneyReaders.push_back(concat({maj, unite(forms)}));
        }
        const Fst moneyBody = optimize(unite(moneyReaders));
        // Measures: the unit's plural unless the amount is exactly 1.
        std::vector<Fst> unitOne, unitMany;
        for (const auto& [written, spoken] : units) {
            unitOne.push_back(cross(written, spoken.first));
            unitMany.push_back(cross(written, spoken.second));
        }
        auto group = [](const std::string& name, const Fst& body) {
            return concat({remove(name), skipSpaces(), remove("{"), skipSpaces(), body, skipSpaces(), remove("}"), skipSpaces()});
        };
        // A fraction less than one is of a unit (three quarters of an inch);
        // a mixed number counts them (two and a half feet).
        std::vector<Fst> ofAUnit;
        for (const auto& [written, spoken] : units) {
            const bool vowel = std::string("aeiou").find(spoken.first[0]) != std::string::npos || spoken.first.rfind("hour", 0) == 0;
            ofAUnit.push_back(cross(written, (vowel ? " of an " : " of a ") + spoken.first));
        }
        const Fst amountOne = group("cardinal", concat({negative, readField("integer", cross("1", "one"))}));
        // A half after a whole number is "and a half" before a unit (three and a half kilograms).
        const Fst andAHalf = concat({readField("integer_part", cardinal), insert(" and a half"), readField("numerator", remove("1")),
                                     readField("denominator", remove("2"))});
        const Fst amountMany = unite({group("cardinal", concat({negative, readField("integer", cardinalNotOne), quantity})),
                                      group("fraction", mixedNumber), weighted(group("fraction", andAHalf), -1.0f),
                                      group("cardinal", concat({negative, readField("integer", cross("1", "one")), sp,
                                                                readField("quantity", v)})),
                                      group("decimal", decimalBody)});
        const Fst measureBody = unite({concat({amountOne, sp, readField("units", unite(unitOne))}),
                                       concat({group("fraction", unite({properOne, properMany})), readField("units", unite(ofAUnit))}),
                                       concat({amountMany, sp, readField("units", unite(unitMany))}),
                                       readField("units", v)});
        // Dates.
        Pairs dayWords, yearWords1, decadeWords, eraYears;
        for (int d = 1; d <= 31; ++d) dayWords.emplace_back(std::to_string(d), ordinalOf(words(d)));
        for (int y = 1000; y <= 2099; ++y) yearWords1.emplace_back(std::to_string(y), yearWords(y));
        for (int y = 1000; y <= 2090; y += 10) decadeWords.emplace_back(std::to_string(y) + "s", pluralLast(yearWords(y)));
        for (int y = 20; y <= 90; y += 10) decadeWords.emplace_back(std::to_string(y) + "s", pluralLast(words(y)));
        // An era's year of three digits is read as a year too (340 AD: three forty AD).
        for (int y = 1; y <= 999; ++y) eraYears.emplace_back(std::to_string(y), y < 100 ? words(y) : yearWords(y));
        Pairs shortYearWords;
        for (int y = 0; y <= 99; ++y) {
            char two[12];
            std::snprintf(two, sizeof two, "%02d", y);
            shortYearWords.emplace_back(two, y < 10 ? std::string("zero ") + ones[y] : words(y));
        }
        for (int y = 2100; y <= 9999; y += 1) eraYears.emplace_back(std::to_string(y), yearWords(y));
        const Fst day = readField("day", stringMap(dayWords));
        const Fst year = readField("year", optimize(stringMap(yearWords1) | stringMap(shortYearWords)));
        const Fst month = readField("month", v);
        const Fst order = readKeepOrder();
        const Fst eraYear = readField("year", optimize(stringMap(yearWords1) | stringMap(eraYears)));
        const Fst era = readField("era", stringMap({{"BC", "BC"}, {"AD", "AD"}, {"BCE", "BCE"}, {"CE", "CE"}}));
        const Fst dateBody = unite({
            concat({month, sp, day, opt(sp + year)}),
            concat({month, sp, year}),
            concat({unite({readField("article", v), insert("the")}), sp, day, insert(" of "), month, opt(sp + year),
                    order}),
            year,
            readField("year", stringMap(decadeWords)),
            concat({eraYear, sp, era}),
            concat({era, sp, eraYear, order}),
        });
        // Times.
        Pairs hourWords, minuteWords, secondWords;
        for (int h = 0; h <= 24; ++h) hourWords.emplace_back(std::to_string(h), words(h));
        for (int m = 0; m <= 59; ++m) {
            char two[12];
            std::snprintf(two, sizeof two, "%02d", m);
            minuteWords.emplace_back(two, m == 0 ? "o'clock" : m < 10 ? "oh " + words(m) : words(m));
            secondWords.emplace_back(two, words(m) + (m == 1 ? " second" : " seconds"));
        }
        // A clock time says "o'clock" only without a meridiem (seven p m,
        // fourteen o'clock); a time with seconds names each unit (fourteen
        // hours ten minutes and thirty seconds).
        Pairs clockMinutes, namedHours, namedMinutes;
        for (const auto& [digits, spoken] : minuteWords) {
            if (digits != "00") clockMinutes.emplace_back(digits, spoken);
        }
        for (int h = 0; h <= 23; ++h) namedHours.emplace_back(std::to_string(h), words(h) + (h == 1 ? " hour" : " hours"));
        for (int m = 0; m <= 59; ++m) {
            char two[12];
            std::snprintf(two, sizeof two, "%02d", m);
            namedMinutes.emplace_back(two, words(m) + (m == 1 ? " minute" : " minutes"));
        }
        const Fst hours = readField("hours", stringMap(hourWords));
        const Fst seconds = insert(" and ") + readField("seconds", stringMap(secondWords));
        const Fst zone = opt(sp + readField("zone", v));
        // Before a meridiem too (two hours fifteen minutes and thirty seconds p m).
        const Fst namedUnits = concat({readField("hours", stringMap(namedHours)), sp,
                                       readField("minutes", stringMap(namedMinutes)), seconds});
        const Fst timeBody = unite({
            concat({hours, opt(unite({sp + readField("minutes", stringMap(clockMinutes)), readField("minutes", remove("00"))})),
                    sp, readField("suffix", v), zone}),
            concat({namedUnits, sp, readField("suffix", v), zone}),
            concat({hours, sp, readField("minutes", stringMap(minuteWords)), zone}),
            concat({namedUnits, zone}),
        });
        const Fst telephoneBody = concat({opt(readField("country_code", v) + insert(", ")),
                                          readField("number_part", v),
                                          opt(insert(", extension ") + readField("extension", v))});
        const Fst electronicBody = unite({concat({readField("username", v), insert(" at "), readField("domain", v)}),
                                          concat({opt(readField("protocol", v) + sp), readField("domain", v)})});
        std::vector<Fst> readers = {readClass("cardinal", cardinalBody), readClass("decimal", decimalBody),
                                    readClass("ordinal", ordinalBody), readClass("fraction", fractionBody),
                                    readClass("money", moneyBody), readClass("measure", measureBody),
                                    readClass("date", dateBody), readClass("time", timeBody),
                                    readClass("telephone", telephoneBody), readClass("electronic", electronicBody)};
        for (auto& r : readers) r = optimize(r);
        g.verbalize = verbalizer(unite(readers));
    }
    g.post = leftoverSpeaker(leftoverNames());
    return g;
}

}  // namespace grammars
