#pragma once

// The shared vocabulary of the insertion strategies: the ways of putting a
// transcript into another application, one attempt or retry of a way, the
// reasons an insertion fails, and the plan that cuts a text into chunks for
// synthetic typing. The typing itself, the pasteboard and the choice of
// strategy per application belong to the application.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VelmoraCore/RawValue.hpp"
#include "platform/foundation/Error.hpp"

namespace velmora {

enum class InsertionStrategy { accessibility, syntheticTyping, pasteboardPaste };
std::string_view rawValue(InsertionStrategy strategy);
template <>
std::optional<InsertionStrategy> parse<InsertionStrategy>(std::string_view raw);

/// One attempt, first or retry, of a strategy.
enum class InsertionPath {
    accessibility,
    retryAccessibility,
    syntheticTyping,
    retrySyntheticTyping,
    pasteboardPaste,
    retryPasteboardPaste,
};
std::string_view rawValue(InsertionPath path);
template <>
std::optional<InsertionPath> parse<InsertionPath>(std::string_view raw);
/// The path of `strategy` with the retry flag.
InsertionPath insertionPath(InsertionStrategy strategy, bool isRetry);
InsertionStrategy strategy(InsertionPath path);
bool isRetry(InsertionPath path);

// JSON form: the raw string; any other string is a decoding error
// (`platform::json::JsonError`).
void to_json(nlohmann::ordered_json& json, InsertionStrategy strategy);
void from_json(const nlohmann::ordered_json& json, InsertionStrategy& strategy);
void to_json(nlohmann::ordered_json& json, InsertionPath path);
void from_json(const nlohmann::ordered_json& json, InsertionPath& path);

/// Why an insertion failed; thrown by the application's insertion code.
class InsertionFailureReason : public platform::Error {
public:
    enum class Kind { accessibilityDenied, emptyTranscript, directInsertFailed };

    explicit InsertionFailureReason(Kind kind) : kind_(kind) {}
    /// Exact, case-sensitive raw values; anything else gives no value.
    static std::optional<InsertionFailureReason> parse(std::string_view raw);

    Kind kind() const { return kind_; }
    std::string_view rawValue() const;
    /// The raw value.
    std::string description() const override { return std::string(rawValue()); }

    friend bool operator==(const InsertionFailureReason& a, const InsertionFailureReason& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

/// Maps insertion paths onto strategies.
class InsertionStrategyResolver {
public:
    InsertionStrategyResolver() = default;
    /// No application has a fallback strategy: always none.
    std::optional<InsertionStrategy> fallbackStrategy(const std::optional<std::string>& applicationIdentifier) const;
    /// The path of `strategy` with the retry flag of `path`.
    InsertionPath resolvedPath(InsertionPath path, InsertionStrategy strategy) const;
};

/// The text cut into chunks of at most `maxChunkUTF16CodeUnits` UTF-16 units
/// (at least 1) without splitting a user-perceived character; a character
/// longer than the limit forms a chunk of its own. Joined, the chunks give
/// the text exactly.
struct SyntheticTypingPlan {
    std::vector<std::string> chunks;

    SyntheticTypingPlan(std::string_view text, std::int64_t maxChunkUTF16CodeUnits);

    friend bool operator==(const SyntheticTypingPlan&, const SyntheticTypingPlan&) = default;
};

/// Length of UTF-8 text in UTF-16 code units (scalars above U+FFFF count 2).
std::int64_t utf16Length(std::string_view text);

}  // namespace velmora
