/*
 * Checks how a folder's JSON file becomes two maps, one for words and one for case-sensitive
 * words, whose token lists keep only permitted tokens. The fixture writes the file, and the tests
 * call ensureLoaded and look at the maps through lexicons(). They tell apart the ways a call can
 * end: skipped because an earlier load filled the case-sensitive map, failed with the old maps
 * kept, or failed with both maps emptied.
 */
#include "Ostrelline/TextFrontEnd/LexiconAssetCache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Ostrelline/TextFrontEnd/TTSError.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using velmora::testsupport::LogCapture;
using velmora::testsupport::TemporaryDirectory;
using Lexicon = LexiconAssetCache::Lexicon;

const std::set<std::string> allowed = {"h", "\u0259", "l", "o\u028A"};

class LexiconAssetCacheTest : public ::testing::Test {
protected:
    void write(const std::string& json) const { folder_.write("us_lexicon_cache.json", json); }

    // Gives the detail text of the expected TTSError, so a test can compare it. A load that
    // succeeds is recorded as a test failure and yields an empty string; an exception of another
    // type is not caught here.
    std::string failure(const std::set<std::string>& tokens = allowed) {
        try {
            cache_.ensureLoaded(folder_.path(), tokens);
        } catch (const TTSError& error) {
            EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
            return error.detail();
        }
        ADD_FAILURE() << "loaded";
        return {};
    }

    TemporaryDirectory folder_;
    LexiconAssetCache cache_;
};

TEST_F(LexiconAssetCacheTest, KeepsOnlyAllowedTokensInOrder) {
    write(R"({"lower": {"hello": ["h", "x", "\u0259", "l", "o\u028A"], "xyz": ["x", "y"]},
              "caseSensitive": {"Hello": ["h", "\u0259"]}, "version": 3})");
    LogCapture log;
    cache_.ensureLoaded(folder_.path(), allowed);
    const auto lexicons = cache_.lexicons();
    EXPECT_EQ(lexicons.word, (Lexicon{{"hello", {"h", "\u0259", "l", "o\u028A"}}, {"xyz", {}}}));
    EXPECT_EQ(lexicons.caseSensitive, (Lexicon{{"Hello", {"h", "\u0259"}}}));
    // The count covers the lower map alone: hello and xyz make 2, although Hello is loaded too.
    // xyz counts even though both its tokens were dropped.
    EXPECT_TRUE(log.contains("Loaded lexicon cache: 2 entries"));

    // Loaded with a case-sensitive map: the file is not read again.
    fs::remove(folder_.path() / "us_lexicon_cache.json");
    // Reading again would throw, as the file is gone, and the empty token set would leave hello
    // without tokens. The 4 tokens below show that neither happened.
    cache_.ensureLoaded(folder_.path(), {});
    EXPECT_EQ(cache_.lexicons().word.at("hello").size(), 4u);
}

TEST_F(LexiconAssetCacheTest, AnEmptyTokenSetStillLoads) {
    write(R"({"lower": {"a": ["x"]}, "caseSensitive": {}})");
    cache_.ensureLoaded(folder_.path(), {});
    EXPECT_EQ(cache_.lexicons().word, (Lexicon{{"a", {}}}));
}

TEST_F(LexiconAssetCacheTest, ReloadsWhileTheCaseSensitiveMapIsEmpty) {
    write(R"({"lower": {"a": ["h"]}, "caseSensitive": {}})");
    cache_.ensureLoaded(folder_.path(), allowed);
    write(R"({"lower": {"b": ["l", "h"]}, "caseSensitive": {}})");
    // The new content replaces the old map instead of being merged: a disappears, and b loses h
    // because this call permits only l.
    cache_.ensureLoaded(folder_.path(), {"l"});
    EXPECT_EQ(cache_.lexicons().word, (Lexicon{{"b", {"l"}}}));

    // A missing file then fails but keeps what was loaded.
    fs::remove(folder_.path() / "us_lexicon_cache.json");
    EXPECT_EQ(failure(), "Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_EQ(cache_.lexicons().word, (Lexicon{{"b", {"l"}}}));
}

TEST_F(LexiconAssetCacheTest, NoLowerEntriesKeepsTheState) {
    write(R"({"lower": {"a": ["h"]}, "caseSensitive": {}})");
    cache_.ensureLoaded(folder_.path(), allowed);
    // An empty lower map is an error even though B could be loaded. The check comes before the old
    // map is replaced, so a survives.
    write(R"({"lower": {}, "caseSensitive": {"B": ["h"]}})");
    EXPECT_EQ(failure(), "us_lexicon_cache.json had no entries within the allowed token set");
    EXPECT_EQ(cache_.lexicons().word, (Lexicon{{"a", {"h"}}}));
}

TEST_F(LexiconAssetCacheTest, DecodingFailuresEmptyBothMaps) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no caseSensitive key", R"({"lower": {"a": ["h"]}})"},
        {"no lower key", R"({"caseSensitive": {"a": ["h"]}})"},
        {"tokens that are not texts", R"({"lower": {"a": [1]}, "caseSensitive": {}})"},
        {"a map that is an array", R"({"lower": [], "caseSensitive": {}})"},
        {"top level an array", "[]"},
        {"not JSON", "{"},
    };
    for (const auto& [label, json] : cases) {
        SCOPED_TRACE(label);
        // Each case starts from a filled word map, so the emptiness checked later must come from
        // the failure. The empty case-sensitive map makes the next call read the file again.
        write(R"({"lower": {"a": ["h"]}, "caseSensitive": {}})");
        cache_.ensureLoaded(folder_.path(), allowed);
        ASSERT_FALSE(cache_.lexicons().word.empty());
        write(json);
        const std::string detail = failure();
        // rfind with position 0 matches only at the start, which makes this a prefix test.
        EXPECT_EQ(detail.rfind("Failed to load lexicon cache: ", 0), 0u) << detail;
        EXPECT_GT(detail.size(), std::string("Failed to load lexicon cache: ").size());
        EXPECT_TRUE(cache_.lexicons().word.empty());
        EXPECT_TRUE(cache_.lexicons().caseSensitive.empty());
    }
    write(R"({"lower": {"a": ["h"]}})");
    EXPECT_NE(failure().find("caseSensitive"), std::string::npos);
}

}  // namespace
}  // namespace ostrelline
