// non_maximum_suppression in its ios15 and ios17 layouts.

#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

namespace {

// Four boxes (x centre, y centre, width, height): 1 overlaps 0 heavily
// (IoU 0.9), 2 and 3 stand apart; 3 scores low.
const std::vector<float> kBoxes = {0, 0, 2, 2, 0.1f, 0, 2, 2, 5, 5, 2, 2, 10, 10, 2, 2};

/// [B, 4] rows to [4, B] columns.
std::vector<float> columns(const std::vector<float>& rows, int64_t width) {
    // Value k of box i moves from i·width + k to k·n + i: with width 4 and four boxes, the x
    // centre of box 2 goes from index 8 to index 2. The row count comes from a division, so the
    // size must be a multiple of width.
    const auto n = static_cast<int64_t>(rows.size()) / width;
    std::vector<float> out(rows.size());
    for (int64_t i = 0; i < n; ++i)
        for (int64_t k = 0; k < width; ++k) out[static_cast<std::size_t>(k * n + i)] = rows[static_cast<std::size_t>(i * width + k)];
    return out;
}

}  // namespace

TEST(DetectionOps, SuppressionKeepsTheBestOfOverlappingBoxes) {
    struct Case {
        const char* name;
        std::vector<float> scores;  // [B, K]
        int64_t classes;
        bool perClass;
        float scoreThreshold;
        std::vector<float> indices;  // of the three output slots, -1 when unused
        float count;
    };
    // In the two-class cases box 0 scores best in class 0 and box 1 in class 1. Suppression over
    // all classes lets box 0 drop box 1, while suppression per class keeps both. Box 3 falls below
    // the 0.2 threshold there.
    const Case cases[] = {
        {"one class", {0.9f, 0.8f, 0.7f, 0.1f}, 1, false, 0.2f, {0, 2, -1}, 2},
        {"a low score above the threshold kept", {0.9f, 0.8f, 0.7f, 0.3f}, 1, false, 0.2f, {0, 2, 3}, 3},
        {"overlap across classes suppresses", {0.9f, 0.1f, 0.1f, 0.8f, 0.7f, 0, 0, 0.05f}, 2, false, 0.2f, {0, 2, -1}, 2},
        {"per class it does not", {0.9f, 0.1f, 0.1f, 0.8f, 0.7f, 0, 0, 0.05f}, 2, true, 0.2f, {0, 1, 2}, 3},
    };
    Runner runner;
    runner.opset = "ios15";
    for (const auto& c : cases) {
        auto r = runner.run({{"boxes", "fp32", {1, 4, 4}, kBoxes}, {"scores", "fp32", {1, 4, c.classes}, c.scores}},
                            [&](FunctionBuilder& f, const std::vector<Var>& v) {
                                // The order of these outputs fixes the indices used below: r[0]
                                // boxes, r[1] scores, r[2] indices, r[3] count.
                                return f.ops("non_maximum_suppression",
                                             {{"boxes", v[0]}, {"scores", v[1]}, {"iou_threshold", lit::f32(0.5)},
                                              {"score_threshold", lit::f32(c.scoreThreshold)}, {"max_boxes", lit::i32(3)},
                                              {"per_class_suppression", lit::boolean(c.perClass)}},
                                             {{"kept_boxes", "fp32", {1, 3, 4}},
                                              {"kept_scores", "fp32", {1, 3, c.classes}},
                                              {"kept_indices", "int32", {1, 3}},
                                              {"kept_count", "int32", {1}}});
                            });
        expectNear(*r[2], c.indices, 0, c.name);
        expectNear(*r[3], {c.count}, 0, c.name);
        // Kept boxes and scores are copied; unused slots are zero.
        for (std::size_t s = 0; s < 3; ++s) {
            // An index of -1 marks an unused slot, for which the loops below expect zeros instead
            // of reading kBoxes or the scores at a negative offset.
            const auto i = static_cast<int64_t>(c.indices[s]);
            for (int64_t k = 0; k < 4; ++k)
                EXPECT_EQ(r[0]->value(static_cast<int64_t>(s) * 4 + k), i < 0 ? 0 : kBoxes[static_cast<std::size_t>(i * 4 + k)])
                    << c.name;
            // The whole score row of a kept box is expected, not just its winning class: box 0 in
            // the two-class cases gives both 0.9 and 0.1.
            for (int64_t k = 0; k < c.classes; ++k)
                EXPECT_FLOAT_EQ(r[1]->value(static_cast<int64_t>(s) * c.classes + k),
                                i < 0 ? 0 : c.scores[static_cast<std::size_t>(i * c.classes + k)])
                    << c.name;
        }
    }
}

// Boxes and scores both carry the box axis last here, so the scores are [1, 1, 4] and not [1, 4,
// 1]. Four boxes of four values look the same in either layout by shape; only the values tell them
// apart.
TEST(DetectionOps, BoxesOnTheLastAxisFromIos17) {
    Runner runner;
    auto r = runner.run({{"boxes", "fp32", {1, 4, 4}, columns(kBoxes, 4)}, {"scores", "fp32", {1, 1, 4}, {0.9f, 0.8f, 0.7f, 0.1f}}},
                        [](FunctionBuilder& f, const std::vector<Var>& v) {
                            // Without a score_threshold box 3 stays in spite of its score of 0.1,
                            // so three of the four slots are filled.
                            return f.ops("non_maximum_suppression",
                                         {{"boxes", v[0]}, {"scores", v[1]}, {"iou_threshold", lit::f32(0.5)},
                                          {"max_boxes", lit::i32(4)}},
                                         {{"kept_boxes", "fp32", {1, 4, 4}},
                                          {"kept_scores", "fp32", {1, 1, 4}},
                                          {"kept_indices", "int32", {1, 4}}});
                        });
    expectNear(*r[2], {0, 2, 3, -1}, 0, "indices");
    expectNear(*r[1], {0.9f, 0.7f, 0.1f, 0}, 1e-7f, "scores");
    // Read as four rows of four slots: x centres 0, 5, 10, then y centres, widths and heights,
    // each row ending in the zero of the unused slot.
    expectNear(*r[0], {0, 5, 10, 0, 0, 5, 10, 0, 2, 2, 2, 0, 2, 2, 2, 0}, 0, "boxes");
}
