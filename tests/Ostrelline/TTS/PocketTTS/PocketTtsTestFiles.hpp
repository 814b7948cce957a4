#pragma once

// Writers of PocketTTS language-pack files in their real formats: raw float
// files, safetensors voice files and a small SentencePiece tokenizer.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ProtoWriter.hpp"

namespace pockettest {

namespace fs = std::filesystem;

/// Little-endian bytes of floats.
inline std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

inline std::string int64Bytes(std::int64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
    return bytes;
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

/// A safetensors file: the 8-byte header length, the header, the payload.
inline std::string safetensors(const std::string& header, const std::string& payload = {}) {
    return int64Bytes(static_cast<std::int64_t>(header.size())) + header + payload;
}

/// One header member.
inline std::string tensorEntry(const std::string& name, const std::string& dtype, const std::string& shape,
                               std::int64_t begin, std::int64_t end) {
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" +
           std::to_string(begin) + "," + std::to_string(end) + "]}";
}

/// A voice as published: per layer a [2, 1, S, 16, 64] F32 cache (value of
/// element k of layer l: value(l, k)) and an I64 [1] offset.
struct VoiceFile {
    int layers = 6;
    int seqLen = 1;
    std::function<float(int, std::size_t)> value = [](int layer, std::size_t k) {
        return static_cast<float>(layer) + static_cast<float>(k % 7) * 0.5f;
    };
    std::function<std::int64_t(int)> offset = [](int) { return std::int64_t{1}; };
    /// Blanks added to the header (to reach an exact file size).
    std::size_t headerPadding = 0;

    std::string bytes() const {
        std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
        std::string payload;
        const std::size_t count = static_cast<std::size_t>(seqLen) * 2048;
        for (int l = 0; l < layers; ++l) {
            std::vector<float> cache(count);
            for (std::size_t k = 0; k < count; ++k) cache[k] = value(l, k);
            const auto begin = static_cast<std::int64_t>(payload.size());
            payload += floatBytes(cache);
            header += "," + tensorEntry("transformer.layers." + std::to_string(l) + ".self_attn/cache", "F32",
                                        "[2,1," + std::to_string(seqLen) + ",16,64]", begin,
                                        static_cast<std::int64_t>(payload.size()));
            const auto offsetBegin = static_cast<std::int64_t>(payload.size());
            payload += int64Bytes(offset(l));
            header += "," + tensorEntry("transformer.layers." + std::to_string(l) + ".self_attn/offset", "I64", "[1]",
                                        offsetBegin, static_cast<std::int64_t>(payload.size()));
        }
        header += "}" + std::string(headerPadding, ' ');
        return safetensors(header, payload);
    }
};

/// A SentencePiece model of a few pieces.
inline std::string tokenizerModel() {
    testsupport::ProtoWriter model;
    const std::pair<const char*, float> pieces[] = {{"<unk>", 0}, {"\xe2\x96\x81", -1}, {"\xe2\x96\x81hello", -2},
                                                    {"h", -4}, {"e", -4}, {"l", -4}, {"o", -4}};
    for (const auto& [text, score] : pieces) {
        testsupport::ProtoWriter piece;
        piece.string(1, text).float32(2, score);
        model.message(1, piece);
    }
    const auto data = model.data();
    return {data.begin(), data.end()};
}

/// A SentencePiece model over whole words: "▁" + a listed word is one
/// piece (so each such word after a blank is one token), and every printable
/// ASCII character and "▁" are pieces of their own.
inline std::string wordTokenizerModel() {
    testsupport::ProtoWriter model;
    const auto add = [&](const std::string& text, float score) {
        testsupport::ProtoWriter piece;
        piece.string(1, text).float32(2, score);
        model.message(1, piece);
    };
    add("<unk>", 0);
    add("\xe2\x96\x81", -5);
    for (char c = '!'; c <= '~'; ++c) add(std::string(1, c), -10);
    for (const char* word : {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "hello",
                             "world", "Dr", "smith", "went", "home", "it", "cost", "dollars", "wrote", "done", "why",
                             "yes", "voir", "dupont", "oui", "mme", "m", "more", "or", "less", "ok", "text", "wait",
                             "deal", "One", "Two", "Three", "Hello"})
        add("\xe2\x96\x81" + std::string(word), -1);
    const auto data = model.data();
    return {data.begin(), data.end()};
}

/// A language pack's constants_bin under `root`: bos_emb (32 floats), a
/// text embedding table of `rows` rows (row r filled with r), the tokenizer,
/// bos_before_voice when asked, and the given voices.
inline void writeConstants(const fs::path& root, int rows = 8, bool bosBeforeVoice = true) {
    const fs::path c = root / "constants_bin";
    std::vector<float> bos(32);
    for (std::size_t i = 0; i < bos.size(); ++i) bos[i] = 0.25f * static_cast<float>(i);
    writeFile(c / "bos_emb.bin", floatBytes(bos));
    std::vector<float> table(static_cast<std::size_t>(rows) * 1024);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024);
    writeFile(c / "text_embed_table.bin", floatBytes(table));
    writeFile(c / "tokenizer.model", tokenizerModel());
    if (bosBeforeVoice) writeFile(c / "bos_before_voice.bin", floatBytes(std::vector<float>(1024, 0.5f)));
    else fs::remove(c / "bos_before_voice.bin");
}

}  // namespace pockettest
