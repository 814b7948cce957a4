#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrelline {

/// LuxTTS phoneme strings to text-encoder ids over the model set's
/// "tokens.txt" (token, one tab, decimal id per line; "_" is the pad token).
/// Every Unicode scalar is one token; unknown symbols are skipped and logged.
class LuxTtsTokenizer {
public:
    /// Reads and parses the file; any problem is `tokenizerFailed`.
    explicit LuxTtsTokenizer(const std::filesystem::path& tokensFileURL);
    /// Parses file contents as the constructor does after reading.
    static LuxTtsTokenizer parse(std::string_view contents);

    /// One id per known scalar, in order; the unknown ones are logged once
    /// each, in ascending order, as a warning.
    std::vector<int64_t> tokenIds(std::string_view phonemes) const;
    /// One id per known token; unknown tokens are skipped silently.
    std::vector<int64_t> tokenIds(const std::vector<std::string>& tokens) const;

    const std::unordered_map<std::string, int64_t>& tokenToId() const { return tokenToId_; }
    int64_t padId() const { return padId_; }
    std::size_t vocabSize() const { return tokenToId_.size(); }

private:
    LuxTtsTokenizer() = default;

    std::unordered_map<std::string, int64_t> tokenToId_;
    int64_t padId_ = 0;
};

}  // namespace ostrelline
