// A loaded model's later predictions allocate nothing beyond their outputs:
// every heap allocation of the process (malloc and its kin, operator new,
// anonymous mappings) is counted around repeated predictions of small
// written models. The allocator hooks replace the C library's entry points
// for this test executable only. With VELMORA_TRACE_ALLOCATIONS set, the
// stack of every counted allocation goes to stderr (addr2line -i -e the
// executable turns the offsets into lines).

#include <execinfo.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"
#include "tests/support/MilModelWriter.hpp"

// A sanitizer owns the allocator: our malloc would sit in front of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef VELMORA_COUNT_ALLOCATIONS
// The sanitizer branches above define the macro as 0, and a Clang build without a sanitizer leaves
// it undefined, so this default is what turns the hooks on.
#define VELMORA_COUNT_ALLOCATIONS 1
#endif

namespace {

// Off outside counted(), so model loading, input building and gtest's own work stay out of the
// totals. The counters are atomic because allocations on pool threads add to them too, and
// constant-initialized because malloc runs before dynamic initializers do.
std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};
std::atomic<int64_t> allocatedBytes{0};

std::atomic<bool> tracing{false};

// Every hook below that hands out memory reports here before it allocates. The hooks may run on
// any thread and at any moment, so this must not depend on anything that itself needs the heap to
// count correctly.
inline void note(std::size_t bytes) {
    if (counting.load(std::memory_order_relaxed)) {
        // Taking the flag down while the stack is captured keeps an allocation made by backtrace()
        // itself from tracing again without end. Such a nested call finds false here and goes
        // straight to the counters.
        if (tracing.exchange(false)) {
            void* frames[16];
            // backtrace_symbols_fd writes straight to descriptor 2, whereas backtrace_symbols
            // would return a malloc'ed array.
            backtrace_symbols_fd(frames, backtrace(frames, 16), 2);
            tracing = true;
        }
        allocations.fetch_add(1, std::memory_order_relaxed);
        allocatedBytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    }
}

}  // namespace

#if VELMORA_COUNT_ALLOCATIONS
extern "C" {
// glibc's own names for its allocator. The replacements forward to these, since calling malloc
// from inside malloc would recurse.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    note(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    note(n * size);
    return __libc_calloc(n, size);
}
// The whole new size is counted, not the growth: going from 100 to 150 bytes adds one allocation
// and 150 bytes.
void* realloc(void* p, std::size_t n) {
    note(n);
    return __libc_realloc(p, n);
}
// Frees are not counted, so a buffer that is released and allocated again on each call still shows
// up. The replacement keeps malloc and free paired on the same allocator.
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t n) {
    note(n);
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    note(n);
    return __libc_memalign(alignment, n);
}
// Reports failure through the return value, as POSIX asks, and leaves *out untouched in that case.
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    note(n);
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
// Anonymous mappings are memory obtained past malloc, so they count. File mappings do not. The raw
// system call avoids calling this function again, and its -1 on failure becomes MAP_FAILED through
// the cast, with errno set by syscall().
void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    if (flags & MAP_ANONYMOUS) note(length);
    return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}
}

// The operators go through the malloc family above and do not call note() themselves, which would
// count the same allocation twice. A request for 0 bytes becomes 1 because operator new must
// return a non-null pointer.
void* operator new(std::size_t n) {
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    // aligned_alloc traditionally wants a size that is a multiple of the alignment, so n is
    // rounded up: 100 bytes at alignment 64 give (100 + 63) / 64 * 64 = 128, and 128 is also what
    // gets counted.
    if (void* p = aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) / static_cast<std::size_t>(a) * static_cast<std::size_t>(a)))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }
#endif

namespace {

using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::Args;
using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::TemporaryDirectory;
using testsupport::Var;
namespace lit = testsupport::lit;

struct Count {
    int64_t allocations = 0;
    int64_t bytes = 0;
};

// Returns what the whole process allocated while f ran, including other threads. The counters are
// global and start from zero here, so calls must not nest or overlap, and the result is copied out
// before the next call resets them.
template <class F>
Count counted(F&& f) {
    allocations = 0;
    allocatedBytes = 0;
    // Counting starts after both counters are cleared and stops before they are read. The getenv
    // call falls inside the window but does not allocate.
    counting = true;
    tracing = std::getenv("VELMORA_TRACE_ALLOCATIONS") != nullptr;
    f();
    counting = false;
    tracing = false;
    return {allocations.load(), allocatedBytes.load()};
}

// Deterministic filler for weights: a sampled sine rather than a rising line, with values within
// plus or minus scale. Element 0 is scale * sin(0.1), about 0.1 * scale.
std::vector<double> ramp(int64_t n, double scale) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = scale * std::sin(0.37 * static_cast<double>(i) + 0.1);
    return v;
}

// Integer arrays repeat 0, 1, 2, 3, 4, so a one-element array holds 0. Other types get a cosine
// wave between -0.1 and 0.1.
std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto a = MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < a->count(); ++i) a->setValue(i, type == MLMultiArrayDataType::int32 ? i % 5 : 0.1 * std::cos(0.3 * i));
    return a;
}

/// An encoder-shaped block over a [1, rows, 64] input whose row count may
/// vary: linear layers, a broadcast add, layer norm, two-head attention
/// (reshape, transpose, products of runtime operands, softmax), a
/// convolution module (pointwise, split, sigmoid gate, depthwise, batch norm,
/// SiLU) and a mean over the rows. The first product is large enough to be
/// split over the pool.
void writeEncoderBlock(const std::filesystem::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    const int64_t D = 64, F = 256, H = 2, dh = D / H;
    Var x = f.input("x", "fp32", {1, -1, D});
    // Rows may range from 1 to 512 while the other two dimensions are fixed. The row counts the
    // tests feed in (3, 96 and 200) must stay within this range.
    f.rangeShape("x", {{1, 1}, {1, 512}, {D, D}}, std::vector<int64_t>{1, 4, D});
    // The weight is stored as {out, in}. Scaling by 1/sqrt(in) keeps the sums over many inputs
    // moderate: 64 inputs give an amplitude of 0.125, 256 inputs give 0.0625.
    auto linear = [&](const Var& v, int64_t in, int64_t out, bool bias) {
        Args args{{"x", v}, {"weight", f.constant("fp32", {out, in}, ramp(out * in, 1.0 / std::sqrt(static_cast<double>(in))))}};
        if (bias) args.push_back({"bias", f.constant("fp32", {out}, ramp(out, 0.01))});
        return f.op("linear", args, "fp32", {1, -1, out});
    };
    Var h = f.op("relu", {{"x", linear(x, D, F, true)}}, "fp32", {1, -1, F});
    h = f.op("add", {{"x", linear(h, F, D, false)}, {"y", f.constant("fp32", {1, 1, D}, ramp(D, 0.2))}}, "fp32", {1, -1, D});
    h = f.op("layer_norm", {{"x", h}, {"axes", lit::ints({-1})}, {"gamma", f.constant("fp32", {D}, ramp(D, 1.0))},
                            {"beta", f.constant("fp32", {D}, ramp(D, 0.1))}, {"epsilon", lit::f32(1e-5)}},
                 "fp32", {1, -1, D});
    // Splits the 64 channels into 2 heads of 32 and moves the head axis forward: 96 rows go from
    // [1, 96, 64] to [1, 96, 2, 32] to [1, 2, 96, 32], so that matmul works on one head at a time.
    auto heads = [&](const Var& v) {
        Var r = f.op("reshape", {{"x", v}, {"shape", lit::ints({1, -1, H, dh})}}, "fp32", {1, -1, H, dh});
        return f.op("transpose", {{"x", r}, {"perm", lit::ints({0, 2, 1, 3})}}, "fp32", {1, H, -1, dh});
    };
    Var q = heads(linear(h, D, D, true)), k = heads(linear(h, D, D, true)), v = heads(linear(h, D, D, true));
    // transpose_y turns k into [1, 2, 32, rows], so the scores are rows by rows for each head.
    // Their size grows with the square of the row count, which makes these intermediates depend
    // strongly on the input shape.
    Var scores = f.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", lit::boolean(true)}}, "fp32", {1, H, -1, -1});
    Var p = f.op("softmax", {{"x", f.op("mul", {{"x", scores}, {"y", lit::f32(0.2)}}, "fp32", {1, H, -1, -1})}, {"axis", lit::i32(-1)}},
                 "fp32", {1, H, -1, -1});
    // Undoes heads(): the same permutation swaps the two middle axes back, and the reshape below
    // joins 2 * 32 into 64 channels so the result can be added to h.
    Var a = f.op("transpose", {{"x", f.op("matmul", {{"x", p}, {"y", v}}, "fp32", {1, H, -1, dh})}, {"perm", lit::ints({0, 2, 1, 3})}}, "fp32",
                 {1, -1, H, dh});
    h = f.op("add", {{"x", h}, {"y", f.op("reshape", {{"x", a}, {"shape", lit::ints({1, -1, D})}}, "fp32", {1, -1, D})}}, "fp32", {1, -1, D});
    // conv expects channels before length, so the rows become the last axis from here on.
    Var c = f.op("transpose", {{"x", h}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, D, -1});
    // Assumes an input of D channels and an odd kernel. The padding then keeps the row count:
    // kernel 5 pads 2 on each side, kernel 1 pads 0. With groups = 1 every filter sees 64
    // channels, with groups = 64 just one.
    auto conv = [&](const Var& in, int64_t out, int64_t kernel, int64_t groups) {
        const int64_t inPerGroup = D / groups, pad = (kernel - 1) / 2;
        return f.op("conv",
                    {{"x", in}, {"weight", f.constant("fp32", {out, inPerGroup, kernel}, ramp(out * inPerGroup * kernel, 0.1))},
                     {"bias", f.constant("fp32", {out}, ramp(out, 0.01))}, {"strides", lit::ints({1})}, {"pad_type", lit::str("custom")},
                     {"pad", lit::ints({pad, pad})}, {"dilations", lit::ints({1})}, {"groups", lit::i32(groups)}},
                    "fp32", {1, out, -1});
    };
    // The pointwise convolution doubles the channels to 128 so that the split leaves two halves of
    // 64. The second half, passed through a sigmoid, scales the first.
    auto halves = f.ops("split", {{"x", conv(c, 2 * D, 1, 1)}, {"axis", lit::i32(1)}, {"num_splits", lit::i32(2)}},
                        {Var{"glu_a", "fp32", {1, D, -1}}, Var{"glu_b", "fp32", {1, D, -1}}});
    c = f.op("mul", {{"x", halves[0]}, {"y", f.op("sigmoid", {{"x", halves[1]}}, "fp32", {1, D, -1})}}, "fp32", {1, D, -1});
    c = f.op("batch_norm",
             {{"x", conv(c, D, 5, D)}, {"mean", f.constant("fp32", {D}, ramp(D, 0.1))}, {"variance", f.constant("fp32", {D}, std::vector<double>(D, 1.0))},
              {"gamma", f.constant("fp32", {D}, ramp(D, 1.0))}, {"beta", f.constant("fp32", {D}, ramp(D, 0.1))}, {"epsilon", lit::f32(1e-5)}},
             "fp32", {1, D, -1});
    c = f.op("silu", {{"x", c}}, "fp32", {1, D, -1});
    // This output is taken from the attention result h, not from the convolution branch c, and its
    // size follows the row count. The mean below drops the row axis and is [1, 64] for any input,
    // so one model covers both a varying and a fixed output shape.
    f.output(f.op("softmax", {{"x", h}, {"axis", lit::i32(-1)}}, "fp32", {1, -1, D}, "probs"));
    f.output(f.op("reduce_mean", {{"x", c}, {"axes", lit::ints({2})}, {"keep_dims", lit::boolean(false)}}, "fp32", {1, D}, "channel_means"));
    model.write(dir);
}

/// What returning the outputs of `result` costs: the allocations of
/// building the same result here (a provider, and per output a fresh array
/// unless a backing is given), with a shape vector per output on top.
Count outputCost(const MLFeatureProvider& result, const coreml::MLPredictionOptions& options) {
    // Names and arrays are collected before counting starts, so this bookkeeping does not loosen
    // the bound.
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> outputs;
    for (const auto& name : result.featureNames()) outputs.emplace_back(name, result.featureValue(name)->multiArrayValue());
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> copy;
    Count cost = counted([&] {
        copy = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        for (const auto& [name, array] : outputs) {
            // An output with a backing is stored as it is and adds no array to the cost, just its
            // entry in the provider.
            auto it = options.outputBackings.find(name);
            copy->set(name, it != options.outputBackings.end() ? it->second : MLMultiArray::make(array->shape(), array->dataType()));
        }
    });
    // One extra allocation per output, with 64 bytes for it, enough for a shape of eight int64_t
    // dimensions. Two outputs add 2 allocations and 128 bytes, also when backings are given.
    cost.allocations += static_cast<int64_t>(outputs.size());
    cost.bytes += static_cast<int64_t>(outputs.size()) * 8 * 8;
    return cost;
}

class SteadyStateAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the hooks both the measured count and the bound would be 0, and every comparison
        // would pass without measuring anything.
        if (!VELMORA_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation hooks are off under a sanitizer";
    }
    TemporaryDirectory tmp;

    static std::shared_ptr<coreml::MLModel> load(const std::filesystem::path& dir, int threads) {
        auto configuration = std::make_shared<coreml::MLModelConfiguration>();
        configuration->threadCount = threads;
        return coreml::MLModel::load(dir, configuration);
    }

    /// Runs `predict` once to warm up, then `calls` more times, and checks
    /// each later call allocates no more than its outputs cost.
    template <class Predict>
    static void expectSteady(const std::string& label, int calls, Predict&& predict,
                             const coreml::MLPredictionOptions& options = {}) {
        std::shared_ptr<MLFeatureProvider> result = predict();
        for (int call = 0; call < calls; ++call) {
            // The previous result is released before the window opens, so no call runs while the
            // result of an earlier one is still held by this function.
            result.reset();
            const Count c = counted([&] { result = predict(); });
            // Worked out anew for each call because the output shapes can change from one call to
            // the next, as they do with alternating shapes.
            const Count bound = outputCost(*result, options);
            // An upper bound, so a cheaper call passes too. Loop index 0 is the second call
            // overall, after the warm-up, hence the + 2 in the message.
            EXPECT_LE(c.allocations, bound.allocations) << label << ", later call " << call + 2;
            EXPECT_LE(c.bytes, bound.bytes) << label << ", later call " << call + 2;
        }
    }
};

TEST_F(SteadyStateAllocation, EncoderBlockCallsAllocateOnlyTheirOutputs) {
    const auto dir = tmp.path() / "EncoderBlock.mlmodelc";
    writeEncoderBlock(dir);
    // One thread and several are both measured, since work handed to a pool could allocate where
    // the single-threaded path does not.
    for (int threads : {1, 4}) {
        auto model = load(dir, threads);
        coreml::MLDictionaryFeatureProvider inputs{{"x", filled({1, 96, 64})}};
        const std::string label = std::to_string(threads) + " threads";
        expectSteady(label, 3, [&] { return model->prediction(inputs); });

        // Into caller-provided output arrays: only the result provider is new.
        coreml::MLPredictionOptions options;
        // The shapes must match the outputs for the 96-row input above.
        options.outputBackings["probs"] = MLMultiArray::make({1, 96, 64}, MLMultiArrayDataType::float32);
        options.outputBackings["channel_means"] = MLMultiArray::make({1, 64}, MLMultiArrayDataType::float32);
        // The options go in twice: to the prediction, which writes into the backings, and to
        // expectSteady, whose bound then leaves out the arrays.
        expectSteady(label + ", output backings", 3, [&] { return model->prediction(inputs, options); }, options);
    }
}

TEST_F(SteadyStateAllocation, FlexibleShapesSettleForEachShapeSeen) {
    const auto dir = tmp.path() / "EncoderBlock.mlmodelc";
    writeEncoderBlock(dir);
    auto model = load(dir, 2);
    coreml::MLDictionaryFeatureProvider small{{"x", filled({1, 3, 64})}}, large{{"x", filled({1, 200, 64})}};
    // The first call of each shape may allocate; afterwards alternating is free.
    model->prediction(small);
    model->prediction(large);
    int turn = 0;
    // The turn is incremented first, so the warm-up call takes small (turn 1) and the six measured
    // calls run large, small, large and so on, three of each.
    expectSteady("alternating shapes", 6, [&] { return model->prediction(++turn % 2 ? small : large); });
}

TEST_F(SteadyStateAllocation, RecurrentStepAllocatesOnlyItsOutputs) {
    using speechbench::WeightStorage;
    struct Case {
        std::string name;
        WeightStorage storage;
        bool quantizedActivations;
    };
    for (const Case& k : {Case{"float weights", WeightStorage::floats, false}, Case{"int8 weights", WeightStorage::int8, false},
                          Case{"int8 weights, 8-bit activations", WeightStorage::int8, true}}) {
        // A directory per case keeps the three models from overwriting each other.
        const auto dir = tmp.path() / (k.name + ".mlmodelc");
        speechbench::writePredictionNetwork(dir, 12, 16, k.storage);
        auto configuration = std::make_shared<coreml::MLModelConfiguration>();
        configuration->threadCount = 1;
        configuration->quantizedActivations = k.quantizedActivations;
        auto model = coreml::MLModel::load(dir, configuration);
        auto targets = filled({1, 1}, MLMultiArrayDataType::int32);
        auto h = filled({2, 1, 16}), c = filled({2, 1, 16});
        coreml::MLDictionaryFeatureProvider inputs{{"targets", targets}, {"h_in", h}, {"c_in", c}};
        expectSteady(k.name + ", decoder step", 5, [&] { return model->prediction(inputs); });

        // The decoder loop: states fed back into the same arrays they came from.
        coreml::MLPredictionOptions options;
        // h and c are both input and output backing, so each call overwrites the state it has just
        // read and the next call continues from it. The values change from call to call while the
        // allocation bound stays the same.
        options.outputBackings["h_out"] = h;
        options.outputBackings["c_out"] = c;
        options.outputBackings["decoder"] = MLMultiArray::make({1, 1, 16}, MLMultiArrayDataType::float32);
        expectSteady(k.name + ", decoder step into its state arrays", 5, [&] { return model->prediction(inputs, options); }, options);
    }
}

}  // namespace
