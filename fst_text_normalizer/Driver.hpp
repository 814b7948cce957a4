#pragma once
// The normalisation driver over three grammars: classify the text into
// tagged tokens, parse the tags, serialise each token in its admissible field
// orders until the verbalizer accepts one, join, post-process, and repair
// spacing around punctuation so that it follows the input.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fst_text_normalizer/Grammar.hpp"

namespace fst_text_normalizer {

struct Field;

/// The marker of a `preserve_order` field; carries nothing.
struct OrderFlag {
    bool operator==(const OrderFlag&) const = default;
};

/// A text value, a nested list of fields, or the order flag.
using Val = std::variant<std::string, std::vector<Field>, OrderFlag>;

struct Field {
    std::string key;
    Val value;
    bool operator==(const Field&) const = default;
};

/// Reads tagged text (`key: "value"`, `key { fields }`, `preserve_order: true`).
class TagParser {
public:
    /// Groups nested deeper than this make the text unparseable.
    static constexpr std::size_t maxDepth = 64;

    explicit TagParser(std::string_view taggedText);

    /// The fields from the current position on; advances past them. Stops at
    /// the end, at a "}" (not consumed) or where no key starts.
    std::vector<Field> fields();

    /// True once a group nested deeper than `maxDepth` was met.
    bool tooDeep() const { return tooDeep_; }

private:
    std::vector<Field> fieldsAt(std::size_t depth);
    void skipWhitespace();
    bool atEnd() const { return position_ >= text_.size(); }

    std::vector<char32_t> text_;
    std::size_t position_ = 0;
    bool tooDeep_ = false;
};

namespace driver {

/// At most this many serialisations are tried per top-level token.
inline constexpr std::size_t maxCandidates = 5040;

/// All orders of a field list: element j first, then each order of the
/// rest, for j from first to last (n! orders, the given one first).
std::vector<std::vector<Field>> perms(const std::vector<Field>& fields);

/// Every serialisation of a field list for the verbalizer, in order: field
/// orders as `perms` gives them (only the given one when a field of the list
/// is `preserve_order`), within an order the nested alternatives varying
/// last-field fastest.
std::vector<std::string> permute(const std::vector<Field>& fields);

/// The same serialisations produced one at a time; `visit` returns true to
/// stop. Returns true when `visit` stopped the walk, false when every
/// serialisation was visited or `limit` were visited without success.
bool forEachSerialisation(const std::vector<Field>& fields, std::size_t limit,
                          const std::function<bool(const std::string&)>& visit);

/// The whole pipeline. A text the classify grammar rejects, a tagged text
/// that yields no token, and a token no serialisation of which verbalizes
/// give the text back unchanged.
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view separator);

}  // namespace driver

/// Copies the spacing around ASCII punctuation from `input` onto `output`.
std::string post_process_punct(std::string_view input, std::string_view output);

/// Unicode White_Space.
bool isUnicodeWhitespace(char32_t c);

/// Code points of valid UTF-8 (invalid bytes become U+FFFD).
std::vector<char32_t> decodeUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t c);
/// True when `text` is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace fst_text_normalizer
