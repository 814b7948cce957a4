// The NeuTTS prompt: text normalisation, speaker references, prompt ids and speech-code extraction.
#include "Ostrelline/TTS/NeuTTS/NeuTtsPrompt.hpp"

#include <algorithm>

#include "Ostrelline/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline::NeuTtsPrompt {

namespace json = platform::json;
namespace text = platform::text;

// Throws on a missing key or a wrong type, so a returned reference has both fields set. The range
// of the codes is not checked here; buildIds() does that when it turns them into tokens.
SpeakerReference SpeakerReference::decode(std::string_view source) {
    const json::Json root = json::parse(source);
    json::requireObject(root, "SpeakerReference");
    SpeakerReference reference;
    reference.codes.clear();
    for (long long code : json::asIntArray(json::require(root, "codes"), "codes")) reference.codes.push_back(code);
    reference.text = json::requireString(root, "text");
    return reference;
}

std::string SpeakerReference::encode() const {
    json::Json root = json::Json::object();
    root["codes"] = codes;
    // Inside this member function the plain name is the transcript field, which hides the
    // namespace alias of the same name.
    root["text"] = text;
    return json::dump(root);
}

// The constructor takes only the text and the two numbers, so the speaker list and the folder are
// set afterwards.
PromptError PromptError::unknownSpeaker(std::string speaker, std::vector<std::string> available,
                                        std::string repoDir) {
    PromptError error(Kind::unknownSpeaker, std::move(speaker));
    error.available_ = std::move(available);
    error.folder_ = std::move(repoDir);
    return error;
}
PromptError PromptError::unknownEmotion(std::string emotion) { return PromptError(Kind::unknownEmotion, std::move(emotion)); }
PromptError PromptError::missingSpecialToken(std::string token) {
    return PromptError(Kind::missingSpecialToken, std::move(token));
}
PromptError PromptError::promptTooLong(int64_t count, int64_t limit) {
    return PromptError(Kind::promptTooLong, {}, count, limit);
}
// The offending code travels in count_, where description() reads it back for this kind.
PromptError PromptError::invalidReference(std::string speaker, int64_t code) {
    return PromptError(Kind::invalidReference, std::move(speaker), code);
}

std::string PromptError::description() const {
    switch (kind_) {
        case Kind::unknownSpeaker: {
            std::vector<std::string> found;
            for (const auto& speaker : available_) found.push_back("samples/" + speaker + ".json");
            // With dave and jo on disk, asking for "x" gives "Available: dave, jo (no
            // samples/x.json in <folder>; found samples/dave.json, samples/jo.json)". The text::
            // here still means the namespace, because a name before :: is not looked up among
            // functions.
            return "Unknown speaker '" + text_ + "'. Available: " +
                   (available_.empty() ? std::string("none") : text::join(available_, ", ")) + " (no samples/" + text_ +
                   ".json in " + folder_ + "; found " +
                   (found.empty() ? std::string("no reference files") : text::join(found, ", ")) + ")";
        }
        case Kind::unknownEmotion: {
            const std::vector<std::string> emotions(NeuTtsConstants::emotions.begin(), NeuTtsConstants::emotions.end());
            return "Unknown emotion '" + text_ + "'. Available: " + text::join(emotions, ", ");
        }
        case Kind::missingSpecialToken: return "Special token " + text_ + " missing from tokenizer vocabulary";
        case Kind::promptTooLong:
            return "Prompt is " + std::to_string(count_) + " tokens; prefill window is " + std::to_string(limit_) +
                   ". Use shorter text.";
        case Kind::invalidReference:
            return "Speaker reference '" + text_ + "' holds code " + std::to_string(count_) +
                   ", outside the codebook of " + std::to_string(NeuTtsConstants::codebookSize) + " codes";
    }
    // Reached only if kind_ holds a value outside the enumeration.
    return {};
}

// The quotes are replaced by hand because NFKC leaves these four characters as they are: they have
// no compatibility mapping.
std::string normalize(std::string_view input) {
    std::string out = text::replacingOccurrences(input, "\u2018", "'");
    out = text::replacingOccurrences(out, "\u2019", "'");
    out = text::replacingOccurrences(out, "\u201C", "\"");
    out = text::replacingOccurrences(out, "\u201D", "\"");
    return text::nfkc(out);
}

int64_t special(const NeuTtsBpeTokenizer& tokenizer, std::string_view token) {
    if (auto id = tokenizer.specialTokenId(token)) return *id;
    throw PromptError::missingSpecialToken(std::string(token));
}

// The reverse of NeuTtsModels::speakersIn(), which takes the name from the file's stem: "dave"
// leads back to "samples/dave.json".
fs::path referenceFile(const fs::path& repoDir, std::string_view speaker) {
    return repoDir / "samples" / (std::string(speaker) + ".json");
}

std::vector<int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view textToSpeak,
                              const SpeakerReference& reference, std::string_view emotion, std::string_view speaker) {
    const auto& emotions = NeuTtsConstants::emotions;
    if (std::find(emotions.begin(), emotions.end(), emotion) == emotions.end()) {
        throw PromptError::unknownEmotion(std::string(emotion));
    }
    const std::string ref = normalize(reference.text);
    const std::string txt = normalize(textToSpeak);
    std::vector<int64_t> textIds;
    if (emotion == "neutral") {
        // Transcript and text are encoded as one string, so the pieces around the joining space
        // are cut as in running text.
        textIds = tokenizer.encode(ref + " " + txt);
    } else {
        // "happy" becomes "<|HAPPY|>". The marker is inserted by id between two separate
        // encodings, since encode() would split its text like ordinary words.
        const int64_t emo = special(tokenizer, "<|" + text::uppercased(emotion) + "|>");
        textIds = tokenizer.encode(ref);
        textIds.push_back(emo);
        const std::vector<int64_t> spoken = tokenizer.encode(txt);
        textIds.insert(textIds.end(), spoken.begin(), spoken.end());
    }
    const int64_t s0 = special(tokenizer, speechZero);
    std::vector<int64_t> speechIds;
    speechIds.reserve(reference.codes.size());
    for (int64_t code : reference.codes) {
        // Speech tokens are addressed as an offset from the id of code 0, so a code outside 0 ...
        // 65535 would name a token outside the speech block.
        if (code < 0 || code >= NeuTtsConstants::codebookSize) {
            throw PromptError::invalidReference(std::string(speaker), code);
        }
        speechIds.push_back(s0 + code);
    }
    std::vector<int64_t> ids{special(tokenizer, textPromptStart)};
    ids.insert(ids.end(), textIds.begin(), textIds.end());
    ids.push_back(special(tokenizer, textPromptEnd));
    ids.push_back(special(tokenizer, speechGenerationStart));
    ids.insert(ids.end(), speechIds.begin(), speechIds.end());
    // Three markers are always present. A 10 s reference adds 500 codes, which leaves 768 - 503 =
    // 265 ids for the transcript, the text and any emotion marker. An overlong prompt is refused,
    // not cut.
    if (ids.size() > static_cast<std::size_t>(NeuTtsConstants::prefillLength)) {
        throw PromptError::promptTooLong(static_cast<int64_t>(ids.size()), NeuTtsConstants::prefillLength);
    }
    return ids;
}

// The inverse of the code mapping in buildIds(): the id s0 + 5 gives code 5. Ids outside the
// speech block are skipped without an error, so the result can be shorter than the input or empty,
// and the caller has to handle the empty case.
std::vector<int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<int64_t>& ids) {
    const int64_t s0 = special(tokenizer, speechZero);
    std::vector<int64_t> codes;
    for (int64_t id : ids) {
        // Compared before subtracting, so no id can overflow the difference.
        if (id < s0 || id - s0 >= NeuTtsConstants::codebookSize) continue;
        codes.push_back(id - s0);
    }
    return codes;
}

}  // namespace ostrelline::NeuTtsPrompt
