#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ostrelline/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

namespace neuttstest {

/// Ids of the test tokenizer: every byte symbol is its own id (0 to 255),
/// a few merged symbols follow, then the special tokens and the speech tokens.
inline constexpr int64_t textStart = 300, textEnd = 301, speechStart = 302, speechEnd = 303;
inline constexpr int64_t happy = 304, speechZero = 400;

/// The symbols of the GPT-2 byte table, as the test vocabulary holds them.
inline std::string byteSymbol(unsigned char byte) { return ostrelline::NeuTtsBpeTokenizer::bytesToUnicode()[byte]; }

struct TokenizerSpec {
    /// Extra vocabulary entries (merged symbols).
    std::map<std::string, int64_t> extraVocab{{"he", 260}, {"ll", 261}, {"hell", 262}, {"hello", 263}};
    nlohmann::json merges = nlohmann::json::array({"h e", nlohmann::json::array({"l", "l"}), "he ll", "hell o"});
    /// Special tokens (content -> id); none leaves "added_tokens" out.
    std::map<std::string, int64_t> added{{"<|TEXT_PROMPT_START|>", textStart},
                                         {"<|TEXT_PROMPT_END|>", textEnd},
                                         {"<|SPEECH_GENERATION_START|>", speechStart},
                                         {"<|SPEECH_GENERATION_END|>", speechEnd},
                                         {"<|HAPPY|>", happy},
                                         {"<|speech_0|>", speechZero}};
    bool withAddedTokens = true;
    nlohmann::json preTokenizer = nullptr;
};

inline nlohmann::json tokenizerJson(const TokenizerSpec& spec = {}) {
    nlohmann::json vocab = nlohmann::json::object();
    for (int byte = 0; byte < 256; ++byte) vocab[byteSymbol(static_cast<unsigned char>(byte))] = byte;
    for (const auto& [symbol, id] : spec.extraVocab) vocab[symbol] = id;
    nlohmann::json root = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", spec.merges}}}};
    if (spec.withAddedTokens) {
        nlohmann::json added = nlohmann::json::array();
        for (const auto& [content, id] : spec.added) added.push_back({{"id", id}, {"content", content}, {"special", true}});
        root["added_tokens"] = added;
    }
    if (!spec.preTokenizer.is_null()) root["pre_tokenizer"] = spec.preTokenizer;
    return root;
}

inline std::filesystem::path writeTokenizer(const std::filesystem::path& file, const TokenizerSpec& spec = {}) {
    hubtest::writeFile(file, tokenizerJson(spec).dump());
    return file;
}

/// The byte ids of a text (what the test tokenizer gives where no merge applies).
inline std::vector<int64_t> byteIds(const std::string& text) {
    std::vector<int64_t> ids;
    for (unsigned char byte : text) ids.push_back(byte);
    return ids;
}

}  // namespace neuttstest
