// Audio files opened for reading over FFmpeg, decoded to non-interleaved float.
#include "platform/audio/AudioFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation/Error.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace platform::audio {

namespace {

// Formats whose reading opens other files, network resources or scripts.
// Nested opens are refused anyway (see refuseNestedOpen); these are not even
// started.
constexpr std::array<std::string_view, 12> refusedFormats = {
    "hls", "applehttp", "concat", "dash", "imf", "sdp", "rtsp", "rtp", "sap", "avisynth", "vapoursynth", "ffconcat",
};

// Formats that make their audio from instructions (tracker modules, game
// music, tone schedules) instead of holding a recording: a kilobyte of them
// plays for an hour, which nothing of the file's size bounds.
constexpr std::array<std::string_view, 3> synthesizedFormats = {"libopenmpt", "libgme", "sbg"};

constexpr int ioBufferSize = 1 << 16;

// The result of av_strerror can be ignored: for a code it does not know it still writes a generic
// message.
std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// No single allocation of FFmpeg's while it reads a file needs more than this
// (its packets and frames are small); a chunk whose header claims gigabytes,
// such as a WAV's LIST chunk, then fails at once instead of being allocated.
constexpr std::size_t ffmpegAllocationCeiling = std::size_t{256} << 20;

// Both settings are global to the process, so they also apply to any other use of FFmpeg in it.
// Every open() calls this before its first FFmpeg call.
void setUpFFmpegOnce() {
    // Failures reach callers as errors; FFmpeg's own log would only repeat
    // them on standard error.
    static std::once_flag once;
    // Files may be opened on several threads at once; call_once makes the others wait until the
    // settings are in place.
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_FATAL);
        av_max_alloc(ffmpegAllocationCeiling);
    });
}

// Builds the one sentence that all file errors share. `what` is a participle and `reason` a clause
// without its full stop: "opened" and "the file is empty" end up as "could not be opened: the file
// is empty."
PlatformError fileError(const std::filesystem::path& path, long code, const std::string& what,
                        const std::string& reason) {
    return PlatformError(AudioFile::errorDomain, code,
                         "The audio file \xE2\x80\x9C" + path.string() + "\xE2\x80\x9D could not be " + what + ": " +
                             reason + ".",
                         {{"NSFilePath", path.string()}});
}

PlatformError openError(const std::filesystem::path& path, long code, const std::string& reason) {
    return fileError(path, code, "opened", reason);
}

// FFmpeg's read hook; `opaque` is the address of Impl::fd. A short read is fine, since FFmpeg asks
// again for the rest.
int readCallback(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        // End of file must be reported as AVERROR_EOF, because FFmpeg does not take 0 as the end.
        if (n == 0) return AVERROR_EOF;
        // A read interrupted by a signal is retried; any other errno becomes FFmpeg's negative
        // error code.
        if (errno != EINTR) return AVERROR(errno);
    }
}

// FFmpeg's seek hook, which also answers questions about the size.
std::int64_t seekCallback(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // A size query must not move the file offset, so it is answered from fstat.
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return AVERROR(errno);
        return info.st_size;
    }
    // AVSEEK_FORCE is a flag of FFmpeg's that lseek does not know; what remains is a plain
    // SEEK_SET, SEEK_CUR or SEEK_END.
    whence &= ~AVSEEK_FORCE;
    const off_t result = ::lseek(fd, static_cast<off_t>(offset), whence);
    return result < 0 ? AVERROR(errno) : static_cast<std::int64_t>(result);
}

// Installed as the format context's io_open, this makes every attempt of a demuxer to open a
// further file or address fail, including those of formats that refusedFormats does not name.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Copies `count` samples per channel, starting at sample `from` of the frame, to position `at` of
// each output channel. Nothing is checked here: the caller must keep from + count within the frame
// and at + count within the buffer's capacity.
template <typename T, typename Convert>
void convertChannels(const AVFrame* frame, bool planar, int channels, int from, int count, float* const* out,
                     std::size_t at, Convert convert) {
    for (int c = 0; c < channels; ++c) {
        float* dst = out[c] + at;
        if (planar) {
            // Planar audio has one plane per channel. extended_data is used because the frame's
            // data array has room for only eight planes.
            const T* src = reinterpret_cast<const T*>(frame->extended_data[c]) + from;
            for (int i = 0; i < count; ++i) dst[i] = convert(src[i]);
        } else {
            // Packed audio interleaves its channels in plane 0. For stereo with from = 10, channel
            // 1 starts at index 10 * 2 + 1 = 21 and goes on in steps of 2. The cast makes the
            // multiplication run in size_t, not int.
            const T* src = reinterpret_cast<const T*>(frame->extended_data[0]) + static_cast<std::size_t>(from) * channels + c;
            for (int i = 0; i < count; ++i) dst[i] = convert(src[static_cast<std::size_t>(i) * channels]);
        }
    }
}

// The most frames `bytes` of a stream in the codec of `parameters` can
// decode to, at the codec's best compression; -1 when not known here.
std::int64_t framesBound(const AVCodecParameters& parameters, std::int64_t bytes) {
    const int bits = av_get_bits_per_sample(parameters.codec_id);
    // Codecs with a fixed sample size need no table: 4000 bytes of 16-bit stereo hold 4000 * 8 /
    // (16 * 2) = 1000 frames. The division needs a channel count above zero, which open() checks
    // beforehand.
    if (bits > 0) return bytes * 8 / (static_cast<std::int64_t>(bits) * parameters.ch_layout.nb_channels);
    switch (parameters.codec_id) {
    // The smallest MPEG audio frame holds 576 frames in 24 bytes (layer III,
    // 8 kbit/s at 24 kHz; layer II needs 48 bytes for 1152, layer I more).
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    // 576 frames in 24 bytes are 24 frames per byte.
    case AV_CODEC_ID_MP3: return bytes * 24;
    // A FLAC frame of constant subframes: at least 12 bytes, at most 65535 frames.
    case AV_CODEC_ID_FLAC: return (bytes / 12 + 1) * 65535;
    // A packet of at least one byte decodes to at most 2048 frames (AAC with
    // its band replication), 4096 (Vorbis: half its longest block) or 5760
    // (Opus: 120 ms at 48 kHz).
    case AV_CODEC_ID_AAC: return bytes * 2048;
    case AV_CODEC_ID_VORBIS: return bytes * 4096;
    case AV_CODEC_ID_OPUS: return bytes * 5760;
    // A codec without a known limit gets no bound, rather than a guess that might be too low.
    default: return -1;
    }
}

}  // namespace

// Holds one open file and its decoding state. open() takes the path through descriptor, I/O
// context, demuxer and decoder; read() then alternates between decodeNext(), which fills `frame`,
// and deliver(), which converts part of it into the caller's buffer. The object lives on the heap
// behind impl_, so its address stays the same when the AudioFile is moved.
struct AudioFile::Impl {
    std::filesystem::path path;
    // The I/O callbacks hold the address of this member, so it must outlive `io` and must not
    // move.
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    // Set once by open(); each decoded frame is compared with it, and read() accepts only buffers
    // of this format.
    std::optional<AudioFormat> processing;
    // Frames as the headers state them, 0 when they state nothing; not a count of what will really
    // decode.
    std::int64_t length = 0;
    // Upper limit derived from the file's size, -1 when there is none.
    std::int64_t lengthBound = -1;
    // Frames handed to callers so far, which can be fewer than framesDecoded.
    std::int64_t position = 0;

    int frameOffset = 0;  // samples of `frame` already delivered
    // True while `frame` still has samples from frameOffset on to deliver.
    bool haveFrame = false;
    // Set once the decoder has been told that no more packets follow; it may still return frames
    // it held back.
    bool draining = false;
    // Once set, by the end of the stream or by a failure, decodeNext() is not called again.
    bool finished = false;
    std::int64_t framesDecoded = 0;
    // Counted so that a stream in which nothing decodes can be told from an empty one.
    int rejectedPackets = 0;
    int lastRejection = 0;
    // An error that came up after part of a buffer was filled; the next read() throws it.
    std::exception_ptr pending;

    // Also runs when open() throws halfway, so each step has to cope with members that are still
    // null. The demuxer goes before `io`, which it points to but, with AVFMT_FLAG_CUSTOM_IO, does
    // not free. The descriptor goes last, since the callbacks use it.
    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io) {
            // FFmpeg may have replaced the buffer allocated in open(), so the one the context
            // holds now is freed, and separately, because avio_context_free leaves it alone.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) ::close(fd);
    }

    void open();
    bool decodeNext();
    void deliver(AudioPCMBuffer& buffer, std::uint32_t at, int count);
};

// Each resource is stored in its member as soon as it exists, so any throw below leaves the
// cleanup to the destructor.
void AudioFile::Impl::open() {
    setUpFFmpegOnce();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) throw openError(path, fileNotFound, "no such file");
    if (!std::filesystem::is_regular_file(status)) throw openError(path, invalidFile, "it is not a regular file");

    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the check above,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        throw openError(path, e == EACCES || e == EPERM ? permissionsError : e == ENOENT ? fileNotFound : unspecifiedError,
                        std::strerror(e));
    }
    struct stat info {};
    // Checks the file that was really opened, as the path may have been pointed elsewhere in the
    // meantime. Once it is known to be regular, O_NONBLOCK is cleared again for the reads.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw openError(path, invalidFile, "it is not a regular file");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (info.st_size == 0) throw openError(path, invalidFile, "the file is empty");

    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (!ioBuffer) throw openError(path, unspecifiedError, "out of memory");
    // The 0 makes the context read-only, which is why no write callback is given. From here on the
    // buffer belongs to the context.
    io = avio_alloc_context(ioBuffer, ioBufferSize, 0, &fd, readCallback, nullptr, seekCallback);
    if (!io) {
        // Without a context nothing owns the buffer yet, so the destructor would not free it.
        av_free(ioBuffer);
        throw openError(path, unspecifiedError, "out of memory");
    }

    const AVInputFormat* input = nullptr;
    // The format is detected separately, before a demuxer is opened, so that the two lists below
    // can turn it down first. Probing leaves the context positioned at the start of the data
    // again.
    int r = av_probe_input_buffer2(io, &input, path.c_str(), nullptr, 0, 0);
    if (r < 0 || !input) throw openError(path, unsupportedFileType, "its format is not recognised");
    const std::string_view name = input->name;
    if (std::find(refusedFormats.begin(), refusedFormats.end(), name) != refusedFormats.end())
        throw openError(path, unsupportedFileType,
                        "its format (" + std::string(name) +
                            ") refers to other files or network resources, which are not opened");
    if (std::find(synthesizedFormats.begin(), synthesizedFormats.end(), name) != synthesizedFormats.end())
        throw openError(path, unsupportedFileType,
                        "its format (" + std::string(name) + ") makes its audio from instructions, not a recording");

    format = avformat_alloc_context();
    if (!format) throw openError(path, unspecifiedError, "out of memory");
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = refuseNestedOpen;
    // On failure this frees the context and sets `format` to null, so the destructor does not free
    // it twice.
    r = avformat_open_input(&format, path.c_str(), input, nullptr);
    if (r < 0) throw openError(path, invalidFile, "its contents cannot be read (" + avErrorText(r) + ")");
    avformat_find_stream_info(format, nullptr);

    streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0) throw openError(path, unsupportedFileType, "it contains no audio stream");
    // Packets of other streams, such as cover art, need not be returned by the demuxer;
    // decodeNext() still checks the index of each packet.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = format->streams[streamIndex];
    const AVCodecParameters* parameters = stream->codecpar;
    // Must precede framesBound() and the rescaling below, which divide by these values.
    if (parameters->ch_layout.nb_channels <= 0) throw openError(path, unsupportedDataFormat, "its audio has no channels");
    if (parameters->sample_rate <= 0) throw openError(path, unsupportedDataFormat, "its audio has no sample rate");
    // What a damaged or made-up header states would otherwise size the
    // resampler and every buffer after it.
    if (parameters->sample_rate > maximumSampleRate)
        throw openError(path, unsupportedDataFormat,
                        "its sample rate of " + std::to_string(parameters->sample_rate) +
                            " Hz is not supported (at most " + std::to_string(maximumSampleRate) + " Hz is)");
    if (parameters->ch_layout.nb_channels > maximumFileChannelCount)
        throw openError(path, unsupportedDataFormat,
                        "its " + std::to_string(parameters->ch_layout.nb_channels) +
                            " channels are not supported (at most " + std::to_string(maximumFileChannelCount) + " are)");
    // A positive rate and at most this many channels always make a format.
    static_assert(maximumFileChannelCount <= static_cast<int>(AudioFormat::maximumChannelCount));
    processing = AudioFormat::standard(parameters->sample_rate, static_cast<std::uint32_t>(parameters->ch_layout.nb_channels));

    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) throw openError(path, unsupportedDataFormat, "its audio codec is not supported");
    codec = avcodec_alloc_context3(decoder);
    if (!codec || avcodec_parameters_to_context(codec, parameters) < 0)
        throw openError(path, unspecifiedError, "the decoder cannot be set up");
    // Lets the decoder interpret packet timestamps, which count in the stream's own time base.
    codec->pkt_timebase = stream->time_base;
    r = avcodec_open2(codec, decoder, nullptr);
    if (r < 0) throw openError(path, unsupportedDataFormat, "its decoder cannot be opened (" + avErrorText(r) + ")");
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame) throw openError(path, unspecifiedError, "out of memory");

    // Durations are converted to sample frames, the stream's own being preferred to the
    // container's. A duration of 2000 in units of 1/1000 s at 44100 Hz gives 88200 frames; the
    // container's would be 2000000 in AV_TIME_BASE units for the same result.
    const AVRational perFrame{1, parameters->sample_rate};
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        length = av_rescale_q(stream->duration, stream->time_base, perFrame);
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        length = av_rescale(format->duration, parameters->sample_rate, AV_TIME_BASE);
    // The whole file size goes in, headers included, which can only make the bound larger. It does
    // not depend on any stated duration.
    lengthBound = framesBound(*parameters, static_cast<std::int64_t>(info.st_size));
}

// Decodes the next frame of audio into `frame`; false at the end of the stream.
bool AudioFile::Impl::decodeNext() {
    // Asks the decoder for a frame first and feeds it a packet only when it answers EAGAIN,
    // because one packet can yield several frames, or none.
    for (;;) {
        int r = avcodec_receive_frame(codec, frame);
        if (r == 0) {
            if (frame->nb_samples <= 0) continue;
            // deliver() takes its channel count from `processing`, so a frame with fewer channels
            // would be read past its planes, and another rate would play at the wrong speed.
            if (frame->ch_layout.nb_channels != static_cast<int>(processing->channelCount()) ||
                frame->sample_rate != static_cast<int>(processing->sampleRate()))
                throw readError(path, unsupportedDataFormat, "its audio format changes within the file");
            framesDecoded += frame->nb_samples;
            frameOffset = 0;
            haveFrame = true;
            return true;
        }
        if (r == AVERROR_EOF) {
            finished = true;
            // A file that states audio (or holds packets) none of which decodes
            // is broken, not silent.
            if (framesDecoded == 0 && rejectedPackets > 0)
                throw readError(path, invalidFile, "its audio data cannot be decoded (" + avErrorText(lastRejection) + ")");
            if (framesDecoded == 0 && length > 0)
                throw readError(path, invalidFile,
                                "it states " + std::to_string(length) + " frames but none of them can be decoded");
            // Reached after at least one decoded frame, or when the file neither stated a length
            // nor had a packet rejected; the caller then sees a normal end.
            return false;
        }
        if (r == AVERROR_INVALIDDATA) {
            // A damaged packet is skipped, as players do.
            ++rejectedPackets;
            // Kept for the message at the end of the stream; as long as some other packet decodes,
            // the rejection stays unreported.
            lastRejection = r;
            continue;
        }
        if (r != AVERROR(EAGAIN)) throw readError(path, invalidFile, avErrorText(r));
        // After the null packet there is nothing left to feed, so a decoder asking for more input
        // means the end.
        if (draining) {
            finished = true;
            return false;
        }
        r = av_read_frame(format, packet);
        if (r == AVERROR_EOF) {
            // A null packet switches the decoder to draining: it hands out the frames it still
            // holds, then reports AVERROR_EOF.
            avcodec_send_packet(codec, nullptr);
            draining = true;
            continue;
        }
        if (r < 0) throw readError(path, invalidFile, avErrorText(r));
        if (packet->stream_index != streamIndex) {
            av_packet_unref(packet);
            continue;
        }
        r = avcodec_send_packet(codec, packet);
        // The decoder keeps its own reference to the data, so the packet is released whether or
        // not it was accepted, ready for the next av_read_frame.
        av_packet_unref(packet);
        if (r == AVERROR_INVALIDDATA) {
            ++rejectedPackets;
            lastRejection = r;
        } else if (r < 0 && r != AVERROR(EAGAIN)) {
            throw readError(path, invalidFile, avErrorText(r));
        }
    }
}

// Converts `count` samples per channel from the current frame to float and releases the frame once
// it is used up. `count` must not exceed what is left after frameOffset.
void AudioFile::Impl::deliver(AudioPCMBuffer& buffer, std::uint32_t at, int count) {
    const int channels = static_cast<int>(processing->channelCount());
    float* const* out = buffer.floatChannelData();
    const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(sampleFormat) != 0;
    const int from = frameOffset;
    // Each planar format is mapped to its packed counterpart, so one case serves both layouts and
    // `planar` alone decides how samples are addressed.
    switch (av_get_packed_sample_fmt(sampleFormat)) {
    case AV_SAMPLE_FMT_U8:
        // Unsigned bytes are centred on 128: 0 becomes -1, 128 becomes 0 and 255 becomes 127/128.
        convertChannels<std::uint8_t>(frame, planar, channels, from, count, out, at,
                                      [](std::uint8_t v) { return (static_cast<float>(v) - 128.0f) * (1.0f / 128.0f); });
        break;
    case AV_SAMPLE_FMT_S16:
        // Dividing by 32768 maps -32768 to exactly -1, while 32767 stays just below 1.
        convertChannels<std::int16_t>(frame, planar, channels, from, count, out, at,
                                      [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
        break;
    case AV_SAMPLE_FMT_S32:
        // A double holds each 32-bit value exactly, so rounding happens once, in the cast to
        // float. The largest value, 2147483647, rounds up to 1.0.
        convertChannels<std::int32_t>(frame, planar, channels, from, count, out, at, [](std::int32_t v) {
            return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
        });
        break;
    case AV_SAMPLE_FMT_S64:
        convertChannels<std::int64_t>(frame, planar, channels, from, count, out, at, [](std::int64_t v) {
            return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
        });
        break;
    case AV_SAMPLE_FMT_FLT:
        // Float samples pass through unscaled and unclipped, so values beyond -1 to 1 reach the
        // caller.
        convertChannels<float>(frame, planar, channels, from, count, out, at, [](float v) { return v; });
        break;
    case AV_SAMPLE_FMT_DBL:
        convertChannels<double>(frame, planar, channels, from, count, out, at,
                                [](double v) { return static_cast<float>(v); });
        break;
    default:
        throw readError(path, unsupportedDataFormat, "its decoded sample format is not supported");
    }
    frameOffset += count;
    // With haveFrame cleared, read() goes on to decodeNext() for the next samples.
    if (frameOffset >= frame->nb_samples) {
        av_frame_unref(frame);
        haveFrame = false;
    }
}

PlatformError AudioFile::readError(const std::filesystem::path& path, long code, const std::string& reason) {
    return fileError(path, code, "read", reason);
}

// If open() throws, impl_ is already constructed and is destroyed with everything acquired up to
// then.
AudioFile::AudioFile(const std::filesystem::path& url) : impl_(std::make_unique<Impl>()) {
    impl_->path = url;
    impl_->open();
}

// Defaulted here, where Impl is a complete type, as unique_ptr needs for deleting it. A moved-from
// AudioFile has no Impl, so it can only be destroyed or assigned to.
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

const std::filesystem::path& AudioFile::url() const { return impl_->path; }
const AudioFormat& AudioFile::processingFormat() const { return *impl_->processing; }
std::int64_t AudioFile::length() const { return impl_->length; }
std::int64_t AudioFile::lengthBound() const { return impl_->lengthBound; }
std::int64_t AudioFile::framePosition() const { return impl_->position; }

void AudioFile::read(AudioPCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

// Fills the buffer with up to `frames` frames, across as many decoded frames as that takes. At the
// end of the stream it returns fewer, finally a frame length of 0, and does not throw.
void AudioFile::read(AudioPCMBuffer& buffer, std::uint32_t frames) {
    Impl& d = *impl_;
    // Checked before anything changes, so a call with the wrong buffer costs no audio and leaves a
    // pending error in place.
    if (!(buffer.format() == *d.processing))
        throw PlatformError(errorDomain, parameterError,
                            "The buffer's format " + buffer.format().description() +
                                " is not the file's processing format " + d.processing->description() + ".",
                            {{"NSFilePath", d.path.string()}});
    buffer.setFrameLength(0);
    if (d.pending) {
        auto error = d.pending;
        // Cleared before the throw, so the error is reported once; later calls return empty
        // buffers, because `finished` is set.
        d.pending = nullptr;
        std::rethrow_exception(error);
    }
    const std::uint32_t wanted = std::min(frames, buffer.frameCapacity());
    std::uint32_t filled = 0;
    try {
        while (filled < wanted) {
            if (d.haveFrame) {
                // Takes what is left of the frame or what the buffer still needs, whichever is
                // smaller. With a frame of 1152 and 1000 wanted, 1000 are delivered and the next
                // read starts with the other 152.
                const int count = static_cast<int>(
                    std::min<std::int64_t>(d.frame->nb_samples - d.frameOffset, wanted - filled));
                d.deliver(buffer, filled, count);
                filled += static_cast<std::uint32_t>(count);
            } else if (d.finished || !d.decodeNext()) {
                break;
            }
        }
    } catch (...) {
        // Nothing is read after a failure.
        d.finished = true;
        d.haveFrame = false;
        // With nothing filled the error goes straight to the caller. Otherwise it waits: if 1000
        // of 4096 frames were filled, this call returns those 1000 and the next one throws.
        if (filled == 0) throw;
        d.pending = std::current_exception();
    }
    buffer.setFrameLength(filled);
    d.position += filled;
}

}  // namespace platform::audio
