#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrelline {

/// Phoneme characters to Kokoro token ids, read from the model set's
/// `vocab.json`. A key is one extended grapheme cluster; keys are held in
/// NFC and looked up in NFC, so characters compare by canonical equivalence.
class KokoroAneVocab {
public:
    using Map = std::unordered_map<std::string, int32_t>;

    /// Keys are brought to NFC (of two keys with one NFC form, either may stay).
    explicit KokoroAneVocab(const Map& map = {});

    /// Reads a `vocab.json`: a top-level object whose members with a
    /// one-character name and an integral number value within 32 bits become
    /// entries; every other member is skipped. A missing file is
    /// `KokoroAneError::vocabMissing`, a top level that is not an object
    /// `vocabParseFailed`; read and JSON errors are the platform's.
    static KokoroAneVocab load(const std::filesystem::path& file);

    /// The token ids of a phoneme string between the two boundary tokens;
    /// characters without an id are dropped. More than 510 characters is
    /// `KokoroAneError::phonemeSequenceTooLong`.
    std::vector<int32_t> encode(std::string_view phonemes) const;

    /// The id of one character, if the vocabulary has it.
    std::optional<int32_t> id(std::string_view character) const;
    /// Every key (NFC), in no particular order.
    std::vector<std::string> keys() const;
    const Map& map() const { return map_; }
    std::size_t size() const { return map_.size(); }

private:
    Map map_;
};

}  // namespace ostrelline
