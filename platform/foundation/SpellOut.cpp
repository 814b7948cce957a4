// Whole numbers in English words, as the platform's spell-out formatter gives them.
#include "platform/foundation/SpellOut.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace platform::numbers {

std::optional<std::string> spellOut(long long value) {
    // One formatter for the process; ICU formatters are not safe for
    // concurrent use, so calls take turns.
    static std::mutex mutex;
    static std::unique_ptr<icu::RuleBasedNumberFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto made = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"),
                                                                 status);
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    if (!formatter) return std::nullopt;
    std::lock_guard lock(mutex);
    icu::UnicodeString text;
    icu::FieldPosition position;
    formatter->format(static_cast<int64_t>(value), text, position);
    if (text.isEmpty()) return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace platform::numbers
