#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/foundation/Error.hpp"

namespace platform::audio {

/// What an input block tells the converter.
enum class ConverterInputStatus { haveData, noDataNow, endOfStream };
/// The outcome of one `convert` call.
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

enum class SampleRateConverterAlgorithm { normal, mastering, minimumPhase };

/// Sample-rate converter quality, 0 (minimum) to 127 (maximum).
namespace converterQuality {
inline constexpr int min = 0;
inline constexpr int low = 0x20;
inline constexpr int medium = 0x40;
inline constexpr int high = 0x60;
inline constexpr int max = 0x7F;
}  // namespace converterQuality

/// Converts PCM between two formats (sample format, interleaving, channel
/// count and rate) with libswresample, pulling its input from a block.
///
/// Channels are mapped by an explicit matrix: any number of channels to one
/// is their average, one to many copies it to every channel, and otherwise
/// channel i goes to channel i (extra output channels are silent). Rates are
/// changed with libswresample's band-limited windowed-sinc resampler; all
/// input is fed before the end of the stream is drained, and a stream of n
/// input frames gives ceil(n × output rate / input rate) output frames, so
/// nothing is lost at the end however short the stream.
class AudioFormatConverter {
public:
    /// Asked for input: returns a buffer in the input format and sets the
    /// status. The buffer must stay valid and unchanged until the block is
    /// called again (or the converter is reset or destroyed). A null or
    /// empty buffer with `haveData` counts as `noDataNow`.
    using InputBlock = std::function<const AudioPCMBuffer*(std::uint32_t framesWanted, ConverterInputStatus& status)>;

    /// None when the formats cannot be converted.
    static std::unique_ptr<AudioFormatConverter> make(const AudioFormat& input, const AudioFormat& output);
    ~AudioFormatConverter();
    AudioFormatConverter(const AudioFormatConverter&) = delete;
    AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

    const AudioFormat& inputFormat() const { return input_; }
    const AudioFormat& outputFormat() const { return output_; }

    /// Settings of the rate conversion; they take effect from the next
    /// conversion of a fresh stream (before the first `convert` or after `reset`).
    SampleRateConverterAlgorithm sampleRateConverterAlgorithm() const { return algorithm_; }
    void setSampleRateConverterAlgorithm(SampleRateConverterAlgorithm algorithm);
    int sampleRateConverterQuality() const { return quality_; }
    void setSampleRateConverterQuality(int quality);

    /// The matrix used between `inputChannels` and `outputChannels`
    /// (row o holds the weights of output channel o).
    static std::vector<std::vector<double>> channelMatrix(std::uint32_t inputChannels, std::uint32_t outputChannels);

    /// Fills `output` (a buffer in the output format) as far as its capacity
    /// allows, pulling input as needed. Returns `haveData` when the buffer
    /// holds output and more may follow, `inputRanDry` when the block had no
    /// input for now, `endOfStream` once the block reported the end and
    /// everything was drained (the buffer may hold the last frames), and
    /// `error` with `error` set on failure.
    ConverterOutputStatus convert(AudioPCMBuffer& output, std::optional<PlatformError>& error,
                                  const InputBlock& input);

    /// Forgets buffered audio and the end of stream, for a new stream.
    void reset();

private:
    struct State;
    AudioFormatConverter(const AudioFormat& input, const AudioFormat& output);

    AudioFormat input_;
    AudioFormat output_;
    SampleRateConverterAlgorithm algorithm_ = SampleRateConverterAlgorithm::normal;
    int quality_ = converterQuality::high;
    std::unique_ptr<State> state_;
};

}  // namespace platform::audio
