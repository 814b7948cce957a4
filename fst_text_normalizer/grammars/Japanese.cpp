// The Japanese grammars: the vocabulary of the shared East Asian builder and
// the readings only Japanese has (telephone groups joined by の, block
// addresses, era dates, Roman numerals in titles, titles, letter codes,
// e-mail and web addresses).
#include <cstdio>
#include <string>
#include <vector>

#include "EastAsian.hpp"

namespace grammars {

using namespace eastAsian;

namespace {

// Katakana names of the capital letters, as codes are spelled.
const char* const letterNames[] = {"エー", "ビー", "シー", "ディー", "イー", "エフ", "ジー", "エイチ", "アイ",
                                   "ジェー", "ケー", "エル", "エム", "エヌ", "オー", "ピー", "キュー", "アール",
                                   "エス", "ティー", "ユー", "ブイ", "ダブリュー", "エックス", "ワイ", "ゼット"};

// The full-width form of the ASCII marks of a text (ｋｍ for km,
// U+FF01..U+FF5E); other characters stay.
std::string fullWidth(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E) {
            out += c;
            continue;
        }
        const unsigned w = 0xFF01 + (b - 0x21);
        out += {'\xEF', static_cast<char>(0x80 | ((w >> 6) & 0x3F)), static_cast<char>(0x80 | (w & 0x3F))};
    }
    return out;
}

// The pairs with their written forms also in full width (５ｋｇ, ＵＳＤ).
Pairs withFullWidth(const Pairs& pairs) {
    Pairs all = pairs;
    for (const auto& [written, spoken] : pairs) {
        const std::string wide = fullWidth(written);
        if (wide != written) all.emplace_back(wide, spoken);
    }
    return all;
}

// Text with its full-width Latin letters in ASCII: ＣＰＵ is written CPU.
Fst asciiLetters() {
    Pairs letters;
    std::vector<Fst> wide;
    for (char c = 'A'; c <= 'Z'; ++c) {
        for (const std::string& letter : {std::string(1, c), std::string(1, static_cast<char>(c - 'A' + 'a'))}) {
            letters.emplace_back(fullWidth(letter), letter);
            wide.push_back(accept(fullWidth(letter)));
        }
    }
    return optimize(star(unite({stringMap(letters), difference(utf8CharExcept(""), unite(wide))})));
}

// The Roman numerals i to `top` in lower case, to their ASCII digits.
Fst lowerRomanNumerals(int top) {
    Pairs pairs;
    for (int n = 1; n <= top; ++n) {
        std::string r = romanNumeral(n);
        for (auto& ch : r) ch = static_cast<char>(ch - 'A' + 'a');
        pairs.emplace_back(r, std::to_string(n));
    }
    return stringMap(pairs);
}

// Measure units and their readings; kilograms and centimetres are said
// short (キロ, センチ), as in speech.
Pairs japaneseUnits() {
    return withFullWidth({{"km", "キロ"}, {"m", "メートル"}, {"cm", "センチ"}, {"mm", "ミリメートル"}, {"kg", "キロ"}, {"g", "グラム"},
            {"mg", "ミリグラム"}, {"μg", "マイクログラム"}, {"µg", "マイクログラム"}, {"t", "トン"}, {"L", "リットル"},
            {"l", "リットル"}, {"ml", "ミリリットル"}, {"mL", "ミリリットル"}, {"m²", "平方メートル"}, {"m2", "平方メートル"},
            {"㎡", "平方メートル"}, {"km²", "平方キロメートル"}, {"m³", "立方メートル"}, {"GB", "ギガバイト"}, {"MB", "メガバイト"},
            {"TB", "テラバイト"}, {"KB", "キロバイト"}, {"GHz", "ギガヘルツ"}, {"MHz", "メガヘルツ"}, {"Hz", "ヘルツ"},
            {"kW", "キロワット"}, {"W", "ワット"}, {"V", "ボルト"}, {"kWh", "キロワット時"}, {"ha", "ヘクタール"}, {"cc", "シーシー"},
            {"mAh", "ミリアンペア時"}, {"min", "分"}, {"h", "時間"}, {"ms", "ミリ秒"}, {"kcal", "キロカロリー"}, {"cal", "カロリー"},
            {"nm", "ナノメートル"}, {"μm", "マイクロメートル"}, {"µm", "マイクロメートル"}, {"cm²", "平方センチメートル"}, {"cm³", "立方センチメートル"},
            {"dB", "デシベル"}, {"hPa", "ヘクトパスカル"}, {"mg/dL", "ミリグラム毎デシリットル"}});
}

void japaneseReadings(std::vector<Fst>& classes, const Kit& kit) {
    const Fst& anyDigit = kit.anyDigit;
    const Fst hyphen = removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D")}));
    const Fst no = sayWord("の");
    const Fst positive = cardinalOf(compose(kit.number, concat({byteRange('1', '9'), repeat(digit(), 0, 3)})));
    const Fst gap = optional(removeOutput(plus(anyOf(" "))));
    const Fst signMark = removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D"), accept("\xE2\x88\x92")}));
    const Fst minus = unite({concat({signMark, sayWord("マイナス")}), nameToken(accept("マイナス"))});
    const Fst point = removeOutput(unite({accept("."), accept("\xEF\xBC\x8E")}));
    const Fst integer = cardinalOf(kit.number);
    const Fst decimal = plainToken("decimal", concat({field("integer_part", kit.number), point, field("fractional_part", kit.digits)}));
    const Fst amount = unite({integer, decimal});
    // Digits one by one with 〇 for zero (card and room numbers).
    Pairs kanjiDigits;
    for (int d = 0; d <= 9; ++d) kanjiDigits.emplace_back(std::to_string(d), d == 0 ? "〇" : numeralDigits[d]);
    const Fst byKanji = compose(plus(anyDigit), plus(sayMap(kanjiDigits)));

    // Telephone numbers: groups digit by digit with ゼロ, after a pause
    // (、): 090-1234-5678, (090) 1234-5678, +81 90-1234-5678, an extension.
    {
        const Fst pause = sayWord("、 ");
        const Fst sep = concat({removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D"), accept("."), plus(accept(" "))})), pause});
        const Fst group = spelledOf(repeat(anyDigit, 1, 4));
        const Fst last = spelledOf(repeat(anyDigit, 3, 4));
        const Fst trunk = spelledOf(concat({compose(anyDigit, accept("0")), repeat(anyDigit, 1, 4)}));
        auto bracketed = [&](const Fst& inside) { return concat({remove("("), inside, remove(")"), gap, pause}); };
        const Fst country = concat({remove("+"), sayWord("プラス"), spelledOf(repeat(anyDigit, 1, 3)),
                                    removeOutput(unite({plus(accept(" ")), accept("-")})), pause});
        const Fst extension = optional(concat({gap, pause, remove("内線"), sayWord("内線 "), spelledOf(repeat(anyDigit, 1, 5))}));
        // The local exchange in brackets: 03(1234)5678.
        const Fst exchange = concat({trunk, remove("("), pause, group, remove(")"), pause, last});
        const Fst numbers = unite({concat({trunk, sep, group, sep, last}), concat({bracketed(trunk), group, sep, last}), exchange,
                                   // Three groups of three digits or more, the last of four (111-222-3333,
                                   // 907-8221-0924), and an area code in brackets (415) 555-0123.
                                   concat({spelledOf(repeat(anyDigit, 3, 4)), sep, spelledOf(repeat(anyDigit, 3, 4)), sep,
                                           spelledOf(repeat(anyDigit, 4))}),
                                   concat({bracketed(spelledOf(repeat(anyDigit, 2, 4))), group, sep, last}),
                                   concat({country, unite({concat({bracketed(group), group}), concat({group, sep, group})}), sep, last}),
                                   spelledOf(concat({compose(anyDigit, accept("0")), repeat(anyDigit, 9, 10)}))});
        classes.push_back(optimize(weighted(concat({numbers, extension}), 0.5f)));
        // Card numbers: four groups of four, or 4-6-5 digits, 〇 for zero,
        // after 番号 too (カード番号1234-5678-9012-3456).
        auto kanjiGroup = [&](int n) { return compose(repeat(anyDigit, n), byKanji); };
        const Fst four = kanjiGroup(4);
        const Fst space = concat({removeOutput(unite({accept("-"), accept(" ")})), sayWord(" ")});
        const Fst card = unite({concat({four, space, four, space, four, space, four}), concat({four, space, kanjiGroup(6), space, kanjiGroup(5)})});
        classes.push_back(optimize(weighted(concat({optional(nameToken(accept("番号"))), card}), 0.4f)));
        // Postal codes: 〒100-0001 is 郵便番号一ゼロゼロのゼロゼロゼロ一.
        classes.push_back(optimize(weighted(concat({remove("〒"), sayWord("郵便番号"), optional(removeOutput(accept(" "))),
                                                    spelledOf(repeat(anyDigit, 3)), hyphen, no, spelledOf(repeat(anyDigit, 4))}),
                                            0.5f)));
        // Room numbers: 503号室 is 五〇三号室.
        classes.push_back(optimize(weighted(concat({compose(repeat(anyDigit, 2, 5), byKanji), nameToken(accept("号室"))}), 0.5f)));
    }

    // Ranges and spans: a wave dash is から wherever it stands (5月30日〜6月3日,
    // 火〜土); a weekday or a holiday in brackets is its name (1日(月)
    // 一日月曜日).
    {
        const Fst tilde = removeOutput(unite({accept("~"), accept("\xEF\xBD\x9E"), accept("\xE3\x80\x9C")}));
        // Between two words it must outweigh the name token it splits in two.
        classes.push_back(optimize(weighted(concat({tilde, sayWord("から")}), 2 * insideText)));
        Pairs days;
        for (const char* d : {"月", "火", "水", "木", "金", "土", "日"}) days.emplace_back(d, std::string(d) + "曜日");
        // A holiday in the brackets too, alone or after its weekday with a
        // middle dot (5月3日(祝) 五月三日祝日, 5月6日(月・休) 五月六日月曜日休日).
        const Pairs holidays = {{"祝", "祝日"}, {"休", "休日"}, {"振休", "振替休日"}, {"祭", "祭日"}};
        const Fst day = unite({sayMap(days), sayMap(holidays), concat({sayMap(days), remove("・"), sayMap(holidays)})});
        const Fst open = removeOutput(unite({accept("("), accept("（")})), close = removeOutput(unite({accept(")"), accept("）")}));
        classes.push_back(optimize(weighted(concat({open, day, optional(concat({tilde, sayWord("から"), day})), close}),
                                            2 * insideText)));
    }

    // Mixed numbers with 荷 (1 1/2, 1荷1/2 一荷二分の一), roots (√) said ルート
    // before what they cover, a fraction or an amount before a unit
    // (1/2L 二分の一リットル).
    {
        const Fst root = concat({remove("√"), sayWord("ルート")});
        const Fst slash = removeOutput(unite({accept("/"), accept("\xEF\xBC\x8F")}));
        // The fraction token carries the numerator first; its reader says the
        // denominator first, and a root on the numerator after 分の.
        const Fst fraction = plainToken("fraction", concat({field("numerator", concat({optional(accept("√")), kit.number})), slash,
                                                            field("denominator", kit.number)}));
        const Fst whole = concat({optional(root), integer});
        const Fst mixed = concat({whole, unite({removeOutput(plus(accept(" "))), remove("荷")}), sayWord("荷"), fraction});
        const Fst unit = sayMap(japaneseUnits());
        classes.push_back(optimize(weighted(unite({concat({optional(minus), mixed}), concat({optional(minus), fraction, gap, unit}),
                                                   concat({minus, fraction})}),
                                            0.6f)));
    }

    // Per-unit readings, with or without spaces around the slash: a
    // distance per hour, minute or second is a speed said before the amount
    // (100 km/h 時速百キロ, 50m/s 秒速五十メートル); any other unit per
    // unit joins them with 毎 (5kg/h 五キロ毎時, 3mg/L 三ミリグラム毎リットル).
    {
        const Fst slash = concat({gap, removeOutput(unite({accept("/"), accept("\xEF\xBC\x8F")})), gap});
        const Pairs distances = withFullWidth({{"km", "キロ"}, {"m", "メートル"}, {"cm", "センチ"}, {"mm", "ミリ"}, {"キロ", "キロ"},
                                               {"メートル", "メートル"}});
        const struct {
            std::vector<std::string> written;
            std::string speed, per;
        } times[] = {{{"h", "hr", "時", "時間"}, "時速", "時"}, {{"min", "分"}, "分速", "分"}, {{"s", "sec", "秒"}, "秒速", "秒"}};
        std::vector<Fst> speeds;
        Pairs perTime;
        for (const auto& t : times) {
            Pairs written;
            for (const auto& w : t.written) {
                written.emplace_back(w, "");
                perTime.emplace_back(w, t.per);
            }
            speeds.push_back(concat({sayWord(t.speed), amount, gap, sayMap(distances), slash, removeOutput(stringMap(withFullWidth(written)))}));
        }
        const Fst per = concat({sayWord("毎"), unite({sayMap(withFullWidth(perTime)), weighted(sayMap(japaneseUnits()), 0.1f)})});
        classes.push_back(optimize(unite({weighted(unite(speeds), 0.6f), weighted(concat({amount, gap, sayMap(japaneseUnits()), slash, per}), 0.7f)})));
    }

    // Money with a minor unit (¥12.50 十二円五十銭, usd 1.25 一ドル二十五セント),
    // codes in either case, a minus before any amount of money.
    {
        struct Currency {
            std::vector<std::string> written;
            std::string major, minor;
        };
        const std::vector<Currency> currencies = {{{"¥", "￥", "JPY", "jpy"}, "円", "銭"},
                                                  {{"$", "US$", "USD", "usd"}, "ドル", "セント"},
                                                  {{"€", "EUR", "eur"}, "ユーロ", "セント"},
                                                  {{"£", "GBP", "gbp"}, "ポンド", "ペンス"},
                                                  {{"₩", "KRW", "krw"}, "ウォン", ""}};
        Pairs cents;
        for (int c = 1; c <= 99; ++c) cents.emplace_back((c < 10 ? "0" : "") + std::to_string(c), std::to_string(c));
        const Fst minorAmount = cardinalOf(compose(repeat(anyDigit, 2), stringMap(cents)));
        std::vector<Fst> forms;
        for (const auto& c : currencies) {
            std::vector<Fst> marks;
            for (const auto& w : c.written) marks.push_back(accept(w));
            const Fst mark = concat({removeOutput(unite(marks)), gap});
            forms.push_back(concat({mark, integer, optional(concat({point, removeOutput(repeat(compose(anyDigit, accept("0")), 2))})),
                                    sayWord(c.major)}));
            if (!c.minor.empty()) {
                forms.push_back(concat({mark, integer, point, sayWord(c.major), minorAmount, sayWord(c.minor)}));
            }
        }
        // Written after the amount: 100円, 5米ドル25セント (米ドル is ドル).
        const Fst after = sayMap({{"円", "円"}, {"ドル", "ドル"}, {"米ドル", "ドル"}, {"ユーロ", "ユーロ"}, {"ポンド", "ポンド"}});
        forms.push_back(concat({integer, after, optional(concat({integer, nameToken(unite({accept("セント"), accept("銭")}))}))}));
        classes.push_back(optimize(weighted(concat({optional(minus), unite(forms)}), 0.6f)));
    }

    // Words with a number after a hyphen: covid-19 コビッド十九, 型番ABC-1234
    // エービーシーハイフン一二三四; a Roman numeral after Chapter or Part.
    {
        Pairs capitals;
        for (int c = 0; c < 26; ++c) capitals.emplace_back(std::string(1, static_cast<char>('A' + c)), letterNames[c]);
        const Fst named = plus(sayMap(capitals));
        const Fst word = unite({weighted(sayMap({{"covid", "コビッド"}, {"COVID", "コビッド"}, {"Covid", "コビッド"}}), -0.5f),
                                nameToken(plus(unite({byteRange('a', 'z'), byteRange('A', 'Z')})))});
        // Serial and part numbers: runs of capitals and digits with hyphens
        // between, everything spelled (AB-12-CD エービーハイフン一二ハイフンシーディー,
        // X1-Y2, SN-2023-0045).
        const Fst numerals = spelledOf(plus(anyDigit));
        const Fst run = unite({concat({named, star(concat({numerals, named})), optional(numerals)}),
                               concat({numerals, star(concat({named, numerals})), optional(named)})});
        const Fst dash = concat({hyphen, sayWord("ハイフン")});
        const Fst anyLetter = concat({star(byteRange(0, 255)), byteRange('A', 'Z'), star(byteRange(0, 255))});
        const Fst anyNumber = concat({star(byteRange(0, 255)), digit(), star(byteRange(0, 255))});
        const Fst codeShape = compose(compose(anyLetter, anyNumber), concat({star(byteRange(0, 255)), accept("-"), star(byteRange(0, 255))}));
        const Fst code = compose(codeShape, concat({run, plus(concat({dash, run}))}));
        classes.push_back(optimize(unite({weighted(concat({named, hyphen, sayWord("ハイフン"), spelledOf(plus(anyDigit))}), 0.5f),
                                          weighted(code, 0.55f), weighted(concat({word, hyphen, integer}), 0.6f)})));
        std::vector<Fst> titles;
        for (const char* t : {"Chapter", "Part", "Volume", "Book", "Act", "Scene", "Section", "Episode", "Phase", "Stage", "Level"}) {
            std::string lower = t;
            lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
            titles.push_back(accept(t));
            titles.push_back(accept(lower));
        }
        classes.push_back(optimize(weighted(concat({nameToken(concat({unite(titles), plus(accept(" "))})),
                                                    cardinalOf(unite({romanNumerals(100), lowerRomanNumerals(100)}))}),
                                            insideText)));
        // After any capitalised Latin word a numeral of two letters or more
        // up to XXXIX (World War II, Rocky IV); a lone I, V or X may be a
        // letter of its own.
        const Fst capitalised = concat({byteRange('A', 'Z'), star(byteRange('a', 'z'))});
        const Fst twoOrMore = compose(concat({byteRange('A', 'Z'), plus(byteRange('A', 'Z'))}), romanNumerals(39));
        classes.push_back(optimize(weighted(concat({nameToken(concat({capitalised, plus(accept(" "))})), cardinalOf(twoOrMore)}),
                                            insideText + 0.5f)));
    }

    // File names: a known extension after a dot is ドット and the extension.
    {
        std::vector<Fst> extensions;
        for (const char* e : {"jpg", "jpeg", "png", "gif", "pdf", "txt", "csv", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "zip",
                              "mp3", "mp4", "html"}) {
            std::string upper = e;
            for (auto& c : upper) c = static_cast<char>(c - 'a' + 'A');
            extensions.push_back(accept(e));
            extensions.push_back(accept(upper));
        }
        classes.push_back(optimize(weighted(concat({remove("."), sayWord("ドット"), nameToken(unite(extensions))}), insideText)));
    }

    // Block addresses: 2-3-1 is 二の三の一; after 丁目, 番地 or the name of
    // a town (東塩小路町721-1) two numbers.
    classes.push_back(optimize(weighted(unite({concat({positive, hyphen, no, positive, hyphen, no, positive,
                                                       optional(concat({hyphen, no, positive}))}),
                                               concat({nameToken(unite({accept("丁目"), accept("番地"), accept("町"), accept("村"),
                                                                        accept("字")})),
                                                       positive, hyphen, no, positive})}),
                                        0.55f)));

    // An English ordinal's suffix stays a suffix (5th 五th, not tonnes).
    classes.push_back(optimize(weighted(concat({integer, nameToken(unite({accept("st"), accept("nd"), accept("rd"), accept("th")}))}), 0.5f)));

    // Dates with dots: 2024.12.31 is 二千二十四年十二月三十一日.
    classes.push_back(optimize(weighted(plainToken("date", concat({field("year", fourDigitYear(anyDigit)), remove("."),
                                                                   field("month", writtenNumbers(anyDigit, 12)), remove("."),
                                                                   field("day", writtenNumbers(anyDigit, 31))})),
                                        0.6f)));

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
        const Fst roman = cardinalOf(romanNumerals(100));
        const Fst counter = nameToken(unite({accept("世"), accept("章"), accept("巻"), accept("部"), accept("期"), accept("編"),
                                             accept("幕"), accept("号"), accept("作"), accept("条"), accept("項"), accept("回"),
                                             accept("話"), accept("版"), accept("代"), accept("楽章")}));
        // 第 and a counter around one numeral cost less than the two
        // classes that 第I and V章 would make of it.
        const Fst ordinalMark = nameToken(accept("第"));
        // After 第 lower case too (第iv条).
        const Fst afterMark = unite({roman, cardinalOf(lowerRomanNumerals(100)), cardinalOf(romanCharacters())});
        classes.push_back(optimize(unite({weighted(concat({ordinalMark, afterMark, counter}), 2 * insideText - 1),
                                          weighted(unite({concat({ordinalMark, afterMark}), concat({roman, counter}),
                                                          cardinalOf(romanCharacters())}),
                                                   insideText)})));
    }

    // Zero with a unit or a currency is ゼロ (0kg ゼロキロ, 0円 ゼロ円, $0
    // ゼロドル); a zero before a decimal point stays 零.
    {
        const Fst zero = concat({removeOutput(compose(anyDigit, accept("0"))), sayWord("ゼロ")});
        Pairs after = japaneseUnits();
        for (const auto& [w, spoken] : Pairs{{"円", "円"}, {"ドル", "ドル"}, {"ユーロ", "ユーロ"}, {"ポンド", "ポンド"}, {"℃", "度"}, {"°C", "度"},
                                              {"%", "パーセント"}, {"％", "パーセント"}}) {
            after.emplace_back(w, spoken);
        }
        Pairs before;
        for (const auto& [w, spoken] : Pairs{{"¥", "円"}, {"￥", "円"}, {"$", "ドル"}, {"€", "ユーロ"}, {"£", "ポンド"}}) before.emplace_back(w, spoken);
        std::vector<Fst> marks;
        for (const auto& [w, spoken] : before) marks.push_back(concat({remove(w), gap, zero, sayWord(spoken)}));
        classes.push_back(optimize(weighted(unite({concat({zero, gap, sayMap(after)}), unite(marks)}), 0.5f)));
    }

    // A superscript after a number is its power (5² 五の二乗), elsewhere
    // said as a power too (x² x二乗); subscripts are digits (H₂ H二).
    {
        const Fst power = cardinalOf(compose(plus(superscriptDigit()), kit.number));
        // A caret after a number or a letter too, its power a letter or negative
        // (2^10 二の十乗, x^2 xの二乗, a^b aのb乗, 10^-3 十のマイナス三乗).
        const Fst letter = nameToken(unite({byteRange('a', 'z'), byteRange('A', 'Z')}));
        const Fst caret = concat({removeOutput(unite({accept("^"), accept("**")})), unite({cardinalOf(kit.number), letter, concat({minus, cardinalOf(kit.number)})})});
        classes.push_back(optimize(unite({weighted(concat({amount, sayWord("の"), unite({power, caret}), sayWord("乗")}), 0.6f),
                                          weighted(concat({power, sayWord("乗")}), 0.5f),
                                          weighted(concat({letter, sayWord("の"), caret, sayWord("乗")}), 0.6f),
                                          weighted(spelledOf(plus(subscriptDigit())), 0.5f)})));
    }

    // "x" or "*" between two numbers is かける (3x4, 1920 x 1080, 2x3x4m, 2*8);
    // elsewhere "*" is a sign of its own.
    {
        const Fst times = concat({gap, removeOutput(unite({accept("x"), accept("X"), accept("\xEF\xBD\x98"), accept("*"), accept("＊")})), gap, sayWord("かける")});
        classes.push_back(optimize(weighted(concat({amount, plus(concat({times, amount})), optional(concat({gap, sayMap(japaneseUnits())}))}),
                                            0.6f)));
    }

    // Decades: 1970s 千九百七十年代, '80s 八十年代, and their ranges
    // (1970s-1980s, 1970s〜80s). Two digits alone need the apostrophe.
    {
        const Fst apostrophe = removeOutput(unite({accept("'"), accept("\xE2\x80\x99")}));
        const Fst ending = concat({optional(apostrophe), remove("s"), sayWord("年代")});
        const Fst full = concat({cardinalOf(compose(repeat(anyDigit, 4), concat({anyOf("12"), digit(), digit(), accept("0")}))), ending});
        const Fst two = cardinalOf(compose(repeat(anyDigit, 2), concat({byteRange('1', '9'), accept("0")})));
        const Fst dash = removeOutput(unite({accept("-"), accept("\xEF\xBC\x8D"), accept("\xE2\x80\x93")}));
        const Fst shortForm = concat({optional(apostrophe), two, ending});
        const Fst tilde = removeOutput(unite({accept("~"), accept("\xEF\xBD\x9E"), accept("\xE3\x80\x9C")}));
        auto range = [&](const Fst& mark) { return concat({full, gap, mark, gap, sayWord("から"), unite({full, shortForm})}); };
        // With a wave dash the range must outweigh the dash read between two words.
        classes.push_back(optimize(unite({weighted(unite({concat({apostrophe, two, ending}), full, range(dash)}), 0.5f),
                                          weighted(range(tilde), 2 * insideText + 0.5f)})));
    }

    // Digits after the words that name a card, account or code number are
    // read one by one (末尾1234, 下4桁は5678, 口座番号1234567), groups
    // joined by a hyphen after a pause, as telephone numbers are; so are
    // ISBNs.
    {
        const Fst keyword = nameToken(unite({accept("末尾"), accept("番号"), accept("桁"), accept("ID"), accept("ＩＤ"), accept("コード"),
                                             accept("PIN"), accept("パスワード")}));
        const Fst particle = optional(nameToken(unite({accept("は"), accept("が"), accept("の"), accept(":"), accept("："), accept("＝")})));
        const Fst group = spelledOf(plus(anyDigit));
        const Fst pause = concat({hyphen, sayWord("、 ")});
        const Fst groups = concat({group, star(concat({pause, group}))});
        classes.push_back(optimize(weighted(concat({keyword, particle, gap, compose(concat({repeat(anyDigit, 3), star(unite({anyDigit, accept("-")}))}),
                                                                                    groups)}),
                                            0.5f)));
        const Fst checkDigit = unite({group, sayMap({{"X", "エックス"}, {"x", "エックス"}})});
        const Fst isbn = concat({nameToken(accept("ISBN")), optional(concat({remove("-"), cardinalOf(unite({accept("10"), accept("13")}))})),
                                 optional(nameToken(accept(":"))), gap, group, repeat(concat({pause, group}), 1, 3),
                                 optional(concat({pause, checkDigit}))});
        classes.push_back(optimize(weighted(isbn, 0.5f)));
    }

    // Titles before a name and the English abbreviations said in full;
    // St. before a name is セント (St. Louis), after one ストリート.
    {
        const Fst words = sayMap({{"Dr.", "ドクター"}, {"Mr.", "ミスター"}, {"Mrs.", "ミセス"}, {"Ms.", "ミス"}, {"Prof.", "プロフェッサー"},
                                  {"vs.", "バーサス"}, {"Jr.", "ジュニア"}, {"jr.", "ジュニア"}, {"Sr.", "シニア"}, {"No.", "ナンバー"},
                                  {"no.", "ナンバー"}, {"Ｎｏ．", "ナンバー"}, {"etc.", "エトセトラ"}, {"St.", "ストリート"}, {"Mt.", "マウント"},
                                  {"Ave.", "アベニュー"}, {"Inc.", "インク"}, {"Ltd.", "リミテッド"}, {"Co.", "カンパニー"},
                                  {"Corp.", "コーポレーション"}, {"Bros.", "ブラザーズ"}});
        const Fst saint = concat({remove("St."), sayWord("セント"),
                                  nameToken(concat({star(accept(" ")), byteRange('A', 'Z'), star(unite({byteRange('a', 'z'), byteRange('A', 'Z')}))}))});
        classes.push_back(optimize(unite({weighted(words, insideText), weighted(saint, insideText - 1)})));
    }

    // Codes of capitals and digits, letter by letter (MP3, A4, B2B, ＭＰ３).
    {
        Pairs letters;
        for (int c = 0; c < 26; ++c) letters.emplace_back(std::string(1, static_cast<char>('A' + c)), letterNames[c]);
        const Fst capitals = plus(sayMap(withFullWidth(letters)));
        const Fst numerals = spelledOf(plus(unite({anyDigit, subscriptDigit()})));
        // Dearer than the capitals as a name and the number on its own, so
        // that PM2.5 stays PM and a decimal.
        classes.push_back(optimize(weighted(concat({capitals, numerals, star(concat({capitals, numerals})), optional(capitals)}), 1.2f)));
    }

    // E-mail and web addresses: the marks as words, letters as written,
    // digits one by one.
    {
        const Fst letters = nameToken(plus(unite({byteRange('a', 'z'), byteRange('A', 'Z')})));
        const Fst numerals = spelledOf(plus(anyDigit));
        const Fst piece = unite({concat({letters, star(concat({numerals, letters})), optional(numerals)}),
                                 concat({numerals, star(concat({letters, numerals})), optional(letters)})});
        const Fst dot = sayMap({{".", "ドット"}});
        const Fst user = concat({piece, star(concat({sayMap({{".", "ドット"}, {"_", "アンダーバー"}, {"-", "ハイフン"}}), piece}))});
        const Fst domain = concat({piece, star(concat({sayMap({{"-", "ハイフン"}}), piece})), plus(concat({dot, letters}))});
        const Fst path = star(concat({sayMap({{"/", "スラッシュ"}}), optional(user)}));
        const Fst protocol = concat({nameToken(unite({accept("http"), accept("https"), accept("ftp")})), sayMap({{"://", "コロンスラッシュスラッシュ"}})});
        const Fst www = concat({nameToken(accept("www")), dot});
        // A bare domain ends in a known top-level domain: nvidia.co.jp.
        std::vector<Fst> tlds;
        for (const char* t : {"com", "net", "org", "jp", "edu", "gov", "io", "info", "biz", "uk", "cn", "kr", "de", "fr"}) tlds.push_back(accept(t));
        const Fst bare = concat({piece, star(concat({dot, letters})), dot, nameToken(unite(tlds))});
        classes.push_back(optimize(weighted(unite({concat({user, sayMap({{"@", "アット"}}), domain}),
                                                   concat({protocol, optional(www), domain, path}), concat({www, domain, path}), bare}),
                                            insideText)));
    }
}

}  // namespace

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
            char two[12];
            std::snprintf(two, sizeof two, "%02d", c);
            std::string spoken = std::string("点") + numeralDigits[c / 10];
            if (c % 10) spoken += numeralDigits[c % 10];
            tenths.emplace_back(two, spoken);
        }
        return concat({compact(unite({concat({whole, noCents}), concat({whole, readField("fractional_part", stringMap(tenths))})})),
                       insert("円")});
    };
    ja.fractionMark = "分の";
    ja.rootWord = "ルート";
    {
        Pairs pairs;
        for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), d == 0 ? "ゼロ" : numeralDigits[d]);
        ja.phoneDigits = optimize(plus(stringMap(pairs)));
    }
    ja.readings.to = "から";
    ja.readings.mixed = "荷";
    ja.readings.comparisons = {{"<", "小なり"}, {">", "大なり"}, {"≤", "小なりイコール"}, {"≥", "大なりイコール"}, {"≦", "小なりイコール"},
                               {"≧", "大なりイコール"}, {"<=", "小なりイコール"}, {">=", "大なりイコール"}, {"!=", "ノットイコール"}, {"==", "イコール"}};
    ja.readings.minus = "マイナス";
    ja.readings.secondWord = "秒";
    ja.readings.scales = {{"万", "万"}, {"億", "億"}};
    ja.readings.currencies = {{"¥", "円"},   {"￥", "円"},   {"JPY", "円"},  {"$", "ドル"},   {"USD", "ドル"},  {"US$", "ドル"},
                              {"€", "ユーロ"}, {"EUR", "ユーロ"}, {"£", "ポンド"}, {"GBP", "ポンド"}, {"₩", "ウォン"},
                              {"HK$", "香港ドル"}, {"HKD", "香港ドル"}, {"CNY", "元"}, {"RMB", "元"}, {"KRW", "ウォン"},
                              {"CHF", "スイスフラン"}, {"AUD", "豪ドル"}, {"CAD", "カナダドル"}, {"INR", "ルピー"},
                              {"SGD", "シンガポールドル"}};
    ja.readings.units = japaneseUnits();
    ja.readings.temperatureUnits = {{"℃", "度"}, {"°C", "度"}};
    ja.symbols = {{"+", "プラス"},   {"＋", "プラス"},   {"=", "イコール"}, {"＝", "イコール"}, {"×", "かける"},
                  {"*", "アスタリスク"}, {"÷", "わる"},   {"^", "キャレット"},       {"%", "パーセント"}, {"％", "パーセント"},
                  {"$", "ドル"},     {"€", "ユーロ"},   {"£", "ポンド"},   {"¥", "円"},       {"￥", "円"},
                  {"₹", "ルピー"},   {"@", "アット"},   {"＠", "アット"},  {"/", "スラッシュ"}, {"／", "スラッシュ"},
                  {"°", "度"},       {"₩", "ウォン"},   {"&", "アンド"}};
    ja.signNames = {{"√", "ルート"}, {"#", "シャープ"}, {"＃", "シャープ"}, {"＊", "アスタリスク"}, {"＄", "ドル"}, {"＆", "アンド"},
                    {"<", "小なり"}, {">", "大なり"}, {"＜", "小なり"}, {"＞", "大なり"}};
    ja.ownReadings = japaneseReadings;
    ja.nameValue = asciiLetters();
    // Said wherever they stand: the slash and @ by their names, sub- and
    // superscripts as digits and powers.
    ja.notInNames = {"/", "／", "@", "＠"};
    for (const char* script : {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹", "₀", "₁", "₂", "₃", "₄", "₅", "₆", "₇", "₈", "₉"}) {
        ja.notInNames.emplace_back(script);
    }
    return build(ja);
}

}  // namespace grammars
