// Mandarin front end: phonemizing 1,000 characters over a dictionary of realistic size, and one g2pW
// polyphone choice through a BERT-base-sized stand-in model.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Mandarin/MandarinG2P.hpp"
#include "bench/SpeechModels.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/foundation/Text.hpp"

namespace {

using namespace ostrelline;

/// A small deterministic generator for the synthetic data.
class Random {
public:
    // The multiply and add wrap modulo 2^64, which unsigned arithmetic defines. The low bits of
    // such a generator repeat after short periods, so the shift drops them and returns the top 31
    // bits.
    uint64_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_ >> 33;
    }
    // `n` must not be zero. The callers here ask for at most 5,000, tiny against 2^31, so the
    // modulo's bias is negligible.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    // The fixed seed starts each generator on the same sequence, so the dictionary and the text
    // are the same on every run, whichever is built first.
    uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// The start of the CJK Unified Ideographs block. With 20,000 characters the last is U+9C1F, still
// inside the block.
constexpr uint32_t firstCharacter = 0x4E00;
constexpr std::size_t characterCount = 20000;
constexpr std::size_t phraseCount = 300000;

const std::vector<std::string>& syllables() {
    static const std::vector<std::string> list = {
        "zh\u014Dng", "gu\u00F3", "r\u00E9n", "m\u00EDn", "h\u01CEo", "n\u01D0", "sh\u00EC", "b\u00F9",  "y\u012B",
        "g\u00E8",    "ti\u0101n", "xi\u00E0", "d\u00E0", "xi\u01CEo", "sh\u0101n", "shu\u01D0", "hu\u0101", "l\u00FC",
        "xu\u00E9",   "ji\u0101", "w\u01D2", "m\u0101", "de", "le",
    };
    return list;
}

// Index 0 gives U+4E00. An index of `characterCount` or more gives a character with no entry in
// the synthetic dictionary.
std::string character(std::size_t index) {
    std::string out;
    platform::text::appendScalar(out, static_cast<char32_t>(firstCharacter + index));
    return out;
}

/// 20,000 characters (every seventh with a second reading) and 300,000
/// phrases of two to four characters.
const MandarinPinyinDict& syntheticDictionary() {
    // Built on the first call and then shared, so the 300,000 phrases are generated once per
    // process.
    static const MandarinPinyinDict dict = [] {
        Random random;
        MandarinPinyinDict::Singles singles;
        for (std::size_t c = 0; c < characterCount; ++c) {
            std::vector<std::string> readings = {syllables()[random.below(syllables().size())]};
            // Applies to c = 0, 7, 14 and so on. The second reading is drawn independently, so it
            // can equal the first.
            if (c % 7 == 0) readings.push_back(syllables()[random.below(syllables().size())]);
            singles[static_cast<uint32_t>(firstCharacter + c)] = std::move(readings);
        }
        MandarinPinyinDict::Phrases phrases;
        // The loop runs until the container holds enough phrases, not for a fixed number of draws,
        // so a repeated phrase doesn't leave the dictionary short.
        while (phrases.size() < phraseCount) {
            const std::size_t length = 2 + random.below(3);
            std::string phrase;
            std::vector<std::string> readings;
            for (std::size_t k = 0; k < length; ++k) {
                // Phrases and `mixedText` both draw from the first 5,000 characters, so phrases do
                // occur in the text. About 100,000 two-character phrases over 25 million possible
                // pairs match roughly 0.4% of neighbouring Han characters.
                phrase += character(random.below(characterCount / 4));
                readings.push_back(syllables()[random.below(syllables().size())]);
            }
            phrases.emplace(std::move(phrase), std::move(readings));
        }
        return MandarinPinyinDict(std::move(phrases), std::move(singles));
    }();
    return dict;
}

/// 1,000 characters: Han text with punctuation, numbers, a date and Latin words.
std::string mixedText() {
    Random random;
    std::string text;
    std::size_t count = 0;
    // The length is tested before a piece is added, so the text can pass 1,000: a date appended at
    // 999 ends it at 1,008. `count` is in characters, not bytes, so each branch must add its
    // literal's character count.
    while (count < 1000) {
        // Values 0 to 4 pick the special pieces, one draw in 40 each; the other 35 give a Han
        // character.
        const std::size_t pick = random.below(40);
        if (pick == 0) {
            text += "，";
            count += 1;
        } else if (pick == 1) {
            text += "。";
            count += 1;
        } else if (pick == 2) {
            text += "2024年3月5日";
            count += 9;
        } else if (pick == 3) {
            text += " OK ";
            count += 4;
        } else if (pick == 4) {
            text += "12.5%";
            count += 5;
        } else {
            text += character(random.below(characterCount / 4));
            count += 1;
        }
    }
    return text;
}

void BM_PhonemizeMixedText(benchmark::State& state) {
    // No g2pW model is passed in, so its inference cost, timed separately below, stays out of this
    // figure.
    const MandarinG2P g2p(syntheticDictionary(), std::nullopt, nullptr);
    const std::string text = mixedText();
    // Counted from the finished text, since the length can overshoot 1,000.
    state.counters["characters"] = static_cast<double>(platform::text::graphemeCount(text));
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
}
BENCHMARK(BM_PhonemizeMixedText)->Unit(benchmark::kMillisecond);

// A BERT-base-sized stand-in for g2pw.mlmodelc: 12 layers of width 768 with
// 12 heads and a 3072-wide feed-forward part, 512 tokens, then one catalogue
// score per label at the target position.
constexpr int64_t kTokens = 512, kWidth = 768, kHeads = 12, kLayers = 12, kFeedForward = 3072, kVocab = 8000, kLabels = 900;

// Sums token, type and position embeddings, runs the encoder layers, then scores a single
// position. The weights are random, so the scores mean nothing; only the amount of work matters.
void writeBertStandIn(const std::filesystem::path& dir) {
    using speechbench::Var;
    namespace lit = speechbench::lit;
    speechbench::ModelBuilder model;
    auto& f = model.function();
    speechbench::Weights w;
    // The width must divide evenly by the heads, here 768 / 12 = 64, or the reshapes in `heads`
    // would change the element count.
    const int64_t T = kTokens, D = kWidth, H = kHeads, dh = D / H;
    const std::string dtype = "fp32";
    Var ids = f.input("input_ids", "int32", {1, T});
    Var mask = f.input("attention_mask", "int32", {1, T});
    Var types = f.input("token_type_ids", "int32", {1, T});
    Var target = f.input("target_position", "int32", {1});
    // The result is declared with the shape of `a`, so the operand that already has the full shape
    // goes first.
    auto add = [&](const Var& a, const Var& b) { return f.op("add", {{"x", a}, {"y", b}}, dtype, a.shape); };
    Var x = f.op("gather", {{"x", f.constant(dtype, {kVocab, D}, w.uniform(kVocab * D, 0.05))}, {"indices", ids}, {"axis", lit::i32(0)}},
                 dtype, {1, T, D});
    x = add(x, f.op("gather", {{"x", f.constant(dtype, {2, D}, w.uniform(2 * D, 0.05))}, {"indices", types}, {"axis", lit::i32(0)}},
                    dtype, {1, T, D}));
    // The sequence length is fixed, so the position table is added whole, with no lookup.
    x = add(x, f.constant(dtype, {1, T, D}, w.uniform(T * D, 0.05)));
    x = speechbench::layerNorm(f, w, x, dtype);
    // Padding positions get -10000 before the softmax.
    Var maskFloat = f.op("cast", {{"x", mask}, {"dtype", lit::str("fp32")}}, dtype, {1, T});
    // Mask 1 becomes (1 - 1) × 10000 = 0 and mask 0 becomes -10000, which leaves a padded position
    // practically no weight after the softmax.
    Var maskBias = f.op("mul", {{"x", f.op("sub", {{"x", maskFloat}, {"y", lit::f32(1.0)}}, dtype, {1, T})}, {"y", lit::f32(10000.0)}},
                        dtype, {1, T});
    // This shape broadcasts over heads and query positions, so the bias falls on the key axis of
    // the {1, H, T, T} scores.
    maskBias = f.op("reshape", {{"x", maskBias}, {"shape", lit::ints({1, 1, 1, T})}}, dtype, {1, 1, 1, T});
    auto heads = [&](const Var& v) {
        Var r = f.op("reshape", {{"x", v}, {"shape", lit::ints({1, T, H, dh})}}, dtype, {1, T, H, dh});
        return f.op("transpose", {{"x", r}, {"perm", lit::ints({0, 2, 1, 3})}}, dtype, {1, H, T, dh});
    };
    for (int64_t layer = 0; layer < kLayers; ++layer) {
        Var q = heads(speechbench::linear(f, w, x, D, D, dtype)), k = heads(speechbench::linear(f, w, x, D, D, dtype)),
            v = heads(speechbench::linear(f, w, x, D, D, dtype));
        Var scores = f.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(true)}},
                          dtype, {1, H, T, T});
        // For 64 values per head the factor is 1/8.
        scores = f.op("mul", {{"x", scores}, {"y", lit::f32(1.0 / std::sqrt(static_cast<double>(dh)))}}, dtype, scores.shape);
        scores = f.op("add", {{"x", scores}, {"y", maskBias}}, dtype, scores.shape);
        Var p = f.op("softmax", {{"x", scores}, {"axis", lit::i32(-1)}}, dtype, scores.shape);
        Var a = f.op("matmul", {{"x", p}, {"y", v}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                     dtype, {1, H, T, dh});
        // The head axis must move back behind the tokens before the reshape, or the merged rows
        // would mix positions.
        a = f.op("transpose", {{"x", a}, {"perm", lit::ints({0, 2, 1, 3})}}, dtype, {1, T, H, dh});
        a = f.op("reshape", {{"x", a}, {"shape", lit::ints({1, T, D})}}, dtype, {1, T, D});
        x = speechbench::layerNorm(f, w, add(x, speechbench::linear(f, w, a, D, D, dtype)), dtype);
        Var h = speechbench::linear(f, w, x, D, kFeedForward, dtype);
        h = f.op("gelu", {{"x", h}, {"mode", lit::str("EXACT")}}, dtype, h.shape);
        x = speechbench::layerNorm(f, w, add(x, speechbench::linear(f, w, h, kFeedForward, D, dtype)), dtype);
    }
    // Only the target's row goes on, so the label layer multiplies one row instead of 512.
    Var row = f.op("gather", {{"x", x}, {"indices", target}, {"axis", lit::i32(1)}}, dtype, {1, 1, D});
    row = f.op("reshape", {{"x", row}, {"shape", lit::ints({1, D})}}, dtype, {1, D});
    Var logits = speechbench::linear(f, w, row, D, kLabels, dtype);
    f.output(f.op("identity", {{"x", logits}}, dtype, {1, kLabels}, "logits"));
    model.write(dir);
}

void BM_DisambiguateOnePolyphone(benchmark::State& state) {
    static const auto dir = speechbench::cachedModel("g2pw-bert-base-stand-in", writeBertStandIn);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration->threadCount = 8;
    // Characters get ids 1000 to 1299, clear of the special tokens and below `kVocab`, so they
    // stay inside the embedding table.
    std::unordered_map<std::string, int32_t> vocab = {{"[PAD]", 0}, {"[UNK]", 100}, {"[CLS]", 101}, {"[SEP]", 102}};
    std::string catalogText;
    for (std::size_t c = 0; c < 300; ++c) {
        vocab[character(c)] = static_cast<int32_t>(1000 + c);
        // Three labels per character fill the model's 900 outputs exactly: character 0 has labels
        // 0 to 2, character 299 has 897 to 899.
        for (int label = 0; label < 3; ++label) catalogText += character(c) + " L" + std::to_string((c * 3 + label) % kLabels) + "ˋ\n";
    }
    MandarinG2pwModel model(coreml::MLModel::load(dir, configuration), MandarinBertTokenizer(vocab),
                            MandarinPolyphoneCatalog(catalogText), static_cast<std::size_t>(kTokens));
    std::vector<std::string> chars;
    // All 200 are among the 300 characters of the vocabulary and catalogue, so the one at index 42
    // has candidates to choose from.
    for (std::size_t c = 0; c < 200; ++c) chars.push_back(character(c));
    for (auto _ : state) benchmark::DoNotOptimize(model.disambiguate(chars, {42}));
}
BENCHMARK(BM_DisambiguateOnePolyphone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
