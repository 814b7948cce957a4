#pragma once
// The grammar text normaliser as a plain string-to-string operation with a
// typed language.
#include <optional>
#include <string>
#include <string_view>

namespace ostrelline {

namespace NemoTextNormalizer {

enum class Language { english, mandarin, japanese, french, spanish, german, hindi };

std::string_view rawValue(Language language);
/// Exact, case-sensitive match of the raw value ("en", "zh", …).
std::optional<Language> parse(std::string_view raw);

/// The text in its spoken form; the input unchanged when the normaliser
/// gives nothing. Never fails.
std::string normalize(std::string_view text, Language language);

/// The normaliser's answer as it is: nothing for NULL.
std::optional<std::string> callNormalizer(std::string_view text, std::string_view language);

}  // namespace NemoTextNormalizer

}  // namespace ostrelline
