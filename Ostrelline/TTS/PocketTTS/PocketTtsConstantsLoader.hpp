#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/TextFrontEnd/SentencePieceTokenizer.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// A built-in voice as the flow LM's key/value caches after its prompt.
struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        /// [2, 1, S, 16, 64] row-major: the keys of the S rows, then their values.
        std::vector<float> cache;
        /// The layer's position counter: rows the prompt filled.
        std::int64_t offset = 0;
    };
    /// Layer 0 first.
    std::vector<LayerCache> layers;
    /// S, the rows of every layer's cache.
    std::int64_t cacheSeqLen = 0;
};

/// A voice: prompt frames to prefill (cloned voices) or a ready cache
/// snapshot (built-in voices).
struct PocketTtsVoiceData {
    /// promptLength × 1024 floats, frame after frame.
    std::vector<float> audioPrompt;
    int promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

/// The non-model data of one language pack (its constants_bin folder).
struct PocketTtsConstantsBundle {
    /// The 32 floats of bos_emb.bin.
    std::vector<float> bosEmbedding;
    /// Rows of 1024 floats, row r the embedding of token r.
    std::vector<float> textEmbedTable;
    std::shared_ptr<const SentencePieceTokenizer> tokenizer;
    /// The 1024 floats of bos_before_voice.bin, absent when the file is.
    std::optional<std::vector<float>> bosBeforeVoice;
};

/// One tensor of a safetensors file, with its bytes' place in the file.
struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    /// Absolute offset of the first byte in the file.
    std::int64_t byteOffset = 0;
    std::int64_t byteCount = 0;
};

/// Reads language packs and voice files. Stateless; callable from any thread.
struct PocketTtsConstantsLoader {
    class LoadError : public platform::Error {
    public:
        enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };
        static LoadError fileNotFound(std::string label) { return {Kind::fileNotFound, std::move(label), 0, 0}; }
        static LoadError invalidSize(std::string label, std::int64_t expected, std::int64_t actual) {
            return {Kind::invalidSize, std::move(label), expected, actual};
        }
        static LoadError malformed(std::string message) { return {Kind::malformed, std::move(message), 0, 0}; }
        static LoadError tokenizerLoadFailed(std::string description) {
            return {Kind::tokenizerLoadFailed, std::move(description), 0, 0};
        }
        Kind kind() const { return kind_; }
        /// The label or message the case carries.
        const std::string& message() const { return message_; }
        std::int64_t expected() const { return expected_; }
        std::int64_t actual() const { return actual_; }
        /// The case and its payload: "invalidSize(bos_emb, expected: 32, actual: 33)".
        std::string description() const override;
        bool operator==(const LoadError& other) const {
            return kind_ == other.kind_ && message_ == other.message_ && expected_ == other.expected_ &&
                   actual_ == other.actual_;
        }

    private:
        LoadError(Kind kind, std::string message, std::int64_t expected, std::int64_t actual)
            : kind_(kind), message_(std::move(message)), expected_(expected), actual_(actual) {}
        Kind kind_;
        std::string message_;
        std::int64_t expected_;
        std::int64_t actual_;
    };

    /// The bundle of a language-pack folder (its constants_bin). Throws
    /// LoadError; file-system read errors pass unchanged.
    static PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);
    /// A built-in voice: constants_bin/<cleaned name>.safetensors.
    static PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& languageRoot);
    /// bos_before_voice.bin of a constants_bin folder, absent when missing.
    static std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsDirectory);

    /// The letters, numbers and underscores of a voice name, in order.
    static std::string cleanVoiceName(const std::string& voice);
    /// The tensors of a safetensors file in header order; every size and
    /// offset is checked against the bytes present. `label` begins every message.
    static std::vector<std::pair<std::string, SafetensorsTensor>> parseSafetensors(std::span<const std::uint8_t> data,
                                                                                   const std::string& label);
    /// The key/value snapshot held by a voice file's bytes.
    static PocketTtsVoiceCacheSnapshot voiceSnapshot(std::span<const std::uint8_t> data, const std::string& voiceName);
};

}  // namespace ostrelline
