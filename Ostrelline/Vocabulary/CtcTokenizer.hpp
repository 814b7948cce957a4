#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Vocabulary/BpeTokenizer.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Turns text into the token ids of the CTC model, through the model folder's
/// "tokenizer.json". Immutable after loading; shared by reference.
class CtcTokenizer {
public:
    class Error : public platform::Error {
    public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

        static Error tokenizerNotFound(std::filesystem::path directory);
        static Error missingFile(std::string name, std::filesystem::path directory);
        static Error initializationFailed(std::string underlyingDescription);
        static Error applicationSupportNotFound();

        Kind kind() const { return kind_; }
        /// The folder searched (tokenizerNotFound, missingFile).
        const std::filesystem::path& directory() const { return directory_; }
        /// The missing file name (missingFile).
        const std::string& fileName() const { return fileName_; }
        /// The underlying error's description (initializationFailed).
        const std::string& underlyingDescription() const { return underlying_; }
        std::string description() const override;

    private:
        explicit Error(Kind kind) : kind_(kind) {}
        Kind kind_;
        std::filesystem::path directory_;
        std::string fileName_;
        std::string underlying_;
    };

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer)
        : bpeTokenizer_(std::move(bpeTokenizer)) {}

    /// Reads "tokenizer.json" in `directory`.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& directory);
    /// Reads the tokenizer of the default CTC 110M folder.
    static std::shared_ptr<const CtcTokenizer> load();
    /// <Application Support>/Ostrelline/Models/parakeet-ctc-110m-coreml.
    static std::filesystem::path getCtcModelDirectory();

    /// Token ids with the word-boundary marker prepended.
    std::vector<int> encode(const std::string& text) const;
    std::vector<int> encodeWithoutBoundary(const std::string& text) const;
    /// The boundary encoding, followed by the one without boundary when it differs.
    std::vector<std::vector<int>> encodeVariants(const std::string& text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace ostrelline
