// The PLDA projection of speaker embeddings (256 values) to the features VBx clusters (128 values).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// Runs the PLDA projection model ("embedding" [batch, 256] in, "rho" out)
/// in batches of at most 32, and carries the between-class variances VBx
/// uses. Copies share the model and the buffer pool.
struct PLDATransform {
    std::shared_ptr<coreml::MLModel> pldaRhoModel;
    /// Between-class variances, one per PLDA dimension.
    std::vector<double> psi;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    AppLogger logger{"OfflinePLDA"};
    std::int64_t embeddingDimension = 256;
    std::int64_t rhoDimension = 128;
    std::int64_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi);

    const std::vector<double>& phiParameters() const { return psi; }

    /// One 128-value row per embedding, in order. Throws
    /// OfflineDiarizationError for an embedding of another length than 256
    /// or a model output without enough "rho" values; prediction and buffer
    /// errors pass through unchanged; checks for cancellation before every
    /// batch. A failing warm-up is only logged.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
    /// The projection of one embedding ([] when the model gave nothing).
    std::vector<double> transform(const std::vector<float>& embedding) const;

    /// Cosine of two 128-value vectors; 0 for other lengths or a zero vector.
    static double score(const std::vector<double>& a, const std::vector<double>& b);

private:
    void performWarmup() const;
    std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                    std::size_t first, std::size_t end) const;
};

}  // namespace ostrelline
