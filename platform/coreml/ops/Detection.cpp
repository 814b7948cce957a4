// non_maximum_suppression: greedy selection of boxes by score.
//
// A box is dropped when it overlaps a selected one by more than the IoU threshold.

#include <cmath>
#include <numeric>

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// Picks, for each batch, up to a fixed number of boxes with the highest scores, skipping those
// that overlap an already chosen one too much. The kernel maps both tensor layouts to flat
// offsets, reduces each box to its best class score and corner form, sorts the candidates by that
// score, then walks them greedily. Selected boxes are written in their original centre and size
// form; corners serve only the overlap test.
struct Box {
    double x0, y0, x1, y1;
};

/// A box given as (x centre, y centre, width, height).
Box corners(double xc, double yc, double w, double h) { return {xc - w / 2, yc - h / 2, xc + w / 2, yc + h / 2}; }

// Intersection over union: two 2 by 2 boxes shifted by 1 along x share 1 * 2 = 2, their union is 4
// + 4 - 2 = 6, and the result is 1/3.
double iou(const Box& a, const Box& b) {
    const double w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    const double h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    // Boxes that are apart or merely touch give 0. Without this test two negative extents would
    // multiply to a positive area.
    if (w <= 0 || h <= 0) return 0;
    const double inter = w * h;
    const double uni = (a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter;
    return uni > 0 ? inter / uni : 0;
}

/// The ios15 layout puts boxes on axis 1 ([n, B, 4], [n, B, K]); the ios17
/// one on the last axis ([n, 4, B], [n, K, B]).
std::unique_ptr<Kernel> makeNms(OpBuilder& b) {
    // Opset version 0 is treated like the newer layout. The flag also decides the number of
    // outputs and whether a score threshold is read.
    const bool boxesLast = b.opsetVersion() >= 17 || b.opsetVersion() == 0;
    b.expectOutputs(boxesLast ? 3 : 4);
    const Value boxes = b.input("boxes"), scores = b.input("scores");
    if (!isFloat(boxes.dtype) || !isFloat(scores.dtype)) b.fail("'boxes' and 'scores' must be float tensors");
    if (boxes.rank() != 3 || scores.rank() != 3) b.fail("'boxes' and 'scores' must have rank 3");
    const double iouThreshold = b.floatParam("iou_threshold");
    // Minus infinity lets every score that is not NaN pass the comparison further down.
    const double scoreThreshold = boxesLast ? -INFINITY : b.floatParam("score_threshold");
    const int64_t maxBoxes = b.intParam("max_boxes");
    if (maxBoxes < 0) b.fail("'max_boxes' must not be negative");
    const bool perClass = b.boolParam("per_class_suppression", false);
    std::vector<int> outs;
    std::vector<DType> types;
    for (int i = 0; i < b.outputCount(); ++i) {
        outs.push_back(b.output(i).slot);
        types.push_back(b.output(i).dtype);
    }
    return makeKernel([=, bs = boxes.slot, ss = scores.slot](Frame& f) {
        const Tensor& bx = f.in(bs);
        const Tensor& sc = f.in(ss);
        const int64_t n = bx.shape[0];
        const int64_t count = boxesLast ? bx.shape[2] : bx.shape[1];
        const int64_t classes = boxesLast ? sc.shape[1] : sc.shape[2];
        const bool fourCoordinates = boxesLast ? bx.shape[1] == 4 : bx.shape[2] == 4;
        // The offset lambdas below derive their strides from these dimensions, so the two tensors
        // must agree before any element is read.
        if (!fourCoordinates || sc.shape[0] != n || (boxesLast ? sc.shape[2] : sc.shape[1]) != count)
            runtimeFail("boxes " + bx.shape.text() + " and scores " + sc.shape.text() + " do not match");
        // With 3 boxes in batch 0, coordinate 1 of box 2 is at 1 * 3 + 2 = 5 when boxes are last,
        // and at 2 * 4 + 1 = 9 otherwise.
        auto boxAt = [&](int64_t batch, int64_t i, int c) {
            return bx.at(boxesLast ? (batch * 4 + c) * count + i : (batch * count + i) * 4 + c);
        };
        auto scoreAt = [&](int64_t batch, int64_t i, int64_t k) {
            return sc.at(boxesLast ? (batch * classes + k) * count + i : (batch * count + i) * classes + k);
        };
        const Shape boxShape = boxesLast ? Shape{n, 4, maxBoxes} : Shape{n, maxBoxes, 4};
        const Shape scoreShape = boxesLast ? Shape{n, classes, maxBoxes} : Shape{n, maxBoxes, classes};
        Tensor& outBoxes = f.output(outs[0], types[0], boxShape);
        Tensor& outScores = f.output(outs[1], types[1], scoreShape);
        Tensor& outIndices = f.output(outs[2], types[2], Shape{n, maxBoxes});
        Tensor* outCount = boxesLast ? nullptr : &f.output(outs[3], types[3], Shape{n});
        // The outputs have room for maxBoxes entries whatever is selected, so unused places keep
        // zero boxes, zero scores and index -1.
        std::fill_n(outBoxes.f32(), outBoxes.count(), 0.0f);
        std::fill_n(outScores.f32(), outScores.count(), 0.0f);
        std::fill_n(outIndices.i32(), outIndices.count(), -1);
        for (int64_t batch = 0; batch < n; ++batch) {
            std::vector<double> best(sz(count));
            std::vector<int64_t> label(sz(count));
            std::vector<Box> geometry(sz(count));
            std::vector<int64_t> order;
            for (int64_t i = 0; i < count; ++i) {
                int64_t top = 0;
                // The strict comparison gives a tie to the lowest class number.
                for (int64_t k = 1; k < classes; ++k)
                    if (scoreAt(batch, i, k) > scoreAt(batch, i, top)) top = k;
                // With no classes there is no score to read, so the box counts as 0.
                best[sz(i)] = classes ? scoreAt(batch, i, top) : 0;
                label[sz(i)] = top;
                geometry[sz(i)] = corners(boxAt(batch, i, 0), boxAt(batch, i, 1), boxAt(batch, i, 2), boxAt(batch, i, 3));
                // A NaN best score fails this comparison, which also keeps NaN out of the sort,
                // whose ordering it would break.
                if (best[sz(i)] >= scoreThreshold) order.push_back(i);
            }
            // Stable, so boxes with equal scores stay in input order and the selection is
            // repeatable.
            std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t c) { return best[sz(a)] > best[sz(c)]; });
            std::vector<int64_t> kept;
            for (int64_t i : order) {
                // Tested before a box is added, so a limit of 0 selects nothing.
                if (static_cast<int64_t>(kept.size()) == maxBoxes) break;
                bool suppressed = false;
                // Only kept boxes can suppress; one that was itself dropped has no effect on later
                // ones. With per-class suppression, boxes with different best classes never
                // compete.
                for (int64_t j : kept)
                    if ((!perClass || label[sz(i)] == label[sz(j)]) && iou(geometry[sz(i)], geometry[sz(j)]) > iouThreshold) {
                        suppressed = true;
                        break;
                    }
                if (!suppressed) kept.push_back(i);
            }
            for (std::size_t slot = 0; slot < kept.size(); ++slot) {
                const int64_t i = kept[slot], s = static_cast<int64_t>(slot);
                for (int c = 0; c < 4; ++c)
                    outBoxes.f32()[boxesLast ? (batch * 4 + c) * maxBoxes + s : (batch * maxBoxes + s) * 4 + c] =
                        static_cast<float>(boxAt(batch, i, c));
                // The scores of every class are copied, not just the best one used for ranking.
                for (int64_t k = 0; k < classes; ++k)
                    outScores.f32()[boxesLast ? (batch * classes + k) * maxBoxes + s : (batch * maxBoxes + s) * classes + k] =
                        static_cast<float>(scoreAt(batch, i, k));
                // The index counts boxes within the batch, not across batches.
                outIndices.i32()[batch * maxBoxes + s] = static_cast<int32_t>(i);
            }
            if (outCount) outCount->i32()[batch] = static_cast<int32_t>(kept.size());
        }
    });
}

}  // namespace

void registerDetectionOps(OpRegistry& r) { r.add("non_maximum_suppression", makeNms); }

}  // namespace coreml::mil
