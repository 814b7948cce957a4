// The insertion plan over a list of candidate elements.
#include "VelmoraCore/Insertion/AccessibilitySelectionInsertion.hpp"

#include "VelmoraCore/Insertion/InsertionModels.hpp"

namespace velmora {

namespace {

// Signed overflow is undefined in C++, so the builtin detects it. An empty result means that no
// prediction can be made.
std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

std::optional<std::int64_t> checkedSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return std::nullopt;
    return difference;
}

/// A range that describes a real selection: non-negative, found, and with an
/// end that fits in 64 bits.
bool isUsableRange(const NSRange& range) {
    return range.location >= 0 && range.location != NSNotFound && range.length >= 0 &&
           checkedAdd(range.location, range.length).has_value();
}

/// Adapts the three callbacks of one `insert` call to the host interface.
class CallbackHost final : public AccessibilityInsertionHost {
public:
    using Replace = std::function<bool(std::int64_t, const std::string&)>;
    using Observe = std::function<std::optional<AccessibilitySelectionSnapshot>(std::int64_t)>;
    using Wait = std::function<void()>;

    // Keeps references, not copies, so the callbacks must outlive the host. That holds in
    // `insert`, where the host is a local variable.
    CallbackHost(const Replace& replace, const Observe& observe, const Wait& wait)
        : replace_(replace), observe_(observe), wait_(wait) {}

    bool replaceSelectedText(std::int64_t index, const std::string& text) override { return replace_(index, text); }
    std::optional<AccessibilitySelectionSnapshot> observe(std::int64_t index) override { return observe_(index); }
    void wait() override { wait_(); }

private:
    const Replace& replace_;
    const Observe& observe_;
    const Wait& wait_;
};

}  // namespace

// The length is counted in UTF-16 units, the unit of NSRange, so an emoji outside the basic plane
// adds 2.
AccessibilityInsertionVerification::AccessibilityInsertionVerification(
    AccessibilitySelectionSnapshot before, const std::string& replacement)
    : before(std::move(before)), replacementLength(utf16Length(replacement)) {}

// Replacing 3 units at location 5 with "hello" should leave the selection ending at 5 + 5 = 10.
std::optional<std::int64_t> AccessibilityInsertionVerification::expectedSelectionEnd() const {
    if (!before.selectedRange) return std::nullopt;
    return checkedAdd(before.selectedRange->location, replacementLength);
}

// With 20 characters, 3 of them selected and 5 inserted, the result is 20 - 3 + 5 = 22. An unknown
// selection counts as nothing selected.
std::optional<std::int64_t> AccessibilityInsertionVerification::expectedCharacterCount() const {
    if (!before.characterCount) return std::nullopt;
    const std::int64_t selected = before.selectedRange ? before.selectedRange->length : 0;
    auto remaining = checkedSubtract(*before.characterCount, selected);
    if (!remaining) return std::nullopt;
    return checkedAdd(*remaining, replacementLength);
}

bool AccessibilityInsertionVerification::confirms(const AccessibilitySelectionSnapshot& observed) const {
    // Works on a copy so that an unusable range can be dropped and treated as not reported.
    AccessibilitySelectionSnapshot after = observed;
    if (after.selectedRange && !isUsableRange(*after.selectedRange)) after.selectedRange.reset();

    const bool selectionChanged =
        after.selectedRange && (!before.selectedRange || *before.selectedRange != *after.selectedRange);
    const bool countChanged =
        before.characterCount && after.characterCount && *before.characterCount != *after.characterCount;

    if ((!before.characterCount || !after.characterCount) && !selectionChanged) return false;

    // Compares ends, not starts, so a caret at 10 and a selection from 5 to 10 both confirm the
    // example of expectedSelectionEnd.
    if (selectionChanged && before.selectedRange) {
        const auto observedEnd = checkedAdd(after.selectedRange->location, after.selectedRange->length);
        const auto expectedEnd = expectedSelectionEnd();
        if (observedEnd && expectedEnd && *observedEnd == *expectedEnd) return true;
    }
    // Replacing a text with one of equal length leaves the count unchanged, so only the selection
    // can confirm that case.
    if (countChanged) {
        const auto expectedCount = expectedCharacterCount();
        if (expectedCount && *after.characterCount == *expectedCount) return true;
    }
    // Neither prediction matched. A change in both the selection and the count is still accepted
    // as evidence; a change in one alone is not.
    return selectionChanged && countChanged;
}

const std::set<std::string>& AccessibilitySelectionInsertion::textInputRoles() {
    static const std::set<std::string> roles{"AXTextArea", "AXTextField", "AXSearchField", "AXComboBox"};
    return roles;
}

AccessibilitySelectionInsertion::AccessibilitySelectionInsertion(
    const std::vector<AccessibilitySelectionTarget>& targets) {
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const auto& target = targets[index];
        if (!target.role || !textInputRoles().contains(*target.role)) continue;
        // Only the first text-input target is considered.
        if (target.canReplaceSelectedText && target.selectedRange && isUsableRange(*target.selectedRange)) {
            // The position in the caller's full list, which is also the index the host receives.
            targetIndex_ = static_cast<std::int64_t>(index);
            selectedRangeBeforeInsertion_ = target.selectedRange;
        }
        // Stops at the first text input even when it is unusable. A read-only field followed by an
        // editable one therefore leaves no target, and `insert` returns unavailable.
        return;
    }
}

AccessibilitySelectionInsertion::Outcome AccessibilitySelectionInsertion::insert(
    const std::string& text, AccessibilityInsertionHost& host, std::int64_t maxObservations) const {
    if (!targetIndex_) return Outcome::unavailable;
    const std::int64_t index = *targetIndex_;

    // Must be observed before the replacement, or there would be nothing to compare with. If that
    // fails, the range from the constructor stands in without a count, so only a selection change
    // can confirm.
    const AccessibilitySelectionSnapshot before =
        host.observe(index).value_or(AccessibilitySelectionSnapshot{selectedRangeBeforeInsertion_, std::nullopt});
    if (!host.replaceSelectedText(index, text)) return Outcome::rejected;
    const AccessibilityInsertionVerification verification(before, text);

    // A failed observation counts as not yet confirmed, so a later round may still succeed.
    auto confirmed = [&] {
        auto after = host.observe(index);
        return after && verification.confirms(*after);
    };
    // The first check runs without waiting, whatever the limit. A limit of 3 allows three checks
    // with two waits between them; the observation before the replacement is not counted.
    if (confirmed()) return Outcome::inserted;
    for (std::int64_t repeat = 1; repeat < maxObservations; ++repeat) {
        host.wait();
        if (confirmed()) return Outcome::inserted;
    }
    // The host accepted the replacement, so the text may be in place already and inserting it
    // again could duplicate it.
    return Outcome::unconfirmed;
}

AccessibilitySelectionInsertion::Outcome AccessibilitySelectionInsertion::insert(
    const std::string& text, const std::function<bool(std::int64_t, const std::string&)>& replaceSelectedText,
    const std::function<std::optional<AccessibilitySelectionSnapshot>(std::int64_t)>& observe,
    const std::function<void()>& wait, std::int64_t maxObservations) const {
    CallbackHost host(replaceSelectedText, observe, wait);
    return insert(text, host, maxObservations);
}

}  // namespace velmora
