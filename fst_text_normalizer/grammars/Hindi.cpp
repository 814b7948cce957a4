// The Hindi grammars: cardinals in ASCII or Devanagari digits, grouped the
// Indian way (हज़ार, लाख, करोड़, अरब) and written with Indian or Western
// commas, decimals, percentages, money in rupees and paise, and times; the
// post-process grammar collapses the spaces the verbalizer leaves and the
// space before a danda. Classes
// keep ASCII digits; the verbalizer spells them.
#include <cstdio>
#include <string>
#include <vector>

#include "Languages.hpp"

namespace grammars {

namespace {

// 0..99: every number has a word of its own.
const char* const words[] = {
    "शून्य", "एक", "दो", "तीन", "चार", "पाँच", "छह", "सात", "आठ", "नौ",
    "दस", "ग्यारह", "बारह", "तेरह", "चौदह", "पंद्रह", "सोलह", "सत्रह", "अठारह", "उन्नीस",
    "बीस", "इक्कीस", "बाईस", "तेईस", "चौबीस", "पच्चीस", "छब्बीस", "सत्ताईस", "अट्ठाईस", "उनतीस",
    "तीस", "इकतीस", "बत्तीस", "तैंतीस", "चौंतीस", "पैंतीस", "छत्तीस", "सैंतीस", "अड़तीस", "उनतालीस",
    "चालीस", "इकतालीस", "बयालीस", "तैंतालीस", "चवालीस", "पैंतालीस", "छियालीस", "सैंतालीस", "अड़तालीस", "उनचास",
    "पचास", "इक्यावन", "बावन", "तिरपन", "चौवन", "पचपन", "छप्पन", "सत्तावन", "अट्ठावन", "उनसठ",
    "साठ", "इकसठ", "बासठ", "तिरसठ", "चौंसठ", "पैंसठ", "छियासठ", "सड़सठ", "अड़सठ", "उनहत्तर",
    "सत्तर", "इकहत्तर", "बहत्तर", "तिहत्तर", "चौहत्तर", "पचहत्तर", "छिहत्तर", "सतहत्तर", "अठहत्तर", "उन्यासी",
    "अस्सी", "इक्यासी", "बयासी", "तिरासी", "चौरासी", "पचासी", "छियासी", "सत्तासी", "अट्ठासी", "नवासी",
    "नब्बे", "इक्यानबे", "बानबे", "तिरानबे", "चौरानबे", "पंचानबे", "छियानबे", "सत्तानबे", "अट्ठानबे", "निन्यानबे",
};

std::string padded(int n, int width) {
    char text[8];
    std::snprintf(text, sizeof text, "%0*d", width, n);
    return text;
}

// The groups of a number from the right: the last two digits, the
// hundreds digit, then two digits each for thousands, lakhs, crores and
// arabs (up to 99 arab, eleven digits).
struct Group {
    int width;
    const char* scale;
};
const Group groups[] = {{2, ""}, {1, "सौ"}, {2, "हज़ार"}, {2, "लाख"}, {2, "करोड़"}, {2, "अरब"}};

std::string spoken(int value, const Group& group) {
    return group.scale[0] ? std::string(words[value]) + " " + group.scale : words[value];
}

// Digits without a leading zero (up to eleven) to words.
Fst cardinalWords() {
    std::vector<Fst> lengths = {cross("0", words[0])};
    for (std::size_t top = 0; top < std::size(groups); ++top) {
        // Lower groups, highest first: a group of zeros says nothing.
        Fst rest = insert("");
        for (std::size_t g = 0; g < top; ++g) {
            const Group& group = groups[top - 1 - g];
            Pairs pairs;
            int limit = 1;
            for (int i = 0; i < group.width; ++i) limit *= 10;
            for (int v = 0; v < limit; ++v) pairs.emplace_back(padded(v, group.width), v ? " " + spoken(v, group) : "");
            rest = concat({rest, stringMap(pairs)});
        }
        Pairs lead;
        int limit = 1;
        for (int i = 0; i < groups[top].width; ++i) limit *= 10;
        for (int v = 1; v < limit; ++v) lead.emplace_back(std::to_string(v), spoken(v, groups[top]));
        lengths.push_back(concat({stringMap(lead), rest}));
    }
    return optimize(unite(lengths));
}

Fst digitWords() {
    Pairs pairs;
    for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), words[d]);
    const Fst one = stringMap(pairs);
    return optimize(one + star(insert(" ") + one));
}

}  // namespace

LanguageGrammars buildHindi() {
    // ---- Classify -----------------------------------------------------------
    std::vector<Fst> digitForms = {digit()};
    for (int d = 0; d <= 9; ++d) {
        // Devanagari digits U+0966..U+096F: E0 A5 A6..AF.
        const std::string devanagari = {'\xE0', '\xA5', static_cast<char>(0xA6 + d)};
        digitForms.push_back(cross(devanagari, std::to_string(d)));
    }
    const Fst anyDigit = optimize(unite(digitForms));
    const Fst leadDigit = compose(anyDigit, byteRange('1', '9'));
    const Fst comma = remove(",");
    const Fst three = repeat(anyDigit, 3), two = repeat(anyDigit, 2);
    const Fst number = optimize(unite({
        compose(anyDigit, accept("0")),
        concat({leadDigit, repeat(anyDigit, 0, 10)}),
        // Western grouping: 1,234,567.
        concat({leadDigit, repeat(anyDigit, 0, 2), repeat(concat({comma, three}), 1, 3)}),
        // Indian grouping: 12,34,567.
        concat({leadDigit, repeat(anyDigit, 0, 1), repeat(concat({comma, two}), 1, 4), comma, three}),
    }));
    const Fst digits = plus(anyDigit);
    const Fst space = removeOutput(plus(anyOf(" ")));
    const Fst sign = optional(field("negative", accept("-")));
    const Fst fractionFields = concat({field("integer_part", number), remove("."), field("fractional_part", digits)});
    std::vector<Fst> classes;
    classes.push_back(classToken("cardinal", sign + field("integer", number), 1.0f));
    classes.push_back(classToken("cardinal", field("integer", digits), 3.0f));
    classes.push_back(classToken("decimal", sign + fractionFields, 1.0f));
    classes.push_back(classToken("measure", concat({unite({field("integer", number), fractionFields}), remove("%"),
                                                    field("units", insert("percent"))}), 0.9f));
    {
        const Fst paise = optimize(two | concat({anyDigit, insert("0")}));
        const Fst amount = concat({field("integer_part", number), optional(concat({remove("."), field("fractional_part", paise)}))});
        const Fst before = removeOutput(unite({accept("₹"), accept("Rs"), accept("Rs."), accept("INR"), accept("रु"), accept("रु.")}));
        const Fst after = removeOutput(unite({accept("रुपये"), accept("रुपए"), accept("रुपया")}));
        const Fst unit = field("currency_maj", insert("rupee"));
        const Fst gap = optional(space);
        classes.push_back(classToken("money", concat({before, gap, amount, unit}), 0.9f));
        classes.push_back(classToken("money", concat({amount, space, after, unit}), 0.9f));
    }
    {
        Pairs hours;
        for (int h = 0; h <= 23; ++h) {
            hours.emplace_back(std::to_string(h), std::to_string(h));
            if (h < 10) hours.emplace_back("0" + std::to_string(h), std::to_string(h));
        }
        const Fst hour = field("hours", compose(star(anyDigit), stringMap(hours)));
        const Fst minutes = field("minutes", concat({compose(anyDigit, byteRange('0', '5')), anyDigit}));
        classes.push_back(classToken("time", concat({hour, remove(":"), minutes}), 0.8f));
    }
    LanguageGrammars g;
    SentenceOptions options;
    options.extraPunctuation = {"।", "॥"};
    g.classify = sentence(unite(classes), options);

    // ---- Verbalize ----------------------------------------------------------
    const Fst cardinal = cardinalWords();
    const Fst spelled = digitWords();
    const Fst negative = optional(readField("negative", cross("-", "माइनस ")));
    const Fst cardinalBody = concat({negative, readField("integer", optimize(cardinal | weighted(spelled, 5.0f)))});
    const Fst fraction = concat({readField("integer_part", cardinal), insert(" दशमलव "), readField("fractional_part", spelled)});
    const Fst decimalBody = concat({negative, fraction});
    const Fst percentBody = concat({unite({readField("integer", cardinal), fraction}), insert(" प्रतिशत"),
                                    readField("units", remove("percent"))});
    Fst moneyBody;
    {
        const Fst notOne = optimize(difference(plus(byteRange('0', '9')), accept("1")));
        const Fst rupees = unite({readField("integer_part", cross("1", "एक रुपया")),
                                  concat({readField("integer_part", compose(notOne, cardinal)), insert(" रुपये")})});
        Pairs paise;
        for (int p = 1; p <= 99; ++p) paise.emplace_back(padded(p, 2), std::string(words[p]) + (p == 1 ? " पैसा" : " पैसे"));
        const Fst paiseWords = stringMap(paise);
        const Fst currency = readField("currency_maj", remove("rupee"));
        moneyBody = unite({concat({rupees, optional(readField("fractional_part", remove("00"))), currency}),
                           concat({rupees, insert(" "), readField("fractional_part", paiseWords), currency}),
                           weighted(concat({readField("integer_part", remove("0")), readField("fractional_part", paiseWords),
                                            currency}),
                                    -1.0f)});
    }
    Fst timeBody;
    {
        Pairs hours, minutes;
        for (int h = 0; h <= 23; ++h) hours.emplace_back(std::to_string(h), words[h]);
        for (int m = 1; m <= 59; ++m) minutes.emplace_back(padded(m, 2), std::string(" बजकर ") + words[m] + " मिनट");
        minutes.emplace_back("00", " बजे");
        timeBody = concat({readField("hours", stringMap(hours)), readField("minutes", stringMap(minutes))});
    }
    std::vector<Fst> readers = {readClass("cardinal", cardinalBody), readClass("decimal", decimalBody),
                                readClass("measure", percentBody), readClass("money", moneyBody),
                                readClass("time", timeBody)};
    for (auto& r : readers) r = optimize(r);
    g.verbalize = verbalizer(unite(readers));
    g.post = spaceCollapser(options.extraPunctuation);
    return g;
}

}  // namespace grammars
