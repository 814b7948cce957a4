// The bridge's own cost per serve-mode request, without any model work: one
// second of PCM decoded from its JSON line and base64, checked, padded with
// trailing silence, handed to an engine that answers at once, and the reply
// encoded and written.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/BridgeProtocol.hpp"
#include "bridge/ParakeetEngine.hpp"
#include "bridge/ParakeetRuntime.hpp"
#include "bridge/VelmoraParakeetBridge.hpp"

namespace {

using namespace velmora::bridge;

class ImmediateEngine final : public ParakeetEngine {
public:
    std::string transcribe(const std::vector<float>& samples) override {
        benchmark::DoNotOptimize(samples.data());
        return " hello world ";
    }
};

std::string pcmRequestLine(int samples) {
    std::vector<float> pcm(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) pcm[static_cast<std::size_t>(i)] = 0.25f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * i / 16000.0f);
    BridgeRequest request;
    request.command = "transcribe";
    request.pcmData = std::vector<std::uint8_t>(pcm.size() * 4);
    std::memcpy(request.pcmData->data(), pcm.data(), request.pcmData->size());
    request.sampleRate = 16000;
    return request.encode();
}

// Points standard output at /dev/null while the benchmark writes replies.
class DiscardedStandardOutput {
public:
    DiscardedStandardOutput() : saved_(::dup(STDOUT_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (saved_ < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) throw std::runtime_error("cannot redirect stdout");
        ::close(null);
    }
    ~DiscardedStandardOutput() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    DiscardedStandardOutput(const DiscardedStandardOutput&) = delete;
    DiscardedStandardOutput& operator=(const DiscardedStandardOutput&) = delete;

private:
    int saved_;
};

void BM_ServeRequestOverhead(benchmark::State& state) {
    ::unsetenv("VELMORA_DEBUG_TRANSCRIPT");
    ::unsetenv("VELMORA_PARAKEET_VARIANT");
    const std::string line = pcmRequestLine(static_cast<int>(state.range(0)));
    ParakeetRuntime runtime(std::make_unique<ImmediateEngine>());
    DiscardedStandardOutput discard;
    for (auto _ : state) {
        const BridgeRequest request = BridgeRequest::decode(line);
        VelmoraParakeetBridge::respond(request, runtime);
    }

}
BENCHMARK(BM_ServeRequestOverhead)->Arg(16000)->Arg(16000 * 30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
