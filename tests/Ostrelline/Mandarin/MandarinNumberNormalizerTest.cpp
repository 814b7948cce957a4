// Mandarin numbers in Han characters: readings, and every rewrite of the pipeline.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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
        {200000000, "二亿"},  {100001000, "一亿一千"}, {100000001, "一亿零一"}, {-5, "负五"},
        {12345678901234567, "一二三四五六七八九零一二三四五六七"},
        {std::numeric_limits<int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::cardinal(c.value), c.reading) << c.value;
}

TEST(MandarinNumbers, Rewrites) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024-01-05", "二零二四年一月五日"},
        {"2024/1/5", "二零二四年一月五日"},
        {"2024年", "二零二四年"},
        {"2024年12月", "二零二四年十二月"},
        {"10:05", "十点五分"},
        {"10:00", "十点零分"},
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
        {"3.0", "三"},
        {"3.10", "三点一"},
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
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace ostrelline
