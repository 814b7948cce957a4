/*
 * Writes audio files for tests with FFmpeg and makes the sample data to put in them.
 * writeAudioFile sets up container, encoder and stream, then cuts the channels into frames,
 * converts each to the encoder's sample format and writes the resulting packets. The order is
 * fixed: the encoder opens before the header is written, and it is flushed before the trailer.
 * Failures are thrown as exceptions, and one owning struct releases the FFmpeg objects on every
 * way out.
 */
#include "tests/support/AudioFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace velmora::testsupport {

namespace {

// FFmpeg reports errors as negative numbers; zero and positive results pass.
void check(int result, const std::string& what) {
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        throw std::runtime_error("writing an audio fixture: " + what + ": " + text);
    }
}

// Returns null when the linked FFmpeg has no such encoder, which the caller turns into an
// exception.
const AVCodec* encoderFor(AudioCodec codec) {
    switch (codec) {
    case AudioCodec::pcmInt16: return avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    case AudioCodec::pcmInt24: return avcodec_find_encoder(AV_CODEC_ID_PCM_S24LE);
    case AudioCodec::pcmFloat32: return avcodec_find_encoder(AV_CODEC_ID_PCM_F32LE);
    case AudioCodec::flac: return avcodec_find_encoder(AV_CODEC_ID_FLAC);
    case AudioCodec::vorbis: {
        // The library encoder is preferred, with FFmpeg's own as the fallback.
        const AVCodec* c = avcodec_find_encoder_by_name("libvorbis");
        return c ? c : avcodec_find_encoder(AV_CODEC_ID_VORBIS);
    }
    case AudioCodec::mp3: return avcodec_find_encoder_by_name("libmp3lame");
    case AudioCodec::aac: return avcodec_find_encoder(AV_CODEC_ID_AAC);
    }
    return nullptr;
}

std::int64_t scaled(float x, double scale, double low, double high) {
    return static_cast<std::int64_t>(std::clamp(std::nearbyint(static_cast<double>(x) * scale), low, high));
}

// Planar formats have one buffer per channel, packed ones interleave all channels in the first.
// With two channels, sample 3 of channel 1 lands at index 3 * 2 + 1 = 7. Positions past the end of
// a channel are written as silence.
template <typename T, typename Convert>
void fill(AVFrame* frame, const std::vector<std::vector<float>>& channels, std::size_t offset, int count,
          bool planar, Convert convert) {
    const std::size_t nch = channels.size();
    for (std::size_t c = 0; c < nch; ++c) {
        for (int i = 0; i < count; ++i) {
            const std::size_t at = offset + static_cast<std::size_t>(i);
            const float x = at < channels[c].size() ? channels[c][at] : 0.0f;
            if (planar)
                reinterpret_cast<T*>(frame->extended_data[c])[i] = convert(x);
            else
                reinterpret_cast<T*>(frame->extended_data[0])[static_cast<std::size_t>(i) * nch + c] = convert(x);
        }
    }
}

void fillFrame(AVFrame* frame, const std::vector<std::vector<float>>& channels, std::size_t offset, int count) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // The packed variant of the format gives the sample type, so each case serves both layouts.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_S16:
        fill<std::int16_t>(frame, channels, offset, count, planar,
                           [](float x) { return static_cast<std::int16_t>(scaled(x, 32768.0, -32768.0, 32767.0)); });
        break;
    // Full scale is 2^31 even for 24-bit output, since that encoder takes the upper bits of a
    // 32-bit sample.
    case AV_SAMPLE_FMT_S32:
        fill<std::int32_t>(frame, channels, offset, count, planar, [](float x) {
            return static_cast<std::int32_t>(scaled(x, 2147483648.0, -2147483648.0, 2147483647.0));
        });
        break;
    case AV_SAMPLE_FMT_FLT: fill<float>(frame, channels, offset, count, planar, [](float x) { return x; }); break;
    case AV_SAMPLE_FMT_DBL:
        fill<double>(frame, channels, offset, count, planar, [](float x) { return static_cast<double>(x); });
        break;
    default: throw std::runtime_error("writing an audio fixture: unsupported encoder sample format");
    }
}

// Owns what it points to, except stream, which belongs to output and is freed with it.
struct Writer {
    AVFormatContext* output = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    AVStream* stream = nullptr;

    ~Writer() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (output) {
            // The file handle hangs off the context and has to be closed before the context is
            // freed.
            if (!(output->oformat->flags & AVFMT_NOFILE)) avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }

    // Takes packets until the encoder wants more input (EAGAIN) or, after flushing, has nothing
    // left (EOF).
    void drain() {
        for (;;) {
            const int r = avcodec_receive_packet(codec, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            check(r, "encoding");
            // The encoder counts in samples, but writing the header may have given the stream
            // another time base.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(output, packet), "writing a packet");
        }
    }
};

}  // namespace

void writeAudioFile(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
                    int sampleRate, AudioCodec codecKind) {
    if (channels.empty()) throw std::invalid_argument("writing an audio fixture: no channels");
    // The first channel sets the length: longer ones are cut, shorter ones filled with silence.
    const std::size_t frames = channels.front().size();
    Writer w;
    // The container follows from the file name's extension.
    check(avformat_alloc_output_context2(&w.output, nullptr, nullptr, path.c_str()), "choosing the container");
    const AVCodec* encoder = encoderFor(codecKind);
    if (!encoder) throw std::runtime_error("writing an audio fixture: no encoder for the codec");
    w.stream = avformat_new_stream(w.output, nullptr);
    w.codec = avcodec_alloc_context3(encoder);
    if (!w.stream || !w.codec) throw std::runtime_error("writing an audio fixture: out of memory");
    w.codec->sample_rate = sampleRate;
    av_channel_layout_default(&w.codec->ch_layout, static_cast<int>(channels.size()));
    w.codec->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    if (codecKind == AudioCodec::flac) w.codec->sample_fmt = AV_SAMPLE_FMT_S16;
    // One tick is one sample, which lets the frame offset serve as its timestamp.
    w.codec->time_base = AVRational{1, sampleRate};
    // Lets encoders that FFmpeg marks as experimental open, such as its own Vorbis encoder.
    w.codec->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    if (codecKind == AudioCodec::mp3 || codecKind == AudioCodec::aac || codecKind == AudioCodec::vorbis)
        w.codec->bit_rate = 64000 * static_cast<std::int64_t>(channels.size());
    // Some containers keep the codec setup in their header. The flag must be set before the
    // encoder opens, as that is when the setup data is made.
    if (w.output->oformat->flags & AVFMT_GLOBALHEADER) w.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(w.codec, encoder, nullptr), "opening the encoder");
    check(avcodec_parameters_from_context(w.stream->codecpar, w.codec), "setting the stream parameters");
    w.stream->time_base = w.codec->time_base;
    if (!(w.output->oformat->flags & AVFMT_NOFILE))
        check(avio_open(&w.output->pb, path.c_str(), AVIO_FLAG_WRITE), "creating the file");
    check(avformat_write_header(w.output, nullptr), "writing the header");

    w.frame = av_frame_alloc();
    w.packet = av_packet_alloc();
    // Encoders such as PCM accept any frame length and report a size of 0, which would never
    // advance the loop below.
    const bool variable = (encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || w.codec->frame_size == 0;
    const bool smallLast = (encoder->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    const int frameSize = variable ? 4096 : w.codec->frame_size;
    for (std::size_t offset = 0; offset < frames; offset += static_cast<std::size_t>(frameSize)) {
        // With 10000 samples and frames of 4096 the counts are 4096, 4096 and 1808.
        int count = static_cast<int>(std::min<std::size_t>(frameSize, frames - offset));
        if (!variable && !smallLast) count = frameSize;  // padded with silence
        // Drops the last buffer, which the encoder may still hold a reference to, and resets the
        // fields, so they are set again each time.
        av_frame_unref(w.frame);
        w.frame->nb_samples = count;
        w.frame->format = w.codec->sample_fmt;
        w.frame->sample_rate = sampleRate;
        check(av_channel_layout_copy(&w.frame->ch_layout, &w.codec->ch_layout), "setting the frame layout");
        // The buffer size is worked out from the sample count, format and layout set above.
        check(av_frame_get_buffer(w.frame, 0), "allocating a frame");
        fillFrame(w.frame, channels, offset, count);
        w.frame->pts = static_cast<std::int64_t>(offset);
        check(avcodec_send_frame(w.codec, w.frame), "encoding");
        w.drain();
    }
    // A null frame marks the end of input. Encoders may hold samples back, and the drain that
    // follows fetches these last packets.
    check(avcodec_send_frame(w.codec, nullptr), "flushing the encoder");
    w.drain();
    check(av_write_trailer(w.output), "writing the trailer");
}

// The phase is in radians. A frequency of a quarter of the sample rate with phase 0 gives about 0,
// amplitude, 0, -amplitude.
std::vector<float> sineWave(double frequency, int sampleRate, std::size_t count, float amplitude, double phase) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency *
                                                                 static_cast<double>(i) / sampleRate +
                                                             phase));
    return samples;
}

// Gives the values a 16-bit file can hold, by the same rounding as the writer: 0.5 stays 0.5, but
// 1.0 becomes 32767 / 32768.
std::vector<float> quantizedToInt16(const std::vector<float>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = static_cast<float>(scaled(samples[i], 32768.0, -32768.0, 32767.0)) * (1.0f / 32768.0f);
    return out;
}

}  // namespace velmora::testsupport
