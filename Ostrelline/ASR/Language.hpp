#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace ostrelline {

/// The writing system a language hint expects.
enum class Script { latin, cyrillic, greek };

/// A language hint for the ASR engines: the 28 languages the multilingual
/// Parakeet models cover, with ISO 639-1 codes as raw values.
enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

namespace language {

/// Every case, in declaration order.
const std::array<Language, 28>& allCases();

/// The two-letter code ("en", "fr", ...).
std::string_view rawValue(Language language);

/// The case whose code is exactly `raw` (case-sensitive), else none.
std::optional<Language> parse(std::string_view raw);

/// The script the language is written in.
Script script(Language language);

}  // namespace language

}  // namespace ostrelline
