#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The polyphonic characters and their bopomofo labels ("POLYPHONIC_CHARS.txt",
/// one character and one label per line). A label's index in the sorted
/// label list is the polyphone model's class index.
class MandarinPolyphoneCatalog {
public:
    class LoadError : public platform::Error {
    public:
        static LoadError malformed(std::string detail) { return LoadError(std::move(detail)); }
        const std::string& detail() const { return detail_; }
        std::string errorDescription() const { return description(); }
        std::string description() const override { return "POLYPHONIC_CHARS.txt parse error: " + detail_; }

    private:
        explicit LoadError(std::string detail) : detail_(std::move(detail)) {}
        std::string detail_;
    };

    /// Parses the catalogue; the first malformed line fails the whole text.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    /// Reads the file as UTF-8 (read and decoding failures are the platform's).
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    /// Indexes into `labels()` of a character's labels, in line order.
    const std::vector<std::size_t>* candidates(const std::string& character) const;
    std::optional<std::string> bopomofo(std::size_t labelIndex) const;
    std::optional<std::string> bopomofoDigitForm(std::size_t labelIndex) const;
    /// The tone mark at the end of a label as a digit ("ㄓㄨㄥˋ" → "ㄓㄨㄥ4");
    /// a label without a mark is the first tone ("1" appended).
    static std::string toneDigitForm(std::string_view label);

    const std::vector<std::string>& chars() const { return chars_; }
    const std::vector<std::string>& labels() const { return labels_; }
    const std::unordered_map<std::string, std::vector<std::size_t>>& candidatesByChar() const {
        return candidatesByChar_;
    }
    const std::unordered_map<std::string, std::size_t>& charIndex() const { return charIndex_; }

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<std::size_t>> candidatesByChar_;
    std::unordered_map<std::string, std::size_t> charIndex_;
};

}  // namespace ostrelline
