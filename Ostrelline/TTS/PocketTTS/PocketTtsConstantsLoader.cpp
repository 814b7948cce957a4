// PocketTTS language-pack files: the constants bundle, the safetensors
// reader and the built-in voice snapshots.
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsText.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;
// Reads a language pack from disk into memory and checks sizes and layout before handing anything
// on. The constants path loads raw float tables and the tokenizer, plus one optional embedding.
// The voice path reduces the requested name to a file name, reads that file, parses its header
// into tensor descriptions, and then copies the per-layer caches and offsets out of the same
// bytes. Tensor descriptions hold only positions, so those bytes must stay alive until the
// snapshot is built. Failed checks surface as LoadError, whose kind tells an absent file from a
// wrong size or a malformed layout.
constexpr auto shapeText = &coreml::MLMultiArray::shapeText;

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// Reinterprets the bytes as floats in the machine's own byte order. Copying avoids any alignment
// demand on the source, which matters for tensors that start at an arbitrary offset in a file. The
// division rounds down, so 130 bytes give 32 floats.
std::vector<float> floatsOf(std::string_view bytes) {
    std::vector<float> values(bytes.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

std::string readFile(const fs::path& file) { return platform::files::readContents(file); }

}  // namespace

std::string LoadError::description() const {
    switch (kind_) {
        case Kind::fileNotFound: return "fileNotFound(" + message_ + ")";
        case Kind::invalidSize:
            return "invalidSize(" + message_ + ", expected: " + std::to_string(expected_) +
                   ", actual: " + std::to_string(actual_) + ")";
        case Kind::malformed: return "malformed(" + message_ + ")";
        case Kind::tokenizerLoadFailed: return "tokenizerLoadFailed(" + message_ + ")";
    }
    return message_;
}

// Loads the mandatory files first and stops at the first one that is absent or fails its check, so
// a bundle is returned only when all of them loaded. The voice-prefix embedding comes last and may
// be left unset.
PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& languageRoot) {
    const fs::path constants = languageRoot / "constants_bin";
    PocketTtsConstantsBundle bundle;

    const fs::path bos = constants / "bos_emb.bin";
    if (!fs::exists(bos)) throw LoadError::fileNotFound("bos_emb");
    bundle.bosEmbedding = floatsOf(readFile(bos));
    if (bundle.bosEmbedding.size() != static_cast<std::size_t>(PocketTtsConstants::latentDim))
        throw LoadError::invalidSize("bos_emb", PocketTtsConstants::latentDim,
                                     static_cast<std::int64_t>(bundle.bosEmbedding.size()));

    const fs::path table = constants / "text_embed_table.bin";
    if (!fs::exists(table)) throw LoadError::fileNotFound("text_embed_table");
    bundle.textEmbedTable = floatsOf(readFile(table));
    const std::size_t width = PocketTtsConstants::embeddingDim;
    // Any positive whole number of 1024-wide rows passes, which is why the error's expected value
    // is the row width and not a total length. The empty test is needed because 0 % 1024 is also
    // 0.
    if (bundle.textEmbedTable.empty() || bundle.textEmbedTable.size() % width != 0)
        throw LoadError::invalidSize("text_embed_table", PocketTtsConstants::embeddingDim,
                                     static_cast<std::int64_t>(bundle.textEmbedTable.size()));

    const fs::path tokenizer = constants / "tokenizer.model";
    if (!fs::exists(tokenizer)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string modelBytes = readFile(tokenizer);
    // Only the tokenizer's parse error is translated to a LoadError; other exceptions pass through
    // unchanged.
    try {
        bundle.tokenizer = std::make_shared<const SentencePieceTokenizer>(
            std::vector<std::uint8_t>(modelBytes.begin(), modelBytes.end()));
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.description());
    }

    bundle.bosBeforeVoice = loadBosBeforeVoiceIfPresent(constants);
    logger().info("Loaded PocketTTS constants from " + pockettts::lastPathComponent(languageRoot));
    return bundle;
}

// Absence and damage are kept apart: no file gives an empty optional and a debug line, while a
// file of the wrong length throws, so a caller never receives a vector that is not 1024 floats
// long.
std::optional<std::vector<float>> PocketTtsConstantsLoader::loadBosBeforeVoiceIfPresent(const fs::path& constantsDirectory) {
    const fs::path file = constantsDirectory / "bos_before_voice.bin";
    if (!fs::exists(file)) {
        logger().debug("PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail "
                       "until the language pack is updated");
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes = readFile(file);
    } catch (const platform::PlatformError& error) {
        // The file can vanish between the existence test and the read; that case is reported as
        // not found, and other read errors are rethrown as they are.
        if (error.code() == platform::PlatformError::fileReadNoSuchFile) throw LoadError::fileNotFound("bos_before_voice");
        throw;
    }
    std::vector<float> values = floatsOf(bytes);
    if (values.size() != static_cast<std::size_t>(PocketTtsConstants::embeddingDim))
        throw LoadError::invalidSize("bos_before_voice", PocketTtsConstants::embeddingDim,
                                     static_cast<std::int64_t>(values.size()));
    return values;
}

// Filters by whole user-perceived characters, judging each by its first scalar, so an accent
// written as a separate combining mark stays with its letter. Dots, slashes, spaces and hyphens
// are dropped: "../alba" becomes "alba" and "my-voice 2" becomes "myvoice2". The result can be
// empty, which callers must handle.
std::string PocketTtsConstantsLoader::cleanVoiceName(const std::string& voice) {
    std::string cleaned;
    for (const std::string& character : platform::text::graphemes(voice)) {
        const std::u32string scalars = platform::text::toUTF32(character);
        if (scalars.empty()) continue;
        const char32_t first = scalars.front();
        if (platform::text::isLetter(first) || platform::text::hasNumericType(first) || character == "_")
            cleaned += character;
    }
    return cleaned;
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voice, const fs::path& languageRoot) {
    const std::string cleaned = cleanVoiceName(voice);
    // Without this test an empty name would go on to look for a file called just ".safetensors".
    if (cleaned.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
    const std::string fileName = cleaned + ".safetensors";
    const fs::path file = languageRoot / "constants_bin" / fileName;
    if (!fs::exists(file)) throw LoadError::fileNotFound(fileName);
    const std::string bytes = readFile(file);
    PocketTtsVoiceData data;
    // The span only borrows the file bytes, which is enough because the snapshot's cache values
    // are copied out before this function returns.
    data.cacheSnapshot = voiceSnapshot(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), cleaned);
    logger().info("Loaded PocketTTS voice '" + cleaned + "' from safetensors (" +
                  std::to_string(data.cacheSnapshot->layers.size()) + " layers, seq=" +
                  std::to_string(data.cacheSnapshot->cacheSeqLen) + ")");
    return data;
}

// Expects an 8-byte little-endian header length, that many bytes of JSON, then the tensor data.
// Returns positions rather than contents: each byteOffset counts from the start of the whole file,
// although the header's offsets count from the end of the JSON. Each returned range has been
// checked to lie within the input.
std::vector<std::pair<std::string, SafetensorsTensor>> PocketTtsConstantsLoader::parseSafetensors(
    std::span<const std::uint8_t> data, const std::string& label) {
    const std::string file = label + ".safetensors: ";
    const auto byteCount = static_cast<std::int64_t>(data.size());
    if (data.size() < 8) throw LoadError::invalidSize(file + "too small", 8, byteCount);
    std::uint64_t headerLength = 0;
    // Going from the highest byte down makes the result independent of the machine's byte order:
    // bytes 10 01 followed by six zeros (hex) give 0x110, or 272.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | data[static_cast<std::size_t>(i)];
    // Checked while still unsigned, because a larger value would turn negative in the cast below
    // and slip past the size comparison.
    if (headerLength > static_cast<std::uint64_t>(int64Max))
        throw LoadError::invalidSize(file + "header length " + std::to_string(headerLength) + " exceeds Int.max", int64Max,
                                     byteCount);
    const auto n = static_cast<std::int64_t>(headerLength);
    // Subtracting from the file size, known to be at least 8 here, cannot overflow, whereas 8 + n
    // could. Once this passes, dataStart is at most the file size.
    if (byteCount - 8 < n) throw LoadError::invalidSize(file + "header overflow", byteCount, n);

    platform::json::Json header;
    try {
        header = platform::json::parse(
            std::string_view(reinterpret_cast<const char*>(data.data()) + 8, static_cast<std::size_t>(n)));
    } catch (const platform::json::JsonError& error) {
        throw LoadError::malformed(file + "header JSON parse failed: " + error.description());
    }
    if (!header.is_object()) throw LoadError::malformed(file + "header is not a JSON object");

    const std::int64_t dataStart = 8 + n;
    std::vector<std::pair<std::string, SafetensorsTensor>> tensors;
    for (const auto& [name, entry] : header.items()) {
        // The metadata entry describes no tensor, so it must be skipped before the field checks,
        // which would reject it.
        if (name == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
            throw LoadError::malformed(file + "malformed entry '" + name + "'");
        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            const auto value = platform::json::integerValue(dimension);
            if (!value || *value < 0) throw LoadError::malformed(file + "bad shape for '" + name + "'");
            tensor.shape.push_back(*value);
        }
        const auto begin = platform::json::integerValue((*offsets)[0]);
        const auto end = platform::json::integerValue((*offsets)[1]);
        if (!begin || !end || *begin < 0) throw LoadError::malformed(file + "bad offsets for '" + name + "'");
        // With begin already known to be non-negative, this also rules out a negative end, which
        // the saturation test and the byte count below rely on.
        if (*end < *begin) throw LoadError::invalidSize(file + "negative span for '" + name + "'", *begin, *end);
        // dataStart + end, saturated: a sum beyond 64 bits lies past any file.
        const std::int64_t last = *end > int64Max - dataStart ? int64Max : dataStart + *end;
        if (last > byteCount) throw LoadError::invalidSize(file + "tensor '" + name + "' overflows file", byteCount, last);
        // With a 272-byte header the data starts at 280, so offsets [0, 8] become byteOffset 280
        // and byteCount 8.
        tensor.byteOffset = dataStart + *begin;
        tensor.byteCount = *end - *begin;
        tensors.emplace_back(name, std::move(tensor));
    }
    return tensors;
}

// Collects the cache and offset tensors by layer, proves that both sets cover layers 0 to n - 1,
// and only then copies data. The order matters: the later lookups and the position of each layer
// in the result depend on those checks.
PocketTtsVoiceCacheSnapshot PocketTtsConstantsLoader::voiceSnapshot(std::span<const std::uint8_t> data,
                                                                     const std::string& voiceName) {
    const std::string file = voiceName + ".safetensors: ";
    const auto tensors = parseSafetensors(data, voiceName);

    // Layer index -> tensor; the first of two names for one layer (in file order) is kept.
    std::map<std::int64_t, const SafetensorsTensor*> caches, offsets;
    constexpr std::string_view prefix = "transformer.layers.";
    // Iterates by reference because the maps store the address of each tensor; those pointers stay
    // valid as long as the tensors vector is alive and unchanged.
    for (const auto& [name, tensor] : tensors) {
        if (!platform::text::startsWith(name, prefix)) continue;
        // For "transformer.layers.3.self_attn/cache" the rest is "3.self_attn/cache", giving index
        // 3 and suffix ".self_attn/cache". Names that do not fit this pattern are ignored, not
        // treated as errors.
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = platform::numbers::parseInt(rest.substr(0, dot));
        if (!index) continue;
        const std::string_view suffix = rest.substr(dot);
        if (suffix == ".self_attn/cache") caches.emplace(*index, &tensor);
        else if (suffix == ".self_attn/offset") offsets.emplace(*index, &tensor);
    }
    if (caches.empty()) throw LoadError::invalidSize(file + "no transformer.layers.*.self_attn/cache entries", 1, 0);

    std::vector<std::int64_t> cacheIndices, offsetIndices;
    for (const auto& entry : caches) cacheIndices.push_back(entry.first);
    for (const auto& entry : offsets) offsetIndices.push_back(entry.first);
    // Both lists come out of ordered maps, so they are sorted and free of duplicates, and plain
    // equality compares them as sets. This is what guarantees that offsets.at finds an entry for
    // each cache layer.
    if (cacheIndices != offsetIndices)
        throw LoadError::malformed(file + "cache/offset layer indices differ (caches: " + shapeText(cacheIndices) +
                                   ", offsets: " + shapeText(offsetIndices) + ")");
    // In a sorted list the first position that differs from its index marks the gap: indices 0, 1,
    // 3 fail at position 2. Passing means a layer's number equals its place in snapshot.layers.
    for (std::size_t p = 0; p < cacheIndices.size(); ++p) {
        if (cacheIndices[p] != static_cast<std::int64_t>(p))
            throw LoadError::invalidSize(file + "layer indices not contiguous (gap at " + std::to_string(p) + ")",
                                         static_cast<std::int64_t>(p), cacheIndices[p]);
    }

    const std::vector<std::int64_t>& firstShape = caches.begin()->second->shape;
    // Only the third dimension, the sequence length, may vary between voice files; the others are
    // fixed, so each sequence position holds 16 * 64 = 1024 values in each of the two halves.
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 || firstShape[4] != 64)
        throw LoadError::malformed(file + "unexpected cache shape " + shapeText(firstShape));

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = firstShape[2];
    for (const auto& [layer, cache] : caches) {
        const std::string layerText = std::to_string(layer);
        // The snapshot stores a single sequence length for all layers, so a layer with a different
        // shape cannot be represented.
        if (cache->shape != firstShape)
            throw LoadError::malformed(file + "cache shape mismatch at layer " + layerText + " (" +
                                       shapeText(cache->shape) + " vs " + shapeText(firstShape) + ")");
        if (cache->dtype != "F32")
            throw LoadError::malformed(file + "layer " + layerText + " cache dtype " + cache->dtype + " (want F32)");
        PocketTtsVoiceCacheSnapshot::LayerCache entry;
        entry.cache = floatsOf(std::string_view(reinterpret_cast<const char*>(data.data()) + cache->byteOffset,
                                                static_cast<std::size_t>(cache->byteCount)));
        const SafetensorsTensor* offset = offsets.at(layer);
        const bool oneElement = offset->shape.size() == 1 && offset->shape[0] == 1;
        // The shape and type are only what the header declares, so the byte count is tested as
        // well; the loop below reads eight bytes.
        if (offset->dtype != "I64" || !oneElement || offset->byteCount < 8)
            throw LoadError::malformed(file + "layer " + layerText + " offset shape/dtype unexpected (" +
                                       shapeText(offset->shape) + ", " + offset->dtype + ")");
        std::uint64_t bits = 0;
        for (int i = 7; i >= 0; --i)
            bits = (bits << 8) | data[static_cast<std::size_t>(offset->byteOffset) + static_cast<std::size_t>(i)];
        // The bits are gathered unsigned so that shifting is well defined, and the cast then
        // restores the signed value.
        entry.offset = static_cast<std::int64_t>(bits);
        snapshot.layers.push_back(std::move(entry));
    }
    return snapshot;
}

}  // namespace ostrelline
