#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "platform/audio/AudioFile.hpp"
#include "platform/foundation/Error.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TemporaryDirectory.hpp"

using namespace platform::audio;
using velmora::testsupport::AudioCodec;
using velmora::testsupport::sineWave;
using velmora::testsupport::TemporaryDirectory;
using velmora::testsupport::writeAudioFile;

namespace {

std::vector<std::vector<float>> readAll(AudioFile& file, std::uint32_t blockFrames = 1000) {
    const auto& format = file.processingFormat();
    std::vector<std::vector<float>> channels(format.channelCount());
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
    const auto left = sineWave(440, rate, 6000, 0.5f);
    const auto right = sineWave(660, rate, 6000, 0.25f);
    struct Case {
        const char* name;
        AudioCodec codec;
        double tolerance;  // largest difference from the written samples
        bool exactLength;
    };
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
        EXPECT_EQ(file.framePosition(), static_cast<std::int64_t>(channels[0].size()));
        double worst = 0;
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
    file.read(buffer, 1500);
    EXPECT_EQ(buffer.frameLength(), 1500u);
    file.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 3500u);
    file.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 0u);
    EXPECT_EQ(file.framePosition(), 5000);

    auto wrong = *AudioPCMBuffer::make(*AudioFormat::standard(16000, 1), 10);
    EXPECT_THROW(file.read(wrong), platform::PlatformError);
}

TEST(AudioFile, ATruncatedFileReadsWhatIsThere) {
    TemporaryDirectory dir;
    const auto path = dir.path() / "cut.wav";
    writeAudioFile(path, {sineWave(100, 8000, 8000)}, 8000, AudioCodec::pcmInt16);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // The header, 3000 frames and a stray byte.
    std::filesystem::resize_file(path, data + 8 + 2 * 3000 + 1);
    AudioFile file(path);
    EXPECT_EQ(readAll(file)[0].size(), 3000u);
}

TEST(AudioFile, RefusesWhatIsNotALocalAudioFile) {
    TemporaryDirectory dir;
    const auto wav = dir.path() / "real.wav";
    writeAudioFile(wav, {sineWave(100, 8000, 800)}, 8000);
    const auto text = dir.write("notes.txt", "These words are not audio at all, just some text in a file.\n");
    const auto empty = dir.write("empty.wav", "");
    const auto playlist = dir.write("list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + wav.string() +
                                                     "\n#EXT-X-ENDLIST\n");
    const auto concat = dir.write("list.ffconcat", "ffconcat version 1.0\nfile '" + wav.string() + "'\n");
    const auto fifo = dir.path() / "pipe.wav";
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
        // Protocol-like names are plain (missing) file names, never protocols.
        {"concat:" + wav.string() + "|" + wav.string(), AudioFile::fileNotFound, "no such file"},
        {"file:" + wav.string(), AudioFile::fileNotFound, "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto error = openFailure(c.path);
        EXPECT_EQ(error.domain(), AudioFile::errorDomain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_NE(error.description().find(c.reason), std::string::npos) << error.description();
        EXPECT_NE(error.description().find(c.path.string()), std::string::npos) << error.description();
        EXPECT_EQ(error.filePath(), c.path.string());
    }
}
