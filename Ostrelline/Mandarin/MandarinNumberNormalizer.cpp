// Mandarin number normalisation: dates, times, money, percentages, fractions and numbers in Han characters.
#include "Ostrelline/Mandarin/MandarinNumberNormalizer.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Precondition.hpp"
#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

constexpr std::array<std::string_view, 10> digitWords = {"零", "一", "二", "三", "四",
                                                          "五", "六", "七", "八", "九"};
constexpr std::array<std::string_view, 4> groupUnits = {"", "万", "亿", "兆"};

std::string digitWord(int digit) { return std::string(digitWords[static_cast<std::size_t>(digit)]); }

/// The reading of a non-negative value (the magnitude of any 64-bit integer fits).
/// An ordinal says no 零 between 亿 and a group of ten thousands that opens
/// with its hundreds (第十一亿一百一十一万); a ten that opens a group of ten
/// thousands after zeros drops its 一 (一百亿零十万).
std::string cardinalMagnitude(uint64_t value, bool ordinal = false) {
    if (value == 0) return digitWord(0);
    std::vector<int> groups;
    for (uint64_t rest = value; rest > 0; rest /= 10000) groups.push_back(static_cast<int>(rest % 10000));
    if (groups.size() > 4) return MandarinNumberNormalizer::digitString(std::to_string(value));
    std::string out;
    bool first = true;
    bool skipped = false;
    for (std::size_t g = groups.size(); g-- > 0;) {
        const int chunk = groups[g];
        if (chunk == 0) {
            skipped = !first;
            continue;
        }
        // The zeros before a group are read once: those that open it, or a whole group of zeros before it.
        const bool zeros = !first && (chunk < 1000 || skipped);
        const bool hundredsAfterYi = ordinal && g == 1 && !first && !skipped && chunk >= 100;
        if (zeros && !hundredsAfterYi) out += digitWord(0);
        out += MandarinNumberNormalizer::fourDigitChunk(chunk, first || (zeros && g > 0));
        out += groupUnits[g];
        first = false;
        skipped = false;
    }
    return out;
}

struct Rewrite {
    platform::Regex pattern;
    MandarinNumberNormalizer::Transform transform;
};

Rewrite rewrite(const std::string& pattern, MandarinNumberNormalizer::Transform transform) {
    try {
        return Rewrite{platform::Regex(pattern), std::move(transform)};
    } catch (const platform::RegexError&) {
        VELMORA_FATAL(("MandarinNumberNormalizer: invalid regex " + pattern).c_str());
    }
}

using N = MandarinNumberNormalizer;
using Groups = std::vector<std::string>;

std::string fullDate(const Groups& g) {
    return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月" + N::intToHanzi(g[3]) + "日";
}

/// A minus sign is one where it opens the number: not after a letter, a
/// digit or a percent or degree sign, where the dash joins a name and a
/// number or two amounts (3-5, 3%-5%).
const std::string sign = R"((?:(?<![A-Za-z\d%％‰°℃℉])([-－−]))?)";
const std::string amount = R"((\d+(?:\.\d+)?))";

std::string signWord(const std::string& mark, std::string_view word = "负") {
    return mark.empty() ? std::string() : std::string(word);
}

bool opensWithZero(const std::string& digits) { return digits.size() > 1 && digits[0] == '0'; }

/// An integer part of a number: digit by digit when it opens with a zero
/// (007, 05年), else as a cardinal.
std::string integerPart(const std::string& digits) {
    if (opensWithZero(digits)) return N::digitString(digits);
    return N::intToHanzi(digits);
}

/// An amount of money: the zeros that end the fraction are not said ($5.50, $5.00).
std::string moneyAmount(std::string_view numeral) {
    if (const std::size_t dot = numeral.find('.'); dot != std::string_view::npos) {
        while (numeral.back() == '0') numeral.remove_suffix(1);
        if (numeral.back() == '.') numeral.remove_suffix(1);
    }
    return N::decimal(numeral);
}

bool inRange(const std::string& digits, int64_t low, int64_t high) {
    const auto value = platform::numbers::parseInt(digits);
    return value && *value >= low && *value <= high;
}

/// The hour of a clock time with 点: 两点 for two o'clock.
std::string clockHour(const std::string& digits) {
    const std::string hour = N::intToHanzi(digits);
    return (hour == "二" ? "两" : hour) + "点";
}

/// Two digits of minutes as a number: 五分, 三十分.
std::string clockMinutes(const std::string& digits) { return N::intToHanzi(digits) + "分"; }

/// A date from its year's digits and its month and day, when both are in
/// range (a month up to 12, a day up to 31); otherwise nothing.
std::optional<std::string> validDate(const std::string& year, const std::string& month, const std::string& day) {
    if (!inRange(month, 1, 12) || !inRange(day, 1, 31)) return std::nullopt;
    return N::digitString(year) + "年" + N::intToHanzi(month) + "月" + N::intToHanzi(day) + "日";
}

/// The fraction a/b: b 分之 a.
std::string fraction(const std::string& numerator, const std::string& denominator) {
    return N::intToHanzi(denominator) + "分之" + N::intToHanzi(numerator);
}

struct Unit {
    const char* written;
    const char* spoken;
};

/// Units written after a number; a unit comes before the shorter ones that
/// start it (km/h, km², km).
constexpr Unit units[] = {
    {"km/h", "千米每小时"}, {"km²", "平方千米"}, {"km", "千米"},      {"kWh", "千瓦时"},  {"kW", "千瓦"},
    {"kHz", "千赫"},       {"kg", "千克"},      {"kcal", "千卡"},    {"kPa", "千帕"},    {"mmHg", "毫米汞柱"},
    {"mm", "毫米"},        {"mAh", "毫安时"},   {"mg", "毫克"},      {"ml", "毫升"},     {"mL", "毫升"},
    {"mph", "英里每小时"}, {"min", "分钟"},     {"ms", "毫秒"},      {"m²", "平方米"},   {"m2", "平方米"},
    {"m³", "立方米"},      {"m/s", "米每秒"},   {"m", "米"},         {"cm²", "平方厘米"}, {"cm³", "立方厘米"},
    {"cm", "厘米"},        {"cal", "卡"},       {"㎡", "平方米"},    {"g", "克"},        {"t", "吨"},
    {"L", "升"},           {"l", "升"},         {"W", "瓦"},         {"V", "伏"},        {"Hz", "赫兹"},
    {"MHz", "兆赫"},       {"MPa", "兆帕"},     {"GHz", "吉赫"},     {"ha", "公顷"},     {"h", "小时"},
    {"nm", "纳米"},        {"μm", "微米"},      {"µm", "微米"},      {"dB", "分贝"},     {"Pa", "帕"},
};
/// Temperatures, whose amounts below zero say 零下.
constexpr Unit temperatureUnits[] = {{"℃", "摄氏度"}, {"°C", "摄氏度"}, {"°F", "华氏度"}, {"℉", "华氏度"}};

std::string quoted(std::string_view written) {
    std::string out;
    for (const char c : written) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

/// The units as one alternation in table order; a unit ending in a digit (m2)
/// is not followed by another one.
template <std::size_t Count>
std::string unitAlternation(const Unit (&table)[Count]) {
    std::string out;
    for (const Unit& unit : table) {
        if (!out.empty()) out += '|';
        out += quoted(unit.written);
        if (std::isdigit(static_cast<unsigned char>(std::string_view(unit.written).back()))) out += R"((?!\d))";
    }
    return out;
}

template <std::size_t Count>
std::string spokenUnit(const Unit (&table)[Count], const std::string& written) {
    for (const Unit& unit : table) {
        if (written == unit.written) return unit.spoken;
    }
    return written;
}

/// The rewrites, compiled once.
const std::vector<Rewrite>& pipeline() {
    static const std::vector<Rewrite> rewrites = [] {
        std::vector<Rewrite> list;
        list.push_back(rewrite(R"(±(?= *\d))", [](const Groups&) { return std::string("正负"); }));
        // A year with an era after it in Latin letters (500 BC, 1990 AD,
        // 1823年3月bc): the era first, the year's digits, then its month.
        list.push_back(rewrite(R"((?<![\d.])(?:公元前?)?(\d{1,4})(?:年(?:(\d{1,2})月)?)? *((?i:b\.c\.?|bce?)|AD|A\.D\.?|a\.d\.?)(?![A-Za-z]))",
                               [](const Groups& g) {
                                   const bool before = g[3][0] == 'b' || g[3][0] == 'B';
                                   return std::string(before ? "公元前" : "公元") + N::digitString(g[1]) + "年" +
                                          (g[2].empty() ? "" : N::intToHanzi(g[2]) + "月");
                               }));
        list.push_back(rewrite(R"((?<![A-Za-z])(?:AD|A\.D\.?) *(\d{1,4})(?!\d)年?)",
                               [](const Groups& g) { return "公元" + N::digitString(g[1]) + "年"; }));
        // Thousands separated by commas are one number (1,234,567).
        list.push_back(rewrite(R"((?<![\d,])[1-9]\d{0,2}(?:,\d{3})+(?!\d|,\d))", [](const Groups& g) {
            std::string digits;
            for (const char c : g[0]) {
                if (c != ',') digits += c;
            }
            return digits;
        }));
        // A year of two digits before its month is a year too (98年3月).
        list.push_back(rewrite(R"(((?<!\d)\d{2}|\d{4})年(\d{1,2})月(\d{1,2})[日号])", fullDate));
        list.push_back(rewrite(R"(((?<!\d)\d{2}|\d{4})年(\d{1,2})月)", [](const Groups& g) {
            return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月";
        }));
        list.push_back(rewrite(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", fullDate));
        // Dates with dots, middle dots, slashes or dashes, the year of four
        // digits or two (2021·3·8, 21.3.8, 12/2/2, 21-3-8), when the month and
        // day are in range; a dotted version after a name (iOS 14.2.1,
        // 版本14.2.1) is no date. With middle dots a year and month alone (2021·3).
        list.push_back(rewrite(R"((?<![\d.·・])([12]\d{3})[·・](\d{1,2})(?![\d·・]))", [](const Groups& g) {
            return inRange(g[2], 1, 12) ? N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月" : g[0];
        }));
        list.push_back(rewrite(R"((?<![A-Za-z\d.·・/-]|[A-Za-z] |版本 ?)([12]\d{3}|\d{2})([./·・-])(\d{1,2})\2(\d{1,2})(?!\d|[./·・-]\d)[日号]?)",
                               [](const Groups& g) {
                                   if (g[2] == "/" && g[1].size() == 4) return g[0];
                                   return validDate(g[1], g[3], g[4]).value_or(g[0]);
                               }));
        list.push_back(rewrite(R"((\d{4})年)", [](const Groups& g) { return N::digitString(g[1]) + "年"; }));
        // Room numbers say their digits (501室 五零一室).
        list.push_back(rewrite(R"((?<![\d.])(\d{3,4})(?=[室房]))", [](const Groups& g) { return N::digitString(g[1]); }));
        // A generation by its decade says the digits (80后 八零后); a month and
        // day joined by a middle dot name an event, digit by digit (9·11 九一一).
        list.push_back(rewrite(R"((?<!\d)(\d0)后)", [](const Groups& g) { return N::digitString(g[1]) + "后"; }));
        list.push_back(rewrite(R"((?<![\d.·・])(\d{1,2})[·・](\d{1,2})(?![\d·・]))", [](const Groups& g) {
            if (!inRange(g[1], 1, 12) || !inRange(g[2], 1, 31)) return g[0];
            return N::digitString(g[1]) + N::digitString(g[2]);
        }));
        // A clock time within the day's hours and minutes; any other pair
        // of numbers about a colon is a ratio or a score (3:2, 78:96).
        // 25:00 is neither.
        list.push_back(rewrite(R"((?<!\d)(\d{1,2})[:：](\d{2})[:：](\d{2})(?!\d))", [](const Groups& g) {
            if (!inRange(g[1], 0, 23) || !inRange(g[2], 0, 59) || !inRange(g[3], 0, 59)) return g[0];
            return clockHour(g[1]) + (g[2] == "00" ? "零分" : clockMinutes(g[2])) + N::intToHanzi(g[3]) + "秒";
        }));
        list.push_back(rewrite(R"((?<!\d)(\d{1,2})[:：](\d{2})(?!\d))", [](const Groups& g) {
            if (!inRange(g[1], 0, 23) || !inRange(g[2], 0, 59)) return g[0];
            return clockHour(g[1]) + (g[2] == "00" ? "整" : clockMinutes(g[2]));
        }));
        list.push_back(rewrite(R"((?<![\d.])(\d+)[:：](\d+)(?![\d.]))", [](const Groups& g) {
            if (opensWithZero(g[1]) || opensWithZero(g[2])) return g[0];
            return N::intToHanzi(g[1]) + "比" + N::intToHanzi(g[2]);
        }));
        // Money: the sign before the amount, its name after the amount and its scale.
        list.push_back(rewrite(R"((HK\$|NT\$|US\$|[¥￥$€£₩]) *)" + amount + R"(([万亿])?)", [](const Groups& g) {
            static const std::vector<std::pair<std::string, std::string>> names = {
                {"HK$", "港元"}, {"NT$", "新台币"}, {"US$", "美元"}, {"¥", "元"}, {"￥", "元"},
                {"$", "美元"},   {"€", "欧元"},     {"£", "英镑"},   {"₩", "韩元"}};
            std::string name;
            for (const auto& [written, spoken] : names) {
                if (g[1] == written) name = spoken;
            }
            return moneyAmount(g[2]) + g[3] + name;
        }));
        // Yuan and kuai with cents say them in 角 or 毛 and 分 (3.50元 三元五角,
        // 3.05块 三块零五分, 0.5元 五角).
        list.push_back(rewrite(R"((?<![\d.])(\d+)\.(\d{1,2})(元|块))", [](const Groups& g) {
            const bool whole = g[1].find_first_not_of('0') != std::string::npos;
            const int tenths = g[2][0] - '0', hundredths = g[2].size() > 1 ? g[2][1] - '0' : 0;
            std::string out = whole || (tenths == 0 && hundredths == 0) ? integerPart(g[1]) + g[3] : "";
            if (tenths > 0) out += digitWord(tenths) + (g[3] == "元" ? "角" : "毛");
            else if (hundredths > 0 && whole) out += digitWord(0);
            if (hundredths > 0) out += digitWord(hundredths) + "分";
            return out;
        }));
        list.push_back(rewrite(sign + amount + "[%％]", [](const Groups& g) {
            return signWord(g[1]) + "百分之" + N::decimal(g[2]);
        }));
        static const std::string temperatures = unitAlternation(temperatureUnits);
        list.push_back(rewrite(sign + amount + " *(" + temperatures + ")", [](const Groups& g) {
            return signWord(g[1], "零下") + N::decimal(g[2]) + spokenUnit(temperatureUnits, g[3]);
        }));
        static const std::string measures = unitAlternation(units);
        // A fraction before a unit is an amount too (3/4kg 四分之三千克).
        list.push_back(rewrite(sign + R"((\d+/\d+|\d+(?:\.\d+)?))" + " *(" + measures + ")(?![A-Za-z])", [](const Groups& g) {
            const std::size_t slash = g[2].find('/');
            const std::string value = slash == std::string::npos ? N::decimal(g[2])
                                                                  : fraction(g[2].substr(0, slash), g[2].substr(slash + 1));
            return signWord(g[1]) + value + spokenUnit(units, g[3]);
        }));
        // A month and a day past twelve with a slash is a date, not a
        // fraction (12/25); so is the first (4/1).
        list.push_back(rewrite(R"((?<![\d/.\-－−])(\d{1,2})/(\d{1,2})(?![\d/]))", [](const Groups& g) {
            if (!inRange(g[1], 1, 12) || !(g[2] == "1" || inRange(g[2], 13, 31))) return g[0];
            return N::intToHanzi(g[1]) + "月" + N::intToHanzi(g[2]) + "日";
        }));
        list.push_back(rewrite(sign + R"((\d+)/(\d+))", [](const Groups& g) {
            return signWord(g[1]) + fraction(g[2], g[3]);
        }));
        // A minus before a percentage in words, its number in digits or in
        // numerals (-百分之5, -百分之十).
        // Not after a number, where the dash joins the ends of a range (3%-5%).
        list.push_back(rewrite(R"((?<![A-Za-z\d%％‰°℃℉零一二两三四五六七八九十百千万点])[-－−](?=百分之[\d零一二两三四五六七八九十百千万点]))",
                               [](const Groups&) { return std::string("负"); }));
        // Dotted sequences (3.4.6, 127.0.0.1): each part, with 点 between.
        list.push_back(rewrite(R"(\d+(?:\.\d+){2,})", [](const Groups& g) {
            std::string out;
            for (const std::string& part : text::split(g[0], ".")) out += (out.empty() ? "" : "点") + integerPart(part);
            return out;
        }));
        list.push_back(rewrite(sign + R"((\d+\.\d+))", [](const Groups& g) { return signWord(g[1]) + N::decimal(g[2]); }));
        list.push_back(rewrite(R"((?<!\d)(\d{1,2})点(\d{2})分)", [](const Groups& g) {
            if (!inRange(g[1], 0, 23) || !inRange(g[2], 0, 59)) return g[0];
            return clockHour(g[1]) + clockMinutes(g[2]);
        }));
        list.push_back(rewrite(R"(第(\d+))", [](const Groups& g) {
            if (opensWithZero(g[1])) return "第" + N::digitString(g[1]);
            const auto value = platform::numbers::parseInt(g[1]);
            return "第" + (value ? cardinalMagnitude(static_cast<uint64_t>(*value), true) : g[1]);
        }));
        // A month, day or hour keeps its number with a zero before it (03月,
        // 09号, 08点); the hour two is 两点.
        list.push_back(rewrite(sign + R"((\d+)([月日号点时])?)", [](const Groups& g) {
            if (g[1].empty() && g[3] == "点" && inRange(g[2], 0, 23)) return clockHour(g[2]);
            return signWord(g[1]) + (g[3].empty() ? integerPart(g[2]) : N::intToHanzi(g[2])) + g[3];
        }));
        return list;
    }();
    return rewrites;
}

std::string applyRewrite(const Rewrite& step, const std::string& subject) {
    const std::vector<platform::Regex::Match> matches = step.pattern.matches(subject);
    if (matches.empty()) return subject;
    std::string out;
    std::size_t previousEnd = 0;
    for (const platform::Regex::Match& match : matches) {
        Groups groups;
        groups.reserve(match.groups.size());
        for (const platform::Regex::Range& range : match.groups) {
            groups.push_back(range.found ? subject.substr(range.location, range.length) : std::string());
        }
        out.append(subject, previousEnd, match.groups[0].location - previousEnd);
        out += step.transform(groups);
        previousEnd = match.groups[0].location + match.groups[0].length;
    }
    out.append(subject, previousEnd);
    return out;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view input) {
    std::string current(input);
    for (const Rewrite& step : pipeline()) current = applyRewrite(step, current);
    return current;
}

std::string MandarinNumberNormalizer::cardinal(int64_t value) {
    if (value < 0) return "负" + cardinalMagnitude(0 - static_cast<uint64_t>(value));
    return cardinalMagnitude(static_cast<uint64_t>(value));
}

std::string MandarinNumberNormalizer::decimal(std::string_view numeral) {
    const std::size_t dot = numeral.find('.');
    const std::string_view integer = numeral.substr(0, dot);
    const auto whole = platform::numbers::parseInt(integer);
    const std::string integerReading = whole ? cardinal(*whole) : digitString(integer);
    if (dot == std::string_view::npos) return integerReading;
    const std::string_view fraction = numeral.substr(dot + 1);
    if (fraction.empty()) return integerReading;
    return integerReading + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::digitString(std::string_view input) {
    std::string out;
    for (const std::string& c : text::graphemes(input)) {
        if (const auto value = text::wholeNumberValue(c); value && *value >= 0 && *value <= 9) {
            out += digitWord(static_cast<int>(*value));
        } else if (c == "-") {
            out += "负";
        } else if (c == ".") {
            out += "点";
        }
    }
    return out;
}

std::string MandarinNumberNormalizer::intToHanzi(std::string_view input) {
    const auto value = platform::numbers::parseInt(input);
    return value ? cardinal(*value) : std::string(input);
}

std::string MandarinNumberNormalizer::fourDigitChunk(int value, bool isHighest) {
    if (value <= 0 || value > 9999) return {};
    const int th = value / 1000, h = value / 100 % 10, t = value / 10 % 10, o = value % 10;
    std::string out;
    const auto fromHundreds = [&] {
        out += digitWord(h) + "百";
        if (t >= 1) out += digitWord(t) + "十";
        else if (o >= 1) out += digitWord(0);
        if (o >= 1) out += digitWord(o);
    };
    if (th >= 1) {
        out += digitWord(th) + "千";
        if (h >= 1) {
            fromHundreds();
        } else if (t >= 1) {
            out += digitWord(0) + digitWord(t) + "十";
            if (o >= 1) out += digitWord(o);
        } else if (o >= 1) {
            out += digitWord(0) + digitWord(o);
        }
    } else if (h >= 1) {
        fromHundreds();
    } else if (t >= 1) {
        out += (t == 1 && isHighest) ? std::string("十") : digitWord(t) + "十";
        if (o >= 1) out += digitWord(o);
    } else {
        out += digitWord(o);
    }
    return out;
}

}  // namespace ostrelline
