// The custom vocabulary: its terms, thresholds and file formats.
#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Vocabulary/CtcTokenizer.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Reads custom vocabulary files into a CustomVocabularyContext and converts terms and settings to
// and from JSON. loadVocabularyFile picks the JSON reader or the line reader from the first
// non-blank character; both send terms and aliases through sanitizeVocabularyTerm, drop those that
// come out empty and use defaults for settings that are not given. loadWithCtcTokens adds the
// model side: it fetches and loads the CTC models, then encodes each term with the tokenizer from
// the same folder.
std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    if (std::isnan(*value) || *value < 0.0f) return 0.0f;
    if (*value > 1.0f) return 1.0f;
    return *value;
}

}  // namespace

// The lowercased text is made from this->text because the parameter of the same name has already
// been moved from; the member text therefore has to be declared before textLowercased. An absent
// minSimilarity stays absent, while a given one is limited to 0 to 1: 1.7 becomes 1, and -0.2 or
// NaN becomes 0.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      minSimilarity(clampedSimilarity(minSimilarity)),
      textLowercased(platform::text::lowercased(this->text)) {}

}  // namespace ostrelline


namespace ostrelline {

namespace json = platform::json;
namespace text = platform::text;

namespace {

// Ids are read as long long and narrowed only after the range check, so 3000000000 raises an error
// instead of wrapping. One bad id rejects the whole array.
std::vector<int> intArray(const json::Json& value, std::string_view context) {
    std::vector<int> ids;
    for (const long long id : json::asIntArray(value, context)) {
        if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) {
            throw json::JsonError(json::JsonError::Kind::dataCorrupted,
                                  "dataCorrupted at '" + std::string(context) + "': token id out of range");
        }
        ids.push_back(static_cast<int>(id));
    }
    return ids;
}

json::Json intArrayJSON(const std::vector<int>& ids) {
    auto array = json::Json::array();
    for (const int id : ids) array.push_back(id);
    return array;
}

// An absent optional leaves its key out, and termFrom reads a missing key back as absent. The
// lowercased text is not written, since the constructor derives it again.
json::Json termObject(const CustomVocabularyTerm& term) {
    json::Json object = json::Json::object();
    object["text"] = term.text;
    if (term.weight) object["weight"] = json::floatValue(*term.weight);
    if (term.aliases) object["aliases"] = *term.aliases;
    if (term.tokenIds) object["tokenIds"] = intArrayJSON(*term.tokenIds);
    if (term.ctcTokenIds) object["ctcTokenIds"] = intArrayJSON(*term.ctcTokenIds);
    if (term.minSimilarity) object["minSimilarity"] = json::floatValue(*term.minSimilarity);
    return object;
}

// Only "text" is required. The constructor limits minSimilarity, so a file value of 1.5 is kept as
// 1.
CustomVocabularyTerm termFrom(const json::Json& object, std::string_view context) {
    json::requireObject(object, context);
    std::optional<std::vector<std::string>> aliases;
    if (const auto* value = json::optionalValue(object, "aliases")) aliases = json::asStringArray(*value, "aliases");
    std::optional<std::vector<int>> tokenIds;
    if (const auto* value = json::optionalValue(object, "tokenIds")) tokenIds = intArray(*value, "tokenIds");
    std::optional<std::vector<int>> ctcTokenIds;
    if (const auto* value = json::optionalValue(object, "ctcTokenIds")) ctcTokenIds = intArray(*value, "ctcTokenIds");
    return CustomVocabularyTerm(json::requireString(object, "text"), json::optionalFloat(object, "weight"),
                                std::move(aliases), std::move(tokenIds), std::move(ctcTokenIds),
                                json::optionalFloat(object, "minSimilarity"));
}

// The range 0x0A to 0x0D covers line feed, vertical tab, form feed and carriage return; the others
// are next line, line separator and paragraph separator.
bool isNewlineScalar(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Gives a mask with one bit set for the character's general category, so one & tests it against
// several categories at once.
std::uint32_t categoryMask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

/// Every term and alias sanitised; the warnings of a term's text are logged.
CustomVocabularyContext contextFromConfig(CustomVocabularyConfig config, const AppLogger& logger) {
    std::vector<CustomVocabularyTerm> terms;
    for (auto& term : config.terms) {
        auto [sanitized, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(term.text);
        if (!warnings.empty()) logger.warning("Term '" + term.text + "': " + text::join(warnings, ", "));
        // Empty means that the text was empty from the start or that sanitizing removed all of it.
        // Only this term is skipped; the rest of the file still loads.
        if (sanitized.empty()) {
            logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        std::optional<std::vector<std::string>> aliases;
        if (term.aliases) {
            std::vector<std::string> kept;
            for (const auto& alias : *term.aliases) {
                // Only the cleaned text is taken; warnings about an alias are not logged.
                auto cleaned = CustomVocabularyContext::sanitizeVocabularyTerm(alias).first;
                if (!cleaned.empty()) kept.push_back(std::move(cleaned));
            }
            // A list whose aliases were all dropped becomes absent, not an empty list.
            if (!kept.empty()) aliases = std::move(kept);
        }
        terms.emplace_back(std::move(sanitized), term.weight, std::move(aliases), std::move(term.tokenIds),
                           std::move(term.ctcTokenIds), term.minSimilarity);
    }
    using Context = CustomVocabularyContext;
    // Defaults stand in only for settings that are missing. A 0 written in the file counts as
    // given and is kept.
    return Context(std::move(terms), config.alpha.value_or(Context::defaultAlpha),
                   config.minCtcScore.value_or(Context::defaultMinCtcScore),
                   config.minSimilarity.value_or(Context::defaultMinSimilarity),
                   config.minCombinedConfidence.value_or(Context::defaultMinCombinedConfidence),
                   config.minTermLength.value_or(Context::defaultMinTermLength));
}

/// The lines of a text split at every newline character, empty ones dropped.
std::vector<std::string> lines(const std::string& content) {
    std::vector<std::string> result;
    std::u32string current;
    for (const char32_t c : text::toUTF32(content)) {
        if (isNewlineScalar(c)) {
            // The check for an empty line also handles "\r\n": in "a\r\nb" the carriage return
            // ends "a", the line feed then finds nothing collected, and the result is "a" and "b".
            if (!current.empty()) result.push_back(text::fromUTF32(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Keeps a last line that has no newline after it.
    if (!current.empty()) result.push_back(text::fromUTF32(current));
    return result;
}

}  // namespace

std::string CustomVocabularyTerm::toJSON() const { return json::dump(termObject(*this)); }

CustomVocabularyTerm CustomVocabularyTerm::fromJSON(std::string_view source) {
    return termFrom(json::parse(source), "term");
}

std::string CustomVocabularyConfig::toJSON() const {
    json::Json object = json::Json::object();
    if (alpha) object["alpha"] = json::floatValue(*alpha);
    auto array = json::Json::array();
    for (const auto& term : terms) array.push_back(termObject(term));
    // Written even when there are no terms, because fromJSON requires the key.
    object["terms"] = std::move(array);
    if (minCtcScore) object["minCtcScore"] = json::floatValue(*minCtcScore);
    if (minSimilarity) object["minSimilarity"] = json::floatValue(*minSimilarity);
    if (minCombinedConfidence) object["minCombinedConfidence"] = json::floatValue(*minCombinedConfidence);
    if (minTermLength) object["minTermLength"] = *minTermLength;
    return json::dump(object);
}

CustomVocabularyConfig CustomVocabularyConfig::fromJSON(std::string_view source) {
    const auto object = json::parse(source);
    json::requireObject(object, "CustomVocabularyConfig");
    CustomVocabularyConfig config;
    config.alpha = json::optionalFloat(object, "alpha");
    const auto& terms = json::requireArray(object, "terms");
    for (std::size_t i = 0; i < terms.size(); ++i) {
        // The index goes into the error context, so a fault in the fourth term is reported at
        // "terms[3]".
        config.terms.push_back(termFrom(terms[i], "terms[" + std::to_string(i) + "]"));
    }
    config.minCtcScore = json::optionalFloat(object, "minCtcScore");
    config.minSimilarity = json::optionalFloat(object, "minSimilarity");
    config.minCombinedConfidence = json::optionalFloat(object, "minCombinedConfidence");
    if (const auto length = json::optionalInt(object, "minTermLength")) {
        // The JSON integer can be wider than int; a value that does not fit is an error here, not
        // cut down.
        if (*length < std::numeric_limits<int>::min() || *length > std::numeric_limits<int>::max()) {
            throw json::JsonError(json::JsonError::Kind::dataCorrupted,
                                  "dataCorrupted at 'minTermLength': value out of range");
        }
        config.minTermLength = static_cast<int>(*length);
    }
    return config;
}

// Returns the cleaned text and the warnings about it. Warnings are advice only: the text stays
// usable, and callers drop a term only when the returned text is empty.
std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(
    std::string_view input) {
    std::vector<std::string> warnings;
    auto scalars = text::toUTF32(text::validUTF8(input));
    const bool hasControl = std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
        return (categoryMask(c) & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
    });
    if (hasControl) {
        warnings.emplace_back("contains control characters");
        std::erase_if(scalars, [](char32_t c) {
            return c != U' ' && (isNewlineScalar(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE));
        });
    }
    auto sanitized = text::fromUTF32(scalars);
    // The folded text serves only for the comparison. "café" draws the warning but is returned
    // with its accent.
    if (text::foldingDiacritics(sanitized) != sanitized) {
        warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    if (std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return (categoryMask(c) & U_GC_ND_MASK) != 0; })) {
        warnings.emplace_back("contains numbers");
    }
    const bool unusual = std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
        if (c == U'\t' || c == U'-' || c == U'\'') return false;
        // Letters, combining marks and space separators are accepted. A digit belongs to none of
        // these, so "GPT4" gets this warning as well as the one about numbers.
        return (categoryMask(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ZS_MASK)) == 0;
    });
    if (unusual) warnings.emplace_back("contains unusual characters");
    return {std::move(sanitized), std::move(warnings)};
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const AppLogger logger("CustomVocabulary");
    auto config = CustomVocabularyConfig::fromJSON(platform::files::readContents(file));
    return contextFromConfig(std::move(config), logger);
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    const auto content = platform::files::readUTF8Text(file);
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& rawLine : lines(content)) {
        const auto line = text::trimmingWhitespaceAndNewlines(rawLine);
        // A "#" starts a comment only at the beginning of the trimmed line; later in the line it
        // belongs to the term or alias.
        if (line.empty() || line.starts_with('#')) continue;
        const auto colon = line.find(':');
        // Only the first colon separates; further ones stay in the aliases. "Ibuprofen : eye bew,
        // , ibu" gives the term "Ibuprofen" with the aliases "eye bew" and "ibu". The second trim
        // removes the space before the colon.
        const auto termText = colon == std::string::npos ? line : text::trimmingWhitespace(line.substr(0, colon));
        auto sanitized = sanitizeVocabularyTerm(termText).first;
        // Also skips a line such as ": ibu", which has aliases but no term.
        if (sanitized.empty()) continue;
        std::optional<std::vector<std::string>> aliases;
        if (colon != std::string::npos) {
            std::vector<std::string> kept;
            for (const auto& piece : text::split(line.substr(colon + 1), ",")) {
                const auto trimmed = text::trimmingWhitespace(piece);
                if (trimmed.empty()) continue;
                auto cleaned = sanitizeVocabularyTerm(trimmed).first;
                if (!cleaned.empty()) kept.push_back(std::move(cleaned));
            }
            // With nothing usable after the colon the term is kept and its aliases stay absent.
            if (!kept.empty()) aliases = std::move(kept);
        }
        // The line format has no place for a weight, so each term gets 10.0.
        terms.emplace_back(std::move(sanitized), 10.0f, std::move(aliases));
    }
    return CustomVocabularyContext(std::move(terms), defaultAlpha, defaultMinCtcScore, defaultMinSimilarity,
                                   defaultMinCombinedConfidence, defaultMinTermLength);
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& file) {
    const auto content = platform::files::readContents(file);
    const auto first = content.find_first_not_of(" \t\n\r");
    // Only an opening brace selects JSON, so a file that starts with "[" is read line by line. An
    // empty or blank file also goes to the line reader and gives a context without terms. The
    // chosen loader reads the file again from the start.
    if (first != std::string::npos && content[first] == '{') return load(file);
    return loadFromSimpleFormat(file);
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                         CtcModelVariant ctcVariant) {
    const auto folder = CtcModels::download(std::nullopt, ctcVariant, false);
    auto models = CtcModels::load(folder, ctcVariant);
    auto vocabulary = loadVocabularyFile(std::filesystem::path(path));
    // The tokenizer comes from the folder of the loaded models, so the ids belong to the chosen
    // variant; load() without a folder would use the 110M one.
    const auto tokenizer = CtcTokenizer::load(models.sourceDirectory.value_or(folder));
    std::vector<CustomVocabularyTerm> terms;
    for (auto& term : vocabulary.terms) {
        auto ids = tokenizer->encode(term.text);
        // Terms that encode to nothing are left out, so each returned term has at least one CTC
        // token id.
        if (ids.empty()) continue;
        // The new ids replace any ctcTokenIds from the file, and tokenIds are cleared. The text is
        // moved only now, after it has been encoded.
        terms.emplace_back(std::move(term.text), term.weight, std::move(term.aliases), std::nullopt, std::move(ids),
                           term.minSimilarity);
    }
    // The old terms have been moved from, so the whole list is replaced; the thresholds read from
    // the file stay as they are.
    vocabulary.terms = std::move(terms);
    return {std::move(vocabulary), std::move(models)};
}

}  // namespace ostrelline
