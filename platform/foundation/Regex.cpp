// Regular expressions over ICU.
#include "platform/foundation/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace platform {
namespace {

// Owns an ICU view of UTF-8 bytes and closes it once, hence no copying. The bytes are not copied,
// so the subject must outlive the handle. Its native indexes are byte offsets, which is what lets
// match ranges index the subject directly.
struct UTextHandle {
    UText* text = nullptr;
    explicit UTextHandle(std::string_view s) {
        UErrorCode status = U_ZERO_ERROR;
        text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
        if (U_FAILURE(status)) text = nullptr;
    }
    ~UTextHandle() {
        if (text) utext_close(text);
    }
    UTextHandle(const UTextHandle&) = delete;
    UTextHandle& operator=(const UTextHandle&) = delete;
};

}  // namespace

// Holds the pattern text and its compiled form. Matching leaves both unchanged, because each
// forEachMatch call makes its own matcher to carry the search position.
struct Regex::Impl {
    std::string pattern;
    std::unique_ptr<icu::RegexPattern> compiled;

    /// Runs `visit(match)` for each match until it returns false.
    template <typename Visit>
    void forEachMatch(std::string_view subject, Visit&& visit) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
        // A matcher or text that cannot be made ends the call without a visit, which callers see
        // as no match.
        if (U_FAILURE(status) || !matcher) return;
        UTextHandle text(subject);
        if (!text.text) return;
        matcher->reset(text.text);
        const int32_t groupCount = matcher->groupCount();
        // find moves past an empty match by itself, so a pattern that matches nothing-width text
        // still reaches the end of the subject.
        while (matcher->find(status) && U_SUCCESS(status)) {
            Match match;
            match.groups.reserve(static_cast<std::size_t>(groupCount) + 1);
            // groupCount leaves out group 0, the whole match, so the loop runs through groupCount
            // itself.
            for (int32_t g = 0; g <= groupCount; ++g) {
                int64_t start = matcher->start64(g, status);
                int64_t end = matcher->end64(g, status);
                Range range;
                // ICU gives -1 as the start of a group that took no part, such as group 1 of
                // "(a)|(b)" on "b"; its range is still pushed, unfound, so that indexes keep
                // matching group numbers.
                if (U_SUCCESS(status) && start >= 0 && end >= start) {
                    range.location = static_cast<std::size_t>(start);
                    range.length = static_cast<std::size_t>(end - start);
                    range.found = true;
                }
                match.groups.push_back(range);
            }
            if (!visit(match)) break;
        }
        // The matcher refers to the text; drop it before the text closes.
        matcher.reset();
    }
};

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
    // Stored before compiling because the error thrown below carries this text.
    impl_->pattern = std::string(pattern);
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    impl_->compiled.reset(icu::RegexPattern::compile(source, flags, parseError, status));
    if (U_FAILURE(status) || !impl_->compiled) {
        throw RegexError(impl_->pattern, std::string(u_errorName(status)) + " at offset " +
                                             std::to_string(parseError.offset));
    }
}

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

// Defined here, where Impl is complete, since unique_ptr cannot delete the type that the header
// only declares.
Regex::~Regex() = default;

Regex::Regex(const Regex& other) : impl_(std::make_unique<Impl>()) {
    impl_->pattern = other.impl_->pattern;
    // clone returns a new pattern that this object owns, so the two copies share nothing. The
    // source must not have been moved from, as its impl_ would be null.
    impl_->compiled.reset(other.impl_->compiled->clone());
}

Regex& Regex::operator=(const Regex& other) {
    // The temporary selects the move assignment, so this does not recurse, and a copy that throws
    // leaves the target unchanged.
    if (this != &other) *this = Regex(other);
    return *this;
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::vector<Regex::Match> Regex::matches(std::string_view subject) const {
    std::vector<Match> out;
    impl_->forEachMatch(subject, [&](Match& m) {
        // Moving is fine because forEachMatch builds a fresh Match for each visit and does not
        // read it afterwards.
        out.push_back(std::move(m));
        return true;
    });
    return out;
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view subject) const {
    std::optional<Match> out;
    impl_->forEachMatch(subject, [&](Match& m) {
        out = std::move(m);
        return false;
    });
    return out;
}

bool Regex::matchesAny(std::string_view subject) const { return firstMatch(subject).has_value(); }

std::string Regex::replacingMatches(std::string_view subject, std::string_view replacementTemplate) const {
    std::string out;
    out.reserve(subject.size());
    // Byte offset up to which the subject has been handled. Replacing "\d" in "a1b2" with "<$0>"
    // appends "a", then "<1>", sets this to 2, then appends "b" and "<2>".
    std::size_t copied = 0;
    impl_->forEachMatch(subject, [&](const Match& m) {
        const Range& whole = m.groups[0];
        out.append(subject.substr(copied, whole.location - copied));
        for (std::size_t i = 0; i < replacementTemplate.size(); ++i) {
            char c = replacementTemplate[i];
            // An escaped character is taken literally, so "\$1" yields "$1"; a lone backslash at
            // the very end is copied as it stands.
            if (c == '\\' && i + 1 < replacementTemplate.size()) {
                out.push_back(replacementTemplate[++i]);
            } else if (c == '$' && i + 1 < replacementTemplate.size() &&
                       replacementTemplate[i + 1] >= '0' && replacementTemplate[i + 1] <= '9') {
                // Take as many digits as still name an existing group.
                std::size_t group = static_cast<std::size_t>(replacementTemplate[++i] - '0');
                while (i + 1 < replacementTemplate.size() && replacementTemplate[i + 1] >= '0' &&
                       replacementTemplate[i + 1] <= '9') {
                    std::size_t longer = group * 10 + static_cast<std::size_t>(replacementTemplate[i + 1] - '0');
                    // With a single group, "$12" stops here, because 12 names no group: group 1 is
                    // inserted and the "2" is then copied as text.
                    if (longer >= m.groups.size()) break;
                    group = longer;
                    ++i;
                }
                // The first digit is consumed even when no such group exists, so "$5" with two
                // groups inserts nothing.
                if (group < m.groups.size() && m.groups[group].found) {
                    out.append(subject.substr(m.groups[group].location, m.groups[group].length));
                }
            } else {
                out.push_back(c);
            }
        }
        copied = whole.location + whole.length;
        return true;
    });
    // Adds the text after the last match, or the whole subject when nothing matched.
    out.append(subject.substr(copied));
    return out;
}

const std::string& Regex::pattern() const { return impl_->pattern; }

}  // namespace platform
