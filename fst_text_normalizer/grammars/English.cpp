// The English grammars: cardinals, ordinals, decimals, fractions, money,
// measures, dates, times, telephone numbers, electronic addresses and a few
// abbreviations, read as an American listener would hear them.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Languages.hpp"

namespace grammars {

namespace {

const char* const ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                            "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                            "seventeen", "eighteen", "nineteen"};
const char* const tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
const char* const scales[] = {"", "thousand", "million", "billion", "trillion"};
const char* const months[] = {"January", "February", "March", "April", "May", "June", "July",
                              "August", "September", "October", "November", "December"};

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
    if (lo == 0) return n == 2000 ? "two thousand" : words(hi) + " hundred";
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
        char two[3];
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
    for (int groups = 2; groups <= 5; ++groups) {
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
    const Fst withCommas = concat({lead, plus(concat({remove(","), repeat(digit(), 3)}))});
    const Fst without = concat({byteRange('1', '9'), repeat(digit(), 0, 14)});
    return optimize(unite({accept("0"), without, withCommas}));
}

Fst quantityWord() {
    return stringMap({{"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"},
                      {"trillion", "trillion"}});
}

}  // namespace

LanguageGrammars buildEnglish() {
    const Fst space = removeOutput(plus(anyOf(" ")));
    const Fst number = plainNumber();
    const Fst digits = plus(digit());
    const Fst sign = optional(field("negative", accept("-")));
    std::vector<Fst> classes;

    // Cardinals (digits kept; the verbalizer reads them), leading zeros and
    // long runs included.
    // The tokens that ranges and hyphenated measures are made of.
    const Fst cardinalToken = classToken("cardinal", sign + field("integer", number), 1.0f);
    Fst ordinalToken, decimalToken, measureToken, yearToken, timeToken, moneyToken, moneyAmount;
    // These tokens and the forms that begin with one of them are merged into
    // one machine, so that a number is read once by their shared beginnings
    // rather than once per form.
    std::vector<Fst> numberLed;
    numberLed.push_back(cardinalToken);
    classes.push_back(classToken("cardinal", field("integer", digits), 3.0f));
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
    classes.push_back(classToken("decimal", sign + concat({decimalFields, space, field("quantity", quantityWord())}), 0.9f));
    // Fractions: 1/2, 3/4, 2 1/2.
    {
        Pairs denominators;
        for (int d = 2; d <= 100; ++d) denominators.emplace_back(std::to_string(d), std::to_string(d));
        Pairs numerators;
        for (int k = 1; k <= 999; ++k) numerators.emplace_back(std::to_string(k), std::to_string(k));
        const Fst fraction = concat({field("numerator", stringMap(numerators)), remove("/"),
                                     field("denominator", stringMap(denominators))});
        classes.push_back(classToken("fraction", fraction, 1.0f));
        const Fst mixed = concat({field("integer_part", number), space, fraction});
        classes.push_back(classToken("fraction", mixed, 0.9f));
        // A mixed number before its noun reads the fraction as an adjective:
        // two and three quarter cups (but two and three quarters of a cup).
        const Fst notNoun = stringMap({{"of", ""}, {"and", ""}, {"or", ""}, {"to", ""}, {"in", ""}, {"on", ""},
                                       {"at", ""}, {"for", ""}, {"by", ""}, {"from", ""}, {"is", ""}, {"are", ""},
                                       {"was", ""}, {"were", ""}, {"with", ""}, {"than", ""}, {"times", ""}});
        const Fst noun = difference(plus(byteRange('a', 'z')), notNoun);
        classes.push_back(optimize(concat({classToken("fraction", concat({mixed, field("morphosyntactic_features", insert("adjective"))}), 0.8f),
                                           space, nameToken(noun)})));
    }
    // Money: the currency's word (singular) in the tag; amounts shared by every currency.
    {
        const Fst pre = stringMap({{"$", "dollar"}, {"US$", "dollar"}, {"\xE2\x82\xAC", "euro"},
                                   {"\xC2\xA3", "pound"}, {"\xC2\xA5", "yen"}});
        const Fst codes = stringMap({{"USD", "dollar"}, {"EUR", "euro"}, {"GBP", "pound"}, {"JPY", "yen"}});
        const Fst cents = optimize(repeat(digit(), 2) | concat({digit(), insert("0")}));
        const Fst amount = concat({field("integer_part", number), optional(concat({remove("."), field("fractional_part", cents)}))});
        const Fst large = concat({field("integer_part", number),
                                  optional(concat({remove("."), field("decimal_part", digits)})), space,
                                  field("quantity", quantityWord())});
        const Fst gap = optional(space);
        moneyAmount = amount;
        moneyToken = classToken("money", concat({field("currency_maj", pre), amount}), 1.0f);
        numberLed.push_back(moneyToken);
        classes.push_back(classToken("money", concat({field("currency_maj", codes), gap, amount}), 1.0f));
        classes.push_back(classToken("money", concat({amount, gap, field("currency_maj", codes)}), 1.0f));
        classes.push_back(classToken("money", concat({field("currency_maj", pre), large}), 0.8f));
        // Cents alone ($.25): a whole part of 0, which the reader leaves out.
        classes.push_back(classToken("money", concat({field("currency_maj", pre), field("integer_part", insert("0")),
                                                      remove("."), field("fractional_part", cents)}), 1.0f));
    }
    // Measures: an amount and a unit symbol; the verbalizer chooses singular or plural.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> units = {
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
        {"\xC2\xB0", {"degree", "degrees"}},
    };
    {
        Pairs symbols;
        for (const auto& [written, spoken] : units) symbols.emplace_back(written, written);
        const Fst unit = stringMap(symbols);
        const Fst gap = optional(removeOutput(anyOf(" ")));
        // An amount may carry a scale word (500 thousand km, 1.5 million tons).
        const Fst scale = concat({space, field("quantity", quantityWord())});
        const Fst amount = unite({insert("cardinal { ") + sign + field("integer", number) + optional(scale) + insert("} "),
                                  insert("decimal { ") + sign + decimalFields + optional(scale) + insert("} ")});
        measureToken = classToken("measure", concat({amount, gap, field("units", unit)}), 1.0f);
        numberLed.push_back(measureToken);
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
            if (std::string(abbreviations[m]) != months[m]) {
                std::string lowerAbbreviation = abbreviations[m];
                lowerAbbreviation[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowerAbbreviation[0])));
                for (const auto& a : {std::string(abbreviations[m]), lowerAbbreviation}) {
                    monthNames.emplace_back(a, months[m]);
                    monthNames.emplace_back(a + ".", months[m]);
                }
            }
            char two[3];
            std::snprintf(two, sizeof two, "%02d", m + 1);
            monthNumbers.emplace_back(two, months[m]);
            if (m < 9) monthNumbers.emplace_back(std::to_string(m + 1), months[m]);
        }
        for (const char* sept : {"Sept", "Sept.", "sept", "sept."}) monthNames.emplace_back(sept, "September");
        for (int d = 1; d <= 31; ++d) {
            days.emplace_back(std::to_string(d), std::to_string(d));
            days.emplace_back(std::to_string(d) + suffixOf(d), std::to_string(d));
            char two[3];
            std::snprintf(two, sizeof two, "%02d", d);
            dayNumbers.emplace_back(two, std::to_string(d));
            if (d < 10) dayNumbers.emplace_back(std::to_string(d), std::to_string(d));
        }
        for (int y = 1000; y <= 2099; ++y) years.emplace_back(std::to_string(y), std::to_string(y));
        const Fst month = field("month", stringMap(monthNames));
        const Fst day = field("day", stringMap(days));
        const Fst year = field("year", stringMap(years));
        const Fst comma = optional(removeOutput(anyOf(",")));
        const Fst order = keepOrder();
        const Fst ofWord = optional(concat({space, removeOutput(accept("of"))}));
        // A day before its month is read with the article (the ninth of
        // August); one written before the day is kept as written.
        const Fst article = optional(concat({field("article", unite({accept("the"), accept("The")})), space}));
        std::vector<Fst> forms = {
            concat({month, space, day}),
            concat({month, space, day, comma, space, year}),
            concat({month, space, year}),
            concat({article, day, ofWord, space, month, order}),
            concat({article, day, ofWord, space, month, comma, space, year, order}),
            concat({year, remove("/"), field("month", stringMap(monthNumbers)), remove("/"),
                    field("day", stringMap(dayNumbers))}),
            // ISO dates are tagged year first; the verbalizer reads month, day,
            // year, an order the driver's permutations reach.
            concat({year, remove("-"), field("month", stringMap(monthNumbers)), remove("-"),
                    field("day", stringMap(dayNumbers))}),
            concat({field("month", stringMap(monthNumbers)), remove("/"), field("day", stringMap(dayNumbers)),
                    remove("/"), year}),
        };
        classes.push_back(classToken("date", unite(forms), 0.8f));
        yearToken = classToken("date", year, 0.9f);
        numberLed.push_back(yearToken);
        for (int y = 1000; y <= 2090; y += 10) decades.emplace_back(std::to_string(y) + "s", std::to_string(y) + "s");
        for (int y = 20; y <= 90; y += 10) {
            decades.emplace_back("'" + std::to_string(y) + "s", std::to_string(y) + "s");
            decades.emplace_back(std::to_string(y) + "s", std::to_string(y) + "s");
        }
        classes.push_back(classToken("date", field("year", stringMap(decades)), 0.8f));
        const Fst era = field("era", stringMap({{"BC", "BC"}, {"AD", "AD"}, {"BCE", "BCE"}, {"CE", "CE"},
                                                {"B.C.", "BC"}, {"A.D.", "AD"}}));
        const Fst eraYear = field("year", concat({byteRange('1', '9'), repeat(digit(), 0, 3)}));
        classes.push_back(classToken("date", concat({eraYear, space, era}), 0.8f));
        classes.push_back(classToken("date", concat({era, space, eraYear, order}), 0.8f));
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
        for (const char* zone : {"EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT", "GMT", "UTC", "BST",
                                 "CET", "IST", "JST", "ET", "PT", "CT", "MT"}) {
            std::string spelled, lower;
            for (const char* c = zone; *c; ++c) {
                spelled += std::string(spelled.empty() ? "" : " ") + *c;
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
            }
            zoneNames.emplace_back(zone, spelled);
            zoneNames.emplace_back(lower, spelled);
        }
        const Fst zones = stringMap(zoneNames);
        const Fst sixty = concat({byteRange('0', '5'), digit()});
        const Fst minute = field("minutes", sixty);
        const Fst second = optional(concat({remove(":"), field("seconds", sixty)}));
        const Fst zone = optional(concat({space, field("zone", zones)}));
        const Fst gap = optional(space);
        timeToken = unite({classToken("time", concat({field("hours", stringMap(hours12)), remove(":"), minute, second,
                                                      gap, field("suffix", meridiem), zone}), 0.8f),
                           classToken("time", concat({field("hours", stringMap(hours12)), gap,
                                                      field("suffix", meridiem), zone}), 0.8f),
                           classToken("time", concat({field("hours", stringMap(hours24)), remove(":"), minute, second,
                                                      zone}), 1.0f)});
        numberLed.push_back(timeToken);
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
        const Fst area = optimize(digits(3) | concat({remove("("), digits(3), remove(")"), optional(space)}));
        const Fst number = concat({area, optional(sep), insert(", "), digits(3), sep, insert(", "), digits(4)});
        const Fst local = concat({digits(3), remove("-"), insert(", "), digits(4)});
        const Fst nanpCountry = optional(concat({field("country_code", concat({optional(remove("+")), cross("1", "one")})),
                                                 sep}));
        const Fst extension = optional(concat({optional(space),
                                               removeOutput(unite({accept("ext."), accept("ext"), accept("x"),
                                                                   accept("Ext."), accept("extension")})),
                                               optional(space), field("extension", digitByDigit())}));
        const Fst nanp = concat({nanpCountry, field("number_part", number), extension});
        // +44 20 7946 0958: the country code, then groups of 2 to 4 digits.
        const Fst group = optimize(digits(2) | digits(3) | digits(4));
        const Fst international = concat({field("country_code", concat({remove("+"), d, optional(insert(" ") + d),
                                                                         optional(insert(" ") + d)})),
                                          space, field("number_part", concat({group, star(concat({sep, insert(", "), group}))}))});
        classes.push_back(classToken("telephone", nanp, 0.7f));
        classes.push_back(classToken("telephone", field("number_part", local), 1.5f));
        classes.push_back(classToken("telephone", international, 0.7f));
    }

    // Electronic addresses: e-mail and URLs, spelled as heard.
    {
        const Fst letter = optimize(byteRange('a', 'z') | byteRange('A', 'Z'));
        const Fst word = plus(letter);
        const Fst symbols = stringMap({{".", " dot "}, {"-", " dash "}, {"_", " underscore "}, {"+", " plus "}});
        const Fst spelled = optimize(insert(" ") + digitByDigit() + insert(" "));
        const Fst part = optimize(plus(word | spelled));
        const Fst userName = optimize(part + star(symbols + part));
        const Fst tlds = stringMap({{"com", "com"}, {"org", "org"}, {"net", "net"}, {"edu", "e d u"}, {"gov", "gov"},
                                    {"io", "i o"}, {"co", "co"}, {"uk", "u k"}, {"de", "d e"}, {"fr", "f r"},
                                    {"info", "info"}, {"ai", "a i"}, {"us", "u s"}});
        const Fst label = optimize(plus(word | spelled) + star(cross("-", " dash ") + plus(word | spelled)));
        const Fst domain = optimize(concat({label, star(concat({cross(".", " dot "), label})), cross(".", " dot "), tlds}));
        classes.push_back(classToken("electronic",
                                     concat({field("username", userName), remove("@"), field("domain", domain)}), 0.7f));
        const Fst protocol = stringMap({{"http://", "h t t p colon slash slash"}, {"https://", "h t t p s colon slash slash"}});
        const Fst www = cross("www.", "w w w dot ");
        // A path part never ends in a full stop: one after the address ends the sentence.
        const Fst pathPart = optimize(concat({star(word | spelled | stringMap({{"-", " dash "}, {"_", " underscore "}, {".", " dot "}})),
                                              word | spelled | stringMap({{"-", " dash "}, {"_", " underscore "}})}));
        const Fst path = star(concat({cross("/", " slash "), optional(pathPart)}));
        const Fst url = concat({field("protocol", protocol), field("domain", concat({optional(www), domain, path}))});
        const Fst bare = field("domain", concat({www, domain, path}));
        classes.push_back(classToken("electronic", optimize(url | bare), 0.7f));
    }

    // Abbreviations read as words.
    {
        const Fst whitelist = stringMap({{"Dr.", "doctor"}, {"Mr.", "mister"}, {"Mrs.", "misses"}, {"Ms.", "miz"},
                                         {"St.", "saint"}, {"Jr.", "junior"}, {"Sr.", "senior"}, {"Prof.", "professor"},
                                         {"vs.", "versus"}, {"etc.", "et cetera"}, {"e.g.", "for example"},
                                         {"i.e.", "that is"}, {"approx.", "approximately"}});
        classes.push_back(weighted(nameToken(whitelist), 1.0f));
        // St. before a name is saint (St. Louis), after a name or an ordinal
        // street (Main St., 5th St.); before a name wins (Visit St. Louis).
        const Fst name = concat({byteRange('A', 'Z'), star(utf8CharExcept(" \t\n\r\f\v"))});
        classes.push_back(optimize(weighted(concat({nameToken(cross("St.", "saint")), space, nameToken(name)}), wordCost + 0.2f)));
        classes.push_back(optimize(weighted(concat({nameToken(name), space, nameToken(cross("St.", "street"))}), wordCost + 0.5f)));
        classes.push_back(optimize(concat({ordinalToken, space, weighted(nameToken(cross("St.", "street")), 0.5f)})));
    }

    // Ranges read "to" between their ends: 10am-2pm, 6-10pm, 9:00-17:00, 1990-1995,
    // 2020-21, pages 10-20, $20-$40, $20-40, 3-4 hrs, 52%-48%, with a hyphen
    // or an en dash.
    {
        const Fst to = nameToken(cross(unite({accept("-"), accept("\xE2\x80\x93")}), accept("to")));
        const Fst amountToken = unite({cardinalToken, decimalToken});
        const Fst shortYear = classToken("cardinal", field("integer", concat({byteRange('1', '9'), digit()})), 1.0f);
        std::vector<Fst> ranges = {concat({timeToken, to, timeToken}), concat({cardinalToken, to, timeToken}),
                                   concat({yearToken, to, yearToken}),
                                   concat({yearToken, to, shortYear}), concat({amountToken, to, amountToken}),
                                   concat({moneyToken, to, moneyToken}), concat({amountToken, to, measureToken}),
                                   concat({measureToken, to, measureToken})};
        // $20-40: the currency written once, before the first end.
        for (const auto& [symbol, currency] : Pairs{{"$", "dollar"}, {"\xE2\x82\xAC", "euro"}, {"\xC2\xA3", "pound"}}) {
            ranges.push_back(concat({remove(symbol), cardinalToken, to,
                                     classToken("money", concat({moneyAmount, field("currency_maj", insert(currency))}), 1.0f)}));
        }
        numberLed.push_back(weighted(unite(ranges), 0.1f));
        classes.push_back(optimize(unite(numberLed)));
    }

    LanguageGrammars g;
    g.classify = sentence(unite(classes), {});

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
        for (int k = 1; k <= 4; ++k) lastWords.emplace_back(scales[k], ordinalOf(scales[k]));
        lastWords.emplace_back("zero", "zeroth");
        for (const auto& [word, ordinal] : lastWords) numberWords.push_back(accept(word));
        const Fst lastMadeOrdinal = concat({star(concat({unite(numberWords), accept(" ")})), stringMap(lastWords)});
        const Fst ordinalBody = readField("integer", optimize(compose(cardinal, lastMadeOrdinal)));
        Pairs singular, plural;
        for (int d = 2; d <= 100; ++d) {
            singular.emplace_back(std::to_string(d), d == 2 ? "half" : d == 4 ? "quarter" : ordinalOf(words(d)));
            plural.emplace_back(std::to_string(d), d == 2 ? "halves" : d == 4 ? "quarters" : ordinalOf(words(d)) + "s");
        }
        const Fst notOne = optimize(difference(plus(digit()), accept("1")));
        const Fst cardinalNotOne = compose(notOne, cardinal);
        const Fst fractionBody = unite({
            concat({opt(readField("integer_part", cardinal) + insert(" and ")),
                    unite({concat({readField("numerator", cross("1", "one")), sp, readField("denominator", stringMap(singular))}),
                           concat({readField("numerator", cardinalNotOne), sp, readField("denominator", stringMap(plural))})})}),
            concat({readField("integer_part", cardinal), insert(" and "), readField("numerator", cardinal), sp,
                    readField("denominator", stringMap(singular)), readField("morphosyntactic_features", remove("adjective"))})});
        // Money: integer_part, fractional_part, quantity and currency_maj in any
        // order the driver tries; the reader takes this one.
        struct Currency { const char* name; const char* many; const char* minorOne; const char* minorMany; };
        std::vector<Fst> moneyReaders;
        Pairs centsMap;
        for (int c = 1; c <= 99; ++c) {
            char two[3];
            std::snprintf(two, sizeof two, "%02d", c);
            centsMap.emplace_back(two, words(c));
        }
        const Fst centsNotOne = compose(difference(repeat(digit(), 2), accept("01")), stringMap(centsMap));
        for (const Currency c : {Currency{"dollar", "dollars", "cent", "cents"}, Currency{"euro", "euros", "cent", "cents"},
                                 Currency{"pound", "pounds", "penny", "pence"}, Currency{"yen", "yen", "", ""}}) {
            const Fst maj = readField("currency_maj", cross(c.name, ""));
            const Fst majorOne = concat({readField("integer_part", cross("1", "one")), insert(std::string(" ") + c.name)});
            const Fst majorMany = concat({readField("integer_part", cardinalNotOne), insert(std::string(" ") + c.many)});
            const Fst major = unite({majorOne, majorMany});
            std::vector<Fst> forms = {concat({major, opt(readField("fractional_part", remove("00"))), maj})};
            if (*c.minorOne) {
                const Fst minor = unite({concat({readField("fractional_part", cross("01", "one")), insert(std::string(" ") + c.minorOne)}),
                                         concat({readField("fractional_part", centsNotOne), insert(std::string(" ") + c.minorMany)})});
                forms.push_back(concat({major, sp, minor, maj}));
                forms.push_back(weighted(concat({readField("integer_part", remove("0")), minor, maj}), -1.0f));
            }
            forms.push_back(concat({readField("integer_part", cardinal), opt(insert(" point ") + readField("decimal_part", spelled)),
                                    sp, readField("quantity", v), sp, maj, insert(c.many)}));
            moneyReaders.push_back(unite(forms));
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
        const Fst amountOne = group("cardinal", readField("integer", cross("1", "one")));
        const Fst amountMany = unite({group("cardinal", concat({negative, readField("integer", cardinalNotOne), quantity})),
                                      group("cardinal", concat({negative, readField("integer", cross("1", "one")), sp,
                                                                readField("quantity", v)})),
                                      group("decimal", decimalBody)});
        const Fst measureBody = unite({concat({amountOne, sp, readField("units", unite(unitOne))}),
                                       concat({amountMany, sp, readField("units", unite(unitMany))}),
                                       readField("units", v)});
        // Dates.
        Pairs dayWords, yearWords1, decadeWords, eraYears;
        for (int d = 1; d <= 31; ++d) dayWords.emplace_back(std::to_string(d), ordinalOf(words(d)));
        for (int y = 1000; y <= 2099; ++y) yearWords1.emplace_back(std::to_string(y), yearWords(y));
        for (int y = 1000; y <= 2090; y += 10) decadeWords.emplace_back(std::to_string(y) + "s", pluralLast(yearWords(y)));
        for (int y = 20; y <= 90; y += 10) decadeWords.emplace_back(std::to_string(y) + "s", pluralLast(words(y)));
        for (int y = 1; y <= 999; ++y) eraYears.emplace_back(std::to_string(y), words(y));
        for (int y = 2100; y <= 9999; y += 1) eraYears.emplace_back(std::to_string(y), yearWords(y));
        const Fst day = readField("day", stringMap(dayWords));
        const Fst year = readField("year", stringMap(yearWords1));
        const Fst month = readField("month", v);
        const Fst order = readKeepOrder();
        const Fst eraYear = readField("year", optimize(stringMap(yearWords1) | stringMap(eraYears)));
        const Fst era = readField("era", stringMap({{"BC", "B C"}, {"AD", "A D"}, {"BCE", "B C E"}, {"CE", "C E"}}));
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
        for (int h = 0; h <= 23; ++h) hourWords.emplace_back(std::to_string(h), words(h));
        for (int m = 0; m <= 59; ++m) {
            char two[3];
            std::snprintf(two, sizeof two, "%02d", m);
            minuteWords.emplace_back(two, m == 0 ? "o'clock" : m < 10 ? "oh " + words(m) : words(m));
            secondWords.emplace_back(two, words(m) + (m == 1 ? " second" : " seconds"));
        }
        // A clock time says "o'clock" only without a meridiem (seven p m,
        // fourteen o'clock); a time with seconds but no meridiem names each
        // unit (fourteen hours ten minutes and thirty seconds).
        Pairs clockMinutes, namedHours, namedMinutes;
        for (const auto& [digits, spoken] : minuteWords) {
            if (digits != "00") clockMinutes.emplace_back(digits, spoken);
        }
        for (int h = 0; h <= 23; ++h) namedHours.emplace_back(std::to_string(h), words(h) + (h == 1 ? " hour" : " hours"));
        for (int m = 0; m <= 59; ++m) {
            char two[3];
            std::snprintf(two, sizeof two, "%02d", m);
            namedMinutes.emplace_back(two, words(m) + (m == 1 ? " minute" : " minutes"));
        }
        const Fst hours = readField("hours", stringMap(hourWords));
        const Fst seconds = insert(" and ") + readField("seconds", stringMap(secondWords));
        const Fst zone = opt(sp + readField("zone", v));
        const Fst timeBody = unite({
            concat({hours, opt(unite({sp + readField("minutes", stringMap(clockMinutes)), readField("minutes", remove("00"))})),
                    opt(seconds), sp, readField("suffix", v), zone}),
            concat({hours, sp, readField("minutes", stringMap(minuteWords)), zone}),
            concat({readField("hours", stringMap(namedHours)), sp, readField("minutes", stringMap(namedMinutes)), seconds,
                    zone}),
        });
        const Fst telephoneBody = concat({opt(insert("plus ") + readField("country_code", v) + insert(", ")),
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
    g.post = spaceCollapser();
    return g;
}

}  // namespace grammars
