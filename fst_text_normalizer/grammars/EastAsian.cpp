// The Chinese and Japanese grammars: cardinals in numerals grouped by ten
// thousands (万, then 亿 or 億), decimals, percentages, money in yuan or yen,
// dates written with 年月日 or in ISO form, and times with a colon or with
// 点/時 and 分. Text is written without spaces, so a class may start inside a
// run of characters. Classes keep ASCII digits (full-width ones are read as
// them); the verbalizer spells them.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "Languages.hpp"

namespace grammars {

namespace {

const char* const numeralDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

// Which numeral system a reader speaks.
enum class Numerals { chinese, japanese };

// Reads a number of exactly `length` digits (no leading zero, up to twelve)
// position by position. Each nonzero digit says its digit and its unit
// within a group of four (千, 百, 十); a group that holds a nonzero digit ends
// with its scale (万, then 亿 or 億).
// - Chinese reads a run of zeros between nonzero digits once as 零 (一千零五,
//   一亿零五); zeros just before a scale are not read (一亿二千三百万五千);
//   a number opening with 10..19 drops the 一 of its 十 (十五, 十万).
// - Japanese leaves zeros unread and the 一 of 十, 百 and 千 unsaid (百一,
//   千百万), except a thousand just before its scale (一千万).
// The machine has a few states per position, where a table of every group's
// reading would need tens of thousands.
Fst numberReader(int length, Numerals numerals) {
    struct Key {
        int position;
        bool seen, pending, groupHasDigit, exactThousand;
        bool operator<(const Key& o) const {
            return std::tie(position, seen, pending, groupHasDigit, exactThousand) <
                   std::tie(o.position, o.seen, o.pending, o.groupHasDigit, o.exactThousand);
        }
    };
    const bool chinese = numerals == Numerals::chinese;
    const char* const scales[] = {"", "万", chinese ? "亿" : "億"};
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
    f.SetStart(state({0, false, false, false, false}));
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
            if (k.exactThousand && d != 0) continue;
            const bool groupHasDigit = k.groupHasDigit || d != 0;
            // What the digit says: its text, whether it starts or keeps a
            // thousand said in full, and the cost that prefers that reading.
            struct Reading {
                std::string text;
                bool exactThousand;
                float cost;
            };
            std::vector<Reading> readings;
            bool pending = false;
            if (d == 0) {
                readings.push_back({"", k.exactThousand, 0.0f});
                pending = chinese && (k.pending || k.seen);
            } else {
                const char* const units[] = {"", "十", "百", "千"};
                const bool silentOne = d == 1 && unit > 0 && (!chinese || (k.position == 0 && unit == 1));
                const std::string zero = chinese && k.pending ? "零" : "";
                readings.push_back({zero + (silentOne ? "" : numeralDigits[d]) + units[unit], false, 0.0f});
                if (!chinese && d == 1 && unit == 3 && group > 0) readings.push_back({"一千", true, -0.5f});
            }
            for (const auto& reading : readings) {
                std::string out = reading.text;
                Key next{k.position + 1, k.seen || d != 0, pending, groupHasDigit, reading.exactThousand};
                if (unit == 0) {
                    if (groupHasDigit && group > 0) {
                        out += scales[group];
                        next.pending = false;
                    }
                    next.groupHasDigit = false;
                    next.exactThousand = false;
                }
                path(from, static_cast<char>('0' + d), out, reading.cost, state(next));
            }
        }
    }
    return f;
}

Fst cardinalReader(Numerals numerals) {
    std::vector<Fst> lengths = {cross("0", "零")};
    for (int length = 1; length <= 12; ++length) lengths.push_back(numberReader(length, numerals));
    return compact(unite(lengths));
}

Fst digitNumerals() {
    Pairs pairs;
    for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), numeralDigits[d]);
    return optimize(plus(stringMap(pairs)));
}

// ---- Readings made of plain tokens ----------------------------------------
// Ranges, telephone numbers, amounts with a unit and the like are written by
// the classifier as a run of plain tokens (cardinals, decimals, spelled
// digits, fixed words), which the verbalizer reads one by one and joins
// without spaces: "3-5天" is the cardinal 3, the word 到, the cardinal 5 and
// the word 天.

// What the readings of both languages are built from.
struct Kit {
    Fst anyDigit, digits, number;
    Fst fraction;  // the fields of a fraction token (denominator first)
};

// A class whose text holds no digit must win over the name token it sits in,
// whose cost grows with its length: such a class costs less than the name
// token it cuts out. It must then be anchored (a mark, a letter sequence
// that cannot be split into two such classes).
constexpr float insideText = -wordCost + 1;

Fst cardinalOf(const Fst& value) { return plainToken("cardinal", field("integer", value)); }
Fst spelledOf(const Fst& value) { return plainToken("telephone", field("number_part", value)); }

// Exactly two digits 00..59 to the number without its leading zero.
Fst sixty(const Fst& anyDigit) {
    Pairs pairs;
    for (int n = 0; n <= 59; ++n) {
        char two[3];
        std::snprintf(two, sizeof two, "%02d", n);
        pairs.emplace_back(two, std::to_string(n));
    }
    return optimize(compose(repeat(anyDigit, 2), stringMap(pairs)));
}

// The Roman numeral characters Ⅰ..Ⅻ (U+2160..216B) to their digits.
Fst romanCharacters() {
    Pairs pairs;
    for (int n = 1; n <= 12; ++n) pairs.emplace_back(std::string{'\xE2', '\x85', static_cast<char>(0x9F + n)}, std::to_string(n));
    return stringMap(pairs);
}

struct Readings {
    std::string to;                     // between the ends of a range
    std::string minus;                  // before a negative amount written as a word
    Pairs currencies;                   // written before or after the amount
    Pairs scales;                       // 万, 亿 ... after an amount
    Pairs units;                        // measure units
    Pairs temperatureUnits;             // units whose negative amounts are "below zero"
    std::string belowZero;              // empty: the minus
    std::string secondWord;             // 秒
    std::string zeroMinutes;            // said for the minutes 00 before seconds
    Pairs scaledCurrencies;             // symbols read here only before a scale word (¥1.5万)
};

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

    // Measures, negative temperatures below zero; ranges of amounts, of
    // measures and of percentages.
    {
        const Fst negative = concat({signMark, sayWord(words.minus)});
        const Fst below = concat({signMark, sayWord(words.belowZero.empty() ? words.minus : words.belowZero)});
        classes.push_back(optimize(weighted(unite({concat({optional(negative), amount, gap, unit}),
                                                   concat({optional(below), amount, gap, temperature})}),
                                            0.7f)));
        const Fst anyUnit = unite({unit, temperature});
        classes.push_back(optimize(weighted(concat({amount, dash, to, amount, optional(concat({gap, anyUnit}))}), 0.6f)));
        classes.push_back(optimize(weighted(concat({amount, gap, anyUnit, dash, to, amount, gap, anyUnit}), 0.6f)));
    }

    // A negative percentage; the far end of a range after a word (1日〜3日).
    {
        const Fst percentSign = removeOutput(unite({accept("%"), accept("\xEF\xBC\x85")}));
        const Fst percent = plainToken("measure", concat({unite({field("integer", kit.number),
                                                                 concat({field("integer_part", kit.number), point,
                                                                         field("fractional_part", kit.digits)})}),
                                                          percentSign, field("units", insert("percent"))}));
        classes.push_back(optimize(weighted(concat({signMark, sayWord(words.minus), percent}), 0.7f)));
        const Fst tilde = removeOutput(unite({accept("~"), accept("\xEF\xBD\x9E"), accept("\xE3\x80\x9C")}));
        classes.push_back(optimize(weighted(concat({tilde, to, amount}), 0.5f)));
    }

    // Times with seconds and ranges of times.
    {
        const Fst colon = removeOutput(unite({accept(":"), accept("\xEF\xBC\x9A")}));
        const Fst hour = field("hours", writtenNumbers(anyDigit, 23, 0));
        const Fst twoDigits = repeat(anyDigit, 2);
        const Fst minutes = field("minutes", compose(twoDigits, difference(repeat(digit(), 2), accept("00"))));
        const Fst clock = concat({insert("tokens { time { "), hour, colon,
                                  unite({removeOutput(compose(twoDigits, accept("00"))), minutes}), keepOrder(), insert("} } ")});
        classes.push_back(optimize(weighted(concat({clock, dash, to, clock}), 0.6f)));
        const Fst seconds = concat({cardinalOf(sixty(anyDigit)), sayWord(words.secondWord)});
        const Fst noMinutes = concat({removeOutput(compose(twoDigits, accept("00"))), keepOrder(), insert("} } "),
                                      words.zeroMinutes.empty() ? insert("") : sayWord(words.zeroMinutes)});
        const Fst someMinutes = concat({field("minute_words", compose(twoDigits, difference(repeat(digit(), 2), accept("00")))),
                                        keepOrder(), insert("} } ")});
        classes.push_back(optimize(weighted(concat({insert("tokens { time { "), hour, colon, unite({noMinutes, someMinutes}),
                                                    colon, seconds}),
                                            0.6f)));
    }
}

// Four digits 1000..2999 as written, to ASCII.
Fst fourDigitYear(const Fst& anyDigit) { return compose(repeat(anyDigit, 4), concat({anyOf("12"), repeat(digit(), 3)})); }

void chineseReadings(std::vector<Fst>& classes, const Kit& kit) {
    const Fst& anyDigit = kit.anyDigit;
    const Fst signMark = removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D"), accept("\xE2\x88\x92")}));
    const Fst hyphen = removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D")}));
    const Fst dash = removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D"), accept("\xE2\x80\x93"), accept("\xE2\x80\x94"),
                                         accept("~"), accept("\xEF\xBD\x9E"), accept("\xE3\x80\x9C")}));
    const Fst point = removeOutput(unite({accept("."), accept("\xEF\xBC\x8E")}));
    const Fst integer = cardinalOf(kit.number);
    const Fst decimal = plainToken("decimal", concat({field("integer_part", kit.number), point, field("fractional_part", kit.digits)}));
    const Fst amount = unite({integer, decimal});
    const Fst gap = optional(removeOutput(plus(anyOf(" "))));
    const Fst year = fourDigitYear(anyDigit);

    // Ranges of years say their digits: 二零一九到二零二一年.
    classes.push_back(optimize(weighted(concat({spelledOf(year), dash, sayWord("到"), spelledOf(year),
                                                optional(concat({remove("年"), sayWord("年")}))}),
                                        0.5f)));

    // Telephone numbers digit by digit: an area code and the number
    // (021-87654321), service numbers (400-800-1234), a country code.
    {
        const Fst area = spelledOf(concat({compose(anyDigit, accept("0")), repeat(anyDigit, 2, 3)}));
        const Fst landline = concat({area, hyphen, spelledOf(repeat(anyDigit, 7, 8))});
        const Fst service = concat({spelledOf(compose(repeat(anyDigit, 3), unite({accept("400"), accept("800")}))), hyphen,
                                    spelledOf(repeat(anyDigit, 3, 4)), hyphen, spelledOf(repeat(anyDigit, 3, 4))});
        const Fst country = concat({remove("+"), sayWord("加"), spelledOf(repeat(anyDigit, 1, 3)),
                                    removeOutput(optional(unite({plus(accept(" ")), accept("-")})))});
        const Fst mobile = spelledOf(concat({compose(anyDigit, accept("1")), compose(anyDigit, byteRange('3', '9')), repeat(anyDigit, 9)}));
        const Fst local = spelledOf(concat({compose(anyDigit, byteRange('1', '9')), repeat(anyDigit, 1, 2)}));
        classes.push_back(optimize(weighted(unite({landline, service, concat({country, mobile}),
                                                   concat({country, local, removeOutput(anyOf(" -")), spelledOf(repeat(anyDigit, 7, 8))})}),
                                            0.5f)));
    }

    // Dates: a day with 号, a month alone (03月), dotted dates.
    {
        const Fst month = writtenNumbers(anyDigit, 12), day = writtenNumbers(anyDigit, 31);
        const Fst yearMonth = plainToken("date", concat({field("year", year), remove("年"), field("month", month), remove("月")}));
        const Fst monthAlone = concat({cardinalOf(month), remove("月"), sayWord("月")});
        const Fst dayMark = sayMap({{"号", "号"}, {"日", "日"}});
        classes.push_back(optimize(weighted(unite({concat({optional(unite({yearMonth, monthAlone})), cardinalOf(day), dayMark}),
                                                   monthAlone,
                                                   plainToken("date", concat({field("year", year), point, field("month", month),
                                                                              point, field("day", day)}))}),
                                            0.75f)));
    }

    // A negative fraction (负五分之二), a ratio or score (三比二), per mille.
    {
        classes.push_back(optimize(weighted(concat({signMark, sayWord("负"), plainToken("fraction", kit.fraction)}), 0.7f)));
        const Fst colon = removeOutput(unite({accept(":"), accept("\xEF\xBC\x9A")}));
        // Not a clock time: a single digit after the colon, 60 and more, or an hour beyond 24.
        const Fst notMinutes = compose(kit.number, unite({digit(), concat({byteRange('6', '9'), digit()}), repeat(digit(), 3, 12)}));
        const Fst notHours = compose(kit.number, unite({concat({accept("2"), byteRange('5', '9')}), concat({byteRange('3', '9'), digit()}),
                                                        repeat(digit(), 3, 12)}));
        classes.push_back(optimize(weighted(unite({concat({integer, colon, sayWord("比"), cardinalOf(notMinutes)}),
                                                   concat({cardinalOf(notHours), colon, sayWord("比"), integer})}),
                                            0.7f)));
        classes.push_back(optimize(weighted(concat({sayWord("千分之"), amount, remove("\xE2\x80\xB0")}), 0.7f)));
        // Percentage ranges: 3%-5% and 3-5% alike, each end a percentage.
        const Fst percentSign = removeOutput(unite({accept("%"), accept("\xEF\xBC\x85")}));
        const Fst percent = concat({sayWord("百分之"), amount});
        classes.push_back(optimize(weighted(concat({percent, optional(percentSign), dash, sayWord("到"), percent, percentSign}), 0.6f)));
    }

    // Arithmetic: 1+1=2, 3×4, 5-3=2 (a minus needs the equals sign).
    {
        const Fst sp = optional(removeOutput(plus(anyOf(" "))));
        const Pairs ops = {{"+", "加"}, {"\xC3\x97", "乘"}, {"*", "乘"}, {"\xC3\xB7", "除以"}};
        Pairs withMinus = ops;
        withMinus.insert(withMinus.end(), {{"-", "减"}, {"\xE2\x88\x92", "减"}, {"/", "除以"}});
        const Fst op = concat({sp, sayMap(ops), sp});
        const Fst anyOp = concat({sp, sayMap(withMinus), sp});
        const Fst equals = concat({sp, sayMap({{"=", "等于"}, {"\xEF\xBC\x9D", "等于"}}), sp});
        const Fst operand = unite({amount, concat({signMark, sayWord("负"), amount})});
        classes.push_back(optimize(weighted(unite({concat({operand, plus(concat({op, amount}))}),
                                                   concat({operand, plus(concat({anyOp, amount})), equals, operand})}),
                                            0.7f)));
    }
}

// Katakana names of the capital letters, as codes are spelled.
const char* const letterNames[] = {"エー", "ビー", "シー", "ディー", "イー", "エフ", "ジー", "エイチ", "アイ",
                                   "ジェー", "ケー", "エル", "エム", "エヌ", "オー", "ピー", "キュー", "アール",
                                   "エス", "ティー", "ユー", "ブイ", "ダブリュー", "エックス", "ワイ", "ゼット"};

void japaneseReadings(std::vector<Fst>& classes, const Kit& kit) {
    const Fst& anyDigit = kit.anyDigit;
    const Fst hyphen = removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D")}));
    const Fst no = sayWord("の");
    const Fst positive = cardinalOf(compose(kit.number, concat({byteRange('1', '9'), repeat(digit(), 0, 3)})));

    // Telephone numbers: groups digit by digit with ゼロ, joined by の.
    {
        const Fst first = spelledOf(concat({compose(anyDigit, accept("0")), repeat(anyDigit, 1, 4)}));
        classes.push_back(optimize(weighted(concat({first, hyphen, no, spelledOf(repeat(anyDigit, 1, 4)), hyphen, no,
                                                    spelledOf(repeat(anyDigit, 3, 4))}),
                                            0.5f)));
    }
    // Block addresses: 2-3-1 is 二の三の一; after 丁目 two numbers.
    classes.push_back(optimize(weighted(unite({concat({positive, hyphen, no, positive, hyphen, no, positive,
                                                       optional(concat({hyphen, no, positive}))}),
                                               concat({nameToken(accept("丁目")), positive, hyphen, no, positive})}),
                                        0.55f)));

    // Era dates: R5, R.5, H31, S64 (and a month and day after them).
    {
        const Fst era = sayMap({{"R", "令和"}, {"H", "平成"}, {"S", "昭和"}, {"T", "大正"}, {"M", "明治"}});
        const Fst sep = removeOutput(anyOf("./-"));
        const Fst monthDay = concat({sep, cardinalOf(writtenNumbers(anyDigit, 12)), sayWord("月"), sep, cardinalOf(writtenNumbers(anyDigit, 31)),
                                     sayWord("日")});
        classes.push_back(optimize(weighted(concat({era, optional(remove(".")), cardinalOf(writtenNumbers(anyDigit, 64)), sayWord("年"),
                                                    unite({remove("年"), optional(monthDay)})}),
                                            0.5f)));
    }

    // Roman numerals in titles and chapters: 第IV章, ルイXIV世, Ⅳ.
    {
        const Fst roman = cardinalOf(romanNumerals());
        const Fst counter = nameToken(unite({accept("世"), accept("章"), accept("巻"), accept("部"), accept("期"), accept("編"),
                                             accept("幕"), accept("号"), accept("作")}));
        // 第 and a counter around one numeral cost less than the two
        // classes that 第I and V章 would make of it.
        const Fst ordinalMark = nameToken(accept("第"));
        classes.push_back(optimize(unite({weighted(concat({ordinalMark, roman, counter}), 2 * insideText - 1),
                                          weighted(unite({concat({ordinalMark, roman}), concat({roman, counter}),
                                                          cardinalOf(romanCharacters())}),
                                                   insideText)})));
    }

    // Titles before a name.
    classes.push_back(optimize(weighted(sayMap({{"Dr.", "ドクター"}, {"Mr.", "ミスター"}, {"Mrs.", "ミセス"}, {"Ms.", "ミズ"},
                                                {"Prof.", "プロフェッサー"}}),
                                        insideText)));

    // Codes of capitals and digits, letter by letter (MP3, A4, B2B).
    {
        Pairs letters;
        for (int c = 0; c < 26; ++c) letters.emplace_back(std::string(1, static_cast<char>('A' + c)), letterNames[c]);
        const Fst capitals = plus(sayMap(letters));
        const Fst numerals = spelledOf(plus(anyDigit));
        // Dearer than the capitals as a name and the number on its own, so
        // that PM2.5 stays PM and a decimal.
        classes.push_back(optimize(weighted(concat({capitals, numerals, star(concat({capitals, numerals})), optional(capitals)}), 1.2f)));
    }

    // E-mail and web addresses: the marks as words, letters as written,
    // digits one by one.
    {
        const Fst letters = nameToken(plus(unite({byteRange('a', 'z'), byteRange('A', 'Z')})));
        const Fst numerals = spelledOf(plus(digit()));
        const Fst piece = unite({concat({letters, star(concat({numerals, letters})), optional(numerals)}),
                                 concat({numerals, star(concat({letters, numerals})), optional(letters)})});
        const Fst dot = sayMap({{".", "ドット"}});
        const Fst user = concat({piece, star(concat({sayMap({{".", "ドット"}, {"_", "アンダーバー"}, {"-", "ハイフン"}}), piece}))});
        const Fst domain = concat({piece, star(concat({sayMap({{"-", "ハイフン"}}), piece})), plus(concat({dot, letters}))});
        const Fst path = star(concat({sayMap({{"/", "スラッシュ"}}), optional(user)}));
        const Fst protocol = concat({nameToken(unite({accept("http"), accept("https")})), sayMap({{"://", "コロンスラッシュスラッシュ"}})});
        const Fst www = concat({nameToken(accept("www")), dot});
        classes.push_back(optimize(weighted(unite({concat({user, sayMap({{"@", "アット"}}), domain}),
                                                   concat({protocol, optional(www), domain, path}), concat({www, domain, path})}),
                                            insideText)));
    }
}

struct Vocabulary {
    std::string code;
    Fst cardinal;                                   // digits without a leading zero to numerals
    std::function<std::string(int)> small;          // 0..59 as a number on its own
    std::string minus;
    std::string point;                              // the decimal point
    std::string percentBefore, percentAfter;        // around the number of a percentage
    std::vector<std::string> currencySuffixes;      // written after the amount
    std::string currency;                           // the spoken unit
    std::string hourMark;                           // 点 or 時, as written and spoken
    std::function<std::string(int)> hour;           // 0..23 before the hour mark
    std::function<std::string(int, bool colonForm)> minutes;  // 0..59 with 分, or what stands for none
    std::function<std::string(int)> year;           // 1000..2999, before 年
    /// Money: the spoken amount from the integer part and two decimals
    /// ("00" when none was written); empty when the language has no reading.
    std::function<Fst(const Fst& cardinal)> moneyReader;
    std::string fractionMark;                       // between denominator and numerator
    Fst phoneDigits;                                // digits to their names, one by one
    Readings readings;
    std::function<void(std::vector<Fst>&, const Kit&)> ownReadings;
};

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
    const Fst number = optimize(unite({compose(anyDigit, accept("0")), concat({leadDigit, repeat(anyDigit, 0, 11)}),
                                       concat({leadDigit, repeat(anyDigit, 0, 2),
                                               repeat(concat({remove(","), repeat(anyDigit, 3)}), 1, 3)})}));
    const Fst sign = optional(field("negative", cross(unite({accept("-"), accept("\xEF\xBC\x8D"), accept("\xE2\x88\x92")}), accept("-"))));
    const Fst point = remove(".");
    const Fst fractionFields = concat({field("integer_part", number), point, field("fractional_part", digits)});
    std::vector<Fst> classes;
    classes.push_back(classToken("cardinal", sign + field("integer", number), 1.0f));
    classes.push_back(classToken("cardinal", field("integer", digits), 3.0f));
    classes.push_back(classToken("decimal", sign + fractionFields, 1.0f));
    const Fst percentSign = removeOutput(unite({accept("%"), accept("\xEF\xBC\x85")}));
    classes.push_back(classToken("measure", concat({unite({field("integer", number), fractionFields}), percentSign,
                                                    field("units", insert("percent"))}), 0.9f));
    // Fractions say the denominator first (二分之一, 二分の一), so the token
    // carries it first: one branch per denominator, which the reader of the
    // slash fixes.
    std::vector<Fst> fractions;
    for (int d = 2; d <= 100; ++d) {
        const std::string written = std::to_string(d);
        fractions.push_back(concat({field("denominator", insert(written)), field("numerator", number),
                                    remove("/"), removeOutput(compose(digits, accept(written)))}));
    }
    const Fst slashFraction = optimize(unite(fractions));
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
            char two[3];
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
    LanguageGrammars g;
    g.classify = sentence(unite(classes), {true, true, {}, {"-", "\xEF\xBC\x8D", "\xE2\x88\x92"}});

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
            char two[3];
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
                                                    readField("numerator", lang.cardinal)})));
    readers.push_back(readClass("telephone", readField("number_part", lang.phoneDigits)));
    for (auto& r : readers) r = compact(r);
    g.verbalize = verbalizer(unite(readers), false);
    return g;
}


}  // namespace

LanguageGrammars buildChinese() {
    Vocabulary zh;
    zh.code = "zh";
    zh.cardinal = cardinalReader(Numerals::chinese);
    const auto say = [cardinal = zh.cardinal](int n) { return transduce(cardinal, std::to_string(n)); };
    zh.small = say;
    zh.minus = "负";
    zh.point = "点";
    zh.percentBefore = "百分之";
    zh.currencySuffixes = {"元", "块"};
    zh.currency = "元";
    zh.hourMark = "点";
    zh.hour = [say](int h) { return h == 2 ? std::string("两") : say(h); };
    zh.minutes = [say](int m, bool colonForm) {
        if (m == 0) return std::string(colonForm ? "整" : "零分");
        return (m < 10 && colonForm ? "零" : "") + say(m) + "分";
    };
    zh.year = [](int y) {
        std::string out;
        for (const char c : std::to_string(y)) out += numeralDigits[c - '0'];
        return out;
    };
    // Yuan, then 角 (tenths) and 分 (hundredths): 三元五角, 三元零五分, 五角.
    zh.moneyReader = [](const Fst& cardinal) {
        Pairs cents;
        for (int c = 1; c <= 99; ++c) {
            char two[3];
            std::snprintf(two, sizeof two, "%02d", c);
            std::string spoken;
            if (c / 10) spoken += std::string(numeralDigits[c / 10]) + "角";
            if (c % 10) spoken += std::string(c / 10 ? "" : "零") + numeralDigits[c % 10] + "分";
            cents.emplace_back(two, spoken);
        }
        Pairs centsAlone = cents;
        for (auto& [written, spoken] : centsAlone) {
            if (spoken.rfind("零", 0) == 0) spoken = spoken.substr(std::string("零").size());
        }
        const Fst yuan = concat({readField("integer_part", cardinal), insert("元")});
        const Fst noCents = optional(readField("fractional_part", remove("00")));
        return compact(unite({concat({yuan, noCents}), concat({yuan, readField("fractional_part", stringMap(cents))}),
                               weighted(concat({readField("integer_part", remove("0")),
                                                readField("fractional_part", stringMap(centsAlone))}),
                                        -1.0f)}));
    };
    zh.fractionMark = "分之";
    zh.phoneDigits = digitNumerals();
    zh.readings.to = "到";
    zh.readings.minus = "负";
    zh.readings.belowZero = "零下";
    zh.readings.secondWord = "秒";
    zh.readings.zeroMinutes = "零分";
    zh.readings.scales = {{"万", "万"}, {"亿", "亿"}};
    zh.readings.currencies = {{"$", "美元"},    {"US$", "美元"},   {"USD", "美元"},   {"€", "欧元"},     {"EUR", "欧元"},
                              {"£", "英镑"},    {"GBP", "英镑"},   {"HK$", "港元"},   {"HKD", "港元"},   {"NT$", "新台币"},
                              {"₩", "韩元"},    {"KRW", "韩元"},   {"JPY", "日元"},   {"₹", "卢比"},     {"RMB", "元"},
                              {"CNY", "元"}};
    zh.readings.units = {{"km", "千米"},   {"m", "米"},          {"cm", "厘米"},      {"mm", "毫米"},     {"kg", "千克"},
                         {"g", "克"},      {"mg", "毫克"},       {"t", "吨"},         {"L", "升"},        {"l", "升"},
                         {"ml", "毫升"},   {"mL", "毫升"},       {"m²", "平方米"},    {"㎡", "平方米"},   {"m2", "平方米"},
                         {"km²", "平方千米"}, {"m³", "立方米"},  {"km/h", "千米每小时"}, {"m/s", "米每秒"}, {"kW", "千瓦"},
                         {"W", "瓦"},      {"kWh", "千瓦时"},    {"V", "伏"},         {"Hz", "赫兹"},     {"kHz", "千赫"},
                         {"MHz", "兆赫"},  {"GHz", "吉赫"},      {"mAh", "毫安时"},   {"ha", "公顷"},     {"mph", "英里每小时"},
                         {"min", "分钟"},  {"h", "小时"},        {"ms", "毫秒"},     {"kcal", "千卡"},
                         {"cal", "卡"},    {"nm", "纳米"},       {"μm", "微米"},      {"µm", "微米"},     {"mmHg", "毫米汞柱"},
                         {"cm²", "平方厘米"}, {"cm³", "立方厘米"}, {"dB", "分贝"},    {"kPa", "千帕"},
                         {"Pa", "帕"},     {"MPa", "兆帕"}};
    zh.readings.scaledCurrencies = {{"¥", "元"}, {"￥", "元"}};
    zh.readings.temperatureUnits = {{"℃", "摄氏度"}, {"°C", "摄氏度"}, {"°F", "华氏度"}, {"℉", "华氏度"}};
    zh.ownReadings = chineseReadings;
    return build(zh);
}

LanguageGrammars buildJapanese() {
    Vocabulary ja;
    ja.code = "ja";
    ja.cardinal = cardinalReader(Numerals::japanese);
    const auto say = [cardinal = ja.cardinal](int n) { return transduce(cardinal, std::to_string(n)); };
    ja.small = say;
    ja.minus = "マイナス";
    ja.point = "点";
    ja.percentAfter = "パーセント";
    ja.currencySuffixes = {"円"};
    ja.currency = "円";
    ja.hourMark = "時";
    ja.hour = say;
    ja.minutes = [say](int m, bool) { return m == 0 ? std::string() : say(m) + "分"; };
    ja.year = say;
    // Yen have no minor unit in speech: decimals are read as a number.
    ja.moneyReader = [](const Fst& cardinal) {
        const Fst whole = readField("integer_part", cardinal);
        const Fst noCents = optional(readField("fractional_part", remove("00")));
        Pairs tenths;
        for (int c = 1; c <= 99; ++c) {
            char two[3];
            std::snprintf(two, sizeof two, "%02d", c);
            std::string spoken = std::string("点") + numeralDigits[c / 10];
            if (c % 10) spoken += numeralDigits[c % 10];
            tenths.emplace_back(two, spoken);
        }
        return concat({compact(unite({concat({whole, noCents}), concat({whole, readField("fractional_part", stringMap(tenths))})})),
                       insert("円")});
    };
    ja.fractionMark = "分の";
    {
        Pairs pairs;
        for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), d == 0 ? "ゼロ" : numeralDigits[d]);
        ja.phoneDigits = optimize(plus(stringMap(pairs)));
    }
    ja.readings.to = "から";
    ja.readings.minus = "マイナス";
    ja.readings.secondWord = "秒";
    ja.readings.scales = {{"万", "万"}, {"億", "億"}};
    ja.readings.currencies = {{"¥", "円"},   {"￥", "円"},   {"JPY", "円"},  {"$", "ドル"},   {"USD", "ドル"},  {"US$", "米ドル"},
                              {"€", "ユーロ"}, {"EUR", "ユーロ"}, {"£", "ポンド"}, {"GBP", "ポンド"}, {"₩", "ウォン"},
                              {"HK$", "香港ドル"}};
    ja.readings.units = {{"km", "キロメートル"}, {"m", "メートル"}, {"cm", "センチメートル"}, {"mm", "ミリメートル"},
                         {"kg", "キログラム"}, {"g", "グラム"}, {"mg", "ミリグラム"}, {"t", "トン"}, {"L", "リットル"},
                         {"l", "リットル"}, {"ml", "ミリリットル"}, {"mL", "ミリリットル"}, {"m²", "平方メートル"},
                         {"㎡", "平方メートル"}, {"km²", "平方キロメートル"}, {"m³", "立方メートル"},
                         {"km/h", "キロメートル毎時"}, {"GB", "ギガバイト"}, {"MB", "メガバイト"}, {"TB", "テラバイト"},
                         {"KB", "キロバイト"}, {"GHz", "ギガヘルツ"}, {"MHz", "メガヘルツ"}, {"Hz", "ヘルツ"},
                         {"kW", "キロワット"}, {"W", "ワット"}, {"V", "ボルト"}, {"kWh", "キロワット時"},
                         {"ha", "ヘクタール"}, {"cc", "シーシー"}, {"mAh", "ミリアンペア時"}, {"min", "分"},
                         {"h", "時間"}, {"ms", "ミリ秒"}, {"kcal", "キロカロリー"}, {"cal", "カロリー"},
                         {"nm", "ナノメートル"}, {"μm", "マイクロメートル"}, {"µm", "マイクロメートル"},
                         {"cm²", "平方センチメートル"}, {"dB", "デシベル"}, {"hPa", "ヘクトパスカル"}, {"mg/dL", "ミリグラム毎デシリットル"}};
    ja.readings.temperatureUnits = {{"℃", "度"}, {"°C", "度"}};
    ja.ownReadings = japaneseReadings;
    return build(ja);
}

}  // namespace grammars
