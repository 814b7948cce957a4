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
        const Fst roman = cardinalOf(romanNumerals(100));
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
