// Speech-synthesis data files: PocketTTS safetensors voice files.
#include <cstdint>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "fuzz/FuzzTarget.hpp"

// Parses the input as a voice file twice, independently: once for the tensor table, whose spans
// are checked against the input, and once for the snapshot.
VELMORA_FUZZ_TARGET(PocketTtsVoice) {
    using ostrelline::PocketTtsConstantsLoader;
    velmora::fuzz::acceptErrors([&] {
        for (const auto& [name, tensor] : PocketTtsConstantsLoader::parseSafetensors(input, "voice")) {
            // Every recorded span lies inside the input.
            if (tensor.byteOffset < 0 || tensor.byteCount < 0 ||
                tensor.byteOffset + tensor.byteCount > static_cast<std::int64_t>(input.size()))
                __builtin_trap();
        }
    });
    velmora::fuzz::acceptErrors([&] {
        const auto snapshot = PocketTtsConstantsLoader::voiceSnapshot(input, "voice");
        float sum = 0;
        // Reading the last value of each cache touches the end of its storage; back() on an empty
        // vector would be undefined.
        for (const auto& layer : snapshot.layers) sum += layer.cache.empty() ? 0.0f : layer.cache.back();
        (void)sum;
    });
}
