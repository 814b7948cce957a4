#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/foundation/Error.hpp"

// The JSON-lines wire protocol between the dictation application and the
// bridge: one request object per line in, one envelope object per line out.
namespace velmora::bridge {

/// A failure as the bridge reports it; also the error the bridge throws
/// internally. Its description is its message.
class BridgeFailure : public platform::Error {
public:
    BridgeFailure(std::string category, std::string message)
        : category(std::move(category)), message(std::move(message)) {}
    std::string description() const override { return message; }

    std::string category;
    std::string message;

    static constexpr const char* unsupportedCommandMessage =
        "Unsupported command. Use `status`, `prewarm`, `transcribe <path>`, or `serve`.";
};

struct BridgeRequest {
    std::string command;
    std::optional<std::string> audioPath;
    std::optional<std::vector<std::uint8_t>> pcmData;
    std::optional<long long> sampleRate;

    /// Decodes one request line. Malformed JSON, a missing or null
    /// `command`, a value of the wrong type or invalid base64 throw
    /// `platform::json::JsonError` with a readable description.
    static BridgeRequest decode(std::string_view line);
    /// The request as the application writes it (compact JSON).
    std::string encode() const;
};

enum class ModelState { notInstalled, preparing, ready, failed };
std::string rawValue(ModelState state);
std::optional<ModelState> parseModelState(std::string_view raw);

struct ModelStatus {
    ModelState state = ModelState::notInstalled;
    std::string modelID;
    std::string storageLocation;
    std::string detail;

    bool operator==(const ModelStatus&) const = default;
};

struct TranscriptionDiagnostics {
    long long segmentCount = 0;
    long long characterCount = 0;
    long long threadCount = 0;
    bool usedSilenceCollapse = false;
    bool singleSegment = false;
    bool noContext = false;

    bool operator==(const TranscriptionDiagnostics&) const = default;
};

struct TranscriptionOutput {
    std::string text;
    std::string modelID;
    std::optional<double> inputDurationSeconds;
    std::optional<double> processedDurationSeconds;
    std::optional<TranscriptionDiagnostics> diagnostics;

    bool operator==(const TranscriptionOutput&) const = default;
};

/// One reply: `ok` with a payload, or a failure.
struct BridgeEnvelope {
    using Payload = std::variant<ModelStatus, TranscriptionOutput>;

    bool ok = false;
    std::optional<Payload> payload;
    std::optional<BridgeFailure> error;

    static BridgeEnvelope success(Payload payload);
    static BridgeEnvelope failure(BridgeFailure failure);

    /// Compact JSON without a line terminator. Text that is not valid UTF-8
    /// is repaired (U+FFFD) so that a reply can always be written; a
    /// non-finite duration is an encoding error (`platform::json::JsonError`).
    std::string encode() const;
};

/// Decoders for the application's side of the protocol (and for tests).
ModelStatus decodeModelStatus(std::string_view json);
TranscriptionOutput decodeTranscriptionOutput(std::string_view json);

/// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(const std::vector<std::uint8_t>& bytes);
/// Strict decoding; nullopt for text that is not valid base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace velmora::bridge
