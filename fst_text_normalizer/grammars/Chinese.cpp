// The Chinese grammars: the vocabulary of the shared East Asian builder and
// the readings only Chinese has (ranges of years, telephone numbers, dates
// with 号, ratios, arithmetic).
#include <cstdio>
#include <string>
#include <vector>

#include "EastAsian.hpp"

namespace grammars {

using namespace eastAsian;

namespace {

void chineseReadings(std::vector<Fst>& classes, const Kit& kit, const Pairs& units) {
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
    // Years say their digits with 一 (二零一九), telephone numbers with 幺.
    Pairs numerals;
    for (int d = 0; d <= 9; ++d) numerals.emplace_back(std::to_string(d), numeralDigits[d]);
    const Fst digitWords = plus(sayMap(numerals));
    auto yearDigits = [&](const Fst& written) { return compose(written, digitWords); };

    // Ranges of years say their digits: 二零一九到二零二一年.
    classes.push_back(optimize(weighted(concat({yearDigits(year), dash, sayWord("到"), yearDigits(year),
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

    // Dotted sequences part by part, 点 between (3.4.6, 127.0.0.1), also
    // after a name of letters or 版本, where a date of two-digit year would
    // be read otherwise (iOS 14.2.1).
    {
        const Fst part = unite({integer, spelledOf(concat({compose(anyDigit, accept("0")), kit.digits}))});
        const Fst dotted = concat({part, point, sayWord("点"), part, plus(concat({point, sayWord("点"), part}))});
        const Fst letter = unite({byteRange('a', 'z'), byteRange('A', 'Z')});
        const Fst name = nameToken(unite({plus(letter), accept("版本"), accept("版")}));
        classes.push_back(optimize(weighted(unite({dotted, concat({name, optional(nameToken(accept(" "))), dotted})}), 0.8f)));
    }

    // Dates with dots, middle dots or slashes, the year of four digits or
    // two (2021·3·8, 21.3.8, 12/2/2): the year digit by digit.
    {
        const Fst month = writtenNumbers(anyDigit, 12), day = writtenNumbers(anyDigit, 31);
        std::vector<Fst> dates;
        // A mark after the day is said once (21.3.8日).
        const Fst dayMark = optional(removeOutput(unite({accept("日"), accept("号")})));
        // Four-digit years with dots are dates of their own (below).
        const struct {
            const char* mark;
            bool fourDigitYears;
        } marks[] = {{"/", false}, {".", false}, {"-", false}, {"\xEF\xBC\x8E", false}, {"\xC2\xB7", true}, {"\xE3\x83\xBB", true}};
        for (const auto& [mark, fourDigitYears] : marks) {
            const Fst sep = remove(mark);
            const Fst yearMonth = concat({sep, sayWord("年"), cardinalOf(month), sayWord("月")});
            const Fst monthDay = concat({yearMonth, sep, cardinalOf(day), dayMark, sayWord("日")});
            dates.push_back(concat({yearDigits(repeat(anyDigit, 2)), monthDay}));
            // With middle dots a year and month alone too (2021·3).
            if (fourDigitYears) dates.push_back(concat({yearDigits(year), unite({monthDay, yearMonth})}));
        }
        classes.push_back(optimize(weighted(unite(dates), 0.6f)));
    }

    // Dates: a day with 号, a month alone (03月), dotted dates.
    {
        const Fst month = writtenNumbers(anyDigit, 12), day = writtenNumbers(anyDigit, 31);
        const Fst yearMonth = plainToken("date", concat({field("year", year), remove("年"), field("month", month), remove("月")}));
        const Fst monthAlone = concat({cardinalOf(month), remove("月"), sayWord("月")});
        // A day written with 号 after its month is said with 日; alone 号 may
        // number anything (5号楼, 1号线) and stays.
        const Fst dayMark = sayMap({{"号", "日"}, {"日", "日"}});
        // A day of the month with 号 and nothing after it but a mark or the
        // text's end is a day too (今天是5号。 今天是五日。); a number with 号
        // before a word numbers that word, and the word is read with it
        // (5号楼, 1号线), so that this reading costs less there.
        std::vector<Fst> closing;
        for (const auto& [from, to] : std::vector<std::pair<char32_t, char32_t>>{
                 {0x2000, 0x206F}, {0x3000, 0x303F}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}}) {
            for (char32_t c = from; c <= to; ++c) closing.push_back(accept(utf8(c)));
        }
        const Fst wordChar = difference(utf8CharExcept(" \t\n\r\f\v!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~0123456789"), unite(closing));
        classes.push_back(optimize(unite({weighted(concat({cardinalOf(day), sayMap({{"号", "日"}})}), 0.8f),
                                          weighted(concat({cardinalOf(kit.number), nameToken(concat({accept("号"), wordChar}))}), 0.7f)})));
        classes.push_back(optimize(weighted(unite({concat({unite({yearMonth, monthAlone}), cardinalOf(day), dayMark}),
                                                   concat({cardinalOf(day), sayMap({{"日", "日"}})}),
                                                   monthAlone,
                                                   plainToken("date", concat({field("year", year), point, field("month", month),
                                                                              point, field("day", day),
                                                                              optional(removeOutput(unite({accept("日"), accept("号")})))}))}),
                                            0.75f)));
    }

    // Room numbers say their digits (501室 五零一室, 1203房间 一二零三房间).
    classes.push_back(optimize(weighted(concat({yearDigits(repeat(anyDigit, 3, 4)), nameToken(unite({accept("室"), accept("房")}))}),
                                        0.5f)));

    // Decades are numbers (90年代 九十年代); a generation by its decade says
    // the digits (80后 八零后); a month and day joined by a middle dot name
    // an event, digit by digit (9·11 九一一, 5·20 五二零).
    {
        const Fst decade = compose(repeat(anyDigit, 2), concat({digit(), accept("0")}));
        const Fst middleDot = removeOutput(unite({accept("\xC2\xB7"), accept("\xE3\x83\xBB")}));
        classes.push_back(optimize(weighted(unite({concat({cardinalOf(compose(decade, concat({byteRange('1', '9'), accept("0")}))),
                                                           nameToken(accept("年代"))}),
                                                   concat({yearDigits(decade), nameToken(accept("后"))}),
                                                   concat({yearDigits(writtenNumbers(anyDigit, 12)), middleDot,
                                                           yearDigits(writtenNumbers(anyDigit, 31))})}),
                                            0.4f)));
    }

    // Years of two or three digits before 年 say their digits (五零年); ± is
    // 正负.
    {
        const Fst month = writtenNumbers(anyDigit, 12), day = writtenNumbers(anyDigit, 31);
        classes.push_back(optimize(weighted(concat({yearDigits(repeat(anyDigit, 2, 3)), remove("年"), sayWord("年")}), 0.5f)));
        // An era in Latin letters after the year: BC before it as 公元前,
        // AD as 公元 (500 BC, 1990 AD, 公元500a.d.).
        const Fst bc = removeOutput(unite({accept("bc"), accept("b.c."), accept("b.c"), accept("BC"), accept("B.C."), accept("B.C"),
                                           accept("BCE"), accept("bce")}));
        const Fst ad = removeOutput(unite({accept("AD"), accept("A.D."), accept("A.D"), accept("a.d."), accept("a.d")}));
        // Lower-case ad without dots only right after the year's digits
        // (1990ad); after a space it may be a word (5 ad).
        const Fst adJoined = concat({optional(remove("公元")), sayWord("公元"), yearDigits(repeat(anyDigit, 1, 4)), optional(remove("年")),
                                     sayWord("年"), remove("ad")});
        const Fst eraYear = concat({yearDigits(repeat(anyDigit, 1, 4)), optional(remove("年")), sayWord("年"),
                                    optional(concat({cardinalOf(month), remove("月"), sayWord("月")})), gap});
        // AD also before the year (AD 1990).
        classes.push_back(optimize(weighted(unite({concat({optional(remove("公元前")), sayWord("公元前"), eraYear, bc}),
                                                   concat({optional(remove("公元")), sayWord("公元"), eraYear, ad}), adJoined,
                                                   concat({ad, gap, sayWord("公元"), yearDigits(repeat(anyDigit, 1, 4)),
                                                           optional(remove("年")), sayWord("年")})}),
                                            0.5f)));
        classes.push_back(optimize(weighted(concat({remove("±"), sayWord("正负"), amount}), 0.6f)));
    }

    // A negative fraction (负五分之二), a ratio or score (三比二), per mille.
    {
        const Fst fraction = concat({optional(concat({signMark, sayWord("负")})), plainToken("fraction", kit.fraction)});
        classes.push_back(optimize(weighted(concat({signMark, sayWord("负"), plainToken("fraction", kit.fraction)}), 0.7f)));
        // A fraction before a unit (3/4kg 四分之三千克).
        classes.push_back(optimize(weighted(concat({fraction, gap, sayMap(units)}), 0.7f)));
        // A minus before a percentage in words, its number in digits or in
        // numerals (-百分之5 负百分之五, -百分之十 负百分之十).
        std::vector<Fst> numerals;
        for (const char* n : {"零", "一", "二", "两", "三", "四", "五", "六", "七", "八", "九", "十", "百", "千", "万", "点"}) {
            numerals.push_back(accept(n));
        }
        classes.push_back(optimize(weighted(concat({signMark, sayWord("负"), remove("百分之"), sayWord("百分之"),
                                                    unite({amount, nameToken(plus(unite(numerals)))})}),
                                            0.7f)));
        const Fst colon = removeOutput(unite({accept(":"), accept("\xEF\xBC\x9A"), accept("\xE2\x88\xB6")}));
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

    // Money in 块 keeps its words: 3.50块 三块五毛, 3.05块 三块零五分, 0.5块 五毛
    // (an amount without cents is a number before the word 块).
    {
        const Fst nonzero = cardinalOf(compose(anyDigit, byteRange('1', '9')));
        const Fst zero = removeOutput(compose(anyDigit, accept("0")));
        const Fst mao = concat({nonzero, sayWord("毛")}), fen = concat({nonzero, sayWord("分")});
        const Fst cents = unite({concat({mao, optional(zero)}), concat({mao, fen}), concat({zero, sayWord("零"), fen})});
        const Fst centsAlone = unite({concat({mao, optional(zero)}), concat({mao, fen}), concat({zero, fen})});
        const Fst yuan = cardinalOf(compose(kit.number, difference(plus(digit()), accept("0"))));
        classes.push_back(optimize(weighted(unite({concat({yuan, point, sayWord("块"), cents, remove("块")}),
                                                   concat({zero, point, centsAlone, remove("块")})}),
                                            0.7f)));
    }

    // An ordinal says no 零 between 亿 and a group of ten thousands that
    // opens with its hundreds (第十一亿一百一十一万, 第一百亿一百万; but
    // 第一千亿零十万): the part above 亿 and the rest are numbers of their own.
    {
        const Fst lead = compose(anyDigit, byteRange('1', '9'));
        const Fst zero = removeOutput(compose(anyDigit, accept("0")));
        classes.push_back(optimize(weighted(concat({remove("第"), sayWord("第"), cardinalOf(concat({lead, repeat(anyDigit, 0, 3)})),
                                                    sayWord("亿"), zero, cardinalOf(concat({lead, repeat(anyDigit, 6)}))}),
                                            0.5f)));
    }

    // A number after a word of Latin letters and a hyphen is no negative
    // number: the hyphen stays (COVID-19 COVID-十九).
    {
        const Fst letters = nameToken(plus(unite({byteRange('a', 'z'), byteRange('A', 'Z')})));
        classes.push_back(optimize(weighted(concat({letters, nameToken(accept("-")), integer}), 0.7f)));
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
        // A power with a caret (2^10 二的十次方, x^2 x的二次方, a^b a的b次方, 10^-3 十的负三次方).
        const Fst letter = nameToken(unite({byteRange('a', 'z'), byteRange('A', 'Z')}));
        const Fst power = unite({integer, letter, concat({signMark, sayWord("负"), integer})});
        const Fst caret = removeOutput(unite({accept("^"), accept("**")}));
        classes.push_back(optimize(weighted(concat({unite({amount, letter}), caret, sayWord("的"), power, sayWord("次方")}), 0.6f)));
        classes.push_back(optimize(weighted(unite({concat({operand, plus(concat({op, amount}))}),
                                                   concat({operand, plus(concat({anyOp, amount})), equals, operand})}),
                                            0.7f)));
    }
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
    zh.currencySuffixes = {"元"};
    zh.currency = "元";
    zh.hourMark = "点";
    zh.hour = [say](int h) { return h == 2 ? std::string("两") : say(h); };
    zh.minutes = [say](int m, bool colonForm) {
        if (m == 0) return std::string(colonForm ? "整" : "零分");
        return say(m) + "分";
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
            char two[12];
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
    zh.rootWord = "根号";
    // Telephone numbers say one as 幺, as callers do.
    {
        Pairs pairs;
        for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), d == 1 ? "幺" : numeralDigits[d]);
        zh.phoneDigits = optimize(plus(stringMap(pairs)));
    }
    zh.readings.to = "到";
    zh.readings.mixed = "又";
    zh.readings.comparisons = {{"<", "小于"}, {">", "大于"}, {"≤", "小于等于"}, {"≥", "大于等于"}, {"≦", "小于等于"}, {"≧", "大于等于"},
                                 {"<=", "小于等于"}, {">=", "大于等于"}, {"!=", "不等于"}, {"==", "等于"}};
    zh.readings.minus = "负";
    zh.readings.secondWord = "秒";
    zh.readings.zeroMinutes = "零分";
    zh.readings.scales = {{"万", "万"}, {"亿", "亿"}};
    zh.readings.currencies = {{"$", "美元"},    {"US$", "美元"},   {"USD", "美元"},   {"€", "欧元"},     {"EUR", "欧元"},
                              {"£", "英镑"},    {"GBP", "英镑"},   {"HK$", "港元"},   {"HKD", "港元"},   {"NT$", "新台币"},
                              {"₩", "韩元"},    {"KRW", "韩元"},   {"JPY", "日元"},   {"₹", "卢比"},     {"RMB", "元"},
                              {"CNY", "元"},    {"¥", "人民币"},  {"￥", "人民币"}};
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
    // The yen sign before an amount is the renminbi: ￥5 五人民币.
    zh.readings.scaledCurrencies = {{"¥", "人民币"}, {"￥", "人民币"}};
    zh.readings.temperatureUnits = {{"℃", "摄氏度"}, {"°C", "摄氏度"}, {"°F", "华氏度"}, {"℉", "华氏度"}};
    zh.symbols = {{"+", "加"},     {"＋", "加"},     {"=", "等于"},   {"＝", "等于"},   {"×", "乘"},     {"*", "星号"},
                  {"÷", "除以"},   {"^", "脱字符"},   {"%", "百分号"}, {"％", "百分号"}, {"$", "美元符号"}, {"€", "欧元"},
                  {"£", "英镑"},   {"¥", "元"},     {"￥", "元"},    {"₹", "卢比"},   {"@", "艾特"},   {"＠", "艾特"},
                  {"/", "斜杠"},   {"／", "斜杠"},  {"°", "度"},     {"₩", "韩元"},   {"&", "和"}};
    zh.signNames = {{"√", "根号"}, {"#", "井号"}, {"＃", "井号"}, {"＊", "星号"}, {"＄", "美元符号"}, {"＆", "和"}, {"<", "小于"},
                    {">", "大于"}, {"＜", "小于"}, {"＞", "大于"}};
    zh.ownReadings = [units = zh.readings.units](std::vector<Fst>& classes, const Kit& kit) { chineseReadings(classes, kit, units); };
    return build(zh);
}

}  // namespace grammars
