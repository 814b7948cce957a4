// Mandarin numbers in Han characters: readings, and every rewrite of the pipeline.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "Ostrelline/Mandarin/MandarinNumberNormalizer.hpp"

namespace ostrelline {
namespace {

TEST(MandarinNumbers, Readings) {
    const struct {
        int64_t value;
        const char* reading;
    } cases[] = {
        {0, "零"},           {10, "十"},           {15, "十五"},        {20, "二十"},
        {101, "一百零一"},   {110, "一百一十"},    {1001, "一千零一"},  {1010, "一千零一十"},
        {1234, "一千二百三十四"}, {10000, "一万"}, {10001, "一万零一"}, {10010, "一万零一十"},
        {12345, "一万二千三百四十五"}, {100000, "十万"}, {1000000, "一百万"}, {100010000, "一亿零一万"},
        {200000000, "二亿"},  {100000001, "一亿零一"}, {-5, "负五"},
        // A whole group of zeros before a group of a thousand or more is read as 零.
        {100001000, "一亿零一千"}, {100000001000, "一千亿零一千"}, {1000010000000, "一兆零一千万"},
        // Unchanged: zeros ending a group before its unit.
        {120001000, "一亿二千万一千"}, {120000300, "一亿二千万零三百"}, {10001000, "一千万一千"},
        // A ten opening a group of ten thousands after zeros drops its 一; not in the last group.
        {10000100000, "一百亿零十万"}, {100100000, "一亿零十万"}, {100000010, "一亿零一十"},
        {1101111111, "十一亿零一百一十一万一千一百一十一"},
        {12345678901234567, "一二三四五六七八九零一二三四五六七"},
        {std::numeric_limits<int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::cardinal(c.value), c.reading) << c.value;
}

struct Rewritten {
    const char* text;
    const char* expected;
};

void expectRewrites(const std::vector<Rewritten>& cases) {
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.text), c.expected) << c.text;
}

TEST(MandarinNumbers, Rewrites) {
    const std::vector<Rewritten> cases = {
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024-01-05", "二零二四年一月五日"},
        {"2024/1/5", "二零二四年一月五日"},
        {"2024年", "二零二四年"},
        {"2024年12月", "二零二四年十二月"},
        {"10:05", "十点五分"},
        {"10:00", "十点整"},
        {"8:30:15", "八点三十分十五秒"},
        {"$12.50", "十二点五美元"},
        {"¥100", "一百元"},
        {"￥100", "一百元"},
        {"€3", "三欧元"},
        {"£2.05", "二点零五英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"3.14", "三点一四"},
        {"3.0", "三点零"},
        {"3.10", "三点一零"},
        {"1234", "一千二百三十四"},
        {"0", "零"},
        {"12345678901234567", "一二三四五六七八九零一二三四五六七"},
        {"12345678901234567890", "12345678901234567890"},
        {"没有数字", "没有数字"},
        {"abc123", "abc一百二十三"},
        {"２０２４年", "二零二四年"},
        {"１２", "１２"},
        {"我有3个苹果和2.5公斤", "我有三个苹果和二点五公斤"},
    };
    expectRewrites(cases);
}

TEST(MandarinNumbers, ReadWhole) {
    const std::vector<Rewritten> cases = {
        // Every digit of a fraction is said; money drops the zeros ending it.
        {"5.0", "五点零"},
        {"Python 3.10", "Python 三点一零"},
        {"$5.00", "五美元"},
        // Dotted sequences part by part; a dotted date.
        {"3.4.6", "三点四点六"},
        {"127.0.0.1", "一百二十七点零点零点一"},
        {"1.10.2", "一点十点二"},
        {"2016.07.09", "二零一六年七月九日"},
        {"2016.13.09", "二千零一十六点十三点零九"},
        // The minus sign where it opens a number, not between numbers or after a letter.
        {"-5.5555", "负五点五五五五"},
        {"设为-1", "设为负一"},
        {"\u22123", "负三"},
        {"-50%", "负百分之五十"},
        {"-2/5", "负五分之二"},
        {"3-5天", "三-五天"},
        {"3%-5%", "百分之三-百分之五"},
        {"a-1", "a-一"},
        // Thousands separated by commas; not a list of numbers.
        {"1,234,567", "一百二十三万四千五百六十七"},
        {"1,234.5", "一千二百三十四点五"},
        {"1,23", "一,二十三"},
        // Whole zero groups.
        {"100000001000", "一千亿零一千"},
        {"100001000", "一亿零一千"},
        // Clock times within the day; other numbers about a colon are a ratio.
        {"78:96", "七十八比九十六"},
        {"3:2", "三比二"},
        {"123:45", "一百二十三比四十五"},
        {"23:59", "二十三点五十九分"},
        {"25:00", "二十五:零零"},
        // Clock times: 两点, the minutes as a number, 整.
        {"2:05", "两点五分"},
        {"12:00", "十二点整"},
        {"09:05:30", "九点五分三十秒"},
        {"00:00:00", "零点零分零秒"},
        // Money with a scale; signs that $ would otherwise take.
        {"$1.5万", "一点五万美元"},
        {"¥3亿", "三亿元"},
        {"HK$50", "五十港元"},
        // Units and ± after numbers; temperatures below zero.
        {"25kg", "二十五千克"},
        {"38°C", "三十八摄氏度"},
        {"-5℃", "零下五摄氏度"},
        {"±2", "正负二"},
        {"25±0.5 mm", "二十五正负零点五毫米"},
        {"60km/h", "六十千米每小时"},
        {"1h30min", "一小时三十分钟"},
        {"5m2", "五平方米"},
        {"5m20s", "五米二十s"},
        {"3mins", "三mins"},
        // A number that opens with a zero, digit by digit: two-digit years.
        {"05年", "零五年"},
        {"007", "零零七"},
        {"98年", "九十八年"},
        {"03月", "三月"},
        {"07月09号", "七月九号"},
        {"08点", "八点"},
        {"2点05分", "两点五分"},
        {"3年", "三年"},
    };
    expectRewrites(cases);
}

TEST(MandarinNumbers, ErasDatesWithSeparatorsFractionsBeforeUnitsAndOrdinals) {
    const std::vector<Rewritten> cases = {
        // An era in Latin letters after a year, the year said digit by digit.
        {"500 BC", "公元前五零零年"},
        {"1234b.c.", "公元前一二三四年"},
        {"1823年3月bc", "公元前一八二三年三月"},
        {"1990 AD", "公元一九九零年"},
        {"公元500a.d.", "公元五零零年"},
        {"5 ad", "五 ad"},
        // Dates with dots, middle dots and slashes, years of two digits.
        {"2021·3·8", "二零二一年三月八日"},
        {"21.3.8", "二一年三月八日"},
        {"截至21.3.8日", "截至二一年三月八日"},
        {"12/2/2", "一二年二月二日"},
        {"98年3月5日", "九八年三月五日"},
        {"21-3-8", "二一年三月八日"},
        {"2021·3", "二零二一年三月"},
        {"AD 1990", "公元一九九零年"},
        {"21.13.8", "二十一点十三点八"},
        {"iOS 14.2.1", "iOS 十四点二点一"},
        {"版本14.2.1", "版本十四点二点一"},
        {"21.3.8.1", "二十一点三点八点一"},
        // A fraction before a unit; a minus before a percentage in words.
        {"3/4kg", "四分之三千克"},
        {"-1/2L", "负二分之一升"},
        {"-百分之5", "负百分之五"},
        {"3-百分之5", "三-百分之五"},
        {"-百分之十", "负百分之十"},
        {"增长-百分之二点五", "增长负百分之二点五"},
        {"3-百分之十", "三-百分之十"},
        {"COVID-19", "COVID-十九"},
        // A slash date where the day cannot be a denominator of a fraction read so.
        {"12/25", "十二月二十五日"},
        {"4/1", "四月一日"},
        {"3/4", "四分之三"},
        {"-4/1", "负一分之四"},
        {"13/25", "二十五分之十三"},
        // 号 alone numbers anything.
        {"5号楼", "五号楼"},
        // Decades, generations and events with a middle dot.
        {"90年代", "九十年代"},
        {"80后", "八零后"},
        {"00后", "零零后"},
        {"9·11事件", "九一一事件"},
        {"5·20", "五二零"},
        {"13·5", "十三·五"},
        {"3号楼501室", "三号楼五零一室"},
        {"5室", "五室"},
        // Ordinals: no 零 between 亿 and ten thousands that open with hundreds.
        {"第1101111111", "第十一亿一百一十一万一千一百一十一"},
        {"第10001000000", "第一百亿一百万"},
        {"第100000100000", "第一千亿零十万"},
        {"第1111110111", "第十一亿一千一百一十一万零一百一十一"},
        {"第50100", "第五万零一百"},
        {"第05", "第零五"},
        {"₩100", "一百韩元"},
        // Yuan and kuai with their cents.
        {"3.50元", "三元五角"},
        {"3.05块", "三块零五分"},
        {"0.5元", "五角"},
        {"12.00元", "十二元"},
        {"3.555元", "三点五五五元"},
    };
    expectRewrites(cases);
}

}  // namespace
}  // namespace ostrelline
