/*
 * Checks the capture archive from three sides: settings that text overrides can change, a ledger
 * that keeps a running byte total, and the choice of entries to evict once a limit is passed. The
 * settings tests start from a preset, pass a map of keys to resolved() and compare the returned
 * value with the preset or with one built by hand. The ledger has state, so its calls run in a
 * fixed order, from unknown total to known total to saturated total. Settings, ledger and
 * retention meet in the byte limit, where a value below one switches the archive off or turns the
 * check off.
 */
#include <gtest/gtest.h>

#include <limits>

#include "VelmoraCore/Capture/CaptureArchiveModels.hpp"
#include "VelmoraCore/Capture/CaptureArchiveRetention.hpp"
#include "platform/foundation/Json.hpp"

namespace velmora {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// The limits are binary gigabytes: 10737418240 is 10 x 1024^3 and 107374182400 is 100 x 1024^3.
// Being enabled takes both a profile other than disabled and a positive limit, so the corpus
// profile with limit 0 still counts as off. An empty override map must give back an equal value.
TEST(CaptureArchiveSettings, Presets) {
    const auto& standard = CaptureArchiveSettings::defaults();
    EXPECT_EQ(standard, CaptureArchiveSettings(CaptureArchiveProfile::disabled, 10737418240, true));
    EXPECT_FALSE(standard.isEnabled());
    const auto& corpus = CaptureArchiveSettings::developerCorpus();
    EXPECT_EQ(corpus, CaptureArchiveSettings(CaptureArchiveProfile::developerCorpus, 107374182400, true));
    EXPECT_TRUE(corpus.isEnabled());
    EXPECT_FALSE(CaptureArchiveSettings(CaptureArchiveProfile::developerCorpus, 0, true).isEnabled());
    EXPECT_EQ(standard.resolved({}), standard);
}

struct LimitCase {
    const char* value;
    std::int64_t expectedBytes;  // the corpus preset's limit when ignored
};

class MaxGigabytes : public ::testing::TestWithParam<LimitCase> {};

// Only the limit may move. The profile and transcript checks catch a bad number that resets the
// other fields.
TEST_P(MaxGigabytes, ParsesOrIgnores) {
    const auto settings = CaptureArchiveSettings::developerCorpus().resolved(
        {{"VELMORA_CAPTURE_MAX_GB", GetParam().value}});
    EXPECT_EQ(settings.maxStorageBytes, GetParam().expectedBytes) << GetParam().value;
    EXPECT_EQ(settings.profile, CaptureArchiveProfile::developerCorpus);
    EXPECT_TRUE(settings.persistTranscripts);
}

constexpr std::int64_t unchanged = 107374182400;

// The whole text must parse as a finite, positive number, so outer spaces, a decimal comma, nan
// and inf leave the preset alone. Accepted values are multiplied by 2^30 and cut to whole bytes:
// 0.5 gives 536870912, and hex 0x1p-1 is the same half. The upper edge is exact: 8589934591 is
// 2^33 - 1 and gives 2^63 - 2^30, which fits, while 8589934592 would give 2^63, one more than
// int64 holds, and is ignored.
INSTANTIATE_TEST_SUITE_P(Values, MaxGigabytes,
                         ::testing::Values(LimitCase{"0.5", 536870912}, LimitCase{"2", 2147483648},
                                           LimitCase{"+1.5e0", 1610612736}, LimitCase{"0x1p-1", 536870912},
                                           LimitCase{"1e-12", 0}, LimitCase{"8589934591", 9223372035781033984},
                                           LimitCase{"0", unchanged}, LimitCase{"-3", unchanged},
                                           LimitCase{"abc", unchanged}, LimitCase{" 2", unchanged},
                                           LimitCase{"2 ", unchanged}, LimitCase{"", unchanged},
                                           LimitCase{"nan", unchanged}, LimitCase{"inf", unchanged},
                                           LimitCase{"1e10", unchanged}, LimitCase{"8589934592", unchanged},
                                           LimitCase{"2,5", unchanged}));

// 1e-12 GB is about 0.001 byte, which is positive and so accepted, then cut to 0. That differs
// from the text "0", which is ignored and leaves the 100 GB preset enabled.
TEST(CaptureArchiveSettings, TinyLimitDisablesTheArchive) {
    const auto settings =
        CaptureArchiveSettings::developerCorpus().resolved({{"VELMORA_CAPTURE_MAX_GB", "1e-12"}});
    EXPECT_EQ(settings.maxStorageBytes, 0);
    EXPECT_FALSE(settings.isEnabled());
}

TEST(CaptureArchiveSettings, ProfileAndTranscriptOverrides) {
    const auto& base = CaptureArchiveSettings::defaults();
    EXPECT_EQ(base.resolved({{"VELMORA_CAPTURE_PROFILE", "developerCorpus"}}).profile,
              CaptureArchiveProfile::developerCorpus);
    // Profile names match exactly, with no case folding and no trimming; an unknown name is
    // ignored, as is an unknown key.
    EXPECT_EQ(base.resolved({{"VELMORA_CAPTURE_PROFILE", "DeveloperCorpus"}}), base);
    EXPECT_EQ(base.resolved({{"VELMORA_CAPTURE_PROFILE", " disabled"}}), base);
    EXPECT_EQ(base.resolved({{"OTHER", "1"}}), base);
    for (const char* yes : {"YES", "True", "1", "yes"}) {
        // Starts with transcripts off, since the presets have them on and a recognised yes would
        // not show.
        auto off = CaptureArchiveSettings(CaptureArchiveProfile::disabled, 1, false);
        EXPECT_TRUE(off.resolved({{"VELMORA_CAPTURE_TRANSCRIPTS", yes}}).persistTranscripts) << yes;
    }
    // Unlike the other two keys, unrecognised text here is not ignored: it turns transcripts off,
    // even from a preset that has them on. Case is folded but spaces are not trimmed, so " true"
    // counts as no.
    for (const char* no : {"on", "no", "", "0", " true"}) {
        EXPECT_FALSE(base.resolved({{"VELMORA_CAPTURE_TRANSCRIPTS", no}}).persistTranscripts) << no;
    }
    const auto all = base.resolved({{"VELMORA_CAPTURE_PROFILE", "developerCorpus"},
                                    {"VELMORA_CAPTURE_MAX_GB", "1"},
                                    {"VELMORA_CAPTURE_TRANSCRIPTS", "false"}});
    EXPECT_EQ(all, CaptureArchiveSettings(CaptureArchiveProfile::developerCorpus, 1073741824, false));
}

TEST(CaptureArchiveSettings, JsonRecord) {
    const auto settings = CaptureArchiveSettings::developerCorpus();
    const auto json = settings.toJSON();
    EXPECT_EQ(json, platform::json::parse(
                        R"({"profile":"developerCorpus","maxStorageBytes":107374182400,"persistTranscripts":true})"));
    EXPECT_EQ(CaptureArchiveSettings::fromJSONText(settings.toJSONText()), settings);
    // Unknown keys such as "extra" are skipped when reading.
    EXPECT_EQ(CaptureArchiveSettings::fromJSONText(
                  R"({"profile":"disabled","maxStorageBytes":5,"persistTranscripts":false,"extra":1})"),
              CaptureArchiveSettings(CaptureArchiveProfile::disabled, 5, false));

    // Every field is required and must have its exact JSON type: the string "5" is not a number
    // and 1 is not a boolean. An unknown profile, a root that is not an object and broken syntax
    // end in the same JsonError, so a caller needs one handler.
    for (const char* bad : {R"({"profile":"disabled","maxStorageBytes":5})",
                            R"({"profile":"archive","maxStorageBytes":5,"persistTranscripts":true})",
                            R"({"profile":"disabled","maxStorageBytes":"5","persistTranscripts":true})",
                            R"({"profile":"disabled","maxStorageBytes":5,"persistTranscripts":1})",
                            R"({"maxStorageBytes":5,"persistTranscripts":true})", R"([1])", R"({"profile")"}) {
        EXPECT_THROW(CaptureArchiveSettings::fromJSONText(bad), platform::json::JsonError) << bad;
    }
}

TEST(CaptureArchiveLedger, TracksTheTotalOnceKnown) {
    CaptureArchiveLedger ledger;
    EXPECT_TRUE(ledger.needsScan());
    // Before the first reconcile the total is unknown, so an added size is dropped rather than
    // counted from zero, and exceeds() answers false.
    ledger.add(500);
    EXPECT_EQ(ledger.storedBytes(), std::nullopt);
    EXPECT_FALSE(ledger.exceeds(1));

    // A negative scan result is clamped to 0, and so is a total that an add pushes below zero, as
    // with 300 - 500 further down.
    ledger.reconcile(-20);
    EXPECT_EQ(ledger.storedBytes(), std::optional<std::int64_t>(0));
    ledger.reconcile(300);
    EXPECT_FALSE(ledger.needsScan());
    ledger.add(-500);
    EXPECT_EQ(ledger.storedBytes(), std::optional<std::int64_t>(0));

    // Adding 10 to the maximum less one would overflow, so the total stops at the maximum. The
    // comparison is strict, so that total does not exceed an equal limit, and limits of 0 or less
    // are never exceeded.
    ledger.reconcile(int64Max - 1);
    ledger.add(10);
    EXPECT_EQ(ledger.storedBytes(), std::optional<std::int64_t>(int64Max));
    EXPECT_TRUE(ledger.exceeds(100));
    EXPECT_FALSE(ledger.exceeds(0));
    EXPECT_FALSE(ledger.exceeds(-1));
    EXPECT_FALSE(ledger.exceeds(int64Max));
}

std::vector<std::string> ids(const std::vector<CaptureArchiveEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.id);
    return out;
}

platform::dates::Date at(double seconds) { return platform::dates::fromTimeIntervalSinceReferenceDate(seconds); }

struct RetentionCase {
    // Becomes part of the test name, so it must be unique in the suite and free of spaces and
    // punctuation.
    const char* name;
    std::vector<CaptureArchiveEntry> entries;
    std::int64_t limit;
    std::optional<std::string> protectedID;
    // Listed in eviction order, because the test compares sequences, not sets.
    std::vector<std::string> evicted;
};

class Retention : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(Retention, EvictsOldestFirst) {
    const auto& example = GetParam();
    EXPECT_EQ(ids(CaptureArchiveRetention::evictions(example.entries, example.limit, example.protectedID)),
              example.evicted);
}

// Out of date order on purpose, so that input order cannot pass for age. The sizes add up to 12.
const std::vector<CaptureArchiveEntry> threeEntries{{"c", at(3), 5}, {"a", at(1), 4}, {"b", at(2), 3}};

// With limit 6, dropping a leaves 8 and dropping b leaves 5, so c stays. Protecting a takes b and
// c instead, leaving 4. A total equal to the limit evicts nothing, nor does a limit below one. A
// protected entry stays even if it alone is over the limit. In the huge case, a sum clamped to the
// maximum would fall to 0 after a and stop too early; the true remainder is the maximum plus 1, so
// b must go too.
INSTANTIATE_TEST_SUITE_P(
    Examples, Retention,
    ::testing::Values(
        RetentionCase{"UntilUnderTheLimit", threeEntries, 6, std::nullopt, {"a", "b"}},
        RetentionCase{"OldestProtected", threeEntries, 6, "a", {"b", "c"}},
        RetentionCase{"WithinTheLimit", threeEntries, 12, std::nullopt, {}},
        RetentionCase{"LimitBelowOne", threeEntries, 0, std::nullopt, {}},
        RetentionCase{"NoEntries", {}, 6, std::nullopt, {}},
        RetentionCase{"ProtectedAloneTooLarge", {{"big", at(1), 100}, {"x", at(2), 1}, {"y", at(3), 1}}, 10, "big",
                      {"x", "y"}},
        RetentionCase{"EqualDatesKeepInputOrder", {{"q", at(1), 2}, {"p", at(1), 2}, {"r", at(0), 2}}, 2,
                      std::nullopt, {"r", "q"}},
        RetentionCase{"HugeSizesDoNotWrap",
                      {{"a", at(1), int64Max}, {"b", at(2), int64Max}, {"c", at(3), 1}}, int64Max - 1,
                      std::nullopt, {"a", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
