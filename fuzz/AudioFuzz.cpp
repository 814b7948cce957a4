// Audio files as the bridge reads them: FFmpeg's reader, then conversion to
// 16 kHz mono.
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "fuzz/FuzzTarget.hpp"

VELMORA_FUZZ_TARGET(AudioFile) {
    const auto file = velmora::fuzz::writeFile(velmora::fuzz::scratchDirectory() / "input.audio",
                                               velmora::fuzz::text(input));
    velmora::fuzz::acceptErrors([&] { ostrelline::AudioConverter().resampleAudioFile(file); });
}
