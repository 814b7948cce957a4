// A decoder's cache steps (read_state, slice_update, write_state, attention
// over the cache) updated in place give the bits of the same steps run as
// written, for the state buffers and for every output. A cache fed back as
// an input and output (or an op's result) read by nothing after its
// slice_update is updated where it lies: the bytes its step allocates.

#include <gtest/gtest.h>

#include "platform/coreml/CoreML.hpp"
#include "platform/coreml/mil/Kernel.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

using namespace coreml;
using optest::floatBits;
using optest::randomValues;
using testsupport::Var;
namespace lit = testsupport::lit;

/// The heads, cache positions, depth and query rows of a step.
struct Dims {
    int64_t H, S, E, L;
};

/// How the program uses the cache besides writing it back and attending over it.
enum class Use {
    attentionOnly,  // updated in place, attention reads the state's buffer
    copied,         // the updated cache is also an output: updated in place, read as a copy
    readAsWritten,  // the cache as read is also an output: no in-place update
};

/// One decoding step over two fp16 caches [1, H, S, E] in the states "k"
/// and "v": the rows "k_row"/"v_row" written at "pos", attention of
/// "query" [1, H, L, E] over the positions up to it.
std::shared_ptr<MLModel> writeStep(const std::filesystem::path& dir, Use use, const Dims& d) {
    const auto [H, S, E, L] = d;
    testsupport::ModelBuilder model;
    auto& f = model.function();
    const std::vector<int64_t> cacheShape{1, H, S, E};
    Var keys = f.state("k", "fp16", cacheShape), values = f.state("v", "fp16", cacheShape);
    Var query = f.input("query", "fp16", {1, H, L, E});
    Var keyRow = f.input("k_row", "fp16", {1, H, 1, E}), valueRow = f.input("v_row", "fp16", {1, H, 1, E});
    Var position = f.input("pos", "int32", {1});
    Var begin = f.op("concat", {{"values", std::vector<Var>{f.constant("int32", {2}, {0, 0}, "", true), position,
                                                            f.constant("int32", {1}, {0}, "", true)}},
                                {"axis", lit::i32(0)}},
                     "int32", {4});
    Var end = f.op("add", {{"x", begin}, {"y", f.constant("int32", {4}, {1, double(H), 1, double(E)}, "", true)}}, "int32", {4});
    Var positions = f.op("range_1d", {{"start", lit::i32(0)}, {"end", lit::i32(S)}, {"step", lit::i32(1)}}, "int32", {S});
    Var visible = f.op("less_equal", {{"x", positions}, {"y", position}}, "bool", {S});
    Var mask = f.op("reshape", {{"x", visible}, {"shape", lit::ints({1, 1, 1, S})}}, "bool", {1, 1, 1, S});
    const auto cached = [&](const Var& state, const Var& row, const std::string& name) {
        Var cache = f.op("read_state", {{"input", state}}, "fp16", cacheShape);
        Var updated = f.op("slice_update", {{"x", cache}, {"update", row}, {"begin", begin}, {"end", end}}, "fp16", cacheShape);
        f.call("write_state", {{"input", state}, {"data", updated}});
        if (use == Use::copied) f.output(f.op("identity", {{"x", updated}}, "fp16", cacheShape, name + "_updated"));
        if (use == Use::readAsWritten) f.output(f.op("identity", {{"x", cache}}, "fp16", cacheShape, name + "_read"));
        return updated;
    };
    Var k = cached(keys, keyRow, "k"), v = cached(values, valueRow, "v");
    f.output(f.op("scaled_dot_product_attention", {{"query", query}, {"key", k}, {"value", v}, {"attn_mask", mask}}, "fp16",
                  {1, H, L, E}, "attention"));
    return MLModel::load(model.write(dir));
}

std::vector<uint16_t> bitsOf(const MLMultiArray& a) {
    std::vector<uint16_t> bits(static_cast<std::size_t>(a.count()));
    for (int64_t i = 0; i < a.count(); ++i) {
        bits[static_cast<std::size_t>(i)] = platform::dsp::floatToHalf(static_cast<float>(a.value(i)));
    }
    return bits;
}

/// A fp16 state buffer whose rows are padded (not contiguous), owning its memory.
std::shared_ptr<MLMultiArray> paddedCache(const Dims& d) {
    const auto [H, S, E, L] = d;
    const int64_t rowStride = E + 3;
    auto* memory = new uint16_t[static_cast<std::size_t>(H * S * rowStride)]();
    return MLMultiArray::make(memory, {1, H, S, E}, MLMultiArrayDataType::float16, {H * S * rowStride, S * rowStride, rowStride, 1},
                              [](void* p) { delete[] static_cast<uint16_t*>(p); });
}

TEST(StateUpdate, InPlaceCacheStepsMatchTheStepsAsWritten) {
    testsupport::TemporaryDirectory dir;
    struct Case {
        const char* name;
        Use use;
        bool padded;
        Dims dims = {2, 40, 16, 2};
    };
    // The fp16 caches read in place take the attention's fp16 kernels, the
    // copies its float ones: one to four query rows, keys in blocks and
    // value columns in whole vectors and in a tail.
    const Case cases[] = {{"attention reads the state", Use::attentionOnly, false},
                          {"updated cache copied", Use::copied, false},
                          {"padded state buffers", Use::attentionOnly, true},
                          {"one row, a decoder's depth", Use::attentionOnly, false, {2, 300, 128, 1}},
                          {"three rows", Use::attentionOnly, false, {2, 203, 64, 3}},
                          {"four rows, a column tail", Use::attentionOnly, false, {1, 99, 24, 4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [H, S, E, L] = c.dims;
        auto reference = writeStep(dir.path() / (std::string(c.name) + " written.mlmodelc"), Use::readAsWritten, c.dims);
        auto model = writeStep(dir.path() / (std::string(c.name) + ".mlmodelc"), c.use, c.dims);
        auto expectedState = reference->makeState();
        std::shared_ptr<MLState> state;
        if (c.padded) state = std::make_shared<MLState>(std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>{
                          {"k", paddedCache(c.dims)}, {"v", paddedCache(c.dims)}});
        else state = model->makeState();
        // Every position in order (the caches filled), then positions out of
        // order and written twice; values with overflow to infinity (one
        // column's, and in the last step a key's, which makes its head's
        // scores NaN) and below fp16's precision (rounded as they are stored).
        std::vector<int32_t> positions;
        for (int32_t p = 0; p < S; ++p) positions.push_back(p);
        for (const int64_t p : {int64_t{5}, int64_t{1}, S - 1, int64_t{5}, S / 2, S - 2}) positions.push_back(static_cast<int32_t>(p));
        unsigned seed = 1;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const int32_t position = positions[i];
            std::vector<float> keyRow = randomValues(H * E, seed++, -3, 3), valueRow = randomValues(H * E, seed++, -3, 3);
            if (i + 1 == positions.size()) keyRow[0] = 70000.0f;
            valueRow[0] = 70000.0f;
            valueRow[1] = 1.0f + 1.0f / 4096.0f;
            auto inputs = MLDictionaryFeatureProvider{
                {"query", MLFeatureValue(optest::array({1, H, L, E}, randomValues(H * L * E, seed++, -2, 2), MLMultiArrayDataType::float16))},
                {"k_row", MLFeatureValue(optest::array({1, H, 1, E}, keyRow))},
                {"v_row", MLFeatureValue(optest::array({1, H, 1, E}, valueRow))},
                {"pos", MLFeatureValue(optest::array({1}, {static_cast<float>(position)}, MLMultiArrayDataType::int32))}};
            auto expected = reference->prediction(inputs, *expectedState);
            auto out = model->prediction(inputs, *state);
            SCOPED_TRACE("position " + std::to_string(position));
            EXPECT_EQ(floatBits(*out->multiArrayValue("attention")), floatBits(*expected->multiArrayValue("attention")));
            for (const char* name : {"k", "v"}) {
                EXPECT_EQ(bitsOf(*state->multiArray(name)), bitsOf(*expectedState->multiArray(name))) << name;
                if (c.use == Use::copied) {
                    EXPECT_EQ(bitsOf(*out->multiArrayValue(std::string(name) + "_updated")), bitsOf(*expectedState->multiArray(name)));
                }
            }
        }
    }
}

/// How the updated cache's input reaches the slice_update, and what else
/// reads it.
enum class Source {
    opResult,           // cache + 1, read by nothing after the update
    opResultReadAfter,  // cache + 1, doubled after the update
    input,              // the input itself
    inputReadAfter,     // the input, also returned plus 0 after the update
};

/// "cache" [1, 64, 256] with "row" [1, 1, 256] written at row "pos" as
/// "new_cache" (and "later" where something reads the source after it).
std::shared_ptr<MLModel> writeCacheStep(const std::filesystem::path& dir, Source source) {
    testsupport::ModelBuilder model;
    auto& f = model.function();
    const std::vector<int64_t> shape{1, 64, 256};
    Var cache = f.input("cache", "fp32", shape), row = f.input("row", "fp32", {1, 1, 256}), position = f.input("pos", "int32", {1});
    Var begin = f.op("concat", {{"values", std::vector<Var>{f.constant("int32", {1}, {0}, "", true), position,
                                                            f.constant("int32", {1}, {0}, "", true)}},
                                {"axis", lit::i32(0)}},
                     "int32", {3});
    Var end = f.op("add", {{"x", begin}, {"y", f.constant("int32", {3}, {1, 1, 256}, "", true)}}, "int32", {3});
    const bool opResult = source == Source::opResult || source == Source::opResultReadAfter;
    Var x = opResult ? f.op("add", {{"x", cache}, {"y", lit::f32(1)}}, "fp32", shape) : cache;
    f.output(f.op("slice_update", {{"x", x}, {"update", row}, {"begin", begin}, {"end", end}}, "fp32", shape, "new_cache"));
    if (source == Source::opResultReadAfter) f.output(f.op("mul", {{"x", x}, {"y", lit::f32(2)}}, "fp32", shape, "later"));
    if (source == Source::inputReadAfter) f.output(f.op("add", {{"x", x}, {"y", lit::f32(0)}}, "fp32", shape, "later"));
    return MLModel::load(model.write(dir));
}

TEST(StateUpdate, ACacheReadByNothingAfterItsUpdateIsNotCopied) {
    testsupport::TemporaryDirectory dir;
    constexpr int64_t kCacheBytes = 64 * 256 * 4;
    struct Case {
        const char* name;
        Source source;
        bool backedByInput;  // the cache array is also new_cache's backing
        int64_t copies;      // cache-sized buffers a step acquires
    };
    const Case cases[] = {
        {"an op's result taken over", Source::opResult, false, 1},  // the add's result, written by the update
        {"an op's result read after the update", Source::opResultReadAfter, false, 3},
        {"an input without a backing", Source::input, false, 1},
        {"an input backing its own update", Source::input, true, 0},
        {"an input backing its update but read after it", Source::inputReadAfter, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = writeCacheStep(dir.path() / (std::string(c.name) + ".mlmodelc"), c.source);
        const std::vector<float> start = randomValues(64 * 256, 3, -1, 1);
        auto cache = optest::array({1, 64, 256}, start);
        // What the update writes over: the op's result (the cache plus one)
        // or the cache as it stands (updated by every step when it backs the
        // update, as given otherwise).
        std::vector<float> base = start, current = start;
        const bool opResult = c.source == Source::opResult || c.source == Source::opResultReadAfter;
        if (opResult)
            for (float& v : base) v += 1;
        for (const int32_t position : {3, 63, 0}) {
            SCOPED_TRACE("row " + std::to_string(position));
            const std::vector<float> row = randomValues(256, static_cast<unsigned>(position) + 7, -5, 5);
            MLDictionaryFeatureProvider inputs{{"cache", MLFeatureValue(cache)},
                                               {"row", MLFeatureValue(optest::array({1, 1, 256}, row))},
                                               {"pos", MLFeatureValue(optest::array({1}, {static_cast<float>(position)}, MLMultiArrayDataType::int32))}};
            MLPredictionOptions options;
            if (c.backedByInput) options.outputBackings["new_cache"] = cache;
            const std::vector<float> before = c.backedByInput ? current : base;
            const std::size_t acquired = mil::Frame::acquiredBytes();
            auto out = model->prediction(inputs, options);
            EXPECT_EQ(static_cast<int64_t>(mil::Frame::acquiredBytes() - acquired) / kCacheBytes, c.copies);
            std::vector<float> expected = before;
            std::copy(row.begin(), row.end(), expected.begin() + position * 256);
            auto updated = out->multiArrayValue("new_cache");
            if (c.backedByInput) {
                EXPECT_EQ(updated.get(), cache.get());
            }
            EXPECT_EQ(optest::floatBits(*updated), optest::floatBits(*optest::array({1, 64, 256}, expected)));
            if (c.source == Source::opResultReadAfter || c.source == Source::inputReadAfter) {
                // The later reader sees the values from before the update.
                std::vector<float> later = before;
                if (c.source == Source::opResultReadAfter)
                    for (float& v : later) v *= 2;
                EXPECT_EQ(optest::floatBits(*out->multiArrayValue("later")), optest::floatBits(*optest::array({1, 64, 256}, later)));
            }
            if (c.backedByInput) current = expected;
            EXPECT_EQ(optest::floatBits(*cache), optest::floatBits(*optest::array({1, 64, 256}, current))) << "the caller's array";
        }
    }
}

}  // namespace
