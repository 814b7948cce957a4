#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

namespace ostrelline {

/// Reads a "vocab.json" of token pieces: an array of strings (the piece at
/// index i is token i), or an object of strings whose keys are decimal ids
/// with an optional sign (other keys are skipped; of two keys for one id the
/// later in the file wins). A read failure is thrown as it is; any other
/// content, invalid JSON included, is `ASRError.processingFailed` "Failed to
/// parse vocab.json (expected array or dict)".
std::unordered_map<int, std::string> loadPieceVocabulary(const std::filesystem::path& file);

}  // namespace ostrelline
