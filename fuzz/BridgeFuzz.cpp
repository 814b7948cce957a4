// The bridge's outside input: request lines of the serve loop (decoded, then
// answered by a runtime whose engine is scripted, so no model is loaded) and
// the command line.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/BridgeProtocol.hpp"
#include "bridge/VelmoraParakeetBridge.hpp"
#include "fuzz/FuzzTarget.hpp"

namespace {

using namespace velmora;

class ScriptedEngine final : public bridge::ParakeetEngine {
public:
    std::string transcribe(const std::vector<float>& samples) override {
        return samples.size() % 3 == 0 ? "" : " scripted words ";
    }
};

// Replies go to standard output: send them nowhere, and give the bridge an
// empty standard input and no models. (The working directory stays: the
// fuzzer names its corpus by relative paths.)
void quietProcess() {
    static const bool done = [] {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDIN_FILENO);
        ::close(null);
        ::setenv("XDG_DATA_HOME", fuzz::scratchDirectory().c_str(), 1);
        ::unsetenv("VELMORA_PARAKEET_MODEL_DIR");
        ::unsetenv("VELMORA_PARAKEET_VARIANT");
        ::unsetenv("VELMORA_DEBUG_TRANSCRIPT");
        return true;
    }();
    (void)done;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(begin, end - begin));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(std::move(line));
        begin = end + 1;
    }
    return out;
}

}  // namespace

VELMORA_FUZZ_TARGET(BridgeRequest) {
    quietProcess();
    bridge::ParakeetRuntime runtime(std::make_unique<ScriptedEngine>());
    for (const auto& line : lines(fuzz::text(input))) {
        std::optional<bridge::BridgeRequest> request;
        fuzz::acceptErrors([&] { request = bridge::BridgeRequest::decode(line); });
        if (!request) continue;
        // A file path is the audio reader's input, fuzzed on its own: here it
        // names a file that does not exist.
        if (request->audioPath) request->audioPath = (fuzz::scratchDirectory() / "absent.wav").string();
        bridge::VelmoraParakeetBridge::respond(*request, runtime);
    }
}

VELMORA_FUZZ_TARGET(BridgeCommandLine) {
    quietProcess();
    // Arguments are separated by NUL bytes; the second and later name files
    // inside the scratch directory (what a path names is the audio reader's
    // business).
    std::vector<std::string> arguments;
    std::string current;
    for (const char c : fuzz::text(input)) {
        if (c == '\0') {
            arguments.push_back(std::move(current));
            current.clear();
        } else {
            current += (c == '/' && !arguments.empty()) ? '_' : c;
        }
        if (arguments.size() == 4) break;
    }
    if (arguments.size() < 4) arguments.push_back(std::move(current));
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        arguments[i] = (fuzz::scratchDirectory() / ("arg-" + arguments[i])).string();
    }
    bridge::VelmoraParakeetBridge::main(arguments);
}
