// The builder the Chinese and Japanese grammars share: cardinals in
// numerals grouped by ten thousands (万, then 亿 or 億), decimals,
// percentages, fractions, money in yuan or yen, dates written with 年月日 or
// in ISO form, times with a colon or with 点/時 and 分, and the readings both
// languages make of plain tokens (ranges, money with symbols and codes,
// measures, times with seconds). Text is written without spaces, so a class
// may start inside a run of characters. Classes keep ASCII digits
// (full-width ones are read as them); the verbalizer spells them.
#include "EastAsian.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

namespace grammars::eastAsian {

namespace {

// Reads a number of exactly `length` digits (no leading zero, up to sixteen)
// position by position. Each nonzero digit says its digit and its unit
// within a group of four (千, 百, 十); a group that holds a nonzero digit ends
// with its scale (万, then 亿 or 億, then 兆).
// - Chinese reads a run of zeros between nonzero digits once as 零 (一千零五,
//   一亿零五); zeros just before a scale are not read (一亿两千三百万五千);
//   a number opening with 10..19 drops the 一 of its 十 (十五, 十万).
// - Japanese leaves zeros unread and the 一 of 十, 百 and 千 unsaid (百一,
//   千百), except a thousand in a group with a scale (一千万, 一千二百万).
// The machine has a few states per position, where a table of every group's
// reading would need tens of thousands.
Fst numberReader(int length, Numerals numerals) {
    struct Key {
        int position;
        bool seen, pending, groupHasDigit;
        bool operator<(const Key& o) const {
            return std::tie(position, seen, pending, groupHasDigit) < std::tie(o.position, o.seen, o.pending, o.groupHasDigit);
        }
    };
    const bool chinese = numerals == Numerals::chinese;
    const char* const scales[] = {"", "万", chinese ? "亿" : "億", "兆"};
    Fst f;
    std::map<Key, int> ids;
    std::vector<Key> work;
    auto state = [&](const Key& k) {
        const auto [it, added] = ids.emplace(k, 0);
        if (added) {
            it->second = f.AddState();
            work.push_back(k);
        }
        return it->second;
    };
    // The digit with the first output byte, the rest of the output on arcs that read nothing.
    auto path = [&](int from, char digitChar, const std::string& out, float cost, int to) {
        const std::size_t arcs = std::max<std::size_t>(1, out.size());
        int at = from;
        for (std::size_t i = 0; i < arcs; ++i) {
            const int in = i == 0 ? static_cast<unsigned char>(digitChar) : 0;
            const int label = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
            const int next = i + 1 == arcs ? to : f.AddState();
            f.AddArc(at, fst::StdArc(in, label, i == 0 ? cost : 0.0f, next));
            at = next;
        }
    };
    f.SetStart(state({0, false, false, false}));
    while (!work.empty()) {
        const Key k = work.back();
        work.pop_back();
        const int from = ids[k];
        if (k.position == length) {
            f.SetFinal(from, fst::TropicalWeight::One());
            continue;
        }
        const int fromRight = length - 1 - k.position;
        const int unit = fromRight % 4, group = fromRight / 4;
        for (int d = k.position == 0 ? 1 : 0; d <= 9; ++d) {
            const bool groupHasDigit = k.groupHasDigit || d != 0;
            std::string out;
            bool pending = false;
            if (d == 0) {
                pending = chinese && (k.pending || k.seen);
            } else {
                const char* const units[] = {"", "十", "百", "千"};
                // Chinese also drops it from a ten that opens a group of
                // ten thousands after zeros (一百亿零十万), and says 两 for
                // two thousand (两千).
                const bool silentOne =
                    d == 1 && unit > 0 &&
                    (chinese ? unit == 1 && (k.position == 0 || (k.pending && !k.groupHasDigit && group > 0))
                             : !(unit == 3 && group > 0));
                const std::string zero = chinese && k.pending ? "零" : "";
                const std::string numeral = chinese && d == 2 && unit == 3 ? "两" : numeralDigits[d];
                out = zero + (silentOne ? "" : numeral) + units[unit];
            }
            Key next{k.position + 1, k.seen || d != 0, pending, groupHasDigit};
            if (unit == 0) {
                if (groupHasDigit && group > 0) {
                    out += scales[group];
                    next.pending = false;
                }
                next.groupHasDigit = false;
            }
            path(from, static_cast<char>('0' + d), out, 0.0f, state(next));
        }
    }
    return f;
}

// The readings both languages share, in their words: ranges, money with a
// symbol or code, measures, times with seconds and time ranges, arithmetic.
void sharedReadings(std::vector<Fst>& classes, const Kit& kit, const Readings& words) {
    const Fst& anyDigit = kit.anyDigit;
    const Fst signMark = removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D"), accept("\xE2\x88\x92")}));
    const Fst point = removeOutput(unite({accept("."), accept("\xEF\xBC\x8E")}));
    const Fst integer = cardinalOf(kit.number);
    const Fst decimal = plainToken("decimal", concat({field("integer_part", kit.number), point, field("fractional_part", kit.digits)}));
    const Fst amount = unite({integer, decimal});
    // Money drops the zeros that end the cents: $5.50 is 5.5 dollars.
    const Fst trimmed = concat({star(anyDigit), compose(anyDigit, byteRange('1', '9')), removeOutput(star(compose(anyDigit, accept("0"))))});
    const Fst moneyAmount = unite({concat({integer, optional(concat({point, removeOutput(plus(compose(anyDigit, accept("0"))))}))}),
                                   plainToken("decimal", concat({field("integer_part", kit.number), point,
                                                                 field("fractional_part", trimmed)}))});
    const Fst gap = optional(removeOutput(plus(anyOf(" "))));
    const Fst dash = removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D"), accept("\xE2\x80\x93"), accept("\xE2\x80\x94"),
                                         accept("~"), accept("\xEF\xBD\x9E"), accept("\xE3\x80\x9C")}));
    const Fst to = sayWord(words.to);
    const Fst scale = optional(sayMap(words.scales));
    const Fst unit = sayMap(words.units);
    const Fst temperature = sayMap(words.temperatureUnits);
    const Fst percentSign = removeOutput(unite({accept("%"), accept("\xEF\xBC\x85")}));

    // Money: a symbol or code before the amount, or a code after it.
    {
        const Fst currency = sayMap(words.currencies);
        // The spoken name follows the amount, so the branch of each symbol writes it.
        std::vector<Fst> before;
        for (const auto& [w, spoken] : words.currencies) {
            before.push_back(concat({remove(w), gap, moneyAmount, scale, sayWord(spoken)}));
        }
        for (const auto& [w, spoken] : words.scaledCurrencies) {
            before.push_back(concat({remove(w), gap, moneyAmount, sayMap(words.scales), sayWord(spoken)}));
        }
        classes.push_back(optimize(weighted(unite({unite(before), concat({moneyAmount, scale, gap, currency})}), 0.7f)));
    }

    // Measures, temperatures below zero with the minus of any number
    // (-5℃ 负五摄氏度); ranges of amounts, of measures and of percentages.
    {
        const Fst negative = concat({signMark, sayWord(words.minus)});
        const Fst anyUnit = unite({unit, temperature});
        classes.push_back(optimize(weighted(concat({optional(negative), amount, gap, anyUnit}), 0.7f)));
        classes.push_back(optimize(weighted(concat({amount, dash, to, amount, optional(concat({gap, anyUnit}))}), 0.6f)));
        classes.push_back(optimize(weighted(concat({amount, gap, anyUnit, dash, to, amount, gap, anyUnit}), 0.6f)));
    }

    // A negative percentage; the far end of a range after a word (1日〜3日).
    {
        const Fst percent = plainToken("measure", concat({unite({field("integer", kit.number),
                                                                 concat({field("integer_part", kit.number), point,
                                                                         field("fractional_part", kit.digits)})}),
                                                          percentSign, field("units", insert("percent"))}));
        classes.push_back(optimize(weighted(concat({signMark, sayWord(words.minus), percent}), 0.7f)));
        const Fst tilde = removeOutput(unite({accept("~"), accept("\xEF\xBD\x9E"), accept("\xE3\x80\x9C")}));
        classes.push_back(optimize(weighted(concat({tilde, to, amount}), 0.5f)));
    }

    // A month and a day past twelve with a slash is a date, not a
    // fraction: 12/25 is 十二月二十五日; so is the first (4/1 四月一日).
    classes.push_back(optimize(weighted(concat({cardinalOf(writtenNumbers(anyDigit, 12)), remove("/"), sayWord("月"),
                                                cardinalOf(unite({writtenNumbers(anyDigit, 31, 13), compose(anyDigit, accept("1"))})),
                                                sayWord("日")}),
                                        0.7f)));

    // A comparison between two numbers (3<5), or with spaces around its
    // sign (x < 7); elsewhere < and > may be markup.
    {
        const Fst sp = optional(removeOutput(plus(anyOf(" "))));
        const Fst spaces = removeOutput(plus(anyOf(" ")));
        const Fst side = unite({amount, weighted(spelledOf(kit.digits), 1)});
        classes.push_back(optimize(weighted(unite({concat({side, sp, sayMap(words.comparisons), sp, side}),
                                                   concat({spaces, sayMap(words.comparisons), spaces})}),
                                            0.7f)));
    }

    // A fraction in one character, after a number a mixed number (½
    // 二分之一, 5½ 五又二分之一).
    {
        const Fst fraction = plainToken("fraction", compose(vulgarFraction(), kit.fraction));
        classes.push_back(optimize(unite({weighted(fraction, insideText), weighted(concat({integer, sayWord(words.mixed), fraction}), insideText - 1)})));
    }

    // A month, day, hour, minute or second written with a leading zero is
    // said without it (07月 七月, 09日 九日).
    {
        const Fst padded = compose(concat({compose(anyDigit, accept("0")), compose(anyDigit, byteRange('1', '9'))}),
                                   writtenNumbers(digit(), 9));
        classes.push_back(optimize(weighted(concat({cardinalOf(padded), nameToken(unite({accept("月"), accept("日"), accept("時"),
                                                                                        accept("时"), accept("分"), accept("秒")}))}),
                                            0.8f)));
    }

    // A number before a run of capitals that is no unit is a number and a
    // name (1LDK, not a litre and DK); dearer than a unit of capitals (100GB).
    classes.push_back(optimize(weighted(concat({integer, nameToken(repeat(byteRange('A', 'Z'), 2, 8))}), 0.9f)));

    // Times with seconds and ranges of times.
    {
        const Fst colon = removeOutput(unite({accept(":"), accept("\xEF\xBC\x9A")}));
        const Fst hour = field("hours", writtenNumbers(anyDigit, 23, 0));
        const Fst twoDigits = repeat(anyDigit, 2);
        const Fst minutes = field("minutes", compose(twoDigits, difference(concat({byteRange('0', '5'), digit()}), accept("00"))));
        const Fst clock = concat({insert("tokens { time { "), hour, colon,
                                  unite({removeOutput(compose(twoDigits, accept("00"))), minutes}), keepOrder(), insert("} } ")});
        classes.push_back(optimize(weighted(concat({clock, dash, to, clock}), 0.6f)));
        const Fst seconds = concat({cardinalOf(sixty(anyDigit)), sayWord(words.secondWord)});
        const Fst noMinutes = concat({removeOutput(compose(twoDigits, accept("00"))), keepOrder(), insert("} } "),
                                      words.zeroMinutes.empty() ? insert("") : sayWord(words.zeroMinutes)});
        const Fst someMinutes = concat({field("minute_words", compose(twoDigits, difference(concat({byteRange('0', '5'), digit()}), accept("00")))),
                                        keepOrder(), insert("} } ")});
        classes.push_back(optimize(weighted(concat({insert("tokens { time { "), hour, colon, unite({noMinutes, someMinutes}),
                                                    colon, seconds}),
                                            0.6f)));
    }
}

}  // namespace

int longestNumber(Numerals numerals) { return numerals == Numerals::japanese ? 16 : 12; }

Fst cardinalReader(Numerals numerals) {
    std::vector<Fst> lengths = {cross("0", "零")};
    for (int length = 1; length <= longestNumber(numerals); ++length) lengths.push_back(numberReader(length, numerals));
    return compact(unite(lengths));
}

Fst digitNumerals() {
    Pairs pairs;
    for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), numeralDigits[d]);
    return optimize(plus(stringMap(pairs)));
}

Fst cardinalOf(const Fst& value) { return plainToken("cardinal", field("integer", value)); }
Fst spelledOf(const Fst& value) { return plainToken("telephone", field("number_part", value)); }

Fst sixty(const Fst& anyDigit) {
    Pairs pairs;
    for (int n = 0; n <= 59; ++n) {
        char two[12];
        std::snprintf(two, sizeof two, "%02d", n);
        pairs.emplace_back(two, std::to_string(n));
    }
    return optimize(compose(repeat(anyDigit, 2), stringMap(pairs)));
}

Fst romanCharacters() {
    Pairs pairs;
    for (int n = 1; n <= 12; ++n) {
        pairs.emplace_back(std::string{'\xE2', '\x85', static_cast<char>(0x9F + n)}, std::to_string(n));
        // The small forms ⅰ..ⅻ (U+2170..217B).
        pairs.emplace_back(std::string{'\xE2', '\x85', static_cast<char>(0xAF + n)}, std::to_string(n));
    }
    return stringMap(pairs);
}

Fst fourDigitYear(const Fst& anyDigit) { return compose(repeat(anyDigit, 4), concat({anyOf("12"), repeat(digit(), 3)})); }

LanguageGrammars build(const Vocabulary& lang) {
    // ---- Classify -----------------------------------------------------------
    std::vector<Fst> digitForms;
    for (int d = 0; d <= 9; ++d) {
        // Full-width digits U+FF10..U+FF19: EF BC 90..99.
        const std::string fullWidth = {'\xEF', '\xBC', static_cast<char>(0x90 + d)};
        digitForms.push_back(cross(fullWidth, std::to_string(d)));
    }
    digitForms.push_back(digit());
    const Fst anyDigit = optimize(unite(digitForms));
    const Fst digits = plus(anyDigit);
    const Fst leadDigit = compose(anyDigit, byteRange('1', '9'));
    // Thousands are grouped with a comma; with full-width digits also with a
    // full-width comma (１，０００), which between other digits is a comma of the text.
    Fst fullWidthDigit;
    {
        std::vector<Fst> forms;
        for (int d = 0; d <= 9; ++d) forms.push_back(cross(std::string{'\xEF', '\xBC', static_cast<char>(0x90 + d)}, std::to_string(d)));
        fullWidthDigit = unite(forms);
    }
    const Fst thousands = unite({concat({remove(","), repeat(anyDigit, 3)}), concat({remove("\xEF\xBC\x8C"), repeat(fullWidthDigit, 3)})});
    const Fst number = optimize(unite({compose(anyDigit, accept("0")), concat({leadDigit, repeat(anyDigit, 0, 11)}),
                                       concat({leadDigit, repeat(anyDigit, 0, 2), repeat(thousands, 1, 3)})}));
    // A number on its own may be longer (Japanese up to 兆); elsewhere a
    // number has up to twelve digits, which keeps the classes small.
    const int longest = longestNumber(lang.code == "ja" ? Numerals::japanese : Numerals::chinese);
    const Fst longNumber = optimize(unite({number, concat({leadDigit, repeat(anyDigit, 12, longest - 1)}),
                                           concat({leadDigit, repeat(anyDigit, 0, 2), repeat(thousands, 4, (longest - 1) / 3)})}));
    const Fst sign = optional(field("negative", cross(unite({accept("-"), accept("\xEF\xBC\x8D"), accept("\xE2\x88\x92")}), accept("-"))));
    const Fst point = removeOutput(unite({accept("."), accept("\xEF\xBC\x8E")}));
    const Fst fractionFields = concat({field("integer_part", number), point, field("fractional_part", digits)});
    std::vector<Fst> classes;
    classes.push_back(classToken("cardinal", sign + field("integer", longNumber), 1.0f));
    classes.push_back(classToken("cardinal", field("integer", digits), 3.0f));
    classes.push_back(classToken("decimal", sign + fractionFields, 1.0f));
    const Fst percentSign = removeOutput(unite({accept("%"), accept("\xEF\xBC\x85")}));
    classes.push_back(classToken("measure", concat({unite({field("integer", number), fractionFields}), percentSign,
                                                    field("units", insert("percent"))}), 0.9f));
    // Fractions say the denominator first (二分之一, 二分の一); the token
    // carries the fields as written and its reader takes them the other way
    // round. Denominators run from 2 to 100.
    const Fst slashFraction = optimize(concat({field("numerator", number), remove("/"),
                                               field("denominator", compose(number, writtenNumbers(digit(), 100, 2)))}));
    classes.push_back(classToken("fraction", slashFraction, 0.8f));
    if (lang.code == "zh") {
        // A mobile number (eleven digits, 13x ... 19x) is read digit by digit, in
        // one run or grouped 3-4-4.
        const Fst mobileDigits = concat({compose(anyDigit, accept("1")), compose(anyDigit, byteRange('3', '9')),
                                         repeat(anyDigit, 9)});
        const Fst groupGap = removeOutput(unite({accept("-"), accept(" ")}));
        const Fst grouped = concat({compose(anyDigit, accept("1")), compose(anyDigit, byteRange('3', '9')), anyDigit,
                                    groupGap, repeat(anyDigit, 4), groupGap, repeat(anyDigit, 4)});
        classes.push_back(classToken("telephone", field("number_part", unite({mobileDigits, grouped})), 0.5f));
    }
    {
        std::vector<Fst> suffixes;
        for (const auto& s : lang.currencySuffixes) suffixes.push_back(accept(s));
        const Fst suffix = removeOutput(unite(suffixes));
        const Fst yenSign = removeOutput(unite({accept("\xC2\xA5"), accept("\xEF\xBF\xA5")}));
        const Fst cents = optimize(repeat(anyDigit, 2) | concat({anyDigit, insert("0")}));
        const Fst amount = concat({field("integer_part", number), optional(concat({point, field("fractional_part", cents)}))});
        const Fst unit = field("currency_maj", insert(lang.currency));
        classes.push_back(classToken("money", concat({amount, suffix, unit}), 0.9f));
        classes.push_back(classToken("money", concat({yenSign, amount, unit}), 0.9f));
    }
    {
        Pairs months, days, years, hours, minutes;
        for (int m = 1; m <= 12; ++m) {
            months.emplace_back(std::to_string(m), std::to_string(m));
            if (m < 10) months.emplace_back("0" + std::to_string(m), std::to_string(m));
        }
        for (int d = 1; d <= 31; ++d) {
            days.emplace_back(std::to_string(d), std::to_string(d));
            if (d < 10) days.emplace_back("0" + std::to_string(d), std::to_string(d));
        }
        for (int y = 1000; y <= 2999; ++y) years.emplace_back(std::to_string(y), std::to_string(y));
        for (int h = 0; h <= 23; ++h) {
            hours.emplace_back(std::to_string(h), std::to_string(h));
            if (h < 10) hours.emplace_back("0" + std::to_string(h), std::to_string(h));
        }
        for (int m = 0; m <= 59; ++m) {
            char two[12];
            std::snprintf(two, sizeof two, "%02d", m);
            minutes.emplace_back(two, two);
            if (m < 10) minutes.emplace_back(std::to_string(m), std::to_string(m));
        }
        auto read = [&](const Pairs& pairs) { return compose(star(anyDigit), stringMap(pairs)); };
        const Fst year = field("year", read(years));
        const Fst month = field("month", read(months));
        const Fst day = field("day", read(days));
        const Fst yearMark = remove("年"), monthMark = remove("月"), dayMark = remove("日");
        const Fst dash = remove("-"), slash = remove("/");
        classes.push_back(classToken(
            "date",
            unite({concat({year, yearMark, month, monthMark, optional(concat({day, dayMark}))}),
                   concat({month, monthMark, day, dayMark}), concat({year, yearMark}),
                   concat({year, dash, month, dash, day}), concat({year, slash, month, slash, day})}),
            0.8f));
        const Fst hour = field("hours", read(hours));
        const Fst colon = removeOutput(unite({accept(":"), accept("\xEF\xBC\x9A")}));
        // After a colon the minutes have two digits (3:2 is a score).
        classes.push_back(classToken("time", concat({hour, colon, field("minutes", compose(repeat(anyDigit, 2), stringMap(minutes))),
                                                     keepOrder()}), 0.8f));
        classes.push_back(classToken(
            "time",
            concat({hour, remove(lang.hourMark),
                    optional(concat({field("minute_words", read(minutes)), remove("分")})), keepOrder()}),
            0.8f));
    }
    const Kit kit{anyDigit, digits, number, slashFraction};
    sharedReadings(classes, kit, lang.readings);
    lang.ownReadings(classes, kit);
    // Dearer than any class that reads the symbol with its number (5% is a
    // percentage), cheaper than the name token it would otherwise be.
    classes.push_back(optimize(weighted(sayMap(lang.symbols), 0.5f)));
    // Markup is kept whole, a slash or a number in it unsaid (</b>, <br/>,
    // <prosody rate="slow">, <break time="2s"/>).
    // An empty element with a space before its end is one piece (<p />).
    const Fst markupPieces = unite({markupTag(), concat({markupTagStart(), accept(" ")}), concat({accept(" "), markupTagEnd()}),
                                    concat({markupTagStart(), plus(accept(" ")), accept("/>")})});
    classes.push_back(optimize(weighted(nameToken(markupPieces), 0.5f)));
    LanguageGrammars g;
    SentenceOptions options{true, true, {}, {"-", "\xEF\xBC\x8D", "\xE2\x88\x92"}, {}};
    options.notInNames = lang.notInNames;
    // A fraction in one character is always read.
    for (const auto& [written, fraction] : fractionCharacters()) options.notInNames.push_back(written);
    g.classify = sentence(unite(classes), options);

    // ---- Verbalize ----------------------------------------------------------
    const Fst spelled = digitNumerals();
    const Fst integer = lang.cardinal | weighted(spelled, 5.0f);
    const Fst negative = optional(readField("negative", cross("-", lang.minus)));
    const Fst cardinalBody = concat({negative, readField("integer", integer)});
    const Fst fraction = concat({readField("integer_part", lang.cardinal), insert(lang.point),
                                 readField("fractional_part", spelled)});
    const Fst decimalBody = concat({negative, fraction});
    const Fst percentBody = concat({insert(lang.percentBefore), unite({readField("integer", lang.cardinal), fraction}),
                                    insert(lang.percentAfter), readField("units", remove("percent"))});
    const Fst moneyBody = concat({lang.moneyReader(lang.cardinal), readField("currency_maj", remove(lang.currency))});
    Fst dateBody;
    {
        Pairs years, months, days;
        for (int y = 1000; y <= 2999; ++y) years.emplace_back(std::to_string(y), lang.year(y) + "年");
        for (int m = 1; m <= 12; ++m) months.emplace_back(std::to_string(m), lang.small(m) + "月");
        for (int d = 1; d <= 31; ++d) days.emplace_back(std::to_string(d), lang.small(d) + "日");
        const Fst year = readField("year", stringMap(years));
        const Fst month = readField("month", stringMap(months));
        const Fst day = readField("day", stringMap(days));
        dateBody = unite({concat({year, month, optional(day)}), concat({month, day}), year});
    }
    Fst timeBody;
    {
        Pairs hours, colonMinutes, writtenMinutes;
        for (int h = 0; h <= 23; ++h) hours.emplace_back(std::to_string(h), lang.hour(h) + lang.hourMark);
        for (int m = 0; m <= 59; ++m) {
            char two[12];
            std::snprintf(two, sizeof two, "%02d", m);
            colonMinutes.emplace_back(two, lang.minutes(m, true));
            // Written minutes: "05" as on a clock, "5" as a number.
            writtenMinutes.emplace_back(two, lang.minutes(m, true));
            if (m < 10) writtenMinutes.emplace_back(std::to_string(m), lang.minutes(m, false));
        }
        const Fst hour = readField("hours", stringMap(hours));
        timeBody = concat({hour,
                           unite({readField("minutes", stringMap(colonMinutes)),
                                  optional(readField("minute_words", stringMap(writtenMinutes)))}),
                           readKeepOrder()});
    }
    std::vector<Fst> readers = {readClass("cardinal", cardinalBody), readClass("decimal", decimalBody),
                                readClass("measure", percentBody),   readClass("money", moneyBody),
                                readClass("date", dateBody),         readClass("time", timeBody)};
    readers.push_back(readClass("fraction", concat({readField("denominator", lang.cardinal), insert(lang.fractionMark),
                                                    readField("numerator", concat({optional(cross("√", lang.rootWord)), lang.cardinal}))})));
    readers.push_back(readClass("telephone", readField("number_part", lang.phoneDigits)));
    for (auto& r : readers) r = compact(r);
    // Markup is copied whole, a tag with attributes too (<prosody ,
    // rate="slow">, <break time="2s"/>); every other name has its signs said.
    LeftoverNames signs;
    signs.number = spelled;
    for (const auto& sign : lang.symbols) {
        if (std::find(lang.notInNames.begin(), lang.notInNames.end(), sign.first) == lang.notInNames.end()) signs.symbols.push_back(sign);
    }
    signs.symbols.insert(signs.symbols.end(), lang.signNames.begin(), lang.signNames.end());
    signs.keptBetweenLetters = {"/"};
    signs.separator = "";
    const Fst said = lang.nameValue ? compose(*lang.nameValue, leftoverSpeaker(signs)) : leftoverSpeaker(signs);
    const Fst wholeTag = concat({markupTagStart(), plus(concat({plus(accept(" ")), tagInside()})), accept(">")});
    const Fst nameValue = optimize(unite({markupPieces, markupTagStart(), wholeTag, weighted(said, 0.1f)}));
    g.verbalize = verbalizer(unite(readers), false, &nameValue);
    return g;
}

}  // namespace grammars::eastAsian
