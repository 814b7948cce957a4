#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Regex.hpp"

namespace velmora {

/// Removes hesitation words ("uh", "um", ...) from a dictated transcript and
/// repairs the punctuation, spacing and capitalisation around each removal.
/// Immutable after creation; one instance strips any number of texts.
class FillerWordStripper {
public:
    struct Result {
        std::string text;
        std::int64_t removedCount = 0;

        friend bool operator==(const Result&, const Result&) = default;
    };

    /// "uh", "uhh", "uhm", "um", "umm", "erm".
    static const std::vector<std::string>& defaultFillers();

    /// Builds the pattern from the fillers, matched as whole words and
    /// case-insensitively. Empty fillers are dropped (an empty filler would
    /// match everywhere); with none left the stripper removes nothing.
    explicit FillerWordStripper(const std::vector<std::string>& fillers = defaultFillers());

    /// Removes every filler not written in capitals (a filler of two or more
    /// characters that upper-casing leaves unchanged, such as "UM", stays).
    Result strip(const std::string& text) const;

private:
    std::optional<platform::Regex> regex_;
};

}  // namespace velmora
