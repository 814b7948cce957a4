// The NeuTTS byte-level BPE tokenizer: tokenizer.json reading, the GPT-2 byte table, splitting and merging.
#include "Ostrelline/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"

#include <functional>
#include <limits>
#include <queue>

#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

using platform::json::Json;

std::string utf8(char32_t scalar) {
    std::string out;
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return out;
}

/// The "Regex" of a "Split" pre-tokenizer object.
std::optional<std::string> splitRegexOf(const Json& object) {
    const auto type = object.find("type");
    if (type == object.end() || !type->is_string() || type->get<std::string>() != "Split") return std::nullopt;
    const auto pattern = object.find("pattern");
    if (pattern == object.end() || !pattern->is_object()) return std::nullopt;
    const auto regex = pattern->find("Regex");
    if (regex == pattern->end() || !regex->is_string()) return std::nullopt;
    return regex->get<std::string>();
}

/// The split pattern: the pre-tokenizer itself, else the first of its
/// "pretokenizers" (used only when all of them are objects) that yields one.
std::optional<std::string> extractSplitPattern(const Json& root) {
    const auto pre = root.find("pre_tokenizer");
    if (pre == root.end() || !pre->is_object()) return std::nullopt;
    if (auto own = splitRegexOf(*pre)) return own;
    const auto list = pre->find("pretokenizers");
    if (list == pre->end() || !list->is_array()) return std::nullopt;
    for (const Json& entry : *list) {
        if (!entry.is_object()) return std::nullopt;
    }
    for (const Json& entry : *list) {
        if (auto found = splitRegexOf(entry)) return found;
    }
    return std::nullopt;
}

struct Parsed {
    std::unordered_map<std::string, int64_t> vocab, addedTokens, mergeRank;
    std::string pattern;
};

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
            parsed.mergeRank[entry.get<std::string>()] = rank;
        } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
            parsed.mergeRank[entry[0].get<std::string>() + " " + entry[1].get<std::string>()] = rank;
        }
        ++rank;
    }
    const auto added = root.find("added_tokens");
    if (added != root.end() && added->is_array()) {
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
    parsed.pattern = extractSplitPattern(root).value_or(std::string(NeuTtsBpeTokenizer::defaultSplitPattern));
    return parsed;
}

}  // namespace

const std::array<std::string, 256>& NeuTtsBpeTokenizer::bytesToUnicode() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> result;
        char32_t next = 256;
        for (int byte = 0; byte < 256; ++byte) {
            const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
            result[static_cast<std::size_t>(byte)] = utf8(printable ? static_cast<char32_t>(byte) : next++);
        }
        return result;
    }();
    return table;
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const fs::path& tokenizerJsonURL) {
    Parsed parsed = parse(tokenizerJsonURL);
    splitRegex_.emplace(parsed.pattern);
    vocab_ = std::move(parsed.vocab);
    addedTokens_ = std::move(parsed.addedTokens);
    mergeRank_ = std::move(parsed.mergeRank);
}

std::optional<int64_t> NeuTtsBpeTokenizer::specialTokenId(std::string_view text) const {
    const std::string key(text);
    if (auto it = addedTokens_.find(key); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(key); it != vocab_.end()) return it->second;
    return std::nullopt;
}

std::vector<std::string> NeuTtsBpeTokenizer::pieces(std::string_view text) const {
    std::vector<std::string> result;
    for (const auto& match : splitRegex_->matches(text)) {
        const auto& whole = match.groups.at(0);
        result.emplace_back(text.substr(whole.location, whole.length));
    }
    return result;
}

std::vector<std::string> NeuTtsBpeTokenizer::mapBytes(std::string_view piece) const {
    const auto& table = bytesToUnicode();
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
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
        bool operator>(const Pair& other) const {
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };
    std::priority_queue<Pair, std::vector<Pair>, std::greater<>> queue;
    std::string key;
    const auto consider = [&](std::size_t left) {
        if (left == none || next[left] == none) return;
        const std::size_t right = next[left];
        key.assign(symbols[left]).append(" ").append(symbols[right]);
        const auto it = mergeRank_.find(key);
        if (it != mergeRank_.end()) queue.push({it->second, left, right, version[left], version[right]});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
        const Pair pair = queue.top();
        queue.pop();
        if (next[pair.left] != pair.right || version[pair.left] != pair.leftVersion ||
            version[pair.right] != pair.rightVersion) {
            continue;
        }
        symbols[pair.left] += symbols[pair.right];
        ++version[pair.left];
        next[pair.left] = next[pair.right];
        if (next[pair.left] != none) previous[next[pair.left]] = pair.left;
        next[pair.right] = none;
        if (previous[pair.left] != none) consider(previous[pair.left]);
        consider(pair.left);
    }
    std::vector<std::string> merged;
    for (std::size_t i = 0; i != none; i = next[i]) merged.push_back(std::move(symbols[i]));
    return merged;
}

std::vector<int64_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
    std::vector<int64_t> ids;
    for (const std::string& piece : pieces(text)) {
        for (const std::string& symbol : bpe(mapBytes(piece))) {
            if (auto it = vocab_.find(symbol); it != vocab_.end()) ids.push_back(it->second);
        }
    }
    return ids;
}

}  // namespace ostrelline
