/*
 * Checks the edit distance first and then the tree that searches vocabulary terms by it. The tree
 * tests build a vocabulary with terms(), search it and reduce the hits to pairs of text and
 * distance with found(). Small hand-made vocabularies fix the rules for case, duplicates and
 * aliases. A random comparison with a plain scan then looks for terms lost when the tree skips
 * branches.
 */
#include "Ostrelline/Vocabulary/BKTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "Ostrelline/Vocabulary/StringUtils.hpp"

namespace ostrelline {
namespace {

std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> result;
    for (const auto& text : texts) result.emplace_back(text);
    return result;
}

// A multiset ignores the order of the hits, which depends on the tree's shape, but still counts
// duplicates. The text is the term's original spelling, not its lower-cased key.
std::multiset<std::pair<std::string, int>> found(const BKTree& tree, const std::string& query, int maxDistance) {
    std::multiset<std::pair<std::string, int>> result;
    for (const auto& hit : tree.search(query, maxDistance)) result.emplace(hit.term.text, hit.distance);
    return result;
}

// Distances count whole characters as a reader sees them, not bytes or code points, so both
// spellings of é are equal and an emoji with its modifier costs one edit.
TEST(StringUtilsTest, LevenshteinOverCanonicalCharacters) {
    const struct {
        std::string a, b;
        int distance;
    } cases[] = {
        {"", "", 0},
        {"", "abc", 3},
        {"abc", "", 3},
        {"kitten", "sitting", 3},
        {"flaw", "lawn", 2},
        {"caf\u00e9", "cafe\u0301", 0},       // precomposed and decomposed é are one character
        {"\U0001F44D\U0001F3FD", "a", 1},     // an emoji with a skin tone is one character
        {"na\u0308ive", "naive", 1},
    };
    // Both directions are checked because a BK-tree skips branches by the triangle inequality,
    // which relies on a symmetric distance.
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
    // The overload for sequences of other elements: removing the 2 is one edit.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(BKTreeTest, EmptyTreeFindsNothing) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0);
    EXPECT_TRUE(tree.search("anything", 10).empty());
}

TEST(BKTreeTest, FindsTermsWithinTheDistance) {
    const BKTree tree(terms({"cat", "bat", "cart"}));
    EXPECT_EQ(tree.count(), 3);
    EXPECT_FALSE(tree.isEmpty());
    // "cart" is two edits from "hat", one replacement and one insertion, so it appears with a
    // limit of 2 below.
    EXPECT_EQ(found(tree, "hat", 1), (std::multiset<std::pair<std::string, int>>{{"cat", 1}, {"bat", 1}}));
    // A negative limit matches nothing, since no distance is below 0.
    EXPECT_TRUE(tree.search("hat", -1).empty());
    EXPECT_EQ(found(tree, "hat", 2).size(), 3u);
}

TEST(BKTreeTest, KeysAreLowerCasedTextsOnly) {
    std::vector<CustomVocabularyTerm> vocabulary = terms({"Kubernetes", "kubernetes"});
    vocabulary.emplace_back("Postgres", std::nullopt, std::vector<std::string>{"postgresql"});
    const BKTree tree(vocabulary);
    // Duplicates are both stored and both found.
    EXPECT_EQ(found(tree, "KUBERNETES", 0),
              (std::multiset<std::pair<std::string, int>>{{"Kubernetes", 0}, {"kubernetes", 0}}));
    const auto hits = tree.search("POSTGRES", 0);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].normalizedText, "postgres");
    // "postgresql" is two edits from the key "postgres", so a limit of 1 finds nothing; an indexed
    // alias would have matched at 0.
    EXPECT_EQ(found(tree, "postgresql", 1), (std::multiset<std::pair<std::string, int>>{})) << "aliases are not keys";
}

// The fixed seed makes a failure repeatable with the same standard library. Five letters and words
// of up to seven give many near neighbours and some duplicates, which is where a wrongly skipped
// branch would show.
TEST(BKTreeTest, AgreesWithBruteForceOnRandomVocabularies) {
    std::mt19937 random(11);
    const std::string alphabet = "abcde";
    const auto randomWord = [&] {
        std::string word;
        const int length = std::uniform_int_distribution<int>(1, 7)(random);
        for (int i = 0; i < length; ++i) word += alphabet[random() % alphabet.size()];
        return word;
    };
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::string> texts;
        const int size = std::uniform_int_distribution<int>(1, 80)(random);
        for (int i = 0; i < size; ++i) texts.push_back(randomWord());
        const BKTree tree(terms(texts));
        for (int q = 0; q < 10; ++q) {
            const std::string query = randomWord();
            // Limits run from 0, an exact match, to 3.
            const int maxDistance = q % 4;
            std::multiset<std::pair<std::string, int>> expected;
            for (const auto& text : texts) {
                // The words are lower case already, so the scan needs no folding to agree with the
                // tree's keys.
                const int distance = StringUtils::levenshteinDistance(query, text);
                if (distance <= maxDistance) expected.emplace(text, distance);
            }
            EXPECT_EQ(found(tree, query, maxDistance), expected) << "query " << query << " within " << maxDistance;
        }
    }
}

}  // namespace
}  // namespace ostrelline
