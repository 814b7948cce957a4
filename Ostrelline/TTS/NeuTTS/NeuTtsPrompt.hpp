#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Turns a request into the language model's prompt ids and generated ids
/// back into codec codes; the speaker reference record and the prompt errors.
namespace NeuTtsPrompt {

/// A preset speaker's reference recording: its codec codes in time order
/// and its transcript. JSON keys "codes" and "text", both required.
struct SpeakerReference {
    std::vector<int64_t> codes;
    std::string text;

    /// Decodes the JSON text; a missing key or a wrong type is the JSON decoder's error.
    static SpeakerReference decode(std::string_view json);
    std::string encode() const;
    bool operator==(const SpeakerReference&) const = default;
};

class PromptError : public platform::Error {
public:
    enum class Kind { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong, invalidReference };

    /// A speaker without a reference file among those found in the repository folder `repoDir`.
    static PromptError unknownSpeaker(std::string speaker, std::vector<std::string> available, std::string repoDir);
    static PromptError unknownEmotion(std::string emotion);
    static PromptError missingSpecialToken(std::string token);
    static PromptError promptTooLong(int64_t count, int64_t limit);
    /// A reference code outside 0 ... codebookSize - 1.
    static PromptError invalidReference(std::string speaker, int64_t code);

    Kind kind() const { return kind_; }
    /// The speaker, emotion or token text.
    const std::string& text() const { return text_; }
    /// The prompt length of `promptTooLong`, the code of `invalidReference`.
    int64_t count() const { return count_; }
    int64_t limit() const { return limit_; }
    /// The speakers there are, for `unknownSpeaker`.
    const std::vector<std::string>& available() const { return available_; }
    std::string description() const override;

private:
    PromptError(Kind kind, std::string text, int64_t count = 0, int64_t limit = 0)
        : kind_(kind), text_(std::move(text)), count_(count), limit_(limit) {}
    Kind kind_;
    std::string text_;
    int64_t count_;
    int64_t limit_;
    std::vector<std::string> available_;
    std::string folder_;
};

inline constexpr std::string_view textPromptStart = "<|TEXT_PROMPT_START|>";
inline constexpr std::string_view textPromptEnd = "<|TEXT_PROMPT_END|>";
inline constexpr std::string_view speechGenerationStart = "<|SPEECH_GENERATION_START|>";
inline constexpr std::string_view speechGenerationEnd = "<|SPEECH_GENERATION_END|>";
inline constexpr std::string_view speechZero = "<|speech_0|>";

/// Straight quotes for the four curly ones, then NFKC.
std::string normalize(std::string_view text);
/// The id of a special token (added tokens first, then the vocabulary), else `missingSpecialToken`.
int64_t special(const NeuTtsBpeTokenizer& tokenizer, std::string_view token);
/// The reference file of a speaker: <repoDir>/samples/<speaker>.json.
std::filesystem::path referenceFile(const std::filesystem::path& repoDir, std::string_view speaker);

/// The prompt: text start, the transcript and text ids (with the emotion
/// marker between them unless "neutral"), text end, speech start, one speech
/// token per reference code. At most 768 ids. `speaker` names the reference
/// in the error for a code outside the codebook.
std::vector<int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                              const SpeakerReference& reference, std::string_view emotion,
                              std::string_view speaker = {});
/// The generated ids that are speech tokens, as codes 0 ... 65535, in order.
std::vector<int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<int64_t>& ids);

}  // namespace NeuTtsPrompt

}  // namespace ostrelline
