// The configurations model sets carry beside their models: the English and
// multilingual Nemotron streaming "metadata.json" and the LS-EEND model's
// configuration text.
#include <string>

#include "Ostrelline/EndToEndDiarization/LSEENDMetadata.hpp"
#include "Ostrelline/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Ostrelline/Streaming/NemotronStreamingConfig.hpp"
#include "fuzz/FuzzTarget.hpp"

using namespace velmora;

// The first byte picks the reader: 0 English, 1 multilingual, 2 LS-EEND.
VELMORA_FUZZ_TARGET(StreamingMetadata) {
    if (input.empty()) return;
    const std::string_view content = fuzz::text(input.subspan(1));
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "metadata.json", content);
    fuzz::acceptErrors([&] {
        switch (input[0] % 3) {
            case 0: {
                const auto config = ostrelline::NemotronStreamingConfig::fromFile(file);
                fuzz::expect(config.chunkMelFrames >= 1 && config.chunkSamples() >= 1, "a chunk of samples");
                break;
            }
            case 1: {
                const auto config = ostrelline::NemotronMultilingualStreamingConfig::fromFile(file);
                fuzz::expect(config.chunkMelFrames >= 1, "a chunk of mel frames");
                break;
            }
            default: {
                const auto metadata = ostrelline::LSEENDMetadata::decode(content);
                metadata.validate();
                ostrelline::LSEENDMetadata::decode(metadata.encode()).validate();
                break;
            }
        }
    });
}
