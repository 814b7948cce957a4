/*
 * Checks how the synthesizer prepares text and step inputs: cutting text into sentences, clauses,
 * words and token-limited chunks, normalizing a chunk, estimating its frame budget, embedding its
 * tokens and building input arrays. The cutting tests that count tokens share one small tokenizer,
 * whose vocabulary makes the counts easy to work out by hand. Most tests are tables of inputs and
 * exact results. The last one checks how a model store is bound for the duration of a call, and no
 * test here runs a model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestModels.hpp"
#include "tests/support/LogCapture.hpp"

namespace ostrelline {
namespace {

using S = PocketTtsSynthesizer;
using L = PocketTtsLanguage;
using Chunks = std::vector<S::TextChunk>;
using Pieces = std::vector<std::string>;

// Built once on first use and then shared by the tests as a const reference. The lambda keeps the
// serialized model local, so the string is gone once the tokenizer exists.
const SentencePieceTokenizer& tokenizer() {
    static const SentencePieceTokenizer instance = [] {
        const std::string model = pockettest::wordTokenizerModel();
        return SentencePieceTokenizer(std::vector<std::uint8_t>(model.begin(), model.end()));
    }();
    return instance;
}

TEST(PocketTtsText, TokenizerCountsWordsAndMarks) {
    // The test vocabulary: a listed word after a blank is one token, any other character one each.
    EXPECT_EQ(tokenizer().encode("one two three.").size(), 4u);
    // The three tokens are "Dr", "." and "smith"; the word at the start counts like one after a
    // blank. The budgets in the tests below rest on this counting.
    EXPECT_EQ(tokenizer().encode("Dr. smith").size(), 3u);
}

TEST(PocketTtsText, SplitsSentences) {
    // Each closing mark ends a piece of its own, so "?!" and "..." leave single marks behind. The
    // same French text runs under two languages because "m." is a title in French but ends a
    // sentence in English. Text of blanks alone gives an empty list.
    const struct {
        std::string text;
        L language;
        Pieces expected;
    } cases[] = {
        {"Dr. smith went home. it cost 3.5 dollars.", L::english, {"Dr. smith went home.", "it cost 3.5 dollars."}},
        {"J. R. wrote it. done", L::english, {"J. R. wrote it.", "done"}},
        {"why?! yes...", L::english, {"why?", "!", "yes.", ".", "."}},
        {"voir m. dupont. oui", L::french24L, {"voir m. dupont.", "oui"}},
        {"voir m. dupont. oui", L::english, {"voir m.", "dupont.", "oui"}},
        {"voir mme. dupont.", L::french24L, {"voir mme. dupont."}},
        {"  \t ", L::english, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(S::splitSentences(c.text, c.language), c.expected) << c.text;
}

TEST(PocketTtsText, LongRunsOfPeriodsThatEndNoSentence) {
    // Titles, initials and decimal points in the tens of thousands: each period
    // is judged by the word before it alone, so the text is walked once.
    const auto repeated = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    // 30,000 titles followed by one word that really ends the sentence. The " ok" added below must
    // come out as the only other piece.
    const std::string titles = repeated("Dr. ", 30000) + "smith.";
    for (const std::string& text : {titles, repeated("J. ", 30000) + "done.", "1" + repeated(".5", 30000) + " dollars."})
        EXPECT_EQ(S::splitSentences(text + " ok", L::english), (Pieces{text, "ok"})) << text.substr(0, 12);
    // Each title is two tokens: 25 to a chunk of 50, the last holding "Dr. smith."
    const Chunks chunks = S::chunkTextWithMetadata(titles, tokenizer(), 50, L::english);
    // 30,000 titles at 25 per chunk fill 1200 chunks and leave "smith." alone. The lone word takes
    // the last title of chunk 1200, so that chunk has 24 titles and the count is still 1201.
    ASSERT_EQ(chunks.size(), 1201u);
    // 24 titles with a blank after them plus one without make 25, or 50 tokens. The flag is false
    // for the first piece of a split sentence and true for the later ones.
    EXPECT_EQ(chunks.front(), (S::TextChunk{repeated("Dr. ", 24) + "Dr.", false}));
    EXPECT_EQ(chunks.back(), (S::TextChunk{"Dr. smith.", true}));
}

// Covers the two finer cuts and their combination. With a budget of 4, "three four five six
// seven," has six tokens and is cut at words: "three four five six" fits, but "seven," would stand
// alone, so "six" moves over to it.
TEST(PocketTtsText, SplitsClausesAndWords) {
    EXPECT_EQ(S::splitAtClauseBoundaries("it cost 1,000 dollars, more or less; ok:"),
              (Pieces{"it cost 1,000 dollars,", "more or less;", "ok:"}));
    // A comma ends a clause even with no blank after it, while the one between the digits of 1,000
    // above does not.
    EXPECT_EQ(S::splitAtClauseBoundaries(",a"), (Pieces{",", "a"}));

    // A single word over the budget stays whole, since there is no smaller cut, and a double blank
    // between words becomes one.
    const struct {
        std::string text;
        int maxTokens;
        Pieces expected;
    } words[] = {
        // The lone last word takes the previous piece's last word.
        {"one two three four five", 2, {"one two", "three", "four five"}},
        {"one two three four", 2, {"one two", "three four"}},
        {"supercalifragilistic", 2, {"supercalifragilistic"}},
        {"one  two", 5, {"one two"}},
    };
    for (const auto& c : words) EXPECT_EQ(S::splitAtWordBoundaries(c.text, tokenizer(), c.maxTokens), c.expected) << c.text;

    // Clauses are packed; one over the budget is cut at words.
    EXPECT_EQ(S::splitOversizedSentence("one two, three four five six seven, eight.", tokenizer(), 4),
              (Pieces{"one two,", "three four five", "six seven,", "eight."}));
    // Empty input gives one empty piece, not an empty list.
    EXPECT_EQ(S::splitOversizedSentence("", tokenizer(), 4), (Pieces{""}));
}

TEST(PocketTtsText, ChunksWithinTheBudget) {
    // Text without words still gives one empty chunk. Curly quotes become plain ones in both
    // languages, but guillemets change only in French. In the merging case two sentences of 3
    // tokens reach the budget of 6 exactly, and the third would make 9.
    const struct {
        std::string text;
        int maxTokens;
        L language;
        Chunks expected;
    } cases[] = {
        {"  one two three \n", 50, L::english, {{"one two three", false}}},
        {" \n\t ", 50, L::english, {{"", false}}},
        {"\u2018hi\u2019 \u201Cthere\u201D", 50, L::english, {{"'hi' \"there\"", false}}},
        {"\u00ABoui\u00BB\u00A0!", 50, L::french24L, {{"\"oui\" !", false}}},
        {"\u00ABoui\u00BB", 50, L::english, {{"\u00ABoui\u00BB", false}}},
        // Pieces of a split sentence never merge with whole sentences.
        {"one two three four five. six seven.", 4, L::english,
         {{"one two three", false}, {"four five.", true}, {"six seven.", false}}},
        // Whole sentences merge while they fit.
        {"one two. three four. five six.", 6, L::english, {{"one two. three four.", false}, {"five six.", false}}},
        {"one two three four five six seven eight", 3, L::english,
         {{"one two three", false}, {"four five six", true}, {"seven eight", true}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S::chunkTextWithMetadata(c.text, tokenizer(), c.maxTokens, c.language), c.expected) << c.text;
}

TEST(PocketTtsText, NormalizesForSpeech) {
    const std::string pad(8, ' ');
    // Two words get eight leading blanks and 3 frames after the end of speech, while five words
    // get neither the blanks nor more than 1 frame. A chunk marked mid keeps its lower case, gets
    // no period and no blanks. Trailing ",;" gives way to a period, and empty text becomes the
    // blanks alone.
    const struct {
        std::string text;
        bool mid;
        L language;
        std::string expected;
        int frames;
    } cases[] = {
        {"hello world", false, L::english, pad + "Hello world.", 3},
        {"one two three four five", false, L::english, "One two three four five.", 1},
        {"  one,\n two  ", true, L::english, "one, two", 1},
        {"wait,;", false, L::english, pad + "Wait.", 3},
        {"", false, L::english, pad, 3},
        {"\u201Cquoted\u201D  text!", false, L::english, pad + "\"quoted\" text!", 3},
        {"\u00DFig deal", false, L::english, pad + "SSig deal.", 3},
        {"oui\u00A0!", false, L::french24L, pad + "Oui !", 3},
        {"why?", false, L::english, pad + "Why?", 3},
    };
    for (const auto& c : cases) {
        const auto normalized = S::normalizeText(c.text, c.mid, c.language);
        EXPECT_EQ(normalized.text, c.expected) << c.text;
        EXPECT_EQ(normalized.framesAfterEos, c.frames) << c.text;
    }
}

TEST(PocketTtsText, FrameBudgets) {
    // The results fit 12.5 × (words + 2), rounded down: one word gives 37.5, so 37, and ten give
    // 150. Only blanks separate words, so "a\tb" counts as one, and leading blanks add nothing.
    const std::pair<std::string, int> cases[] = {
        {"", 25}, {"one", 37}, {"a b", 50}, {"a\tb", 37}, {"   a b", 50}, {"a b c d", 75},
        {"a b c d e f g h i j", 150},
    };
    for (const auto& [text, frames] : cases) EXPECT_EQ(S::estimateMaxFrames(text), frames) << text;
}

TEST(PocketTtsText, EmbedsAndClampsTokens) {
    velmora::testsupport::LogCapture logs;
    PocketTtsConstantsBundle constants;
    // Three rows of 1024, row r filled with r, so the value in a result names the row it came
    // from. The valid IDs are 0 to 2.
    for (int row = 0; row < 3; ++row) constants.textEmbedTable.insert(constants.textEmbedTable.end(), 1024, float(row));
    EXPECT_TRUE(S::embedTokens({}, constants).empty());
    const auto rows = S::embedTokens({-1, 1, 3}, constants);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], std::vector<float>(1024, 0.0f));
    EXPECT_EQ(rows[1], std::vector<float>(1024, 1.0f));
    EXPECT_EQ(rows[2], std::vector<float>(1024, 2.0f));
    EXPECT_TRUE(logs.contains("Token ID -1 out of range [0, 3), clamping"));
    EXPECT_TRUE(logs.contains("Token ID 3 out of range [0, 3), clamping"));
    // Exactly two warnings means that the valid ID 1 logged nothing.
    EXPECT_EQ(logs.count("out of range"), 2u);
}

TEST(PocketTtsText, StepInputs) {
    const auto nan = S::createNaNSequence();
    EXPECT_EQ(nan->shape(), (std::vector<std::int64_t>{1, 1, 32}));
    // NaN is not equal to itself, so comparing whole vectors would fail even for a correct result;
    // each element is tested instead.
    for (const float v : nan->toFloats()) EXPECT_TRUE(std::isnan(v));
    // Longer than the 32 values a step takes, to show that both builders use the first 32 and
    // ignore the other eight.
    std::vector<float> latent(40);
    for (std::size_t i = 0; i < latent.size(); ++i) latent[i] = float(i);
    const auto sequence = S::createSequenceFromLatent(latent);
    EXPECT_EQ(sequence->shape(), (std::vector<std::int64_t>{1, 1, 32}));
    EXPECT_EQ(sequence->toFloats(), std::vector<float>(latent.begin(), latent.begin() + 32));
    const auto bos = S::createBosEmbedding(latent);
    EXPECT_EQ(bos->shape(), (std::vector<std::int64_t>{32}));
    EXPECT_EQ(bos->floatValue(31), 31.0f);
}

TEST(PocketTtsText, ModelStoreBindings) {
    PocketTtsModelStore outer(L::english, std::nullopt, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    PocketTtsModelStore inner(L::german, std::nullopt, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    const std::string missing = "Processing failed: PocketTtsSynthesizer requires a model store context.";
    EXPECT_EQ(pockettest::failure([] { S::currentModelStore(); }), missing);
    S::withModelStore(outer, [&] {
        // Compares addresses, which shows that the bound store is this very object and not a copy.
        EXPECT_EQ(&S::currentModelStore(), &outer);
        // A nested binding hides the outer one, and the body's return value comes back through the
        // call. The outer store must be current again afterwards.
        const int seen = S::withModelStore(inner, [&] { return int(S::currentModelStore().language()); });
        EXPECT_EQ(seen, int(L::german));
        EXPECT_EQ(&S::currentModelStore(), &outer);
        // The binding belongs to the thread that made it: a new thread finds none, although the
        // outer one is still active here. The join keeps the thread inside the binding's lifetime.
        std::thread([&] { EXPECT_EQ(pockettest::failure([] { S::currentModelStore(); }), missing); }).join();
    });
    EXPECT_EQ(pockettest::failure([] { S::currentModelStore(); }), missing);
}

}  // namespace
}  // namespace ostrelline
