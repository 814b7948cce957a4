// Batches of embeddings through the PLDA projection model, its warm-up, and the cosine score of two projections.
#include "Ostrelline/OfflineDiarization/PLDATransform.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Ostrelline/Foundation/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "platform/foundation/Cancellation.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArrayDataType;

// Projects speaker embeddings to PLDA features and scores pairs of such features. The batch
// overload of transform checks the row lengths, sends a zero input through the model as a warm-up,
// then hands slices of at most maxBatchSize rows to transformBatch and joins the results in input
// order. Warm-up and batches share the helper below, which binds an array to the model input
// "embedding". A standard exception in the warm-up is logged and dropped, while an error in a
// batch reaches the caller and the rows gathered so far are lost. The cosine score uses neither
// model nor buffers.
std::shared_ptr<coreml::MLFeatureProvider> predictEmbedding(coreml::MLModel& model,
                                                            const std::shared_ptr<coreml::MLMultiArray>& input) {
    const ZeroCopyDiarizerFeatureProvider provider({{"embedding", coreml::MLFeatureValue(input)}});
    return model.prediction(provider);
}

}  // namespace

// Inside the parentheses the names mean the parameters, not the members, so the moves empty the
// arguments.
PLDATransform::PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel(std::move(pldaRhoModel)),
      psi(std::move(psi)),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) const {
    if (embeddings.empty()) return {};
    // Lengths are checked before the model runs because transformBatch copies whole rows
    // unchecked; a longer row would spill into the next one or past the end of the input array.
    for (const auto& embedding : embeddings) {
        if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " +
                                                                std::to_string(embedding.size()));
        }
    }
    // The warm-up is repeated on each call with embeddings, not once per object. Its result is
    // unused, so a failure here need not stop the real batches.
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    const auto batch = static_cast<std::size_t>(maxBatchSize);
    // With a batch size of 32, 70 embeddings become the ranges [0, 32), [32, 64) and [64, 70); the
    // minimum trims the last one.
    for (std::size_t start = 0; start < embeddings.size(); start += batch) {
        platform::checkCancellation();
        auto part = transformBatch(embeddings, start, std::min(start + batch, embeddings.size()));
        for (auto& row : part) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    }
    // The one-element vector selects the batch overload, so a single embedding also goes through
    // the warm-up and the cancellation check.
    auto rows = transform(std::vector<std::vector<float>>{embedding});
    if (rows.empty()) return {};
    // The explicit move is needed because an element of a local vector is not moved implicitly on
    // return.
    return std::move(rows.front());
}

void PLDATransform::performWarmup() const {
    auto buffer = memoryOptimizer->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        MLMultiArrayDataType::float32);
    // Writing the whole buffer makes the warm-up input independent of what a pooled buffer held
    // before.
    for (std::int64_t i = 0; i < buffer->count(); ++i) buffer->setValue(i, 0.0);
    (void)predictEmbedding(*pldaRhoModel, buffer);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                               std::size_t first, std::size_t end) const {
    const std::size_t count = end - first;
    if (count == 0) return {};
    if (static_cast<std::int64_t>(count) > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " +
                                                        std::to_string(maxBatchSize) + ", got " +
                                                        std::to_string(count));
    }
    // The array has exactly count rows, so a final batch of 6 is predicted with shape [6, 256] and
    // not padded to the full batch size.
    auto input = memoryOptimizer->createAlignedArray({static_cast<std::int64_t>(count), embeddingDimension},
                                                     MLMultiArrayDataType::float32);
    float* data = input->data<float>();
    // Row starts come from the array's own stride, since an aligned array may leave a gap between
    // rows; assuming 256 would then shift each row after the first.
    const std::int64_t rowStride = input->strides()[0];
    for (std::size_t r = 0; r < count; ++r) {
        std::copy(embeddings[first + r].begin(), embeddings[first + r].end(),
                  data + static_cast<std::int64_t>(r) * rowStride);
    }
    const auto output = predictEmbedding(*pldaRhoModel, input);
    // A null prediction and a prediction without "rho" end in the same error.
    const auto rho = output ? output->multiArrayValue("rho") : nullptr;
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    const auto type = rho->dataType();
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32 &&
        type != MLMultiArrayDataType::float64) {
        throw OfflineDiarizationError::processingFailed("PldaRho rho output has unsupported data type " +
                                                        std::to_string(coreml::rawValue(type)));
    }
    // This is a lower bound: 6 rows need 6 × 128 = 768 values, and a surplus is ignored. It keeps
    // the flat index r × rhoDimension + d below the element count in the loop that follows.
    const std::int64_t needed = static_cast<std::int64_t>(count) * rhoDimension;
    if (rho->count() < needed) {
        throw OfflineDiarizationError::processingFailed("PldaRho rho output holds " + std::to_string(rho->count()) +
                                                        " values, expected " + std::to_string(needed));
    }
    std::vector<std::vector<double>> rows(count, std::vector<double>(static_cast<std::size_t>(rhoDimension)));
    for (std::size_t r = 0; r < count; ++r) {
        for (std::int64_t d = 0; d < rhoDimension; ++d) {
            rows[r][static_cast<std::size_t>(d)] = rho->value(static_cast<std::int64_t>(r) * rhoDimension + d);
        }
    }
    return rows;
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
    // The length is a constant of its own because a static method cannot read rhoDimension; the
    // two have to change together.
    constexpr std::size_t dimension = 128;
    if (a.size() != dimension || b.size() != dimension) return 0;
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t i = 0; i < dimension; ++i) {
        dot += a[i] * b[i];
        normA += a[i] * a[i];
        normB += b[i] * b[i];
    }
    const double denominator = std::sqrt(normA) * std::sqrt(normB);
    // The comparison is false for zero and for NaN, so both give 0 instead of a division. A result
    // of 0 can therefore mean orthogonal vectors or unusable input.
    return denominator > 0 ? dot / denominator : 0;
}

}  // namespace ostrelline
