#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The error of loading an ARPA file.
class ARPAError : public platform::Error {
public:
    enum class Kind { cannotOpen };

    static ARPAError cannotOpen(std::string path) { return ARPAError(Kind::cannotOpen, std::move(path)); }

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    std::string description() const override { return "Cannot open ARPA file: " + path_; }

private:
    ARPAError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
    Kind kind_;
    std::string path_;
};

/// A word bigram language model read from an ARPA n-gram file. The file's
/// base-10 logarithms are stored as natural logarithms; orders above two are
/// read past.
struct ARPALanguageModel {
    struct Entry {
        /// Natural log of the n-gram probability.
        float logProb = 0.0f;
        /// Natural log of the back-off weight, 0 when the file gives none.
        float backoff = 0.0f;
    };

    /// ln 10, the factor from the file's base-10 values to natural logarithms.
    static constexpr float log10ToNat = 2.3025851f;
    /// The log-probability of a word without a unigram.
    static constexpr float unkLogProb = -23.026f;

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

    ARPALanguageModel() = default;

    /// Reads the file front to back in chunks. Malformed lines are skipped with
    /// a warning; a file that cannot be opened is `ARPAError::cannotOpen`.
    /// N-gram lines may separate the fields by tabs with the words of a bigram
    /// in one blank-separated field (the layout ARPA writers use), give each word
    /// its own tab-separated field, or separate everything by blanks.
    static ARPALanguageModel load(const std::filesystem::path& file);

    /// The bigram's log-probability when the pair is known, else the previous
    /// word's back-off plus the word's unigram (or `unkLogProb`).
    float score(const std::string& word, const std::optional<std::string>& prev) const;
};

}  // namespace ostrelline
