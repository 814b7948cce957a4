// The language hints of the multilingual engines: codes and scripts.
#include "Ostrelline/ASR/Language.hpp"

#include <cstddef>

namespace ostrelline::language {

namespace {

// Answers language lookups from one compile-time table whose row index equals the enum value.
// Going from a language to its code or script is a direct index, while going from a code back to a
// language scans the rows. The table is constant, so concurrent calls need no lock.
struct Entry {
    Language language;
    std::string_view code;
    Script script;
};

constexpr std::array<Entry, 28> kEntries{{
    {Language::english, "en", Script::latin},
    {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},
    {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},
    {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},
    {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},
    {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},
    {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},
    {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},
    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},
    {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},
    {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},
    {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},
    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic},
    {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},
    {Language::greek, "el", Script::greek},
}};

// Stops the build when a row is out of order, since entry() would then return another language's
// code and script. Only the rows present are checked, so a value appended to the enum also needs a
// row here and a larger array size.
static_assert(
    [] {
        for (std::size_t i = 0; i < kEntries.size(); ++i) {
            if (static_cast<std::size_t>(kEntries[i].language) != i) return false;
        }
        return true;
    }(),
    "the table lists the languages in declaration order");

// Relies on the order checked above: Language::german has value 3 and so yields the fourth row,
// "de".
const Entry& entry(Language language) { return kEntries[static_cast<std::size_t>(language)]; }

}  // namespace

const std::array<Language, 28>& allCases() {
    static const std::array<Language, 28> cases = [] {
        std::array<Language, 28> result{};
        for (std::size_t i = 0; i < kEntries.size(); ++i) result[i] = kEntries[i].language;
        return result;
    }();
    return cases;
}

// The view points at a string literal in the table, so it stays valid for the whole program.
std::string_view rawValue(Language language) { return entry(language).code; }

std::optional<Language> parse(std::string_view raw) {
    for (const Entry& e : kEntries) {
        if (e.code == raw) return e.language;
    }
    return std::nullopt;
}

Script script(Language language) { return entry(language).script; }

}  // namespace ostrelline::language
