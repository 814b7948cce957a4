// The Hindi grammars: cardinals in ASCII or Devanagari digits, grouped the
// Indian way (हज़ार, लाख, करोड़, अरब) and written with Indian or Western
// commas, decimals, percentages, money in rupees and paise, and times; and
// readings made of plain tokens: ordinals, dates and years, other
// currencies, measures, fractions and mixed numbers, ranges, arithmetic,
// telephone and house numbers, names with a number, e-mail and web
// addresses. The post-process grammar collapses the spaces the verbalizer
// leaves and the space before a danda. Classes keep ASCII digits; the
// verbalizer spells them.
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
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
    "सत्तर", "इकहत्तर", "बहत्तर", "तिहत्तर", "चौहत्तर", "पचहत्तर", "छिहत्तर", "सतहत्तर", "अठहत्तर", "उनासी",
    "अस्सी", "इक्यासी", "बयासी", "तिरासी", "चौरासी", "पचासी", "छियासी", "सतासी", "अट्ठासी", "नवासी",
    "नब्बे", "इक्यानबे", "बानबे", "तिरानबे", "चौरानबे", "पंचानबे", "छियानबे", "सत्तानबे", "अट्ठानबे", "निन्यानबे",
};

std::string padded(int n, int width) {
    char text[12];  // any int with its sign
    std::snprintf(text, sizeof text, "%0*d", width, n);
    return text;
}

// The groups of a number from the right: the last two digits, the
// hundreds digit, then two digits each for thousands, lakhs, crores, arabs,
// kharabs, nils, padmas and shankhs (up to 99 shankh, nineteen digits).
struct Group {
    int width;
    const char* scale;
};
const Group groups[] = {{2, ""}, {1, "सौ"}, {2, "हज़ार"}, {2, "लाख"}, {2, "करोड़"}, {2, "अरब"},
                        {2, "खरब"}, {2, "नील"}, {2, "पद्म"}, {2, "शंख"}};

std::string spoken(int value, const Group& group) {
    return group.scale[0] ? std::string(words[value]) + " " + group.scale : words[value];
}

// Digits without a leading zero (up to nineteen) to words.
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

// The names of the Latin letters, as codes and addresses are spelled.
const char* const letterNames[] = {"ए", "बी", "सी", "डी", "ई", "एफ", "जी", "एच", "आई", "जे", "के", "एल", "एम",
                                   "एन", "ओ", "पी", "क्यू", "आर", "एस", "टी", "यू", "वी", "डब्ल्यू", "एक्स", "वाई", "ज़ेड"};

// ---- Readings made of plain tokens ----------------------------------------
// Most readings below are written by the classifier as a run of plain tokens
// (cardinals, spelled digits and fixed words), which the verbalizer reads
// one by one: "10-20" is the cardinal 10, the word से and the cardinal 20.

Fst cardinalToken(const Fst& value) { return plainToken("cardinal", field("integer", value)); }
Fst spelledToken(const Fst& value) { return plainToken("telephone", field("number_part", value)); }

const char* const monthNames[] = {"जनवरी", "फ़रवरी", "मार्च", "अप्रैल", "मई", "जून",
                                  "जुलाई", "अगस्त", "सितंबर", "अक्टूबर", "नवंबर", "दिसंबर"};

// A four-digit year as Hindi reads it: 1100 to 1999 in hundreds
// (उन्नीस सौ निन्यानबे), the others as a cardinal (दो हज़ार इक्कीस).
Fst yearTokens(const Fst& anyDigit) {
    Pairs tail;
    for (int n = 1; n <= 99; ++n) tail.emplace_back(padded(n, 2), std::to_string(n));
    const Fst century = compose(repeat(anyDigit, 2), stringMap([] {
        Pairs p;
        for (int c = 11; c <= 19; ++c) p.emplace_back(std::to_string(c), std::to_string(c));
        return p;
    }()));
    const Fst hundreds = concat({cardinalToken(century), sayWord("सौ"),
                                 unite({removeOutput(compose(repeat(anyDigit, 2), accept("00"))),
                                        cardinalToken(compose(repeat(anyDigit, 2), stringMap(tail)))})});
    const Fst other = cardinalToken(compose(repeat(anyDigit, 4), unite({concat({accept("10"), repeat(digit(), 2)}),
                                                                      concat({byteRange('2', '9'), repeat(digit(), 3)})})));
    return optimize(unite({hundreds, other}));
}

// A word read as written: a run of characters other than spaces, digits
// (of either script) and the signs that are said.
Fst plainWord(const std::string& alsoExcept) {
    const Fst devanagariDigit = concat({accept("\xE0\xA5"), byteRange(0xA6, 0xAF)});
    const Fst signs = unite({accept("₹"), accept("€"), accept("£"), accept("¥"), accept("°"), accept("×"), accept("÷"), accept("₺"),
                             accept("₩"), accept("৳"), accept("−")});
    const Fst scripts = difference(unite({superscriptDigit(), subscriptDigit()}), unite(std::vector<Fst>{}));
    return plus(difference(utf8CharExcept(" \t\n\r\f\v0123456789@=+*%$^" + alsoExcept), unite({devanagariDigit, signs, scripts})));
}

// The scale words after an amount (₹5 लाख, $1.5 million), said in Hindi.
const Pairs scaleWords = {{"हज़ार", "हज़ार"}, {"हजार", "हजार"}, {"लाख", "लाख"}, {"करोड़", "करोड़"}, {"करोड", "करोड"},
                          {"अरब", "अरब"}, {"मिलियन", "मिलियन"}, {"बिलियन", "बिलियन"}, {"ट्रिलियन", "ट्रिलियन"},
                          {"thousand", "हज़ार"}, {"lakh", "लाख"}, {"lakhs", "लाख"}, {"crore", "करोड़"}, {"crores", "करोड़"},
                          {"million", "मिलियन"}, {"billion", "बिलियन"}, {"trillion", "ट्रिलियन"}};

// The Hindi readings made of plain tokens: ordinals, dates and years,
// money in other currencies, measures, fractions, ranges, arithmetic,
// telephone and house numbers, times with seconds, names with a number
// (चंद्रयान-II, कोविड-19), and e-mail and web addresses.
void addReadings(std::vector<Fst>& classes, const Fst& anyDigit, const Fst& number, const Fst& digits) {
    const Fst gap = removeOutput(plus(anyOf(" ")));
    const Fst optionalGap = optional(gap);
    const Fst cardinal = cardinalToken(number);
    const Fst decimal = plainToken("decimal", concat({field("integer_part", number), remove("."), field("fractional_part", digits)}));
    const Fst signedAmount = unite({cardinal, decimal,
                                    plainToken("cardinal", concat({field("negative", accept("-")), field("integer", number)})),
                                    plainToken("decimal", concat({field("negative", accept("-")), field("integer_part", number),
                                                                  remove("."), field("fractional_part", digits)}))});
    const Fst amount = unite({cardinal, decimal});

    // Ordinals: the suffix gives the gender (पहला, पहली, पहले); 1 to 4 and 6
    // have words of their own, the others add the written suffix (पाँचवां).
    {
        const char* const special[][3] = {{"पहला", "पहली", "पहले"}, {"दूसरा", "दूसरी", "दूसरे"},
                                          {"तीसरा", "तीसरी", "तीसरे"}, {"चौथा", "चौथी", "चौथे"}};
        const std::vector<std::vector<std::string>> byGender = {
            {"ला", "रा", "था", "ठा", "वां", "वाँ", "वा"}, {"ली", "री", "थी", "ठी", "वीं", "वी"}, {"ले", "रे", "थे", "ठे", "वें", "वे"}};
        std::vector<Fst> forms;
        for (int gender = 0; gender < 3; ++gender) {
            std::vector<Fst> suffixes;
            for (const auto& s : byGender[static_cast<std::size_t>(gender)]) suffixes.push_back(accept(s));
            const Fst suffix = removeOutput(unite(suffixes));
            for (int n = 1; n <= 4; ++n) {
                forms.push_back(concat({removeOutput(compose(anyDigit, accept(std::to_string(n)))), suffix,
                                        sayWord(special[n - 1][gender])}));
            }
            const char* const sixth[] = {"छठा", "छठी", "छठे"};
            forms.push_back(concat({removeOutput(compose(anyDigit, accept("6"))), suffix, sayWord(sixth[gender])}));
        }
        const Fst otherNumber = compose(number, difference(plus(digit()), anyOf("12346")));
        const Fst vSuffix = unite({accept("वां"), accept("वाँ"), accept("वीं"), accept("वें"), accept("वा"), accept("वी"), accept("वे")});
        forms.push_back(plainToken("ordinal", concat({field("integer", otherNumber), field("suffix", vSuffix)})));
        // A suffix of its own after a space is one too (7 वें स्थान, 10 वीं कक्षा);
        // not वे, वी, वा, which are also words (5 वे लोग).
        const Fst spacedSuffix = unite({accept("वां"), accept("वाँ"), accept("वीं"), accept("वें")});
        forms.push_back(plainToken("ordinal", concat({field("integer", compose(number, difference(plus(digit()), accept("0")))), gap,
                                                      field("suffix", spacedSuffix)})));
        // The same with a Roman numeral: IVथी is चौथी, Vवीं पाँचवीं.
        std::vector<Fst> anySuffix;
        for (const auto& group : byGender) {
            for (const auto& suffix : group) anySuffix.push_back(accept(suffix));
        }
        const Fst ordinals = unite(forms);
        classes.push_back(optimize(weighted(unite({ordinals, compose(concat({romanNumerals(89), unite(anySuffix)}), ordinals)}), 0.8f)));
    }

    // Dates: day, month name and year (15/08/1947, 15-08-1947, 15.08.1947),
    // a day and a padded month (06-05), a month name before a year.
    const Fst year = yearTokens(anyDigit);
    {
        const Fst day = cardinalToken(writtenNumbers(anyDigit, 31));
        Pairs months;
        for (int m = 1; m <= 12; ++m) {
            months.emplace_back(std::to_string(m), monthNames[m - 1]);
            if (m < 10) months.emplace_back("0" + std::to_string(m), monthNames[m - 1]);
        }
        const Fst month = compose(star(anyDigit), sayMap(months));
        Pairs paddedMonths;
        for (int m = 1; m <= 9; ++m) paddedMonths.emplace_back("0" + std::to_string(m), monthNames[m - 1]);
        const Fst paddedMonth = compose(star(anyDigit), sayMap(paddedMonths));
        std::vector<Fst> forms;
        for (const char* sep : {"/", "-", "."}) forms.push_back(concat({day, remove(sep), month, remove(sep), year}));
        forms.push_back(concat({day, remove("-"), paddedMonth}));
        forms.push_back(concat({day, remove("/"), paddedMonth}));
        // A padded day before a month of two digits (01-10).
        const Fst paddedDay = cardinalToken(compose(concat({compose(anyDigit, accept("0")), anyDigit}), writtenNumbers(digit(), 9)));
        Pairs twoDigitMonths;
        for (int m = 1; m <= 12; ++m) twoDigitMonths.emplace_back(padded(m, 2), monthNames[m - 1]);
        forms.push_back(concat({paddedDay, remove("-"), compose(repeat(anyDigit, 2), sayMap(twoDigitMonths))}));
        // A padded month before a year or before a day past twelve
        // (01-2024 जनवरी दो हज़ार चौबीस, 05-15 मई पंद्रह).
        forms.push_back(concat({compose(repeat(anyDigit, 2), sayMap(twoDigitMonths)), remove("-"), year}));
        forms.push_back(concat({paddedMonth, remove("-"), cardinalToken(writtenNumbers(anyDigit, 31, 13))}));
        // A day past twelve after the month is the American order, said so:
        // 10-29-2000 is अक्टूबर उनतीस दो हज़ार.
        for (const char* sep : {"/", "-"}) {
            forms.push_back(concat({month, remove(sep), cardinalToken(writtenNumbers(anyDigit, 31, 13)), remove(sep), year}));
        }
        // ISO dates (2024-04-01) are said day first, as the others.
        {
            const Fst isoYear = compose(repeat(anyDigit, 4), concat({anyOf("12"), repeat(digit(), 3)}));
            const Fst twoDigitMonth = compose(repeat(anyDigit, 2), stringMap([] {
                Pairs p;
                for (int m = 1; m <= 12; ++m) p.emplace_back(padded(m, 2), std::to_string(m));
                return p;
            }()));
            const Fst twoDigitDay = compose(repeat(anyDigit, 2), stringMap([] {
                Pairs p;
                for (int d = 1; d <= 31; ++d) p.emplace_back(padded(d, 2), std::to_string(d));
                return p;
            }()));
            // The year is read first and said last, so the digits travel in
            // the fields of a date token, which the verbalizer reads day first.
            forms.push_back(plainToken("date", concat({field("year", isoYear), remove("-"), field("month", twoDigitMonth), remove("-"),
                                                       field("day", twoDigitDay)})));
        }
        std::vector<Fst> monthWords;
        for (const char* m : monthNames) monthWords.push_back(accept(m));
        forms.push_back(concat({nameToken(concat({unite(monthWords), optional(accept(","))})), gap, year}));
        // A year before a postposition or after a word that announces one.
        const Fst after = unite({accept("में"), accept("से"), accept("तक"), accept("का"), accept("की"), accept("के"),
                                 accept("को"), accept("ई."), accept("ईस्वी")});
        const Fst before = unite({accept("सन्"), accept("सन"), accept("वर्ष"), accept("साल"), accept("ईस्वी")});
        forms.push_back(concat({year, gap, nameToken(after)}));
        forms.push_back(concat({nameToken(before), gap, year}));
        classes.push_back(optimize(weighted(unite(forms), 0.7f)));
    }

    // Money in other currencies, and amounts with a scale word (₹5 लाख).
    {
        const Fst paise = optimize(repeat(anyDigit, 2) | concat({anyDigit, insert("0")}));
        const Fst minor = compose(paise, stringMap([] {
            Pairs p;
            for (int n = 1; n <= 99; ++n) p.emplace_back(padded(n, 2), std::to_string(n));
            return p;
        }()));
        struct Currency {
            std::vector<std::string> written;
            std::string major, minorName;
        };
        const std::vector<Currency> currencies = {{{"$", "US$", "USD"}, "डॉलर", "सेंट"},
                                                  {{"£", "GBP"}, "पाउंड", "पेंस"},
                                                  {{"€", "EUR"}, "यूरो", "सेंट"},
                                                  {{"¥", "JPY"}, "येन", "सेन"},
                                                  {{"₦", "NGN"}, "नाइरा", "कोबो"},
                                                  {{"₺", "TRY"}, "लीरा", "कुरस"},
                                                  {{"₩", "KRW"}, "वॉन", "जिओन"},
                                                  {{"৳", "BDT"}, "टका", "पैसे"},
                                                  {{"₹", "Rs", "Rs.", "INR", "रु", "रु."}, "रुपये", "पैसे"}};
        const Fst scale = concat({gap, sayMap(scaleWords)});
        std::vector<Fst> forms, amounts;
        for (const auto& c : currencies) {
            std::vector<Fst> marks;
            for (const auto& w : c.written) marks.push_back(accept(w));
            const Fst mark = removeOutput(unite(marks));
            const bool rupee = c.major == "रुपये";
            amounts.push_back(concat({mark, optionalGap, cardinal, sayWord(c.major)}));
            if (!rupee) {
                forms.push_back(concat({mark, optionalGap, cardinal, optional(remove(".00")), sayWord(c.major)}));
                if (!c.minorName.empty()) {
                    forms.push_back(concat({mark, optionalGap, cardinalToken(number), sayWord(c.major), remove("."),
                                            cardinalToken(minor), sayWord(c.minorName)}));
                    // No whole amount: the cents alone ($0.99 निन्यानबे सेंट).
                    forms.push_back(weighted(concat({mark, optionalGap, removeOutput(compose(anyDigit, accept("0"))), remove("."),
                                                     cardinalToken(minor), sayWord(c.minorName)}),
                                             -0.1f));
                }
            }
            forms.push_back(concat({mark, optionalGap, amount, scale, sayWord(c.major)}));
            forms.push_back(concat({mark, optionalGap, amount, remove("k"), sayWord("हज़ार"), sayWord(c.major)}));
            // Indian price tags close with /- (₹500/-).
            forms.push_back(concat({mark, optionalGap, cardinal, remove("/-"), sayWord(c.major)}));
        }
        // Ranges of amounts: ₹50 - ₹100, $10-$20.
        const Fst money = unite(amounts);
        const Fst dash = concat({optionalGap, removeOutput(unite({accept("-"), accept("–")})), optionalGap});
        forms.push_back(concat({money, dash, sayWord("से"), money}));
        classes.push_back(optimize(weighted(unite(forms), 0.8f)));
    }

    // Measures: an amount and a unit, with or without a space.
    {
        const Fst unit = sayMap({
            {"km", "किलोमीटर"}, {"m", "मीटर"}, {"cm", "सेंटीमीटर"}, {"mm", "मिलीमीटर"}, {"kg", "किलोग्राम"},
            {"g", "ग्राम"}, {"mg", "मिलीग्राम"}, {"l", "लीटर"}, {"L", "लीटर"}, {"ml", "मिलीलीटर"}, {"mL", "मिलीलीटर"},
            {"m²", "वर्ग मीटर"}, {"m2", "वर्ग मीटर"}, {"km²", "वर्ग किलोमीटर"}, {"cm²", "वर्ग सेंटीमीटर"},
            {"m³", "घन मीटर"}, {"°C", "डिग्री सेल्सियस"}, {"℃", "डिग्री सेल्सियस"}, {"°F", "डिग्री फ़ारेनहाइट"},
            {"°", "डिग्री"}, {"km/h", "किलोमीटर प्रति घंटा"}, {"kmph", "किलोमीटर प्रति घंटा"},
            {"mph", "मील प्रति घंटा"}, {"m/s", "मीटर प्रति सेकंड"}, {"ha", "हेक्टेयर"}, {"kW", "किलोवाट"},
            {"W", "वाट"}, {"V", "वोल्ट"}, {"Hz", "हर्ट्ज़"}, {"GB", "गीगाबाइट"}, {"MB", "मेगाबाइट"}, {"TB", "टेराबाइट"},
            {"KB", "किलोबाइट"}, {"kB", "किलोबाइट"}, {"dozen", "दर्जन"}, {"mA", "मिलीएम्पियर"}, {"kcal", "किलोकैलोरी"},
            {"cal", "कैलोरी"}, {"dB", "डेसिबल"}, {"nm", "नैनोमीटर"}, {"µg", "माइक्रोग्राम"}, {"μg", "माइक्रोग्राम"},
            {"mcg", "माइक्रोग्राम"}, {"kV", "किलोवोल्ट"}, {"kPa", "किलोपास्कल"}, {"hPa", "हेक्टोपास्कल"}, {"Pa", "पास्कल"},
            {"cm³", "घन सेंटीमीटर"}, {"μm", "माइक्रोमीटर"},
            {"किमी", "किलोमीटर"}, {"किग्रा", "किलोग्राम"}, {"सेमी", "सेंटीमीटर"}, {"मिमी", "मिलीमीटर"},
            {"मी", "मीटर"}, {"ग्रा", "ग्राम"}, {"ली", "लीटर"}, {"%", "प्रतिशत"},
            {"कि.मी.", "किलोमीटर"}, {"कि.ग्रा.", "किलोग्राम"}, {"से.मी.", "सेंटीमीटर"}, {"मि.मी.", "मिलीमीटर"},
            {"मि.ली.", "मिलीलीटर"}, {"ft", "फीट"}, {"inch", "इंच"}, {"mi", "मील"}, {"lb", "पाउंड"}, {"lbs", "पाउंड"},
            {"oz", "आउन्स"}, {"t", "टन"}, {"mAh", "मिलीएम्पियर घंटा"}, {"kWh", "किलोवाट घंटा"}, {"MW", "मेगावाट"},
            {"cc", "सीसी"}, {"hp", "हॉर्सपावर"}, {"acre", "एकड़"}, {"ms", "मिलीसेकंड"}, {"sec", "सेकंड"},
            {"min", "मिनट"}, {"hr", "घंटे"}, {"hrs", "घंटे"}, {"h", "घंटे"}, {"kHz", "किलोहर्ट्ज़"}, {"MHz", "मेगाहर्ट्ज़"},
            {"GHz", "गीगाहर्ट्ज़"}, {"Mbps", "मेगाबिट प्रति सेकंड"}, {"mbps", "मेगाबिट प्रति सेकंड"},
            {"kbps", "किलोबिट प्रति सेकंड"}, {"Gbps", "गीगाबिट प्रति सेकंड"}, {"sq ft", "वर्ग फीट"}, {"sq km", "वर्ग किलोमीटर"},
            {"mg/dl", "मिलीग्राम प्रति डेसीलीटर"}, {"°c", "डिग्री सेल्सियस"}, {"µm", "माइक्रोमीटर"},
            {"ac", "एकड़"}, {"in", "इंच"}, {"yd", "यार्ड"}, {"km/hr", "किलोमीटर प्रति घंटा"}, {"mi/hr", "मील प्रति घंटा"},
            {"K", "केल्विन"}, {"qt", "क्वार्ट"}, {"gal", "गैलन"}, {"pt", "पिंट"}, {"cg", "सेंटीग्राम"},
            {"q", "क्विंटल"}, {"yr", "वर्ष"}, {"yrs", "वर्ष"}, {"dg", "डेसीग्राम"}, {"dl", "डेसीलीटर"}, {"cl", "सेंटीलीटर"},
            {"ft²", "वर्ग फीट"}, {"in²", "वर्ग इंच"}, {"mi²", "वर्ग मील"}, {"m/s²", "मीटर प्रति वर्ग सेकंड"},
            {"sq m", "वर्ग मीटर"}, {"sq. ft", "वर्ग फीट"}, {"sq. m", "वर्ग मीटर"}, {"hectare", "हेक्टेयर"}, {"hectares", "हेक्टेयर"},
            {"मि.ग्रा.", "मिलीग्राम"}, {"ग्रा.", "ग्राम"}, {"ली.", "लीटर"}, {"मी.", "मीटर"},
        });
        classes.push_back(optimize(weighted(concat({signedAmount, optionalGap, unit}), 0.8f)));
        // Stones only after a space: 1st is an ordinal's suffix.
        classes.push_back(optimize(weighted(concat({signedAmount, gap, sayMap({{"st", "स्टोन"}})}), 0.8f)));
        // A unit per unit (45 किमी/घंटा, 5 kg/m²) with प्रति.
        const Fst perTime = sayMap({{"h", "घंटा"}, {"hr", "घंटा"}, {"घंटा", "घंटा"}, {"घं", "घंटा"}, {"s", "सेकंड"}, {"sec", "सेकंड"},
                                    {"सेकंड", "सेकंड"}, {"min", "मिनट"}, {"मिनट", "मिनट"}, {"day", "दिन"}, {"दिन", "दिन"}});
        classes.push_back(optimize(weighted(concat({signedAmount, optionalGap, unit, optionalGap, remove("/"), optionalGap, sayWord("प्रति"),
                                                    unite({perTime, weighted(unit, 0.1f)})}),
                                            0.85f)));
        // An amount with a scale word in Latin letters (1.5 million).
        {
            Pairs latin;
            for (const auto& [written, spoken] : scaleWords) {
                if (static_cast<unsigned char>(written[0]) < 0x80) latin.emplace_back(written, spoken);
            }
            classes.push_back(optimize(weighted(concat({amount, gap, sayMap(latin)}), 0.8f)));
        }
        // Thousands written k (2.5k, 10k).
        classes.push_back(optimize(weighted(concat({amount, remove("k"), sayWord("हज़ार")}), 0.8f)));
        // A unit with a superscript on its own (m², km²).
        classes.push_back(optimize(weighted(sayMap({{"m²", "वर्ग मीटर"}, {"km²", "वर्ग किलोमीटर"}, {"cm²", "वर्ग सेंटीमीटर"}, {"ft²", "वर्ग फीट"},
                                                    {"m³", "घन मीटर"}, {"cm³", "घन सेंटीमीटर"}}),
                                            0.5f)));
        // Ranges: 10-20, 10-20 km, 10 kg - 20 kg, 1990-2000 (years).
        const Fst dash = removeOutput(unite({accept("-"), accept("–"), accept("—"), accept("~")}));
        const Fst range = concat({amount, dash, sayWord("से"), amount});
        classes.push_back(optimize(weighted(concat({range, optional(concat({optionalGap, unit}))}), 0.7f)));
        const Fst measure = concat({amount, optionalGap, unit});
        classes.push_back(optimize(weighted(concat({measure, optionalGap, dash, optionalGap, sayWord("से"), measure}), 0.7f)));
        // Sizes: 200x10, 2 x 2 (बाई).
        classes.push_back(optimize(weighted(concat({amount, optionalGap, remove("x"), optionalGap, sayWord("बाई"), amount,
                                                    optional(concat({optionalGap, unit}))}),
                                            0.7f)));
        classes.push_back(optimize(weighted(concat({year, dash, sayWord("से"), year}), 0.6f)));
        // A year and the last two digits of the next (2020-21).
        classes.push_back(optimize(weighted(concat({year, dash, sayWord("से"), cardinalToken(compose(repeat(anyDigit, 2), concat({byteRange('1', '9'), digit()})))}),
                                            0.6f)));
    }

    // Fractions: आधा, otherwise numerator बटा denominator.
    {
        const Fst numerator = number;
        // Any denominator, zero too (97/0 is a score as often as a fraction).
        const Fst denominator = number;
        const Fst half = concat({removeOutput(compose(concat({anyDigit, accept("/"), anyDigit}), accept("1/2"))), sayWord("आधा")});
        const Fst fraction = concat({cardinalToken(numerator), remove("/"), sayWord("बटा"), cardinalToken(denominator)});
        const Fst fractions = unite({weighted(half, -0.5f), fraction});
        classes.push_back(optimize(weighted(fractions, 0.9f)));
        // Mixed numbers: डेढ़ (1 1/2), ढाई (2 1/2), साढ़े तीन (3 1/2),
        // सवा दो (2 1/4), पौने तीन (2 3/4); others with और.
        auto written = [&](const std::string& ascii) { return removeOutput(compose(star(unite({anyDigit, accept("/")})), accept(ascii))); };
        Pairs next;
        for (int n = 1; n <= 98; ++n) next.emplace_back(std::to_string(n), std::to_string(n + 1));
        const Fst whole = compose(number, concat({byteRange('1', '9'), optional(digit())}));
        const Fst halfWith = unite({concat({written("1"), gap, written("1/2"), sayWord("डेढ़")}),
                                    concat({written("2"), gap, written("1/2"), sayWord("ढाई")}),
                                    concat({sayWord("साढ़े"), cardinalToken(compose(whole, difference(plus(digit()), anyOf("12")))), gap,
                                            written("1/2")})});
        const Fst quarters = unite({concat({sayWord("सवा"), cardinalToken(whole), gap, written("1/4")}),
                                    concat({sayWord("पौने"), cardinalToken(compose(whole, stringMap(next))), gap, written("3/4")})});
        const Fst mixed = unite({weighted(unite({halfWith, quarters}), -0.5f), concat({cardinalToken(number), gap, sayWord("और"), fraction})});
        classes.push_back(optimize(weighted(mixed, 0.8f)));
        // A fraction in one character reads as the same fraction with a
        // slash, after a number as a mixed number (½ आधा, 2½ ढाई, 3¾ पौने चार).
        const Fst writtenDigits = difference(anyDigit, unite(std::vector<Fst>{}));
        classes.push_back(optimize(weighted(unite({compose(vulgarFraction(), fractions),
                                                   compose(concat({plus(writtenDigits), insert(" "), vulgarFraction()}), mixed)}),
                                            0.8f)));
    }

    // Arithmetic: 2+2=4, 5 - 3 = 2, 3×4. A minus needs the equals sign.
    {
        const Fst op = concat({optionalGap, sayMap({{"+", "प्लस"}, {"×", "गुणा"}, {"*", "गुणा"}, {"÷", "भाग"}}), optionalGap});
        const Fst anyOp = concat({optionalGap, sayMap({{"+", "प्लस"}, {"-", "माइनस"}, {"−", "माइनस"}, {"×", "गुणा"},
                                                       {"*", "गुणा"}, {"÷", "भाग"}, {"/", "बटा"}}),
                                  optionalGap});
        const Fst equals = concat({optionalGap, sayMap({{"=", "बराबर"}}), optionalGap});
        // Operands: signed numbers (+3 is प्लस तीन), powers (2^2), and the
        // single letters that stand for unknowns (x, y).
        Pairs variables;
        for (int c = 0; c < 26; ++c) variables.emplace_back(std::string(1, static_cast<char>('a' + c)), letterNames[c]);
        // A power written with a caret or in superscript (2^2, 5², x³, 10⁶).
        const Fst superscript = superscriptDigit();
        // The power's sign as a caret or two asterisks; an exponent that is a
        // letter or negative after की घात (a^b ए की घात बी, 10^-3 दस की घात माइनस तीन).
        const Fst caret = removeOutput(unite({accept("^"), accept("**")}));
        const Fst exponent = unite({concat({caret, unite({concat({removeOutput(compose(anyDigit, accept("2"))), sayWord("स्क्वेर्ड")}),
                                                          concat({removeOutput(compose(anyDigit, accept("3"))), sayWord("क्यूब")}),
                                                          weighted(concat({sayWord("की घात"), cardinal}), 0.5f),
                                                          weighted(concat({sayWord("की घात"), sayMap(variables)}), 0.5f),
                                                          weighted(concat({remove("-"), sayWord("की घात माइनस"), cardinal}), 0.5f)})}),
                                    concat({removeOutput(compose(superscript, accept("2"))), sayWord("स्क्वेर्ड")}),
                                    concat({removeOutput(compose(superscript, accept("3"))), sayWord("क्यूब")}),
                                    weighted(concat({sayWord("की घात"), cardinalToken(compose(plus(superscript), number))}), 0.5f)});
        const Fst power = concat({unite({amount, sayMap(variables)}), exponent});
        // A minus before an unknown (-x माइनस एक्स), alone or in an equation.
        const Fst minusLetter = concat({removeOutput(unite({accept("-"), accept("−")})), sayWord("माइनस"), sayMap(variables)});
        // A coefficient before an unknown (2x).
        const Fst operand = unite({signedAmount, concat({remove("+"), sayWord("प्लस"), amount}), sayMap(variables), power, minusLetter,
                                   concat({amount, sayMap(variables)}),
                                   weighted(cardinalToken(digits), 1)});
        // A comparison names its sign after the right-hand side (3 < 5
        // तीन पाँच से कम, x > 2 एक्स दो से अधिक). Its sign stands between two
        // numbers or has spaces around it: <b> and <br/> are markup. The
        // left-hand side may be a sum (x + 1 < 7), the right one a
        // number or an unknown; after a word the sign opens the class
        // (कीमत > 100 कीमत एक सौ से अधिक).
        const Fst numberSide = unite({signedAmount, weighted(cardinalToken(digits), 1)});
        const Fst rightSide = unite({numberSide, sayMap(variables)});
        std::vector<Fst> tight, spaced;
        for (const auto& [signs, spoken] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{"<"}, "से कम"}, {{">"}, "से अधिक"}, {{"≤", "≦", "<="}, "से कम या बराबर"}, {{"≥", "≧", ">="}, "से अधिक या बराबर"},
                 {{"!=", "≠"}, "के बराबर नहीं"}}) {
            std::vector<Fst> written;
            for (const auto& each : signs) written.push_back(accept(each));
            const Fst sign = removeOutput(unite(written));
            tight.push_back(concat({sign, numberSide, sayWord(spoken)}));
            spaced.push_back(concat({sign, gap, rightSide, sayWord(spoken)}));
        }
        const Fst comparison = unite({concat({numberSide, unite(tight)}),
                                      concat({optional(concat({operand, star(concat({anyOp, operand})), gap})), unite(spaced)})});
        classes.push_back(optimize(weighted(unite({concat({operand, plus(concat({op, operand}))}),
                                                   concat({operand, star(concat({anyOp, operand})), equals, operand,
                                                           star(concat({anyOp, operand}))}),
                                                   comparison, power, minusLetter}),
                                            0.8f)));
    }

    // Telephone numbers digit by digit: mobiles (ten digits from 6), with
    // a country code, and landlines with their area code.
    {
        const Fst mobile = concat({compose(anyDigit, byteRange('6', '9')), repeat(anyDigit, 9)});
        // Ten digits in two groups (98765 43210, 1374 309988).
        const Fst mobileGrouped = unite({concat({compose(anyDigit, byteRange('6', '9')), repeat(anyDigit, 4), gap, repeat(anyDigit, 5)}),
                                         concat({repeat(anyDigit, 4), gap, repeat(anyDigit, 6)}),
                                         concat({repeat(anyDigit, 3), gap, repeat(anyDigit, 7)})});
        const Fst country = concat({removeOutput(accept("+")), sayWord("प्लस"), spelledToken(repeat(anyDigit, 1, 3)),
                                    optional(removeOutput(unite({plus(accept(" ")), accept("-")})))});
        const Fst groupGap = removeOutput(unite({accept("-"), accept(" "), accept(".")}));
        // The subscriber's number in one run or in two groups (2345 6789).
        const Fst subscriber = unite({spelledToken(repeat(anyDigit, 6, 8)),
                                      concat({spelledToken(repeat(anyDigit, 3, 4)), groupGap, spelledToken(repeat(anyDigit, 4))})});
        const Fst landline = concat({spelledToken(concat({compose(anyDigit, accept("0")), repeat(anyDigit, 2, 4)})), groupGap,
                                     subscriber});
        // Toll-free numbers: 1800-123-4567.
        const Fst tollFree = concat({spelledToken(compose(repeat(anyDigit, 4), unite({accept("1800"), accept("1860")}))), groupGap,
                                     spelledToken(repeat(anyDigit, 3)), groupGap, spelledToken(repeat(anyDigit, 4))});
        // A trunk zero or a country code before an area code in brackets:
        // 0 (80) 26411128, 1 (08) 43646974.
        const Fst bracketed = concat({spelledToken(repeat(anyDigit, 1, 2)), gap, remove("("),
                                      spelledToken(repeat(anyDigit, 2, 4)), remove(")"), gap, subscriber});
        // An extension after the number: +1 6234517890 123.
        const Fst extension = optional(concat({gap, spelledToken(repeat(anyDigit, 1, 4))}));
        // Digits after a word that names them (पिन कोड, आखिरी अंक, नंबर).
        const Fst named = concat({nameToken(concat({unite({accept("कोड"), accept("अंक"), accept("नंबर"), accept("नं."), accept("पिन"),
                                                           accept("ओटीपी"), accept("OTP"), accept("PIN"), accept("pin"), accept("Pin"),
                                                           accept("पिनकोड")}),
                                                    optional(accept(":"))})),
                                  gap, spelledToken(repeat(anyDigit, 2, 20)),
                                  // in groups too (आधार नंबर 1234 5678 9012)
                                  star(concat({removeOutput(anyOf(" -")), spelledToken(repeat(anyDigit, 2, 8))}))});
        // With a country code: an area code without its trunk zero before
        // the subscriber's number, or groups parted by spaces (+44 20 7946
        // 0958); a country code without its plus before a mobile (91-9876543210).
        const Fst abroad = concat({country, unite({concat({spelledToken(concat({compose(anyDigit, byteRange('1', '9')), repeat(anyDigit, 0, 3)})),
                                                           groupGap, subscriber}),
                                                   concat({spelledToken(repeat(anyDigit, 1, 4)), repeat(concat({gap, spelledToken(repeat(anyDigit, 3, 4))}), 2, 3)})})});
        const Fst bareCountry = concat({spelledToken(repeat(anyDigit, 1, 3)), remove("-"), spelledToken(mobile)});
        // An area code in brackets with its trunk zero: (022) 24567890.
        const Fst bracketedArea = concat({remove("("), spelledToken(concat({compose(anyDigit, accept("0")), repeat(anyDigit, 2, 4)})), remove(")"),
                                          optionalGap, subscriber});
        // After a country code any run of digits is a number to dial.
        classes.push_back(optimize(weighted(unite({concat({country, spelledToken(unite({mobile, repeat(anyDigit, 6, 12)})), extension}),
                                                   spelledToken(mobile),
                                                   concat({optional(country), spelledToken(mobileGrouped)}),
                                                   landline, tollFree, bracketed, named, abroad, bareCountry, bracketedArea}),
                                            0.6f)));
    }

    // House and plot numbers digit by digit: after मकान/प्लॉट नंबर, or
    // before a street word (up to two words between).
    {
        const Fst houseNumber = concat({spelledToken(repeat(anyDigit, 1, 5)),
                                        optional(concat({remove("/"), sayWord("बटा"), spelledToken(repeat(anyDigit, 1, 4))}))});
        const Fst street = nameToken(unite({accept("स्ट्रीट"), accept("रोड"), accept("मार्ग"), accept("नगर"), accept("सेक्टर"),
                                            accept("गली"), accept("कॉलोनी"), accept("लेन")}));
        const Fst between = repeat(concat({gap, nameToken(plainWord(""))}), 0, 2);
        const Fst label = concat({nameToken(unite({accept("मकान"), accept("प्लॉट"), accept("फ्लैट"), accept("घर")})), gap,
                                  nameToken(unite({accept("नंबर"), accept("नं."), accept("नं")})), optionalGap});
        classes.push_back(optimize(weighted(unite({concat({houseNumber, between, gap, street}), concat({label, houseNumber})}),
                                            0.6f)));
    }

    // Times with seconds: बारह बजकर दस मिनट दस सेकंड.
    {
        Pairs sixty;
        for (int n = 0; n <= 59; ++n) sixty.emplace_back(padded(n, 2), std::to_string(n));
        const Fst twoDigits = compose(repeat(anyDigit, 2), stringMap(sixty));
        const Fst hour = compose(unite({anyDigit, repeat(anyDigit, 2)}), stringMap([] {
            Pairs p;
            for (int h = 0; h <= 23; ++h) {
                p.emplace_back(std::to_string(h), std::to_string(h));
                if (h < 10) p.emplace_back("0" + std::to_string(h), std::to_string(h));
            }
            return p;
        }()));
        // A clock time before बजे: दस बजे, दस बजकर तीस मिनट.
        // The hour and minutes may be parted by a dot there (12.30 बजे).
        const Fst bajeWord = removeOutput(accept("बजे"));
        classes.push_back(optimize(weighted(concat({cardinalToken(hour), removeOutput(anyOf(":.")),
                                                    unite({concat({removeOutput(compose(repeat(anyDigit, 2), accept("00"))), gap, bajeWord,
                                                                   sayWord("बजे")}),
                                                           concat({sayWord("बजकर"), cardinalToken(compose(twoDigits, difference(plus(digit()), accept("0")))),
                                                                   sayWord("मिनट"), gap, bajeWord})})}),
                                            0.7f)));
        classes.push_back(optimize(weighted(concat({cardinalToken(hour), remove(":"), sayWord("बजकर"), cardinalToken(twoDigits),
                                                    sayWord("मिनट"), remove(":"), cardinalToken(twoDigits), sayWord("सेकंड")}),
                                            0.7f)));
    }

    // Titles and abbreviations said in full, with the name they may be
    // joined to.
    classes.push_back(optimize(weighted(concat({sayMap({{"डॉ.", "डॉक्टर"}, {"प्रो.", "प्रोफ़ेसर"}, {"Dr.", "डॉक्टर"}, {"Mr.", "मिस्टर"},
                                                        {"Mrs.", "मिसेज़"}, {"Ms.", "मिस"}, {"Prof.", "प्रोफ़ेसर"},
                                                        {"ई.पू.", "ईसा पूर्व"}, {"ई. पू.", "ईसा पूर्व"}}),
                                                optional(nameToken(plainWord(".")))}),
                                        0.5f)));

    // A name with a number after a hyphen: चंद्रयान-II, कोविड-19; a Roman
    // numeral of I, V, X and L on its own (अध्याय IV, खंड V), but not a lone
    // I, which is as often the letter (आर एस-I), nor L and XL, which are as
    // often sizes; after a word that numbers what follows (अध्याय, भाग,
    // युद्ध) every numeral is read. C, D and M are read as letters.
    {
        std::vector<Fst> titles;
        for (const char* t : {"अध्याय", "खंड", "खण्ड", "भाग", "कक्षा", "युद्ध", "फेज", "फ़ेज़", "शताब्दी", "सदी", "चरण", "पाठ",
                              "अनुच्छेद", "धारा", "संस्करण", "सत्र", "श्रेणी", "स्तर", "राजमार्ग", "अनुसूची", "पृष्ठ", "Chapter",
                              "Part", "Phase", "Class", "Section"}) {
            titles.push_back(accept(t));
        }
        const Fst title = nameToken(unite(titles));
        const Fst anyRoman = cardinalToken(compose(plus(anyOf("IVXL")), romanNumerals(89)));
        const Fst name = nameToken(difference(plainWord("-"), unite(titles)));
        const Fst roman = cardinalToken(compose(difference(plus(anyOf("IVX")), accept("I")), romanNumerals(39)));
        classes.push_back(optimize(weighted(unite({concat({name, remove("-"), unite({roman, cardinal, weighted(cardinalToken(digits), 1)})}),
                                                   concat({name, remove("-"), compose(accept("I"), sayMap({{"I", "आई"}}))}),
                                                   concat({title, unite({remove("-"), gap}), unite({anyRoman, cardinal})})}),
                                            0.9f)));
        classes.push_back(optimize(weighted(cardinalToken(compose(difference(plus(anyOf("IVXL")), unite({accept("I"), accept("L"), accept("XL")})),
                                                                  romanNumerals(89))),
                                            0.9f)));
    }

    // Codes: capitals by their names and digits one by one (FY2024, H2O),
    // capitals before a hyphen and a number (B-60 बी साठ), a number joined to
    // a word (5जी पाँच जी).
    {
        Pairs capitals;
        for (int c = 0; c < 26; ++c) capitals.emplace_back(std::string(1, static_cast<char>('A' + c)), letterNames[c]);
        const Fst named = plus(sayMap(capitals));
        // Subscripts are digits of a formula (H₂O, CO₂).
        const Fst numerals = spelledToken(plus(unite({anyDigit, subscriptDigit()})));
        const Fst code = unite({concat({named, numerals, star(concat({named, numerals})), optional(named)}),
                                concat({numerals, named, star(concat({numerals, named})), optional(numerals)})});
        // Up to three capitals before a hyphen are initials (B-60, ABC-123);
        // a longer run is a word (COVID-19 stays COVID).
        classes.push_back(optimize(weighted(unite({code, concat({repeat(sayMap(capitals), 1, 3), remove("-"), cardinal})}), 0.85f)));
        classes.push_back(optimize(weighted(concat({cardinal, nameToken(plainWord("-/.,()"))}), 1.5f)));
        // Chemical formulas with two-letter elements and brackets, the
        // subscripts digits (Ca(OH)₂ सी ए ओ एच दो, NaCl₂); the brackets go unsaid.
        {
            Pairs smalls;
            for (int c = 0; c < 26; ++c) smalls.emplace_back(std::string(1, static_cast<char>('a' + c)), letterNames[c]);
            const Fst element = concat({sayMap(capitals), optional(sayMap(smalls))});
            const Fst count = spelledToken(plus(subscriptDigit()));
            const Fst part = unite({concat({element, optional(count)}),
                                    concat({remove("("), plus(concat({element, optional(count)})), remove(")"), optional(count)})});
            const Fst lowered = difference(subscriptDigit(), unite(std::vector<Fst>{}));
            const Fst withSubscript = concat({star(byteRange(0, 255)), lowered, star(byteRange(0, 255))});
            classes.push_back(optimize(weighted(compose(withSubscript, plus(part)), 0.8f)));
        }
        // A decimal joined to letters keeps its point (PM2.5).
        classes.push_back(optimize(weighted(concat({nameToken(plus(unite({byteRange('A', 'Z'), byteRange('a', 'z')}))), decimal}), 0.9f)));
    }

    // E-mail and web addresses, file names and paths, IP addresses: the
    // marks as words, digits one by one, letters by their names, except the
    // words of addresses that are said as words (gmail, com, org).
    {
        Pairs letters;
        for (int c = 0; c < 26; ++c) {
            letters.emplace_back(std::string(1, static_cast<char>('a' + c)), letterNames[c]);
            letters.emplace_back(std::string(1, static_cast<char>('A' + c)), letterNames[c]);
        }
        Pairs words;
        for (const auto& [written, spoken] : std::vector<std::pair<std::string, std::string>>{
                 {"com", "कॉम"}, {"org", "ऑर्ग"}, {"net", "नेट"}, {"info", "इन्फो"}, {"in", "इन"}, {"gmail", "जीमेल"},
                 {"google", "गूगल"}, {"hotmail", "हॉटमेल"}, {"yahoo", "याहू"}, {"outlook", "आउटलुक"}, {"live", "लाइव"},
                 {"github", "गिटहब"}, {"wikipedia", "विकिपीडिया"}, {"amazon", "अमेज़ोन"}, {"facebook", "फेसबुक"},
                 {"youtube", "यूट्यूब"}, {"twitter", "ट्विटर"}, {"mail", "मेल"}, {"blog", "ब्लॉग"}, {"news", "न्यूज़"},
                 {"users", "यूज़र्स"}, {"desktop", "डेस्कटॉप"}, {"downloads", "डाउनलोड्स"}, {"documents", "डॉक्यूमेंट्स"},
                 {"home", "होम"}, {"data", "डेटा"}, {"apache", "अपाची"}}) {
            words.emplace_back(written, spoken);
            std::string capital = written;
            capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
            words.emplace_back(capital, spoken);
        }
        const Fst letterRun = unite({plus(sayMap(letters)), weighted(sayMap(words), -0.5f)});
        const Fst numerals = spelledToken(plus(anyDigit));
        // Runs of letters and of digits alternate.
        const Fst wordPiece = concat({letterRun, star(concat({numerals, letterRun})), optional(numerals)});
        const Fst piece = unite({wordPiece, concat({numerals, star(concat({letterRun, numerals})), optional(letterRun)})});
        const Fst dot = sayMap({{".", "डॉट"}});
        const Fst mark = sayMap({{".", "डॉट"}, {"_", "अंडरस्कोर"}, {"-", "हाइफ़न"}});
        const Fst slash = sayMap({{"/", "फॉरवर्ड स्लैश"}});
        const Fst user = concat({piece, star(concat({mark, piece}))});
        const Fst domain = concat({piece, star(concat({sayMap({{"-", "हाइफ़न"}}), piece})), plus(concat({dot, letterRun}))});
        const Fst path = concat({star(concat({slash, user})), optional(slash)});
        const Fst protocol = concat({letterRun, sayMap({{"://", "कोलन फॉरवर्ड स्लैश फॉरवर्ड स्लैश"}})});
        const Fst www = concat({compose(accept("www"), letterRun), dot});
        // A bare domain or file name ends in a known top-level domain or extension.
        std::vector<Fst> endings;
        for (const char* e : {"com", "org", "net", "in", "info", "edu", "gov", "co", "io", "uk", "us", "jpg", "jpeg", "png", "gif",
                              "pdf", "csv", "txt", "doc", "docx", "xls", "xlsx", "ppt", "mp3", "mp4", "zip", "html", "exe"}) {
            endings.push_back(accept(e));
            std::string upper = e;
            for (auto& c : upper) c = static_cast<char>(c - 'a' + 'A');
            endings.push_back(accept(upper));
        }
        const Fst known = compose(unite(endings), letterRun);
        const Fst bare = concat({piece, star(concat({mark, piece})), dot, known, path});
        const Fst windows = concat({compose(unite({byteRange('A', 'Z'), byteRange('a', 'z')}), letterRun), sayMap({{":", "कोलन"}}),
                                    plus(concat({sayMap({{"\\", "बैकवर्ड स्लैश"}}), optional(user)}))});
        // Paths of words (home/desktop, /etc/apache); numbers with a slash are fractions.
        const Fst segment = concat({wordPiece, star(concat({mark, piece}))});
        const Fst unixPath = concat({optional(slash), segment, plus(concat({slash, segment}))});
        const Fst group = spelledToken(repeat(anyDigit, 1, 3));
        const Fst ip = concat({group, repeat(concat({dot, group}), 3)});
        classes.push_back(optimize(weighted(unite({concat({user, sayMap({{"@", "एट"}}), unite({domain, ip})}),
                                                   concat({protocol, optional(www), domain, path}),
                                                   concat({www, domain, path}), bare, windows, weighted(unixPath, 0.3f), ip}),
                                            0.7f)));
    }
}

// What no class reads is still said: a word holding digits or symbols is
// read run by run, digits as a number (or one by one where they cannot be
// one), the symbols by their names, the rest as written.
// A slash is said only between numbers, which the fractions read.
const Pairs symbolNames = {{"@", "एट"}, {"=", "बराबर"}, {"+", "प्लस"}, {"*", "तारांकन"}, {"×", "गुणा"}, {"÷", "भाग"},
                           {"∕", "बटा"}, {"%", "प्रतिशत"}, {"$", "डॉलर"}, {"€", "यूरो"}, {"£", "पाउंड"},
                           {"¥", "येन"}, {"₹", "रुपये"}, {"°", "डिग्री"}, {"^", "घात"}, {"#", "हैश"}, {"&", "एंड"},
                           {"₺", "लीरा"}, {"₩", "वॉन"}, {"৳", "टका"}, {"₦", "नाइरा"}, {"−", "माइनस"}, {"√", "वर्गमूल"}};

Fst spokenWord(const Fst& anyDigit) {
    std::vector<Fst> symbols;
    std::string asciiSymbols;
    for (const auto& [written, spoken] : symbolNames) {
        symbols.push_back(accept(written));
        if (written.size() == 1) asciiSymbols += written;
    }
    // The written digits as an acceptor (the input side of anyDigit).
    const Fst digitChars = difference(anyDigit, unite(std::vector<Fst>{}));
    const Fst scripts = difference(unite({superscriptDigit(), subscriptDigit()}), unite(std::vector<Fst>{}));
    // A fraction in one character: आधा, or its numerator बटा its denominator.
    Pairs fractions;
    std::vector<Fst> fractionChars;
    for (const auto& [written, slashed] : fractionCharacters()) {
        const auto slash = slashed.find('/');
        const int numerator = std::stoi(slashed.substr(0, slash)), denominator = std::stoi(slashed.substr(slash + 1));
        fractions.emplace_back(written, slashed == "1/2" ? std::string("आधा") : std::string(words[numerator]) + " बटा " + words[denominator]);
        fractionChars.push_back(accept(written));
    }
    const Fst textChar = difference(utf8CharExcept(" \t\n\r\f\v0123456789" + asciiSymbols),
                                    unite({digitChars, unite(symbols), scripts, unite(fractionChars)}));
    const Fst number = cardinalToken(plus(anyDigit));
    // A superscript is a power, a subscript digits one by one.
    const Fst raised = concat({sayWord("की घात"), cardinalToken(plus(superscriptDigit()))});
    const Fst lowered = spelledToken(plus(subscriptDigit()));
    // Between two numbers a slash is बटा and an asterisk गुणा (2*8).
    const Fst said = unite({weighted(number, 1), weighted(sayMap(symbolNames), 1), concat({number, remove("/"), sayWord("बटा"), number}),
                            concat({number, remove("*"), sayWord("गुणा"), number}),
                            weighted(raised, 1), weighted(lowered, 1), weighted(sayMap(fractions), 1)});
    const Fst text = weighted(nameToken(plus(textChar)), 1);
    // A digit or symbol comes within the first few characters (m२१०, ab12):
    // a longer word is not followed through on the chance of one.
    return optimize(weighted(concat({optional(weighted(nameToken(repeat(textChar, 1, 4)), 1)), said, star(unite({said, text}))}),
                             wordCost / 2));
}

// A text that names a street, a road, a sector or a floor is an address,
// and its numbers are read digit by digit, with the marks between them said
// (66-4 छह छह हाइफ़न चार, 12/3 एक दो बटा तीन) and an ordinal's suffix
// after its digits (12वीं एक दो वीं). It costs less than any reading of the
// same text word by word.
Fst addressText(const Fst& anyDigit) {
    const Fst space = removeOutput(plus(whitespace()));
    const Fst textChar = difference(utf8CharExcept(" \t\n\r\f\v0123456789-/"), removeOutput(anyDigit));
    const Fst word = optimize(plus(unite({weighted(spelledToken(plus(anyDigit)), 0.01f), weighted(nameToken(plus(textChar)), 0.01f),
                                          weighted(sayMap({{"-", "हाइफ़न"}, {"/", "बटा"}}), 0.01f)})));
    auto anyOfWords = [](std::initializer_list<const char*> words) {
        std::vector<Fst> parts;
        for (const char* w : words) parts.push_back(accept(w));
        return unite(parts);
    };
    // Words that name a street or a building only in addresses.
    const Fst streetWords = anyOfWords({"स्ट्रीट", "रोड", "पार्कवे", "ड्राइव", "बाईपास", "मॉल", "एवेन्यू", "ऐवेन्यू", "लेन",
                                        "कॉलोनी", "सेक्टर", "फ्लोर", "ब्लॉक", "बॉक्स", "एली", "हाइवे", "हाईवे", "स्क्वेर",
                                        "एक्सटेंशन", "अपार्टमेंट", "अपार्टमेंट्स", "फ्लैट", "बूथ", "यूनिट", "कॉम्प्लेक्स",
                                        "मार्केट", "बुलेवार्ड", "प्लाज़ा", "प्लाजा", "टावर", "कोर्ट", "सर्कल", "प्लेस", "टेरेस",
                                        "एन्क्लेव", "बिल्डिंग", "ट्रेल", "स्क्वायर", "पाइक", "टर्नपाइक", "सुइट", "हाइट्स",
                                        "एक्सप्रेसवे", "फ्रीवे", "सर्किल",
                                        // and in Latin letters
                                        "Street", "St.", "Road", "Rd.", "Rd", "Avenue", "Ave.", "Lane", "Drive", "Boulevard",
                                        "Blvd.", "Sector", "Floor", "Block", "Highway", "Parkway", "Colony", "Marg", "Nagar"});
    // Words of everyday Hindi as well (नगर a town, पार्क a park): an address
    // only with a number right after them (राज्य मार्ग ३६).
    const Fst placeWords = anyOfWords({"मार्ग", "राजमार्ग", "गली", "पार्क", "नगर", "मंजिल", "मंज़िल", "चौक", "विहार", "पथ",
                                       "भवन", "मोहल्ला"});
    const Fst comma = optional(accept(","));
    const Fst numbered = concat({weighted(spelledToken(plus(anyDigit)), 0.01f), optional(word)});
    const Fst keyword = unite({weighted(nameToken(concat({streetWords, comma})), 1),
                               concat({weighted(nameToken(placeWords), 1), space,
                                       optional(concat({nameToken(unite({accept("नंबर"), accept("नं.")})), space})), numbered}),
                               concat({nameToken(accept("आर")), space, nameToken(concat({accept("डी"), comma}))})});
    const Fst text = concat({star(concat({word, space})), keyword, star(concat({space, word}))});
    return weighted(concat({optional(space), text, optional(space)}), -wordCost);
}

}  // namespace

LanguageGrammars buildHindi() {
    // ---- Classify -----------------------------------------------------------
    std::vector<Fst> digitForms = {digit()};
    for (int d = 0; d <= 9; ++d) {
        // Devanagari digits U+0966..U+096F: E0 A5 A6..AF.
        const std::string devanagari = {'\xE0', '\xA5', static_cast<char>(0xA6 + d)};
        digitForms.push_back(cross(devanagari, std::to_string(d)));
        // Arabic-Indic and Eastern Arabic-Indic digits (U+0660.., U+06F0..).
        digitForms.push_back(cross(std::string{'\xD9', static_cast<char>(0xA0 + d)}, std::to_string(d)));
        digitForms.push_back(cross(std::string{'\xDB', static_cast<char>(0xB0 + d)}, std::to_string(d)));
    }
    const Fst anyDigit = optimize(unite(digitForms));
    const Fst leadDigit = compose(anyDigit, byteRange('1', '9'));
    const Fst comma = remove(",");
    const Fst three = repeat(anyDigit, 3), two = repeat(anyDigit, 2);
    const Fst number = optimize(unite({
        compose(anyDigit, accept("0")),
        concat({leadDigit, repeat(anyDigit, 0, 18)}),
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
        // A range of clock times (10:00-12:00 दस बजे से बारह बजे).
        const Fst clock = plainToken("time", concat({hour, remove(":"), minutes}));
        const Fst spaces = optional(removeOutput(plus(accept(" "))));
        const Fst dash = concat({spaces, removeOutput(unite({accept("-"), accept("–")})), spaces});
        classes.push_back(optimize(weighted(concat({clock, dash, sayWord("से"), clock}), 0.7f)));
    }
    addReadings(classes, anyDigit, number, digits);
    // A markup tag, or the part of one after a space, is kept as written
    // (<break time="2s"/>).
    classes.push_back(optimize(weighted(nameToken(unite({markupTag(), markupTagEnd()})), 1.0f)));
    classes.push_back(spokenWord(anyDigit));
    LanguageGrammars g;
    SentenceOptions options;
    options.extraPunctuation = {"।", "॥"};
    options.spokenMarks = "@=+*%$^";
    options.markupAround = true;
    g.classify = compact(unite({sentence(unite(classes), options), addressText(anyDigit)}));

    // ---- Verbalize ----------------------------------------------------------
    const Fst cardinal = cardinalWords();
    const Fst spelled = digitWords();
    const Fst negative = optional(readField("negative", cross("-", "माइनस ")));
    const Fst cardinalBody = concat({negative, readField("integer", optimize(cardinal | weighted(spelled, 5.0f)))});
    const Fst fraction = concat({readField("integer_part", cardinal), insert(" दशमलव "), readField("fractional_part", spelled)});
    // Decimals and ordinals say a four-digit number with two or more
    // hundreds in hundreds: 2563.4 पच्चीस सौ तिरसठ दशमलव चार, 1782वीं सत्रह सौ बयासीवीं,
    // 1500.2 पंद्रह सौ; one that ends in a round ten is said in thousands
    // (1890वां एक हज़ार आठ सौ नब्बेवां).
    Fst inHundreds;
    {
        Pairs hundreds, rest;
        for (int h = 12; h <= 99; ++h) {
            if (h % 10 >= 2) hundreds.emplace_back(std::to_string(h), std::string(words[h]) + " सौ");
        }
        for (int n = 0; n <= 99; ++n) {
            if (n == 0 || n % 10 != 0) rest.emplace_back(padded(n, 2), n ? std::string(" ") + words[n] : "");
        }
        inHundreds = optimize(unite({weighted(concat({stringMap(hundreds), stringMap(rest)}), -1.0f), cardinal}));
    }
    const Fst decimalBody = concat({negative, readField("integer_part", inHundreds), insert(" दशमलव "),
                                    readField("fractional_part", spelled)});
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
    Fst dateBody;
    {
        Pairs months, years;
        for (int m = 1; m <= 12; ++m) months.emplace_back(std::to_string(m), monthNames[m - 1]);
        for (int y = 1000; y <= 2999; ++y) {
            years.emplace_back(std::to_string(y), y >= 1100 && y < 2000 ? std::string(words[y / 100]) + " सौ" +
                                                                              (y % 100 ? std::string(" ") + words[y % 100] : "")
                                                                        : transduce(cardinal, std::to_string(y)));
        }
        dateBody = concat({readField("day", cardinal), insert(" "), readField("month", stringMap(months)), insert(" "),
                           readField("year", stringMap(years))});
    }
    std::vector<Fst> readers = {readClass("cardinal", cardinalBody), readClass("decimal", decimalBody),
                                readClass("measure", percentBody), readClass("money", moneyBody),
                                readClass("time", timeBody),
                                readClass("ordinal", concat({readField("integer", inHundreds), readField("suffix", copyWords())})),
                                readClass("telephone", readField("number_part", spelled)), readClass("date", dateBody)};
    for (auto& r : readers) r = optimize(r);
    // What no class reads has its digits and signs said: a word with a
    // version in it (SOCKSv5), a sign of its own (#, *, /, <), a key
    // combination (Super+Space). Up to four digits are a number, more or a
    // leading zero digit by digit; markup pieces are copied whole.
    LeftoverNames leftovers;
    leftovers.number = codeNumber(cardinal, spelled);
    leftovers.symbols = symbolNames;
    leftovers.symbols.insert(leftovers.symbols.end(), {{"/", "स्लैश"}, {"<", "लेस दैन"}, {">", "ग्रेटर दैन"}, {"≤", "लेस दैन या बराबर"},
                                                       {"≥", "ग्रेटर दैन या बराबर"}, {"∗", "तारांकन"}});
    leftovers.betweenDigits = {{"*", "गुणा"}};
    const Fst nameValue = optimize(unite({markupTag(), markupTagStart(), markupTagEnd(), weighted(leftoverSpeaker(leftovers), 0.1f)}));
    g.verbalize = verbalizer(unite(readers), true, &nameValue);
    g.post = spaceCollapser(options.extraPunctuation);
    return g;
}

}  // namespace grammars
