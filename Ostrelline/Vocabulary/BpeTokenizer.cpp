// The byte-pair-encoding tokenizer of a model's tokenizer.json.
#include "Ostrelline/Vocabulary/BpeTokenizer.hpp"

#include <limits>
#include <optional>
#include <sstream>

#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

using platform::json::Json;

// Turns text into token ids with the vocabulary and merge rules of a tokenizer file. Loading
// validates the JSON, collects the pieces, the merges and the added tokens, and passes them to the
// constructor, which indexes every merge pair by its rank. Encoding then normalises the text, cuts
// it into single scalars, joins neighbours by the best rank until no rule applies, and looks the
// remaining pieces up. The maps are filled before encoding starts and are only read by it.
constexpr std::string_view kWordBoundary = "\u2581";

/// An integer id within 32 bits (no fractions), else none.
std::optional<int> intValue(const Json& value) {
    const auto number = platform::json::integerValue(value, false);
    // The range is checked before the cast, because narrowing a larger value would yield a
    // different id.
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*number);
}

/// Splits a merge rule at its first blank, leading blanks skipped: exactly two
/// non-empty parts make a rule.
std::optional<std::pair<std::string, std::string>> parseMerge(std::string_view rule) {
    // The text " a b" gives "a" and "b", while "a" and "a " give no rule. Blanks after the first
    // separator stay in the right part, so "a b c" gives "a" and "b c".
    const auto first = rule.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const auto blank = rule.find(' ', first);
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view right = rule.substr(blank + 1);
    if (right.empty()) return std::nullopt;
    return std::make_pair(std::string(rule.substr(first, blank - first)), std::string(right));
}

std::string pairKey(const std::string& left, const std::string& right) {
    std::string key;
    key.reserve(left.size() + right.size() + 1);
    key += left;
    // The separator keeps pairs with the same joined text apart: "ab" + "c" and "a" + "bc" would
    // otherwise share one key.
    key += '\0';
    key += right;
    return key;
}

}  // namespace

std::string BpeTokenizer::Error::description() const {
    switch (kind_) {
        case Kind::fileNotFound:
            return "tokenizer.json not found at " + payload_;
        case Kind::invalidJSON:
            return "Invalid JSON: " + payload_;
        case Kind::missingField:
            return "Missing required field: " + payload_;
        case Kind::unsupportedTokenizerType:
            return "Unsupported tokenizer type: " + payload_ + ". Only 'BPE' is supported.";
    }
    return payload_;
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int> addedTokens, bool fuseUnknown)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)),
      fuseUnknown_(fuseUnknown) {
    for (std::size_t rank = 0; rank < merges_.size(); ++rank) {
        // `try_emplace` leaves an existing entry alone, so a pair listed twice keeps its first and
        // therefore lowest rank.
        ranks_.try_emplace(pairKey(merges_[rank].first, merges_[rank].second), static_cast<long>(rank));
    }
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / "tokenizer.json";
    std::error_code error;
    // The overload with an error code does not throw for a failed query; such a failure counts as
    // a missing file.
    if (!std::filesystem::exists(file, error)) throw Error::fileNotFound(file);

    const Json root = platform::json::parse(platform::files::readContents(file));
    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");

    const auto model = root.find("model");
    // A field of the wrong JSON type is reported like an absent one, here and in the checks of the
    // model fields below.
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");

    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

    const auto vocabField = model->find("vocab");
    if (vocabField == model->end() || !vocabField->is_object()) throw Error::missingField("model.vocab");
    std::unordered_map<std::string, int> vocab;
    vocab.reserve(vocabField->size());
    for (const auto& [piece, value] : vocabField->items()) {
        const auto id = intValue(value);
        // One unusable id rejects the whole vocabulary, unlike the added tokens further down,
        // where a bad entry is passed over.
        if (!id) throw Error::missingField("model.vocab");
        vocab[piece] = *id;
    }

    const auto mergesField = model->find("merges");
    if (mergesField == model->end() || !mergesField->is_array()) throw Error::missingField("model.merges");
    std::vector<std::pair<std::string, std::string>> merges;
    merges.reserve(mergesField->size());
    for (const Json& rule : *mergesField) {
        if (!rule.is_string()) throw Error::missingField("model.merges");
        // A rule that is not a string fails the load, but a string that does not split in two is
        // dropped. Ranks are positions among the rules kept, so a dropped rule moves the later
        // ones down by one without changing their order.
        if (auto merge = parseMerge(rule.get_ref<const std::string&>())) merges.push_back(std::move(*merge));
    }

    std::unordered_map<std::string, int> addedTokens;
    const auto added = root.find("added_tokens");
    // The list is optional: when it is absent or not an array, the map stays empty. If the same
    // content occurs twice, the later id overwrites the earlier one.
    if (added != root.end() && added->is_array()) {
        for (const Json& entry : *added) {
            if (!entry.is_object()) continue;
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
            if (const auto value = intValue(*id)) addedTokens[content->get<std::string>()] = *value;
        }
    }

    // One unknown id for a run of unknown symbols: only a true Boolean asks for it.
    const auto fuse = model->find("fuse_unk");
    const bool fuseUnknown = fuse != model->end() && fuse->is_boolean() && fuse->get<bool>();

    // The constructor is private, so `std::make_shared` could not call it; the object is created
    // here and handed over.
    return std::shared_ptr<const BpeTokenizer>(
        new BpeTokenizer(std::move(vocab), std::move(merges), std::move(addedTokens), fuseUnknown));
}

long BpeTokenizer::rankOf(const std::string& left, const std::string& right) const {
    const auto found = ranks_.find(pairKey(left, right));
    return found == ranks_.end() ? -1 : found->second;
}

std::optional<int> BpeTokenizer::knownId(const std::string& piece) const {
    // Added tokens are looked up first, so their id wins when a piece is in both maps.
    if (const auto found = addedTokens_.find(piece); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find(piece); found != vocab_.end()) return found->second;
    return std::nullopt;
}

// The unknown piece goes through the same lookup, so an added "<unk>" takes precedence over one in
// the vocabulary.
int BpeTokenizer::unknownId() const { return knownId("<unk>").value_or(0); }

std::vector<int> BpeTokenizer::encode(const std::string& text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
    // Returning before the boundary is prepended keeps an empty text from producing a lone
    // boundary piece.
    if (text.empty()) return {};
    std::string normalized = platform::text::nfkc(platform::text::lowercased(text));
    // Blanks are replaced after NFKC because that step turns compatibility spaces, such as the
    // no-break space, into plain blanks, which then become boundaries too. The optional boundary
    // comes on top of these: " a" with `prependWordBoundary` starts with two.
    normalized = platform::text::replacingOccurrences(normalized, " ", kWordBoundary);
    if (prependWordBoundary) normalized.insert(0, kWordBoundary);

    // The symbols start as single scalars: a letter with a combining mark
    // the vocabulary lacks is the letter and an unknown mark.
    std::vector<std::string> symbols;
    for (const char32_t scalar : platform::text::toUTF32(normalized)) {
        platform::text::appendScalar(symbols.emplace_back(), scalar);
    }
    // Each round applies one rule everywhere and shortens the list by at least one symbol, so the
    // loop ends. With the rules ("a", "b") at rank 0 and ("ab", "c") at rank 1, a b c a b becomes
    // ab c ab, then abc ab, and stops because no rule joins those two.
    while (symbols.size() >= 2) {
        long bestRank = -1;
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const long rank = rankOf(symbols[i], symbols[i + 1]);
            // The lowest rank wins wherever it stands in the text. The strict comparison keeps the
            // leftmost place on a tie, and a tie can only be the same pair again, which the pass
            // below merges as well.
            if (rank >= 0 && (bestRank < 0 || rank < bestRank)) {
                bestRank = rank;
                bestAt = i;
            }
        }
        if (bestRank < 0) break;

        const std::string left = symbols[bestAt];
        const std::string right = symbols[bestAt + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // Matches are taken from left to right without overlap: for the pair ("a", "a"), the
            // symbols a a a become aa a. The joined symbol is not compared again until the next
            // round.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                i += 2;
            } else {
                merged.push_back(std::move(symbols[i]));
                i += 1;
            }
        }
        symbols = std::move(merged);
    }

    std::vector<int> ids;
    ids.reserve(symbols.size());
    bool afterUnknown = false;
    for (const std::string& symbol : symbols) {
        const std::optional<int> id = knownId(symbol);
        if (id) {
            ids.push_back(*id);
        } else if (!(fuseUnknown_ && afterUnknown)) {
            ids.push_back(unknownId());
        }
        afterUnknown = !id;
    }
    return ids;
}

}  // namespace ostrelline
