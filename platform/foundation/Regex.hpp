#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace platform {

/// A pattern ICU refuses to compile. The description is the platform's
/// ("The value “(” is invalid."); `reason()` holds ICU's error name and the
/// offset ("U_REGEX_MISMATCHED_PAREN at offset 1").
class RegexError : public Error {
public:
    RegexError(std::string pattern, std::string reason)
        : pattern_(std::move(pattern)), reason_(std::move(reason)) {}
    const std::string& pattern() const { return pattern_; }
    const std::string& reason() const { return reason_; }
    std::string description() const override {
        return "The value \u201C" + pattern_ + "\u201D is invalid.";
    }

private:
    std::string pattern_;
    std::string reason_;
};

/// A compiled ICU regular expression over UTF-8 text. Offsets in matches
/// are byte offsets into the UTF-8 subject.
class Regex {
public:
    struct Options {
        bool caseInsensitive = false;
        bool multiline = false;
        bool dotMatchesLineSeparators = false;
    };

    struct Range {
        std::size_t location = 0;  // byte offset
        std::size_t length = 0;    // bytes
        bool found = false;        // false for a group that did not take part
    };

    struct Match {
        std::vector<Range> groups;  // groups[0] is the whole match
    };

    /// Throws `RegexError` with ICU's message for a bad pattern.
    explicit Regex(std::string_view pattern, Options options);
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    /// Every non-overlapping match, left to right.
    std::vector<Match> matches(std::string_view subject) const;
    std::optional<Match> firstMatch(std::string_view subject) const;
    bool matchesAny(std::string_view subject) const;
    /// Replaces every match with `replacementTemplate` ($0, $1 … refer to
    /// groups; a group that did not take part gives nothing; "\\x" is x).
    std::string replacingMatches(std::string_view subject, std::string_view replacementTemplate) const;

    const std::string& pattern() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
