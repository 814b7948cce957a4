// Sample-rate, format and channel conversion over libswresample.
#include "platform/audio/AudioFormatConverter.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace platform::audio {

namespace {

// Converts PCM between rates, sample types and channel counts by pulling input through
// libswresample. Each convert call first drains what the resampler holds, then feeds the rest of
// the current input buffer, and asks the caller's block for more when both are used up. The State
// object carries the position in the stream from call to call, so one stream is a series of
// convert calls up to endOfStream, and reset begins another. An input buffer is borrowed, not
// copied whole: it must stay alive and unchanged until the block is called again or the converter
// is reset.
constexpr const char* errorDomain = "com.apple.coreaudio.avfaudio";
constexpr long paramErr = -50;
constexpr long unspecifiedError = 2003334207;  // 'wht?'

// The resampler is fed at most this many frames per call and asked for at
// most `maximumRoom` frames: it sizes its work buffers by the room it is
// given, so whole recordings at once would be many times slower.
constexpr std::uint32_t sliceFrames = 4096;
constexpr std::int64_t maximumRoom = 16384;

AVSampleFormat sampleFormatOf(const AudioFormat& format) {
    const bool planar = !format.isInterleaved();
    switch (format.commonFormat()) {
    case CommonFormat::pcmFormatFloat32: return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case CommonFormat::pcmFormatFloat64: return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    case CommonFormat::pcmFormatInt16: return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case CommonFormat::pcmFormatInt32: return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    case CommonFormat::otherFormat: break;
    }
    return AV_SAMPLE_FMT_NONE;
}

// Integer rates in the ratio of the two formats' rates.
bool integerRates(double in, double out, int& inRate, int& outRate) {
    // The INT_MAX bound keeps the casts below in range.
    auto integral = [](double r) { return r == std::floor(r) && r <= INT_MAX; };
    if (integral(in) && integral(out)) {
        inRate = static_cast<int>(in);
        outRate = static_cast<int>(out);
    } else {
        // Only the ratio matters to the resampler, so fractional rates are replaced by a small
        // fraction: 22050.5 to 44101 becomes 1 to 2.
        const AVRational q = av_d2q(in / out, 1 << 20);
        inRate = q.num;
        outRate = q.den;
    }
    // A ratio too extreme for the fraction can leave a zero in it, which is refused here and makes
    // the factory return null.
    return inRate > 0 && outRate > 0;
}

std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

PlatformError formatMismatch(const char* which, const AudioFormat& got, const AudioFormat& expected) {
    return PlatformError(errorDomain, paramErr,
                         std::string("The ") + which + " buffer's format " + got.description() +
                             " is not the converter's " + which + " format " + expected.description() + ".");
}

}  // namespace

// Progress of one stream. The flags are set in the order started, inputEnded, padded, flushed,
// finished, and reset clears them together; padded is skipped when the rates are equal, and
// flushed when the limit ends the stream first.
struct AudioFormatConverter::State {
    SwrContext* swr = nullptr;
    int inRate = 0;
    int outRate = 0;
    int filterSize = 0;

    bool started = false;     // a conversion of this stream has begun
    bool inputEnded = false;  // the block reported the end of stream
    bool padded = false;      // the trailing silence was fed
    bool flushed = false;     // the resampler was told to flush
    bool finished = false;    // everything was delivered

    const AudioPCMBuffer* pending = nullptr;  // the block's buffer being fed
    std::uint32_t pendingOffset = 0;
    // The padding silence is left out of this count, since the output limit is worked out from it.
    std::int64_t framesIn = 0;   // real input frames fed
    std::int64_t framesOut = 0;  // frames delivered
    // Stays -1 when the rates are equal; the stream then ends when the flush yields nothing more.
    std::int64_t limit = -1;     // frames to deliver in all, once known

    bool resampling() const { return inRate != outRate; }

    ~State() { swr_free(&swr); }
};

AudioFormatConverter::AudioFormatConverter(const AudioFormat& input, const AudioFormat& output)
    : input_(input), output_(output), state_(std::make_unique<State>()) {}

AudioFormatConverter::~AudioFormatConverter() = default;

// Rows are outputs and columns inputs. Mixing to mono averages, so two channels weigh 0.5 each and
// full-scale input cannot exceed full scale; mono is copied to every output. Otherwise channels
// map by index: 6 to 2 keeps the first two, 2 to 4 leaves the last two silent.
std::vector<std::vector<double>> AudioFormatConverter::channelMatrix(std::uint32_t inputChannels,
                                                                     std::uint32_t outputChannels) {
    std::vector<std::vector<double>> matrix(outputChannels, std::vector<double>(inputChannels, 0.0));
    if (inputChannels == 0 || outputChannels == 0) return matrix;
    if (outputChannels == 1) {
        for (double& w : matrix[0]) w = 1.0 / inputChannels;
    } else if (inputChannels == 1) {
        for (auto& row : matrix) row[0] = 1.0;
    } else {
        for (std::uint32_t c = 0; c < std::min(inputChannels, outputChannels); ++c) matrix[c][c] = 1.0;
    }
    return matrix;
}

namespace {

// libswresample's windowed-sinc resampler: 32 taps per zero crossing by
// default, 64 for the mastering algorithm at high quality and above.
int filterSizeFor(SampleRateConverterAlgorithm algorithm, int quality) {
    // Mastering below high quality falls through to the same sizes as the other algorithms.
    if (algorithm == SampleRateConverterAlgorithm::mastering && quality >= converterQuality::high) return 64;
    if (quality < converterQuality::low) return 16;
    return 32;
}

// Returns an initialised context that the caller must free, or null after releasing whatever was
// allocated.
SwrContext* makeResampler(const AudioFormat& input, const AudioFormat& output, int inRate, int outRate,
                          int filterSize) {
    AVChannelLayout inLayout{}, outLayout{};
    av_channel_layout_default(&inLayout, static_cast<int>(input.channelCount()));
    av_channel_layout_default(&outLayout, static_cast<int>(output.channelCount()));
    SwrContext* swr = nullptr;
    const int r = swr_alloc_set_opts2(&swr, &outLayout, sampleFormatOf(output), outRate, &inLayout,
                                      sampleFormatOf(input), inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (r < 0 || !swr) {
        swr_free(&swr);
        return nullptr;
    }
    // The filter size and the matrix have to be set before swr_init, which builds the resampler
    // from them.
    av_opt_set_int(swr, "filter_size", filterSize, 0);
    if (input.channelCount() != output.channelCount()) {
        const auto matrix = AudioFormatConverter::channelMatrix(input.channelCount(), output.channelCount());
        std::vector<double> flat;
        for (const auto& row : matrix) flat.insert(flat.end(), row.begin(), row.end());
        // The stride is the input channel count because the matrix is flattened one output row
        // after another: for 6 to 2, the second output's weights start at index 6.
        if (swr_set_matrix(swr, flat.data(), static_cast<int>(input.channelCount())) < 0) {
            swr_free(&swr);
            return nullptr;
        }
    }
    if (swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

}  // namespace

std::unique_ptr<AudioFormatConverter> AudioFormatConverter::make(const AudioFormat& input, const AudioFormat& output) {
    std::unique_ptr<AudioFormatConverter> converter(new AudioFormatConverter(input, output));
    State& s = *converter->state_;
    // Must come before reset, which builds the resampler from these two rates.
    if (!integerRates(input.sampleRate(), output.sampleRate(), s.inRate, s.outRate)) return nullptr;
    converter->reset();
    if (!s.swr) return nullptr;
    return converter;
}

void AudioFormatConverter::setSampleRateConverterAlgorithm(SampleRateConverterAlgorithm algorithm) {
    algorithm_ = algorithm;
    // Rebuilding in mid-stream would lose buffered audio and the frame counts, so a change made
    // after the first conversion waits for the next reset.
    if (!state_->started) reset();
}

void AudioFormatConverter::setSampleRateConverterQuality(int quality) {
    quality_ = std::clamp(quality, converterQuality::min, converterQuality::max);
    if (!state_->started) reset();
}

// Drops the unread rest of a pending buffer along with the counters. If the new context cannot be
// made, swr is left null and convert reports an error.
void AudioFormatConverter::reset() {
    State& s = *state_;
    s.filterSize = filterSizeFor(algorithm_, quality_);
    SwrContext* fresh = makeResampler(input_, output_, s.inRate, s.outRate, s.filterSize);
    swr_free(&s.swr);
    s.swr = fresh;
    s.started = s.inputEnded = s.padded = s.flushed = s.finished = false;
    s.pending = nullptr;
    s.pendingOffset = 0;
    s.framesIn = s.framesOut = 0;
    s.limit = -1;
}

// Loops until the output is full, the stream ends, input runs out or something fails. Frames
// already written are kept and counted in the output's length on each way out of the loop.
ConverterOutputStatus AudioFormatConverter::convert(AudioPCMBuffer& output, std::optional<PlatformError>& error,
                                                    const InputBlock& input) {
    error.reset();
    if (!(output.format() == output_)) {
        error = formatMismatch("output", output.format(), output_);
        return ConverterOutputStatus::error;
    }
    output.setFrameLength(0);
    State& s = *state_;
    if (!s.swr) {
        error = PlatformError(errorDomain, unspecifiedError, "The sample-rate converter could not be set up.");
        return ConverterOutputStatus::error;
    }
    s.started = true;

    const std::uint32_t capacity = output.frameCapacity();
    const auto& outPlanes = output.mutableAudioBufferList().buffers;
    const std::size_t outFrameBytes =
        bytesPerSample(output_.commonFormat()) * (output_.isInterleaved() ? output_.channelCount() : 1);
    const std::size_t inFrameBytes =
        bytesPerSample(input_.commonFormat()) * (input_.isInterleaved() ? input_.channelCount() : 1);
    std::vector<std::uint8_t*> out(outPlanes.size());
    std::vector<const std::uint8_t*> in(std::max<std::size_t>(input_.isInterleaved() ? 1 : input_.channelCount(), 1));
    std::vector<std::uint8_t> silence;
    std::uint32_t written = 0;

    auto outputAt = [&](std::uint32_t at) {
        for (std::size_t p = 0; p < outPlanes.size(); ++p)
            out[p] = static_cast<std::uint8_t*>(outPlanes[p].data) + at * outFrameBytes;
        return out.data();
    };
    // Feeds `frames` input frames (none: only collects buffered output) and
    // keeps what comes out within the room left.
    auto run = [&](const std::uint8_t** planes, int frames, int room) {
        // Output is appended after the frames already written in this call; written restarts with
        // each call, while framesOut runs over the whole stream.
        const int n = swr_convert(s.swr, outputAt(written), room, planes, frames);
        if (n > 0) {
            written += static_cast<std::uint32_t>(n);
            s.framesOut += n;
        }
        return n;
    };
    auto fail = [&](int code) {
        output.setFrameLength(written);
        error = PlatformError(errorDomain, unspecifiedError, "Audio could not be converted (" + avErrorText(code) + ").");
        return ConverterOutputStatus::error;
    };

    while (written < capacity && !s.finished) {
        std::int64_t room = capacity - written;
        if (s.limit >= 0) room = std::min(room, s.limit - s.framesOut);
        // The loop condition guarantees free capacity, so this is reached only when the limit has
        // been delivered.
        if (room <= 0) {
            s.finished = true;
            break;
        }
        const int roomFrames = static_cast<int>(std::min(room, maximumRoom));

        // 1. Output the resampler already holds.
        if (s.flushed) {
            const int n = run(nullptr, 0, roomFrames);
            if (n < 0) return fail(n);
            if (n == 0) s.finished = true;
            continue;
        }
        static const std::uint8_t zero[64] = {};
        // A null input would tell the resampler to flush and end the stream. Real addresses with a
        // count of zero ask just for output it already has.
        std::fill(in.begin(), in.end(), zero);
        int n = run(in.data(), 0, roomFrames);
        if (n < 0) return fail(n);
        if (n > 0) continue;

        // 2. The rest of the block's current buffer, a slice at a time.
        if (s.pending && s.pendingOffset < s.pending->frameLength()) {
            // A buffer of 10000 frames goes in as 4096, 4096 and 1808.
            const std::uint32_t frames = std::min(sliceFrames, s.pending->frameLength() - s.pendingOffset);
            const auto& inPlanes = s.pending->audioBufferList().buffers;
            for (std::size_t p = 0; p < in.size() && p < inPlanes.size(); ++p)
                in[p] = static_cast<const std::uint8_t*>(inPlanes[p].data) + s.pendingOffset * inFrameBytes;
            n = run(in.data(), static_cast<int>(frames), roomFrames);
            if (n < 0) return fail(n);
            // The whole slice counts as consumed even if less came out: the resampler keeps the
            // surplus, and the drain step collects it on a later pass or call.
            s.pendingOffset += frames;
            s.framesIn += frames;
            continue;
        }
        s.pending = nullptr;

        // 3. After the end of the input: the resampler is given silence to
        //    decide its last outputs on, then flushed; the output stops at
        //    the length of the input at the output rate, rounded up.
        if (s.inputEnded) {
            if (s.resampling() && !s.padded) {
                s.padded = true;
                // Rounds up: 1000 frames from 44100 to 48000 Hz give 1088.4, so 1089. The 128-bit
                // product cannot overflow on long streams. With no input the limit is 0 and the
                // next pass ends the stream.
                s.limit = static_cast<std::int64_t>(
                    (static_cast<__int128>(s.framesIn) * s.outRate + s.inRate - 1) / s.inRate);
                // Downsampling stretches the filter over more input, so the silence grows with the
                // ratio: 48000 to 16000 Hz with 32 taps gives 2 * 32 * 3 + 16 = 208 frames.
                const int ratio = (s.inRate + s.outRate - 1) / s.outRate;
                const int frames = 2 * s.filterSize * std::max(ratio, 1) + 16;
                silence.assign(static_cast<std::size_t>(frames) * inFrameBytes, 0);
                // Zero bytes are silence in float and signed integer samples alike, so all planes
                // can share one block.
                for (std::size_t p = 0; p < in.size(); ++p) in[p] = silence.data();
                const int limited = static_cast<int>(std::min<std::int64_t>(roomFrames, s.limit - s.framesOut));
                if (limited > 0) {
                    n = run(in.data(), frames, limited);
                    if (n < 0) return fail(n);
                } else {
                    n = run(in.data(), frames, 0);
                }
                continue;
            }
            s.flushed = true;
            continue;
        }

        // 4. More input from the block.
        ConverterInputStatus status = ConverterInputStatus::haveData;
        // The count passed is in output frames still wanted, not input frames. The block may
        // return a longer buffer, as the unused part stays pending.
        const AudioPCMBuffer* next = input(capacity - written, status);
        // A buffer returned along with endOfStream is not read.
        if (status == ConverterInputStatus::endOfStream) {
            s.inputEnded = true;
            continue;
        }
        // An empty or null buffer means no data for now, not the end, so a later call asks again.
        if (status == ConverterInputStatus::noDataNow || !next || next->frameLength() == 0) {
            output.setFrameLength(written);
            return written > 0 ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry;
        }
        if (!(next->format() == input_)) {
            output.setFrameLength(written);
            error = formatMismatch("input", next->format(), input_);
            return ConverterOutputStatus::error;
        }
        s.pending = next;
        s.pendingOffset = 0;
    }
    output.setFrameLength(written);
    // The last frames can arrive together with endOfStream, so the caller must still use them. If
    // they fill the buffer exactly, this returns haveData and the next call reports the end with
    // no frames.
    return s.finished ? ConverterOutputStatus::endOfStream : ConverterOutputStatus::haveData;
}

}  // namespace platform::audio
