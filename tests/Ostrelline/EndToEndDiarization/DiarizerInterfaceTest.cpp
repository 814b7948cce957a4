// The diarizer interface driven through a small conformer over a real timeline, and the timeline and its speakers
// shared between a writer and readers on other threads (run under the thread sanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ostrelline/EndToEndDiarization/Diarizer.hpp"

using namespace ostrelline;

namespace {

/// A conformer whose "model" thresholds each sample into one frame of one
/// slot, so the interface can be driven end to end without models.
class ThresholdDiarizer final : public Diarizer {
public:
    // Only cleanup() clears this flag, and reset() does not set it again.
    bool isAvailable() const override { return loaded_; }
    std::int64_t numFramesProcessed() const override { return frames_; }
    std::optional<std::int64_t> targetSampleRate() const override { return 16000; }
    std::optional<double> modelFrameHz() const override { return 12.5; }
    std::optional<std::int64_t> numSpeakers() const override { return 1; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    // Samples are only queued here and the rate is ignored, so nothing reaches the timeline until
    // process() runs.
    void addAudio(std::span<const float> samples, std::optional<double>) override {
        buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    }
    std::optional<DiarizerTimelineUpdate> process() override {
        if (buffer_.empty()) return std::nullopt;
        std::vector<float> frames;
        // The swap empties buffer_ in one step, so a second process() with no new audio returns
        // nullopt. The frame count below is read before the vector is moved away.
        frames.swap(buffer_);
        frames_ += static_cast<std::int64_t>(frames.size());
        // With one slot, each sample is one whole frame, so a buffer of any length is aligned.
        return timeline_->addPredictions(std::move(frames), {});
    }
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples, std::optional<double> rate) override {
        addAudio(samples, rate);
        return process();
    }
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples, std::optional<double>,
                                                      std::optional<bool> keeping, bool finalizeOnCompletion,
                                                      const ProgressCallback& progress) override {
        // A whole recording goes straight into a rebuild, bypassing buffer_ and frames_. Leaving
        // out the keeping argument counts as true, so enrolled speakers survive.
        timeline_->rebuild(std::vector<float>(samples.begin(), samples.end()), {}, keeping.value_or(true),
                           finalizeOnCompletion);
        if (progress) progress(static_cast<std::int64_t>(samples.size()), static_cast<std::int64_t>(samples.size()), 1);
        return timeline_;
    }
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path&, std::optional<bool>, bool,
                                                      const ProgressCallback&) override {
        return timeline_;
    }
    // The timeline is cleared through its own reset and not replaced, so pointers handed out by
    // timeline() stay current. Passing true keeps the speakers.
    void reset() override {
        buffer_.clear();
        frames_ = 0;
        timeline_->reset(true);
    }
    void cleanup() override { loaded_ = false; }
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float>, std::optional<double>,
                                                   std::optional<std::string> named, bool) override {
        return timeline_->upsertSpeaker(std::move(named), std::nullopt);
    }
    // Buffered samples must be processed before the timeline is finalized, or they would miss the
    // session. The returned update dates from before finalize(), so a run still open appears in it
    // as tentative.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override {
        auto update = process();
        timeline_->finalize();
        return update;
    }

private:
    bool loaded_ = true;
    std::int64_t frames_ = 0;
    std::vector<float> buffer_;
    // Frames of 0.08 s match the 12.5 Hz reported by modelFrameHz(), since 1 / 0.08 = 12.5.
    std::shared_ptr<DiarizerTimeline> timeline_ =
        std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaults(1, 0.08f));
};

}  // namespace

TEST(DiarizerInterface, ASessionThroughTheInterface) {
    ThresholdDiarizer conformer;
    Diarizer& diarizer = conformer;
    const auto timeline = diarizer.timeline();
    const auto ada = diarizer.enrollSpeaker({}, std::nullopt, "Ada", false);
    ASSERT_TRUE(ada);
    const std::vector<float> first = {0.9f, 0.9f, 0.1f};
    EXPECT_TRUE(diarizer.process(first, 16000.0));
    EXPECT_FALSE(diarizer.process()) << "nothing buffered";
    EXPECT_EQ(diarizer.numFramesProcessed(), 3);
    // Frames 0 and 1 are speech and frame 2 is quiet, which closes the run [0, 2) as Ada's first
    // finalized segment.
    EXPECT_EQ(ada->finalizedSegmentCount(), 1);
    diarizer.addAudio(std::vector<float>{0.9f}, std::nullopt);
    const auto last = diarizer.finalizeSession();
    ASSERT_TRUE(last);
    // The single loud sample becomes frame 3 with nothing after it to end the run. The update
    // therefore shows it as tentative, while finalize() has already made it Ada's second finalized
    // segment.
    EXPECT_EQ(last->tentativeSegments.size(), 1u);
    EXPECT_EQ(ada->finalizedSegmentCount(), 2);
    diarizer.reset();
    EXPECT_EQ(diarizer.timeline(), timeline) << "cleared in place";
    EXPECT_EQ(timeline->numFrames(), 0);
    std::int64_t chunks = 0;
    diarizer.processComplete(first, std::nullopt, std::nullopt, true,
                             [&](std::int64_t, std::int64_t, std::int64_t c) { chunks = c; });
    EXPECT_EQ(chunks, 1);
    EXPECT_EQ(timeline->speakers().at(0), ada);
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
}

TEST(DiarizerTimelineThreads, ReadersAlongsideAWriter) {
    const auto timeline = std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaults(2, 0.08f));
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto snapshot = timeline->takeSnapshot();
                for (const auto& [slot, speaker] : timeline->speakers()) {
                    (void)speaker->description();
                    (void)speaker->speechDuration();
                    (void)speaker->lastSegment();
                }
                (void)timeline->probability(0, snapshot.numFinalizedFrames - 1);
                (void)timeline->hasSegments();
                reads.fetch_add(1);
            }
        });
    }
    for (int chunk = 0; chunk < 400; ++chunk) {
        // Slot 0 speaks in every third chunk, starting with chunk 0, so its speaker exists from
        // the first chunk on.
        const float on = chunk % 3 == 0 ? 0.9f : 0.1f;
        // Values are interleaved by slot: four finalized values make two frames and two tentative
        // values make one.
        timeline->addPredictions({on, 1.0f - on, on, 0.2f}, {0.9f, 0.9f});
        if (const auto speaker = timeline->speakers().count(0) ? timeline->speakers().at(0) : nullptr) {
            speaker->rename("speaker " + std::to_string(chunk));
        }
        // This runs after chunks 49, 99 and so on up to 399, eight times in all, and each time
        // turns the one tentative frame into a finalized one.
        if (chunk % 50 == 49) timeline->finalize();
    }
    while (reads.load() < 3) std::this_thread::yield();
    // The wait above counts reads over all readers together, so it does not promise that each
    // thread has completed one.
    done = true;
    // The readers use locals by reference and a joinable std::thread must not be destroyed, so all
    // are joined before the checks.
    for (auto& reader : readers) reader.join();
    // 400 chunks of two finalized frames give 800, and the eight finalize() calls add one frame
    // each.
    EXPECT_EQ(timeline->numFinalizedFrames(), 800 + 8);
    EXPECT_EQ(*timeline->speakers().at(0)->name(), "speaker 399");
}
