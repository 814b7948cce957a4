// The NeuTTS byte-level BPE tokenizer: tokenizer.json reading, the GPT-2 byte table, splitting and merging.
#include "Ostrelline/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"

#include <functional>
#include <limits>
#include <queue>

#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

using platform::json::Json;

// Loads a byte-level BPE model from JSON and encodes text with it. `parse` gathers the tables,
// normalizers and split patterns into a `Parsed`, which the constructor moves into the members
// after compiling the patterns. `encode` then runs a fixed chain: normalize the text, cut it into
// pieces, map each byte of a piece to a printable symbol, merge symbols by rank and look the
// results up in the vocabulary. The merge and vocabulary keys are spelled in those mapped symbols,
// so the byte mapping must come before both. The encoding methods are const and only read the
// members.
std::string utf8(char32_t scalar) {
    std::string out;
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        // Three bytes reach U+FFFF at most; the byte table stays far below that, its highest
        // scalar being 323.
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return out;
}

/// The member `name` of an object when it is a string.
std::optional<std::string> stringField(const Json& object, const char* name) {
    const auto field = object.find(name);
    if (field == object.end() || !field->is_string()) return std::nullopt;
    return field->get<std::string>();
}

/// The elements of an object's array `name` when all of them are objects.
const Json* objectsOnly(const Json& object, const char* name) {
    const auto list = object.find(name);
    if (list == object.end() || !list->is_array()) return nullptr;
    // One entry that isn't an object rejects the whole list, while an empty array passes and gives
    // an empty list.
    for (const Json& entry : *list) {
        if (!entry.is_object()) return nullptr;
    }
    // Points into the caller's document, so it is valid only while that document lives.
    return &*list;
}

/// The split patterns of a pre-tokenizer object, in the order they apply: a
/// "Split" with a "Regex" pattern gives it, a "ByteLevel" the pattern it
/// implies unless "use_regex" is false, a "Sequence" those of its
/// "pretokenizers" (used only when every element is an object) in order.
void collectSplitPatterns(const Json& object, std::vector<std::string>& patterns) {
    const auto type = stringField(object, "type");
    if (!type) return;
    if (*type == "Split") {
        const auto pattern = object.find("pattern");
        if (pattern == object.end() || !pattern->is_object()) return;
        // A "Split" whose pattern has no "Regex" string adds nothing, and the search goes on with
        // the next entry.
        if (auto regex = stringField(*pattern, "Regex")) patterns.push_back(std::move(*regex));
    } else if (*type == "ByteLevel") {
        const auto useRegex = object.find("use_regex");
        // A missing or non-boolean "use_regex" counts as true.
        if (useRegex == object.end() || !useRegex->is_boolean() || useRegex->get<bool>())
            patterns.emplace_back(NeuTtsBpeTokenizer::byteLevelSplitPattern);
    } else if (*type == "Sequence") {
        if (const Json* list = objectsOnly(object, "pretokenizers"))
            for (const Json& entry : *list) collectSplitPatterns(entry, patterns);
    }
}

/// The normalizers of a normalizer object, a "Sequence" flattened.
void collectNormalizers(const Json& object, std::vector<NeuTtsBpeTokenizer::Normalizer>& normalizers) {
    using Kind = NeuTtsBpeTokenizer::Normalizer::Kind;
    const auto type = stringField(object, "type");
    if (!type) return;
    static const std::pair<const char*, Kind> forms[] = {
        {"NFC", Kind::nfc}, {"NFD", Kind::nfd}, {"NFKC", Kind::nfkc}, {"NFKD", Kind::nfkd}, {"Lowercase", Kind::lowercase}};
    for (const auto& [name, kind] : forms) {
        if (*type == name) {
            normalizers.push_back({kind, {}, std::nullopt, {}});
            return;
        }
    }
    if (*type == "Replace") {
        const auto pattern = object.find("pattern");
        const auto content = stringField(object, "content");
        if (pattern == object.end() || !pattern->is_object() || !content) return;
        if (auto literal = stringField(*pattern, "String")) {
            // An empty literal is dropped, and "String" takes precedence when the pattern also has
            // a "Regex".
            if (!literal->empty()) normalizers.push_back({Kind::replaceString, std::move(*literal), std::nullopt, *content});
        } else if (auto regex = stringField(*pattern, "Regex")) {
            // The content is taken literally, never as a template.
            std::string replacement;
            // Escapes the two characters that are special in a replacement template: the content
            // "$1" becomes "\$1" and is inserted as those two characters, not as a capture group.
            for (const char c : *content) {
                if (c == '$' || c == '\\') replacement += '\\';
                replacement += c;
            }
            normalizers.push_back({Kind::replacePattern, *regex, platform::Regex(*regex), std::move(replacement)});
        }
    } else if (*type == "Prepend") {
        // The prefix is stored in the field that otherwise holds a pattern, which is where
        // `normalized` reads it.
        if (auto prefix = stringField(object, "prepend")) normalizers.push_back({Kind::prepend, std::move(*prefix), std::nullopt, {}});
    } else if (*type == "Sequence") {
        if (const Json* list = objectsOnly(object, "normalizers"))
            for (const Json& entry : *list) collectNormalizers(entry, normalizers);
    }
}

struct Parsed {
    std::unordered_map<std::string, int64_t> vocab, addedTokens, mergeRank;
    std::vector<NeuTtsBpeTokenizer::Normalizer> normalizers;
    std::vector<std::string> patterns;
};

// The root, "model", "vocab" and "merges" must have the right shape or this throws; added tokens,
// normalizers and pre-tokenizers are optional, and unusable entries among them are passed over.
Parsed parse(const fs::path& file) {
    const Json root = platform::json::parse(platform::files::readContents(file));
    using Error = NeuTtsBpeTokenizer::TokenizerError;
    if (!root.is_object()) throw Error::malformedTokenizerJson("root is not an object");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::malformedTokenizerJson("missing model.vocab");
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw Error::malformedTokenizerJson("missing model.vocab");
    Parsed parsed;
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        if (auto id = platform::json::integerValue(it.value(), false)) parsed.vocab[it.key()] = *id;
    }
    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw Error::malformedTokenizerJson("missing model.merges");
    int64_t rank = 0;
    for (const Json& entry : *merges) {
        if (entry.is_string()) {
            // Both spellings of a merge, the string "a b" and the array ["a", "b"], end up under
            // the same key "a b". If a pair is listed twice, the later rank replaces the earlier.
            parsed.mergeRank[entry.get<std::string>()] = rank;
        } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
            parsed.mergeRank[entry[0].get<std::string>() + " " + entry[1].get<std::string>()] = rank;
        }
        // Advances for skipped entries too, so a rank is always the entry's index in the array:
        // with an unusable second entry, the first and third get ranks 0 and 2.
        ++rank;
    }
    const auto added = root.find("added_tokens");
    if (added != root.end() && added->is_array()) {
        // A single entry that isn't an object discards the whole added token list.
        bool objectsOnly = true;
        for (const Json& entry : *added) objectsOnly = objectsOnly && entry.is_object();
        if (objectsOnly) {
            for (const Json& entry : *added) {
                const auto content = entry.find("content");
                const auto id = entry.find("id");
                if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
                if (auto value = platform::json::integerValue(*id, false)) parsed.addedTokens[content->get<std::string>()] = *value;
            }
        }
    }
    if (const auto normalizer = root.find("normalizer"); normalizer != root.end() && normalizer->is_object())
        collectNormalizers(*normalizer, parsed.normalizers);
    if (const auto pre = root.find("pre_tokenizer"); pre != root.end() && pre->is_object())
        collectSplitPatterns(*pre, parsed.patterns);
    // Without a pattern `pieces` would return the entire text as one piece, so a default stands
    // in.
    if (parsed.patterns.empty()) parsed.patterns.emplace_back(NeuTtsBpeTokenizer::defaultSplitPattern);
    return parsed;
}

}  // namespace

const std::array<std::string, 256>& NeuTtsBpeTokenizer::bytesToUnicode() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> result;
        char32_t next = 256;
        for (int byte = 0; byte < 256; ++byte) {
            // Bytes in these ranges stand for themselves; the other 68 take scalars from 256
            // upwards in byte order. The space, byte 32, is the 33rd of them and becomes U+0120,
            // so no symbol contains a space.
            const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
            result[static_cast<std::size_t>(byte)] = utf8(printable ? static_cast<char32_t>(byte) : next++);
        }
        return result;
    }();
    return table;
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const fs::path& tokenizerJsonURL) {
    Parsed parsed = parse(tokenizerJsonURL);
    // Compiled in the order they were collected, which is the order in which `pieces` applies
    // them.
    for (const std::string& pattern : parsed.patterns) splitRegexes_.emplace_back(pattern);
    normalizers_ = std::move(parsed.normalizers);
    vocab_ = std::move(parsed.vocab);
    addedTokens_ = std::move(parsed.addedTokens);
    mergeRank_ = std::move(parsed.mergeRank);
}

std::optional<int64_t> NeuTtsBpeTokenizer::specialTokenId(std::string_view text) const {
    const std::string key(text);
    // Added tokens win when the same text is also in the vocabulary.
    if (auto it = addedTokens_.find(key); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(key); it != vocab_.end()) return it->second;
    return std::nullopt;
}

std::vector<std::string> NeuTtsBpeTokenizer::splitPatterns() const {
    std::vector<std::string> patterns;
    for (const auto& regex : splitRegexes_) patterns.push_back(regex.pattern());
    return patterns;
}

std::string NeuTtsBpeTokenizer::normalized(std::string_view text) const {
    namespace t = platform::text;
    using Kind = Normalizer::Kind;
    std::string out(text);
    // Each step works on the output of the one before, so the order from the JSON matters.
    for (const Normalizer& step : normalizers_) {
        switch (step.kind) {
            case Kind::nfc: out = t::nfc(out); break;
            case Kind::nfd: out = t::nfd(out); break;
            case Kind::nfkc: out = t::nfkc(out); break;
            case Kind::nfkd: out = t::nfkd(out); break;
            case Kind::lowercase: out = t::lowercased(out); break;
            case Kind::replaceString: out = t::replacingOccurrences(out, step.pattern, step.content); break;
            case Kind::replacePattern: out = step.regex->replacingMatches(out, step.content); break;
            case Kind::prepend:
                // Empty text stays empty instead of becoming the bare prefix.
                if (!out.empty()) out.insert(0, step.pattern);
                break;
        }
    }
    return out;
}

// Keeps the matches and drops the text between them: a pattern matching only spaces would turn "a
// b" into the single piece " ". Each later pattern is run separately on every piece the previous
// one left, so it can't match across a cut.
std::vector<std::string> NeuTtsBpeTokenizer::pieces(std::string_view text) const {
    std::vector<std::string> result{std::string(text)};
    for (const auto& regex : splitRegexes_) {
        std::vector<std::string> cut;
        for (const std::string& piece : result) {
            for (const auto& match : regex.matches(piece)) {
                const auto& whole = match.groups.at(0);
                cut.push_back(piece.substr(whole.location, whole.length));
            }
        }
        result = std::move(cut);
    }
    return result;
}

std::vector<std::string> NeuTtsBpeTokenizer::mapBytes(std::string_view piece) const {
    const auto& table = bytesToUnicode();
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. The
    // two UTF-8 bytes of "é", C3 and A9, give the two symbols "Ã" and "©".
    for (const char byte : piece) symbols.push_back(table[static_cast<unsigned char>(byte)]);
    return symbols;
}

std::vector<std::string> NeuTtsBpeTokenizer::bpe(std::vector<std::string> symbols) const {
    // The symbols as a linked list and every ranked adjacent pair in a heap
    // ordered by (rank, position of its left symbol): the same merges, in the
    // same order, as rescanning all pairs for the lowest rank (leftmost on
    // ties) after each merge, in n log n rather than n² for a long piece.
    const std::size_t n = symbols.size();
    if (n < 2) return symbols;
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> next(n), previous(n);
    for (std::size_t i = 0; i < n; ++i) {
        next[i] = i + 1 < n ? i + 1 : none;
        previous[i] = i > 0 ? i - 1 : none;
    }
    // A symbol's version grows with every merge into it, so a queued pair
    // whose symbols changed since is recognised as stale.
    std::vector<std::uint32_t> version(n, 0);
    struct Pair {
        int64_t rank;
        std::size_t left, right;
        std::uint32_t leftVersion, rightVersion;
        // With `std::greater` this puts the lowest rank on top of the queue, and the leftmost pair
        // among equal ranks.
        bool operator>(const Pair& other) const {
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };
    std::priority_queue<Pair, std::vector<Pair>, std::greater<>> queue;
    std::string key;
    const auto consider = [&](std::size_t left) {
        if (left == none || next[left] == none) return;
        const std::size_t right = next[left];
        // The same form as the merge keys built in `parse`, two symbols joined by one space.
        key.assign(symbols[left]).append(" ").append(symbols[right]);
        const auto it = mergeRank_.find(key);
        if (it != mergeRank_.end()) queue.push({it->second, left, right, version[left], version[right]});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
        const Pair pair = queue.top();
        queue.pop();
        // Take a, b, c with "b c" at rank 0, "a b" at 1 and "a bc" at 2. Merging b and c raises
        // the version of b, so the queued "a b" is skipped when it comes up, and the newly queued
        // "a bc" is merged instead.
        if (next[pair.left] != pair.right || version[pair.left] != pair.leftVersion ||
            version[pair.right] != pair.rightVersion) {
            continue;
        }
        symbols[pair.left] += symbols[pair.right];
        ++version[pair.left];
        next[pair.left] = next[pair.right];
        if (next[pair.left] != none) previous[next[pair.left]] = pair.left;
        // Unlinks the absorbed symbol. Its version doesn't change, so this is what makes queued
        // pairs that have it on the left fail the test above.
        next[pair.right] = none;
        // Only the pairs on either side of the grown symbol are new; the others are still queued
        // with valid versions.
        if (previous[pair.left] != none) consider(previous[pair.left]);
        consider(pair.left);
    }
    std::vector<std::string> merged;
    // A merge always keeps the left symbol, so index 0 is never absorbed and the walk can start
    // there.
    for (std::size_t i = 0; i != none; i = next[i]) merged.push_back(std::move(symbols[i]));
    return merged;
}

std::vector<int64_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
    std::vector<int64_t> ids;
    for (const std::string& piece : pieces(normalized(text))) {
        for (const std::string& symbol : bpe(mapBytes(piece))) {
            // A symbol missing from the vocabulary yields no id. Added tokens aren't consulted
            // here, so their text is encoded like any other; `specialTokenId` gives their ids.
            if (auto it = vocab_.find(symbol); it != vocab_.end()) ids.push_back(it->second);
        }
    }
    return ids;
}

}  // namespace ostrelline
