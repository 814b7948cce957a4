/*
 * Checks the two audio sample sources, one in memory and one mapped from a raw float file, and the
 * factory that converts an audio file into the mapped kind. Both sources run through the same
 * table of range copies, so their clamping has to agree. The factory tests redirect TMPDIR first,
 * then call the factory and look in that directory to see what it created, removed or left after a
 * failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

using namespace ostrelline;
using velmora::testsupport::AudioCodec;
using velmora::testsupport::LogCapture;
using velmora::testsupport::sineWave;
using velmora::testsupport::TemporaryDirectory;
using velmora::testsupport::writeAudioFile;

namespace {

// Each value equals its index, so a copied range shows directly where it came from.
std::vector<float> hundred() {
    std::vector<float> v(100);
    for (int i = 0; i < 100; ++i) v[i] = static_cast<float>(i);
    return v;
}

// Points the temporary directory at a fresh test directory for the scope.
class TemporaryDirectoryOverride {
public:
    TemporaryDirectoryOverride() {
        // The old value is copied into a string because setenv may invalidate the pointer from
        // getenv. An empty optional records that the variable was unset, which differs from set
        // but empty.
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // Restores the variable before the members are destroyed, so TMPDIR stops naming the directory
    // before dir_ goes away.
    ~TemporaryDirectoryOverride() {
        if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    /// The sources' temporary files left in it.
    std::vector<std::filesystem::path> files() const {
        // Matching on the name prefix keeps unrelated entries in the same directory out of the
        // result.
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename().string().rfind("ostrelline-streaming-", 0) == 0) found.push_back(entry.path());
        return found;
    }

private:
    TemporaryDirectory dir_;
    std::optional<std::string> previous_;
};

}  // namespace

TEST(AudioSampleSource, RangeCopiesFollowOneRuleForBothSources) {
    TemporaryDirectory dir;
    const auto raw = dir.path() / "samples.raw";
    {
        // The inner scope closes the stream, which flushes all 400 bytes before the file is
        // mapped.
        const auto values = hundred();
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    }
    const ArrayAudioSampleSource array(hundred());
    const DiskBackedAudioSampleSource disk(raw);
    EXPECT_EQ(disk.sampleCount(), 100);
    EXPECT_EQ(disk.mappedData().size(), 400u);

    struct Case {
        std::int64_t offset, count;
        std::vector<float> expected;  // the 10-sample destination afterwards (−1: untouched)
    };
    // A negative offset moves to 0 without shortening the count: −5 with 10 yields samples 0 to 9,
    // not 0 to 4. A range running past the end is cut, so 95 with 10 copies five, and what is not
    // copied keeps its −1.
    const Case cases[] = {
        {-5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {95, 10, {95, 96, 97, 98, 99, -1, -1, -1, -1, -1}},
        {100, 10, std::vector<float>(10, -1)},
        {3, 0, std::vector<float>(10, -1)},
        {10, 3, {10, 11, 12, -1, -1, -1, -1, -1, -1, -1}},
        {0, 50, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // never past the destination
    };
    for (const AudioSampleSource* source : {static_cast<const AudioSampleSource*>(&array),
                                            static_cast<const AudioSampleSource*>(&disk)}) {
        for (const Case& c : cases) {
            std::vector<float> destination(10, -1.0f);
            source->copySamples(destination, c.offset, c.count);
            EXPECT_EQ(destination, c.expected) << c.offset << " " << c.count;
        }
    }
    // An empty source has no valid offset at all, and even offset 0 must leave the destination
    // alone.
    std::vector<float> destination(4, -1.0f);
    ArrayAudioSampleSource(std::vector<float>{}).copySamples(destination, 0, 4);
    EXPECT_EQ(destination, std::vector<float>(4, -1.0f));
}

TEST(AudioSampleSource, CleanupRemovesTheFileOnceAndQuietly) {
    TemporaryDirectory dir;
    const auto raw = dir.write("x.raw", std::string(8, '\0'));
    // Eight bytes make two float samples. The copy refers to the same file, so the second cleanup
    // finds it already removed.
    const DiskBackedAudioSampleSource source(raw);
    const DiskBackedAudioSampleSource copy = source;
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(raw));
    copy.cleanup();  // already gone: nothing happens
    // Starting from 5 tells samples really read as zero from a destination that was never written.
    std::vector<float> out(2, 5.0f);
    copy.copySamples(out, 0, 2);  // the mapping outlives the file
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f}));
}

TEST(AudioSourceFactory, ConvertsAFileIntoAMappedTemporaryFile) {
    TemporaryDirectoryOverride temp;
    TemporaryDirectory dir;
    const auto path = dir.path() / "stereo.wav";
    // The channels are in phase at 0.4 and 0.2, so averaging them to mono gives the 0.3 expected
    // below; summing would give 0.6.
    writeAudioFile(path, {sineWave(300, 48000, 48000, 0.4f), sineWave(300, 48000, 48000, 0.2f)}, 48000,
                   AudioCodec::pcmFloat32);
    // Capturing has to begin before the factory call whose messages are checked afterwards.
    LogCapture log;
    const auto made = AudioSourceFactory().makeDiskBackedSource(path, 16000);
    const auto& source = made.source;
    EXPECT_GE(made.loadDuration, 0.0);
    EXPECT_EQ(source.sampleCount(), 16000);
    EXPECT_EQ(source.fileURL().parent_path(), temp.path());
    const std::string name = source.fileURL().filename().string();
    EXPECT_EQ(name.rfind("ostrelline-streaming-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("ostrelline-streaming-").size() + 36 + 4);
    EXPECT_EQ(name.substr(name.size() - 4), ".raw");
    // One second at 16 kHz is 16000 samples of 4 bytes, with no header in the file.
    EXPECT_EQ(std::filesystem::file_size(source.fileURL()), 64000u);

    std::vector<float> samples(16000);
    source.copySamples(samples, 0, 16000);
    const auto expected = sineWave(300, 16000, 16000, 0.3f);
    // The first and last 100 samples are left out, since a resampling filter has signal on just
    // one side there.
    for (std::size_t i = 100; i < 15900; ++i) ASSERT_NEAR(samples[i], expected[i], 2e-3) << i;

    // The literals are split because a \x escape takes in all hex digits that follow: without the
    // break, the 2 and the 1 before "ch" would join the escape.
    EXPECT_TRUE(log.contains("Streaming conversion 48000.0Hz\xC3\x97" "2ch \xE2\x86\x92 16000.0Hz\xC3\x97" "1ch"));
    EXPECT_TRUE(log.contains("Streaming audio temp file size=64000 bytes"));
    EXPECT_TRUE(log.contains("Streaming audio total samples=16000"));
    source.cleanup();
    EXPECT_TRUE(temp.files().empty());
}

// Zero length is a special case for a mapped file, as POSIX mmap refuses an empty range; the
// source must still open and report 0 samples.
TEST(AudioSourceFactory, AnEmptyRecordingGivesAnEmptyFile) {
    TemporaryDirectoryOverride temp;
    TemporaryDirectory dir;
    const auto path = dir.path() / "empty.wav";
    writeAudioFile(path, {std::vector<float>{}}, 44100);
    const auto made = AudioSourceFactory().makeDiskBackedSource(path, 16000);
    EXPECT_EQ(made.source.sampleCount(), 0);
    EXPECT_EQ(std::filesystem::file_size(made.source.fileURL()), 0u);
    made.source.cleanup();
}

// The message prefix tells the stages apart: text and a missing path fail on opening, while the
// damaged FLAC opens and fails during reading. With rate 0 the same damaged file reports the rate,
// so that check comes before the audio is read.
TEST(AudioSourceFactory, FailuresNameTheCauseAndLeaveNoFileBehind) {
    TemporaryDirectoryOverride temp;
    TemporaryDirectory dir;
    const auto text = dir.write("words.wav", "nothing but words in this file, no audio at all, none\n");
    const auto broken = dir.path() / "broken.flac";
    writeAudioFile(broken, {sineWave(440, 16000, 40000)}, 16000, AudioCodec::flac);
    {
        // Everything after the stream header becomes noise: nothing decodes.
        std::fstream file(broken, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Keeping the first 200 bytes lets the file still open as FLAC. The mask holds each byte
        // below 0x80, for example 241 becomes 113 at i = 200, so no 0xFF can appear and pass for
        // the start of a frame's sync code.
        for (std::size_t i = 200; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251 & 0x7F);
        // Reading left the shared file position at the end; seeking back also allows the switch
        // from reading to writing.
        file.seekp(0);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    struct Case {
        std::filesystem::path path;
        std::int64_t rate;
        std::string prefix;
    };
    const Case cases[] = {
        {text, 16000, "Streaming audio source creation failed: The audio file"},
        {dir.path() / "missing.wav", 16000, "Streaming audio source creation failed: The audio file"},
        {broken, 16000, "Failed while reading audio: The audio file"},
        {broken, 0, "Unsupported target sample rate 0"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        try {
            AudioSourceFactory().makeDiskBackedSource(c.path, c.rate);
            // Reached just when nothing was thrown; an exception of another type escapes the
            // handler and fails the test too.
            ADD_FAILURE() << c.path << " did not fail";
        } catch (const AudioSourceError& e) {
            EXPECT_EQ(e.kind(), AudioSourceError::Kind::processingFailed);
            EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << e.message();
            EXPECT_EQ(e.description(), "Processing failed: " + e.message());
        }
        // Checked after each case, so a leftover file is blamed on the input that caused it.
        EXPECT_TRUE(temp.files().empty()) << c.path;
    }
}
