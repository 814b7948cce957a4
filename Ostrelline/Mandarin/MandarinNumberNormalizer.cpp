// Mandarin number normalisation: dates, times, money, percentages, fractions and numbers in Han characters.
#include "Ostrelline/Mandarin/MandarinNumberNormalizer.hpp"

#include <array>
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
std::string cardinalMagnitude(uint64_t value) {
    if (value == 0) return digitWord(0);
    std::vector<int> groups;
    for (uint64_t rest = value; rest > 0; rest /= 10000) groups.push_back(static_cast<int>(rest % 10000));
    if (groups.size() > 4) return MandarinNumberNormalizer::digitString(std::to_string(value));
    std::string out;
    bool first = true;
    for (std::size_t g = groups.size(); g-- > 0;) {
        const int chunk = groups[g];
        if (chunk == 0) continue;
        if (!first && chunk < 1000) out += digitWord(0);
        out += MandarinNumberNormalizer::fourDigitChunk(chunk, first);
        out += groupUnits[g];
        first = false;
    }
    return out;
}

struct Rewrite {
    platform::Regex pattern;
    MandarinNumberNormalizer::Transform transform;
};

Rewrite rewrite(const char* pattern, MandarinNumberNormalizer::Transform transform) {
    try {
        return Rewrite{platform::Regex(pattern), std::move(transform)};
    } catch (const platform::RegexError&) {
        VELMORA_FATAL((std::string("MandarinNumberNormalizer: invalid regex ") + pattern).c_str());
    }
}

using N = MandarinNumberNormalizer;
using Groups = std::vector<std::string>;

std::string fullDate(const Groups& g) {
    return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月" + N::intToHanzi(g[3]) + "日";
}

/// The 14 rewrites, compiled once.
const std::vector<Rewrite>& pipeline() {
    static const std::vector<Rewrite> rewrites = [] {
        std::vector<Rewrite> list;
        list.push_back(rewrite(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", fullDate));
        list.push_back(rewrite(R"((\d{4})年(\d{1,2})月)", [](const Groups& g) {
            return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月";
        }));
        list.push_back(rewrite(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", fullDate));
        list.push_back(rewrite(R"((\d{4})年)", [](const Groups& g) { return N::digitString(g[1]) + "年"; }));
        list.push_back(rewrite(R"((\d{1,2}):(\d{2}):(\d{2}))", [](const Groups& g) {
            return N::intToHanzi(g[1]) + "点" + N::intToHanzi(g[2]) + "分" + N::intToHanzi(g[3]) + "秒";
        }));
        list.push_back(rewrite(R"((\d{1,2}):(\d{2}))", [](const Groups& g) {
            return N::intToHanzi(g[1]) + "点" + N::intToHanzi(g[2]) + "分";
        }));
        list.push_back(rewrite(R"([¥￥](\d+(?:\.\d+)?))", [](const Groups& g) { return N::decimal(g[1]) + "元"; }));
        list.push_back(rewrite(R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return N::decimal(g[1]) + "美元"; }));
        list.push_back(rewrite(R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return N::decimal(g[1]) + "欧元"; }));
        list.push_back(rewrite(R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return N::decimal(g[1]) + "英镑"; }));
        list.push_back(rewrite(R"((\d+(?:\.\d+)?)%)", [](const Groups& g) { return "百分之" + N::decimal(g[1]); }));
        list.push_back(rewrite(R"((\d+)/(\d+))", [](const Groups& g) {
            return N::intToHanzi(g[2]) + "分之" + N::intToHanzi(g[1]);
        }));
        list.push_back(rewrite(R"(\d+\.\d+)", [](const Groups& g) { return N::decimal(g[0]); }));
        list.push_back(rewrite(R"(\d+)", [](const Groups& g) { return N::intToHanzi(g[0]); }));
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
    std::string_view fraction = numeral.substr(dot + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    if (fraction.empty() || fraction == "0") return integerReading;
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
