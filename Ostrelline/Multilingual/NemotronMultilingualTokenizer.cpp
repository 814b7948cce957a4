// The multilingual vocabulary with its language-tag tokens.
#include "Ostrelline/Multilingual/NemotronMultilingualTokenizer.hpp"

#include <limits>

namespace ostrelline {

namespace {

/// Every run of two or more spaces made one space.
std::string collapsingSpaceRuns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Testing the last character written, not the last one read, is enough: "a   b" becomes "a
        // b", and a single leading or trailing space stays.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(std::make_shared<const Tokenizer>(vocabPath)), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(const std::vector<int>& ids) const {
    std::vector<int> kept;
    kept.reserve(ids.size());
    std::optional<std::string> language;
    for (const int id : ids) {
        if (!langTagTokenIds_.count(id)) {
            kept.push_back(id);
            continue;
        }
        // Later tags are still left out of the text, but only the first one with a piece names the
        // language.
        if (language) continue;
        const auto piece = base_->piece(id);
        if (!piece) continue;  // a later tag may still name the language
        // The size test comes first because front() and back() need a non-empty piece; "<en-US>"
        // gives "en-US".
        if (piece->size() > 1 && piece->front() == '<' && piece->back() == '>')
            language = piece->substr(1, piece->size() - 2);
        else
            language = *piece;
    }
    return {collapsingSpaceRuns(base_->decode(kept)), language};
}

std::optional<std::string> NemotronMultilingualTokenizer::rawToken(int id) const { return base_->piece(id); }

std::optional<int> NemotronMultilingualTokenizer::langTagTokenId(const std::string& languageCode) const {
    const std::string target = "<" + languageCode + ">";
    for (const std::int64_t id : langTagTokenIds_) {
        // Narrowing an id outside the int range would turn it into the id of some other token, so
        // it is passed over.
        if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) continue;
        // An id without a piece compares unequal to any target. The set is walked in ascending
        // order, so the lowest matching id wins.
        if (base_->piece(static_cast<int>(id)) == target) return static_cast<int>(id);
    }
    return std::nullopt;
}

}  // namespace ostrelline
