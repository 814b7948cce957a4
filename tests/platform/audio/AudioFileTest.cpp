/*
 * Exercises opening and reading audio files from disk, from ordinary recordings in several codecs
 * to headers that state absurd sizes. Tests either have a fixture written into a temporary
 * directory, compose a WAV byte by byte, or open a stored regression file. `readAll` then drains
 * the file through `read`, while `openFailure` catches the error that the constructor throws.
 * Three quantities are kept apart throughout: the length a header states, the bound derived from
 * the file's size, and the frames that really decode.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/audio/AudioFile.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/os/HostInfo.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TemporaryDirectory.hpp"

using namespace platform::audio;
using velmora::testsupport::AudioCodec;
using velmora::testsupport::sineWave;
using velmora::testsupport::TemporaryDirectory;
using velmora::testsupport::writeAudioFile;

namespace {

// Reads block by block until a read yields no frames, which is how the end of the file shows
// itself; errors pass through to the caller. A file of 5000 frames takes five full blocks and a
// sixth, empty one. The samples are taken through the float channel pointers as contiguous runs,
// so the processing format has to be planar float.
std::vector<std::vector<float>> readAll(AudioFile& file, std::uint32_t blockFrames = 1000) {
    const auto& format = file.processingFormat();
    std::vector<std::vector<float>> channels(format.channelCount());
    // One buffer serves all reads; each `read` replaces its contents and frame length, so the
    // samples are appended before the next call.
    auto buffer = *AudioPCMBuffer::make(format, blockFrames);
    for (;;) {
        file.read(buffer);
        if (buffer.frameLength() == 0) break;
        for (std::size_t c = 0; c < channels.size(); ++c)
            channels[c].insert(channels[c].end(), buffer.floatChannelData()[c],
                               buffer.floatChannelData()[c] + buffer.frameLength());
    }
    return channels;
}

// A 16-bit PCM WAV of `frames` frames whose header states `rate`,
// `channels` and, when not 0, `statedFrames` frames of data.
std::string pcmWav(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames, std::uint32_t statedFrames = 0) {
    std::string bytes;
    // Writes the lowest byte first, as WAV requires: `put(16, 4)` gives 10 00 00 00 in
    // hexadecimal.
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
    };
    const std::uint32_t blockAlign = 2u * channels;
    const std::uint32_t dataBytes = blockAlign * frames;
    bytes += "RIFF";
    // The RIFF size counts what follows it: 36 more header bytes plus the data. It uses the real
    // data size even when the data chunk states another.
    put(36 + dataBytes, 4);
    bytes += "WAVEfmt ";
    // Format chunk: its size of 16 bytes, then format 1 (PCM), channels, rate, bytes per second,
    // bytes per frame and bits per sample.
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * blockAlign, 4);
    put(blockAlign, 2);
    put(16, 2);
    bytes += "data";
    // The only field that can disagree with the contents. Stating 1,000,000,000 mono frames writes
    // 2,000,000,000, which still fits in 32 bits.
    put(statedFrames ? statedFrames * blockAlign : dataBytes, 4);
    // One sample per round over all channels. The remainder keeps values below 20000, so they stay
    // positive as 16-bit samples: i = 3 gives 23757 % 20000 = 3757.
    for (std::uint32_t i = 0; i < dataBytes / 2; ++i) put((i * 7919) % 20000, 2);
    return bytes;
}

// The source directory is a string literal supplied by the build and joined to the rest at compile
// time, so the files are found from any working directory.
const std::filesystem::path regressions = VELMORA_SOURCE_DIR "/fuzz/regressions/AudioFile";

// Opens the file only to collect its error. If opening succeeds, the test is marked as failed and
// an empty error is returned, so the caller's checks can still run. Exceptions of other types are
// not caught.
platform::PlatformError openFailure(const std::filesystem::path& path) {
    try {
        AudioFile file(path);
    } catch (const platform::PlatformError& e) {
        return e;
    }
    ADD_FAILURE() << "opening " << path << " did not fail";
    return platform::PlatformError("", 0, "");
}

}  // namespace

TEST(AudioFile, DecodesEveryWrittenFormatToFloat) {
    TemporaryDirectory dir;
    const int rate = 22050;
    // The channels differ in pitch and loudness, so swapped or mixed channels would exceed the
    // tolerances.
    const auto left = sineWave(440, rate, 6000, 0.5f);
    const auto right = sineWave(660, rate, 6000, 0.25f);
    struct Case {
        const char* name;
        AudioCodec codec;
        double tolerance;  // largest difference from the written samples
        bool exactLength;
    };
    // For 16-bit formats the tolerance is one step, 1/32768; a 24-bit step is about 1.2e-7, well
    // under 1e-6. Float samples must come back bit for bit equal in value, hence 0.
    const Case cases[] = {
        {"int16.wav", AudioCodec::pcmInt16, 1.0 / 32768, true},
        {"int24.wav", AudioCodec::pcmInt24, 1e-6, true},
        {"float.wav", AudioCodec::pcmFloat32, 0, true},
        {"lossless.flac", AudioCodec::flac, 1.0 / 32768, true},
        {"int16.caf", AudioCodec::pcmInt16, 1.0 / 32768, true},
        {"lossy.ogg", AudioCodec::vorbis, 0.05, false},
        {"lossy.mp3", AudioCodec::mp3, 0.05, false},
        {"lossy.m4a", AudioCodec::aac, 0.05, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.name;
        writeAudioFile(path, {left, right}, rate, c.codec);
        AudioFile file(path);
        // Whatever the codec, samples are delivered in the standard format at the file's own rate
        // and channel count.
        EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(rate, 2));
        if (c.exactLength) {
            EXPECT_EQ(file.length(), 6000);
        }
        const auto channels = readAll(file);
        ASSERT_EQ(channels.size(), 2u);
        if (c.exactLength) {
            ASSERT_EQ(channels[0].size(), 6000u);
        } else {
            // Lossy codecs may pad the end; the encoder delay is removed.
            ASSERT_GE(channels[0].size(), 6000u);
            ASSERT_LE(channels[0].size(), 6000u + 2048u);
        }
        // The position counts frames delivered, so for padded lossy files it passes the 6000 that
        // were written.
        EXPECT_EQ(file.framePosition(), static_cast<std::int64_t>(channels[0].size()));
        double worst = 0;
        // Compares the middle 4000 frames, away from both ends. The position matters as well as
        // the shape: shifting the left tone by a single frame would already differ by up to about
        // 0.063, above the lossy tolerance of 0.05.
        for (std::size_t i = 1000; i < 5000; ++i) {
            worst = std::max(worst, std::abs(double(channels[0][i]) - left[i]));
            worst = std::max(worst, std::abs(double(channels[1][i]) - right[i]));
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(AudioFile, ReadsHonourTheRequestedFrameCount) {
    TemporaryDirectory dir;
    const auto path = dir.path() / "tone.wav";
    writeAudioFile(path, {sineWave(100, 8000, 5000)}, 8000, AudioCodec::pcmFloat32);
    AudioFile file(path);
    auto buffer = *AudioPCMBuffer::make(file.processingFormat(), 4096);
    // The explicit count wins over the larger capacity. The next read then takes the remaining
    // 5000 - 1500 = 3500 frames, fewer than the 4096 that fit, and the one after it finds the end
    // without an error.
    file.read(buffer, 1500);
    EXPECT_EQ(buffer.frameLength(), 1500u);
    file.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 3500u);
    file.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 0u);
    EXPECT_EQ(file.framePosition(), 5000);

    // Differs from the file only in its rate, 16000 against 8000, which is enough for `read` to
    // throw.
    auto wrong = *AudioPCMBuffer::make(*AudioFormat::standard(16000, 1), 10);
    EXPECT_THROW(file.read(wrong), platform::PlatformError);
}

TEST(AudioFile, ATruncatedFileReadsWhatIsThere) {
    TemporaryDirectory dir;
    const auto path = dir.path() / "cut.wav";
    writeAudioFile(path, {sineWave(100, 8000, 8000)}, 8000, AudioCodec::pcmInt16);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Locates the data chunk by its name; the 8 bytes skipped below are that name and the size
    // field.
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // The header, 3000 frames and a stray byte.
    std::filesystem::resize_file(path, data + 8 + 2 * 3000 + 1);
    // The header still states 8000 frames. Reading must stop at the last whole sample, without an
    // error and without making a frame from the odd byte.
    AudioFile file(path);
    EXPECT_EQ(readAll(file)[0].size(), 3000u);
}

TEST(AudioFile, RefusesWhatIsNotALocalAudioFile) {
    TemporaryDirectory dir;
    const auto wav = dir.path() / "real.wav";
    writeAudioFile(wav, {sineWave(100, 8000, 800)}, 8000);
    const auto text = dir.write("notes.txt", "These words are not audio at all, just some text in a file.\n");
    const auto empty = dir.write("empty.wav", "");
    // Both lists point to a WAV that exists and opens, so a refusal can only come from the list
    // itself and not from a missing target.
    const auto playlist = dir.write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + wav.string() +
                                                     "\n#EXT-X-ENDLIST\n");
    const auto concat = dir.write("list.ffconcat", "ffconcat version 1.0\nfile '" + wav.string() + "'\n");
    const auto fifo = dir.path() / "pipe.wav";
    // Opening a pipe for reading normally waits for a writer, and none comes here, so the kind of
    // file has to be checked before such an open or the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::filesystem::path path;
        long code;
        const char* reason;
    };
    const Case cases[] = {
        {dir.path() / "missing.wav", AudioFile::fileNotFound, "no such file"},
        {dir.path(), AudioFile::invalidFile, "not a regular file"},
        {fifo, AudioFile::invalidFile, "not a regular file"},
        {empty, AudioFile::invalidFile, "empty"},
        {text, AudioFile::unsupportedFileType, "not recognised"},
        {playlist, AudioFile::unsupportedFileType, "refers to other files"},
        {concat, AudioFile::unsupportedFileType, "refers to other files"},
        // The fuzzer's find: 1.5 KB that libopenmpt renders as 36 minutes of music.
        {regressions / "module-rendering-36-minutes.mp3", AudioFile::unsupportedFileType,
         "(libopenmpt) makes its audio from instructions, not a recording"},
        // Protocol-like names are plain (missing) file names, never protocols.
        {"concat:" + wav.string() + "|" + wav.string(), AudioFile::fileNotFound, "no such file"},
        {"file:" + wav.string(), AudioFile::fileNotFound, "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Besides code and reason, each error must carry the path twice: within its description
        // and, unaltered, in `filePath`.
        const auto error = openFailure(c.path);
        EXPECT_EQ(error.domain(), AudioFile::errorDomain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_NE(error.description().find(c.reason), std::string::npos) << error.description();
        EXPECT_NE(error.description().find(c.path.string()), std::string::npos) << error.description();
        EXPECT_EQ(error.filePath(), c.path.string());
    }
}

TEST(AudioFile, RefusesRatesAndChannelCountsNoRecordingHasWhenOpened) {
    TemporaryDirectory dir;
    // With `refusal` null the file must open and yield its 100 frames; otherwise the text must
    // appear in the error.
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        const char* refusal;  // none: the file opens
    };
    // The limits are tried from both sides: 768000 Hz opens and 768001 does not, 64 channels open
    // and 65 do not.
    const Case cases[] = {
        {1, 1, nullptr},
        {768000, 1, nullptr},
        {16000, AudioFile::maximumFileChannelCount, nullptr},
        {768001, 1, "sample rate of 768001 Hz is not supported (at most 768000 Hz is)"},
        {96000000, 1, "sample rate of 96000000 Hz is not supported"},
        {16000, AudioFile::maximumFileChannelCount + 1, "its 65 channels are not supported (at most 64 are)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        // The same name is written anew for each case. The contents are consistent with the
        // header, so only the rate or channel count can cause a refusal.
        const auto path = dir.write("stated.wav", pcmWav(c.rate, c.channels, 100));
        if (!c.refusal) {
            AudioFile file(path);
            EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(c.rate, c.channels));
            EXPECT_EQ(readAll(file)[0].size(), 100u);
            continue;
        }
        const auto error = openFailure(path);
        EXPECT_EQ(error.code(), AudioFile::unsupportedDataFormat);
        EXPECT_NE(error.description().find(c.refusal), std::string::npos) << error.description();
    }
    // The fuzzer's find: 24-bit mono at 1.85 GHz, whose resampler alone took 2.4 GB.
    const auto error = openFailure(regressions / "wav-rate-1.85GHz.wav");
    EXPECT_EQ(error.code(), AudioFile::unsupportedDataFormat);
    EXPECT_NE(error.description().find("sample rate of 1852383040 Hz"), std::string::npos) << error.description();
}

TEST(AudioFile, TheLengthBoundFollowsTheFileSizeWhateverTheHeaderStates) {
    TemporaryDirectory dir;
    // A real file of every codec written here: its bound holds all of it.
    const auto tone = sineWave(440, 22050, 22050);
    struct Written {
        const char* name;
        AudioCodec codec;
    };
    const Written written[] = {
        {"int16.wav", AudioCodec::pcmInt16},   {"float.wav", AudioCodec::pcmFloat32}, {"lossless.flac", AudioCodec::flac},
        {"lossy.ogg", AudioCodec::vorbis},     {"lossy.mp3", AudioCodec::mp3},        {"lossy.m4a", AudioCodec::aac},
    };
    for (const Written& w : written) {
        SCOPED_TRACE(w.name);
        const auto path = dir.path() / w.name;
        writeAudioFile(path, {tone, tone}, 22050, w.codec);
        AudioFile file(path);
        const auto frames = static_cast<std::int64_t>(readAll(file)[0].size());
        // The bound must cover both the frames that come out, padding included, and the length
        // that the file reports.
        EXPECT_GE(file.lengthBound(), std::max(frames, file.length()));
    }
    // PCM is bounded by its bytes: 4,044 bytes of mono 16-bit hold at most 2,022 frames.
    {
        const auto path = dir.write("lying.wav", pcmWav(16000, 1, 2000, 1000000000));
        AudioFile file(path);
        // The bound treats the 44 header bytes as if they were samples, which makes it 22 frames
        // larger than the 2000 present. An upper bound may be too high but never too low.
        EXPECT_EQ(file.lengthBound(), 2022);
        EXPECT_EQ(readAll(file)[0].size(), 2000u) << "read for what comes";
    }
    // The fuzzer's finds: a few kilobytes stating billions of frames, bounded
    // by their size and not by what their header states.
    struct Find {
        const char* name;
        bool decodes;
    };
    const Find finds[] = {
        {"mp3-id3-stated-28GB.mp3", true},
        {"mp3-stated-8.7GB.mp3", true},
        {"flac-stated-17GB.flac", false},
    };
    for (const Find& f : finds) {
        SCOPED_TRACE(f.name);
        AudioFile file(regressions / f.name);
        // `length` passes on the header's claim, so code that sizes memory should use
        // `lengthBound` instead.
        EXPECT_GT(file.length(), 1000000000);
        // A small part of what the header states, and room for all that decodes.
        EXPECT_GT(file.lengthBound(), 0);
        // For 4,285,007,424 stated frames, the bound has to stay below 85,700,148.
        EXPECT_LT(file.lengthBound(), file.length() / 50);
        if (f.decodes) {
            EXPECT_LE(static_cast<std::int64_t>(readAll(file)[0].size()), file.lengthBound());
        } else {
            try {
                readAll(file);
                ADD_FAILURE() << "no error";
            } catch (const platform::PlatformError& e) {
                EXPECT_NE(e.description().find("it states 4285007424 frames but none of them can be decoded"),
                          std::string::npos)
                    << e.description();
            }
        }
    }
}

TEST(AudioFile, AChunkClaimingGigabytesIsRefusedWithoutBeingAllocated) {
    // The fuzzer's find: 102 bytes of WAV whose LIST chunk claims 3.5 GB,
    // for which FFmpeg's opening of the file allocated (and cleared) 2 GB
    // before it answered that the file cannot be read. Opened in a process of
    // its own, so that its peak resident memory is that of the opening alone:
    // the refusal may add 256 MB to it at most. The sanitizers' allocator
    // maps large blocks as the system's does, so the 2 GB count there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if three things hold: the refusal has the expected wording, the
    // first memory reading was available, and the peak grew by less than 256 MB. An unavailable
    // reading becomes 0 and so fails the test instead of passing it unmeasured. In the threadsafe
    // style the test binary is started again for the child.
    EXPECT_EXIT(
        {
            const std::uint64_t before = platform::os::peakResidentMemoryBytes().value_or(0);
            std::string refusal = "none";
            try {
                // The figure compared is a peak, so memory allocated here and released before the
                // throw still counts.
                AudioFile file(regressions / "wav-list-chunk-claims-3.5GB.wav");
            } catch (const platform::PlatformError& e) {
                // An error with another code leaves `refusal` at "none", which lacks the expected
                // wording and leads to exit code 1.
                if (e.code() == AudioFile::invalidFile) refusal = e.description();
            }
            const std::uint64_t after = platform::os::peakResidentMemoryBytes().value_or(0);
            const std::uint64_t grown = after > before ? after - before : 0;
            std::fprintf(stderr, "refusal: %s\npeak resident memory grew by %llu MB\n", refusal.c_str(),
                         static_cast<unsigned long long>(grown >> 20));
            const bool refused = refusal.find("its contents cannot be read") != std::string::npos;
            std::exit(refused && before > 0 && grown < (std::uint64_t{256} << 20) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
