// The model runtime on an encoder-shaped program (attention, feed-forward and
// depthwise-convolution blocks at width 1024) and on a decoder step (embedding,
// LSTM, joint). Counters report seconds of compute per second of audio and
// microseconds per decoder step.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/coreml/CoreML.hpp"
#include "platform/coreml/mil/Blob.hpp"

namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

/// A tiny model.mil writer: weights go to a blob file.
class Program {
public:
    // Adds a constant of random fp16 values and returns the name that later lines use for it. The
    // values go into the blob first, because the text line needs the offset that the append
    // returns.
    std::string weight(const std::vector<int64_t>& shape, double scale) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        std::vector<double> values(static_cast<std::size_t>(n));
        // The draw is 0 to 2000, so values run from -scale to +scale in 2001 steps: with scale
        // 0.03, a draw of 0 gives -0.03, 1000 gives 0 and 2000 gives 0.03.
        for (auto& v : values) v = scale * (static_cast<double>(rng_() % 2001) / 1000.0 - 1.0);
        const uint64_t offset = blobs_.appendValues(coreml::mil::DType::fp16, values);
        const std::string name = "w" + std::to_string(counter_++);
        lines_ << "            " << type(shape) << " " << name << " = const()[val = " << type(shape)
               << "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" << offset << ")))];\n";
        return name;
    }
    // Binds the expression to a fresh name and returns it, so calls chain by passing names. The
    // shape is written as the result type without being checked against the expression, so the
    // caller must work it out.
    std::string op(const std::string& text, const std::vector<int64_t>& shape) {
        const std::string name = "v" + std::to_string(counter_++);
        lines_ << "            " << type(shape) << " " << name << " = " << text << ";\n";
        return name;
    }
    // For statements that `op` can't express: several results, or a result whose name is fixed
    // because the program outputs it.
    void raw(const std::string& line) { lines_ << "            " << line << "\n"; }
    static std::string type(const std::vector<int64_t>& shape) {
        std::string t = "tensor<fp16, [";
        for (std::size_t i = 0; i < shape.size(); ++i) t += (i ? ", " : "") + std::to_string(shape[i]);
        return t + "]>";
    }
    // Wraps the collected lines in a `main` function and writes the model directory. Names in
    // `outputs` must have been defined by earlier lines or be inputs. The process id and `name`
    // keep concurrent runs and the two models apart.
    fs::path write(const std::string& name, const std::string& signature, const std::string& outputs) {
        const fs::path dir = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()) + "-" + name + ".mlmodelc");
        fs::create_directories(dir / "weights");
        std::ofstream(dir / "model.mil") << "program(1.3)\n{\n    func main<ios18>(" << signature << ") {\n"
                                         << lines_.str() << "        } -> (" << outputs << ");\n}\n";
        std::ofstream(dir / "coremldata.bin");
        blobs_.write(dir / "weights" / "weight.bin");
        return dir;
    }

private:
    // The fixed seed gives a program the same weights on each run, so timings compare like with
    // like.
    std::mt19937 rng_{7};
    coreml::mil::BlobWriter blobs_;
    std::ostringstream lines_;
    // Shared by weights and operations, so the numbers never repeat within a program: w0, w1, v2
    // and so on.
    int counter_ = 0;
};

constexpr int64_t kWidth = 1024, kHeads = 8, kLayers = 4;
constexpr int64_t kFrames = 125;           // 10 s of audio at 80 ms per encoder frame
// Must follow kFrames: 125 frames of 0.08 s are 10 s.
constexpr double kAudioSeconds = 10.0;

// The static local builds the model once per process, so repeated calls of the benchmark function
// reuse the directory.
fs::path encoderModel() {
    static const fs::path path = [] {
        Program p;
        const int64_t T = kFrames, D = kWidth, H = kHeads, dh = D / H;
        // Holds the name of the running value. Each block normalises it into `n`, transforms that
        // and adds the result back to the unnormalised `x`.
        std::string x = "features";
        for (int64_t layer = 0; layer < kLayers; ++layer) {
            // Feed-forward.
            const std::string w1 = p.weight({4 * D, D}, 0.03), w2 = p.weight({D, 4 * D}, 0.015);
            std::string n = p.op("layer_norm(axes = tensor<int32, [1]>([-1]), x = " + x + ")", {1, T, D});
            std::string h = p.op("linear(weight = " + w1 + ", x = " + n + ")", {1, T, 4 * D});
            h = p.op("silu(x = " + h + ")", {1, T, 4 * D});
            h = p.op("linear(weight = " + w2 + ", x = " + h + ")", {1, T, D});
            x = p.op("add(x = " + x + ", y = " + h + ")", {1, T, D});
            // Self-attention.
            const std::string wq = p.weight({D, D}, 0.03), wk = p.weight({D, D}, 0.03), wv = p.weight({D, D}, 0.03),
                              wo = p.weight({D, D}, 0.03);
            n = p.op("layer_norm(axes = tensor<int32, [1]>([-1]), x = " + x + ")", {1, T, D});
            // Projects the current `n`, captured by reference, and splits width 1024 into 8 heads
            // of 128. Moving the head axis ahead of time lets matmul treat each head as its own
            // 125 x 128 matrix.
            auto heads = [&](const std::string& w) {
                std::string q = p.op("linear(weight = " + w + ", x = " + n + ")", {1, T, D});
                q = p.op("reshape(shape = tensor<int32, [4]>([1, " + std::to_string(T) + ", " + std::to_string(H) + ", " +
                             std::to_string(dh) + "]), x = " + q + ")",
                         {1, T, H, dh});
                return p.op("transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = " + q + ")", {1, H, T, dh});
            };
            const std::string q = heads(wq), k = heads(wk), v = heads(wv);
            std::string s = p.op("matmul(transpose_x = bool(false), transpose_y = bool(true), x = " + q + ", y = " + k + ")", {1, H, T, T});
            // The factor is about 0.0884, or 1/sqrt(128) for heads 128 wide. It is a literal, so
            // it does not follow changes to kWidth or kHeads.
            s = p.op("mul(x = " + s + ", y = fp16(0x1.6a1p-4))", {1, H, T, T});
            s = p.op("softmax(axis = int32(-1), x = " + s + ")", {1, H, T, T});
            std::string a = p.op("matmul(transpose_x = bool(false), transpose_y = bool(false), x = " + s + ", y = " + v + ")", {1, H, T, dh});
            // Frames must come before heads again, or the reshape would join values of different
            // frames into one row.
            a = p.op("transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = " + a + ")", {1, T, H, dh});
            a = p.op("reshape(shape = tensor<int32, [3]>([1, " + std::to_string(T) + ", " + std::to_string(D) + "]), x = " + a + ")", {1, T, D});
            a = p.op("linear(weight = " + wo + ", x = " + a + ")", {1, T, D});
            x = p.op("add(x = " + x + ", y = " + a + ")", {1, T, D});
            // Convolution module: pointwise, depthwise (kernel 9), pointwise.
            const std::string pw1 = p.weight({D, D}, 0.03), dw = p.weight({D, 1, 9}, 0.3), pw2 = p.weight({D, D}, 0.03);
            n = p.op("layer_norm(axes = tensor<int32, [1]>([-1]), x = " + x + ")", {1, T, D});
            std::string c = p.op("linear(weight = " + pw1 + ", x = " + n + ")", {1, T, D});
            c = p.op("transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = " + c + ")", {1, D, T});
            // With as many groups as channels, each channel has its own 9-tap filter. Padding 4 on
            // both sides keeps the length, 125 + 8 - 9 + 1 = 125, which the residual add needs.
            c = p.op("conv(dilations = tensor<int32, [1]>([1]), groups = int32(" + std::to_string(D) +
                         "), pad = tensor<int32, [2]>([4, 4]), pad_type = string(\"custom\"), strides = tensor<int32, [1]>([1]), weight = " + dw +
                         ", x = " + c + ")",
                     {1, D, T});
            c = p.op("silu(x = " + c + ")", {1, D, T});
            c = p.op("transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = " + c + ")", {1, T, D});
            c = p.op("linear(weight = " + pw2 + ", x = " + c + ")", {1, T, D});
            x = p.op("add(x = " + x + ", y = " + c + ")", {1, T, D});
        }
        // Written raw because the output list refers to the name `encoded`.
        p.raw(Program::type({1, kFrames, kWidth}) + " encoded = layer_norm(axes = tensor<int32, [1]>([-1]), x = " + x + ");");
        return p.write("encoder", Program::type({1, kFrames, kWidth}) + " features", "encoded");
    }();
    return path;
}

fs::path decoderModel() {
    static const fs::path path = [] {
        Program p;
        const int64_t H = 640, V = 1025;
        // The LSTM matrices have 4 * 640 = 2560 rows, one block of 640 for each of the three gates
        // and the cell candidate.
        const std::string table = p.weight({V, H}, 0.1), wih = p.weight({4 * H, H}, 0.05), whh = p.weight({4 * H, H}, 0.05);
        const std::string joint = p.weight({V + 5, H}, 0.05);
        std::string e = p.op("gather(axis = int32(0), indices = targets, x = " + table + ")", {1, 1, H});
        // Puts the sequence axis first for the LSTM; both swapped axes are 1, so the shape stays
        // the same.
        e = p.op("transpose(perm = tensor<int32, [3]>([1, 0, 2]), x = " + e + ")", {1, 1, H});
        p.raw(Program::type({1, 1, H}) + " seq, " + Program::type({1, H}) + " h_out, " + Program::type({1, H}) +
              " c_out = lstm(initial_c = c_in, initial_h = h_in, output_sequence = bool(true), weight_hh = " + whh +
              ", weight_ih = " + wih + ", x = " + e + ");");
        // The C++ variable holds a generated name; the model's own `logits` is the relu result on
        // the next line.
        std::string logits = p.op("linear(weight = " + joint + ", x = h_out)", {1, V + 5});
        p.raw(Program::type({1, V + 5}) + " logits = relu(x = " + logits + ");");
        return p.write("decoder", "tensor<fp16, [1, 640]> c_in, tensor<fp16, [1, 640]> h_in, tensor<int32, [1, 1]> targets",
                       "logits, h_out, c_out");
    }();
    return path;
}

// Loading and filling the input stay outside the timed loop, so only predictions are measured.
void EncoderForward(benchmark::State& state) {
    auto model = coreml::MLModel::load(encoderModel());
    auto features = MLMultiArray::make({1, kFrames, kWidth}, MLMultiArrayDataType::float16);
    for (int64_t i = 0; i < features->count(); ++i) features->setValue(i, std::sin(0.01 * static_cast<double>(i)));
    coreml::MLDictionaryFeatureProvider inputs{{"features", features}};
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    // The inverted rate is elapsed time over audio processed: 20 iterations in 4 s cover 200 s of
    // audio and give 0.02.
    state.counters["compute_s_per_audio_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kAudioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(EncoderForward)->Unit(benchmark::kMillisecond)->UseRealTime();

// The returned states are not fed back, so each iteration repeats the same step on the same
// inputs. The 640 here must match H in decoderModel.
void DecoderStep(benchmark::State& state) {
    auto model = coreml::MLModel::load(decoderModel());
    auto h = MLMultiArray::make({1, 640}, MLMultiArrayDataType::float16);
    auto c = MLMultiArray::make({1, 640}, MLMultiArrayDataType::float16);
    auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    coreml::MLDictionaryFeatureProvider inputs{{"h_in", h}, {"c_in", c}, {"targets", token}};
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
}
BENCHMARK(DecoderStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
