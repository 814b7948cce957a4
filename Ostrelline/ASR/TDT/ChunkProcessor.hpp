#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Ostrelline/ASR/TDT/FrameToken.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

class AudioSampleSource;

/// Long-audio transcription over a sample source: plans overlapping chunks,
/// decodes them and joins their token streams. The merge operations below
/// are also used on their own by the engines that decode in windows.
struct ChunkProcessor {
    std::shared_ptr<AudioSampleSource> sampleSource;
    int totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    double overlapSeconds = 2.0;
    int melContextSamples = 1280;
    int noMelWarmupPrefixFrames = 0;

    using Vocabulary = TokenVocabulary;

    /// Ids at which a token list may be cut or joined without splitting a
    /// word: pieces starting with U+2581 or a space, or made only of
    /// punctuation and symbols. Absent for an empty vocabulary.
    static std::optional<std::set<int>> spliceSafeTokenIds(const Vocabulary& vocabulary);

    /// For ids whose pieces are equal ignoring case, the canonical id of the
    /// group (the already lower-case piece, else the smallest id). Absent
    /// for an empty vocabulary or when no such group exists.
    static std::optional<std::map<int, int>> caseVariantCanonicalIds(const Vocabulary& vocabulary);

    /// Joins the merged list so far with the next chunk's tokens across
    /// their overlap, keeping the words at the seam whole.
    std::vector<FrameToken> mergeChunks(const std::vector<FrameToken>& left, const std::vector<FrameToken>& right,
                                        const std::optional<std::set<int>>& spliceSafeTokenIds,
                                        const std::optional<std::map<int, int>>& caseVariantIds) const;

    /// Raises every timestamp that is below its predecessor's to that value.
    static std::vector<FrameToken> enforceMonotonicTimestamps(std::vector<FrameToken> tokens);

    /// Drops one of two neighbouring words that a seam repeated in another
    /// letter case ("the The"), keeping the lower-case form.
    std::vector<FrameToken> collapseSeamWordDuplicates(const std::vector<FrameToken>& tokens,
                                                       const Vocabulary& vocabulary) const;
};

}  // namespace ostrelline
