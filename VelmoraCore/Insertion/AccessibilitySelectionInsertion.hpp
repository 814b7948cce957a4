#pragma once

// Writing dictated text into the focused element through the accessibility
// interface, then confirming by observation that the element took it. The
// platform's accessibility operations are supplied by the application.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

/// The platform's range: location and length in UTF-16 code units.
struct NSRange {
    std::int64_t location = 0;
    std::int64_t length = 0;

    friend bool operator==(const NSRange&, const NSRange&) = default;
};

/// The platform's not-found location.
inline constexpr std::int64_t NSNotFound = std::numeric_limits<std::int64_t>::max();

/// One accessibility element offered for insertion.
struct AccessibilitySelectionTarget {
    std::optional<std::string> role;
    std::optional<NSRange> selectedRange;
    bool canReplaceSelectedText = false;
};

/// What was observed of the chosen element at one moment.
struct AccessibilitySelectionSnapshot {
    std::optional<NSRange> selectedRange;        // the caret when the length is 0
    std::optional<std::int64_t> characterCount;  // UTF-16 units of the element's value

    friend bool operator==(const AccessibilitySelectionSnapshot&,
                           const AccessibilitySelectionSnapshot&) = default;
};

/// The expectation for one write.
struct AccessibilityInsertionVerification {
    AccessibilitySelectionSnapshot before;
    std::int64_t replacementLength;  // UTF-16 length of the text written

    AccessibilityInsertionVerification(AccessibilitySelectionSnapshot before, const std::string& replacement);

    /// `before.selectedRange.location + replacementLength`; absent without a
    /// range or when the sum does not fit.
    std::optional<std::int64_t> expectedSelectionEnd() const;
    /// `before.characterCount - selected length + replacementLength`; absent
    /// without a count or when the arithmetic does not fit.
    std::optional<std::int64_t> expectedCharacterCount() const;
    /// Whether the observation shows the text arrived. A range that is not a
    /// real selection (negative, not-found, or ending past the 64-bit range)
    /// is treated as unreadable, so it never confirms by accident.
    bool confirms(const AccessibilitySelectionSnapshot& after) const;

    friend bool operator==(const AccessibilityInsertionVerification&,
                           const AccessibilityInsertionVerification&) = default;
};

/// The platform operations an insertion needs, implemented by the application.
/// Called synchronously, only during `insert`, with the chosen target's index.
class AccessibilityInsertionHost {
public:
    virtual ~AccessibilityInsertionHost() = default;
    /// Writes `text` over the element's selection; whether the platform accepted it.
    virtual bool replaceSelectedText(std::int64_t targetIndex, const std::string& text) = 0;
    /// The element's current selection and character count; none when unreadable.
    virtual std::optional<AccessibilitySelectionSnapshot> observe(std::int64_t targetIndex) = 0;
    /// Pauses before a repeated observation.
    virtual void wait() = 0;
};

/// The insertion planned over a list of candidate elements.
class AccessibilitySelectionInsertion {
public:
    enum class Outcome { unavailable, rejected, unconfirmed, inserted };

    /// "AXTextArea", "AXTextField", "AXSearchField", "AXComboBox".
    static const std::set<std::string>& textInputRoles();

    /// Chooses the first target with a text-input role, if it can take text.
    explicit AccessibilitySelectionInsertion(const std::vector<AccessibilitySelectionTarget>& targets);

    std::optional<std::int64_t> targetIndex() const { return targetIndex_; }

    /// Observes, writes, then observes up to max(1, maxObservations) times
    /// (waiting before each repeat) until an observation confirms the write.
    Outcome insert(const std::string& text, AccessibilityInsertionHost& host,
                   std::int64_t maxObservations) const;
    Outcome insert(const std::string& text,
                   const std::function<bool(std::int64_t, const std::string&)>& replaceSelectedText,
                   const std::function<std::optional<AccessibilitySelectionSnapshot>(std::int64_t)>& observe,
                   const std::function<void()>& wait, std::int64_t maxObservations) const;

private:
    std::optional<std::int64_t> targetIndex_;
    std::optional<NSRange> selectedRangeBeforeInsertion_;
};

}  // namespace velmora
