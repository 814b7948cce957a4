// The per-source session: one shared TDT model set for every stream, one
// stream and one engine per source, and cleanup; the streams run the real
// TDT engine on the TDT tests' written model set.
#include "Ostrelline/Streaming/SlidingWindowAsrSession.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "tests/Ostrelline/ASR/TDT/TdtTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::LogCapture;
using velmora::testsupport::TemporaryDirectory;
namespace tdt = testing::tdt;

// The model folder is written once and shared by the whole suite, while each test gets a fresh
// fixture object, so loads starts at 0 in every test.
class SlidingWindowAsrSessionTest : public ::testing::Test {
protected:
    // The folder lives inside the temporary directory, so the directory has to be made first. Both
    // are heap objects behind static pointers so that they outlive the single fixture objects.
    static void SetUpTestSuite() {
        directory = new TemporaryDirectory("sliding-session");
        folder = new std::filesystem::path(tdt::writeV3ModelFolder(directory->path() / "parakeet-tdt-0.6b-v3"));
    }
    static void TearDownTestSuite() {
        delete folder;
        delete directory;
    }

    /// Counts the loads of the written set (the folder is complete: the hub stays offline).
    SlidingWindowAsrSession::ModelLoader loader() {
        // The lambda counts through the fixture's this pointer, so a session holding it must not
        // outlive the fixture. The sessions here are locals of the test bodies, which end first.
        return [this] {
            ++loads;
            // Offline mode is global to the hub, not a setting of this one load. The local guard's
            // destructor switches it off on return and also when AsrModels::load throws, so later
            // code does not inherit it.
            ModelHub::setOfflineMode(true);
            struct Online {
                ~Online() { ModelHub::setOfflineMode(false); }
            } online;
            return AsrModels::load(*folder);
        };
    }

    static inline TemporaryDirectory* directory = nullptr;
    static inline std::filesystem::path* folder = nullptr;
    int loads = 0;
};

// Follows one session from its first stream through removal and cleanup to a new start. The load
// counter shows when the model set is really read: once for two streams, and again only after
// cleanup.
TEST_F(SlidingWindowAsrSessionTest, StreamsShareOneLoadAndDecodeWithTheRealEngine) {
    LogCapture logs;
    SlidingWindowAsrSession session(loader());
    const auto microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults());
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(microphone->source(), AudioSource::microphone);
    // An existing stream wins over the new request: the differing streaming() configuration does
    // not replace it, and the same pointer comes back.
    EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming()), microphone);
    EXPECT_TRUE(logs.contains("Stream already exists for source: microphone. Returning existing stream."));
    const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaults());
    EXPECT_EQ(loads, 1);
    EXPECT_NE(system, microphone);
    EXPECT_EQ(session.activeStreams().size(), 2u);

    // Both streams decode on the one set: "hello world." in a single flushed window.
    using tdt::Event;
    // Token A alone decodes to "hel" in the next test, so the tokens after it supply the rest of
    // "hello world.".
    const std::vector<Event> events{Event::silence, Event::silence, Event::tokenA, Event::tokenB, Event::silence,
                                    Event::tokenC,  Event::silence, Event::period, Event::silence, Event::silence};
    for (const auto& stream : {microphone, system}) {
        stream->streamAudio(testing::monoBuffer(tdt::eventAudio(events)));
        EXPECT_EQ(stream->finish(), "hello world.");
        EXPECT_EQ(stream->processedChunks(), 1);
    }

    session.removeStream(AudioSource::system);
    EXPECT_FALSE(session.getStream(AudioSource::system));
    EXPECT_TRUE(logs.contains("Removed stream for source: system"));
    // Clearing the log matters: the message of the first removal would otherwise still be found,
    // and the check below could not show that removing an absent source logs nothing.
    logs.clear();
    session.removeStream(AudioSource::system);
    EXPECT_FALSE(logs.contains("Removed stream"));

    // Only the microphone stream is still registered here, since system was removed above. Cleanup
    // cancels it and drops the models too.
    session.cleanup();
    EXPECT_FALSE(session.hasLoadedModels());
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_TRUE(logs.contains("Cancelled stream for source: microphone"));
    // A cleaned session can be used again. With its models gone, the next stream needs a second
    // load, hence loads is 2.
    session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults());
    EXPECT_EQ(loads, 2);
}

// Removal only takes the stream out of the session's registry. The caller's pointer keeps it
// alive, and it still accepts audio and decodes it to the end.
TEST_F(SlidingWindowAsrSessionTest, ARemovedStreamKeepsRunningForItsHolder) {
    SlidingWindowAsrSession session(loader());
    const auto stream = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaults());
    session.removeStream(AudioSource::system);
    // A lone token A: the written vocabulary's first piece.
    stream->streamAudio(testing::monoBuffer(tdt::eventAudio({tdt::Event::silence, tdt::Event::tokenA, tdt::Event::silence,
                                                             tdt::Event::silence, tdt::Event::silence})));
    EXPECT_EQ(stream->finish(), "hel");
    EXPECT_EQ(stream->accumulatedTokens(), (std::vector<int>{tdt::kA}));
}

TEST_F(SlidingWindowAsrSessionTest, AFailedStartOrLoadRegistersNothing) {
    // The explicit return type is needed: a body that only throws would be deduced as returning
    // void, which does not fit a loader that has to return AsrModels.
    SlidingWindowAsrSession failing([]() -> AsrModels { throw std::runtime_error("no models here"); });
    EXPECT_THROW(failing.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaults()), std::runtime_error);
    EXPECT_FALSE(failing.hasLoadedModels());

    SlidingWindowAsrSession session(loader());
    // Here the loader works and the stream's configuration is what gets refused. The stream must
    // not be left registered, or a later createStream would hand back one that never started.
    EXPECT_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(11.5, 0.9)),
                 SlidingWindowAsrError);
    EXPECT_FALSE(session.getStream(AudioSource::microphone));
    session.loadModels();
    // The count covers both the refused createStream and the explicit loadModels(), so the two
    // together read the set exactly once.
    EXPECT_EQ(loads, 1);
}

/// An engine whose load and reset fail when asked to.
class FakeEngine final : public StreamingAsrManager {
public:
    FakeEngine(std::string name, bool loadFails, bool resetFails)
        : name_(std::move(name)), loadFails_(loadFails), resetFails_(resetFails) {}
    std::string displayName() const override { return name_; }
    void loadModels() override {
        if (loadFails_) throw std::runtime_error("missing model");
    }
    void appendAudio(const platform::audio::AudioPCMBuffer&) override {}
    void processBufferedAudio() override {}
    std::string finish() override { return {}; }
    void reset() override {
        // Counted before the throw, so a reset that fails still shows up as attempted.
        ++resets;
        if (resetFails_) throw std::runtime_error("reset broke");
    }
    void cleanup() noexcept override {}
    void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
    std::string getPartialTranscript() const override { return {}; }
    int resets = 0;

private:
    std::string name_;
    bool loadFails_, resetFails_;
};

// Engines come from the injected factory, one per source. The fakes let the test fail the first
// load and the system engine's reset without real models.
TEST_F(SlidingWindowAsrSessionTest, EnginesArePerSourceAndCleanupResetsThem) {
    int builds = 0;
    bool nextLoadFails = true;
    SlidingWindowAsrSession session(loader(), [&](StreamingModelVariant variant) {
        ++builds;
        // The flag is used up by the first build, so only that engine fails to load and every
        // later one succeeds. The reset failure depends on the variant instead: nemotron560ms,
        // which the test gives to system.
        const bool fails = nextLoadFails;
        nextLoadFails = false;
        return std::make_shared<FakeEngine>(variant.displayName(), fails, variant == StreamingModelVariant::nemotron560ms);
    });
    LogCapture logs;
    // The factory has already built this engine when its loadModels() throws. It must not be
    // registered, so the next call builds another instead of returning a broken one.
    EXPECT_THROW(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone),
                 std::runtime_error);
    EXPECT_FALSE(session.getEngine(AudioSource::microphone));
    const auto microphone = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    EXPECT_TRUE(logs.contains("Creating Parakeet EOU 120M (160ms) engine for source: microphone"));
    // As with streams, the source decides and not the variant: asking for nemotron2240ms returns
    // the engine already there.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron2240ms, AudioSource::microphone), microphone);
    EXPECT_TRUE(logs.contains("Engine already exists for source: microphone. Returning existing engine."));
    // Two builds: the one that failed to load and the one now registered. The request for a second
    // variant added none.
    EXPECT_EQ(builds, 2);
    const auto system = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
    // The engines load their own models, so the session's shared set has not been touched.
    EXPECT_EQ(loads, 0);

    // A throwing reset must not stop the cleanup. The system engine's failure is logged, both
    // engines are still reset once, and the registry ends up empty.
    session.cleanup();
    EXPECT_EQ(dynamic_cast<FakeEngine&>(*microphone).resets, 1);
    EXPECT_EQ(dynamic_cast<FakeEngine&>(*system).resets, 1);
    EXPECT_TRUE(logs.contains("Reset of the engine for source: system failed: reset broke"));
    EXPECT_TRUE(logs.contains("Reset engine for source: system"));
    EXPECT_TRUE(logs.contains("SlidingWindowAsrSession cleanup complete"));
    EXPECT_FALSE(session.getEngine(AudioSource::microphone));

    session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    session.removeEngine(AudioSource::microphone);
    EXPECT_TRUE(logs.contains("Removed engine for source: microphone"));
    EXPECT_FALSE(session.getEngine(AudioSource::microphone));
}

}  // namespace
}  // namespace ostrelline
