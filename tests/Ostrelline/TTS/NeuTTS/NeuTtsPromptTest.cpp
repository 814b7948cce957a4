/*
 * Checks how a NeuTTS prompt is assembled from text, speaker reference and emotion, and how
 * generated ids are turned back into codes. Most tests write a small tokenizer to a temporary
 * folder, build a prompt with it, and compare the ids or the exact error text. The rest cover the
 * JSON form of speaker references, the constants and the unknown-speaker messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NeuTtsTestFiles.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

using namespace ostrelline;
using namespace neuttstest;
using NeuTtsPrompt::PromptError;
using NeuTtsPrompt::SpeakerReference;

namespace {

class NeuTtsPromptTest : public ::testing::Test {
protected:
    NeuTtsBpeTokenizer make(const TokenizerSpec& spec = {}) {
        // The counter gives each tokenizer its own file, so a test can make several without one
        // overwriting another.
        return NeuTtsBpeTokenizer(writeTokenizer(temp.path() / ("tokenizer" + std::to_string(++files) + ".json"), spec));
    }
    hubtest::TemporaryDirectory temp{"neutts-prompt"};
    int files = 0;
};

// Joins id runs in order, so an expected prompt can be written as markers, text bytes and speech
// ids side by side.
std::vector<int64_t> concat(std::initializer_list<std::vector<int64_t>> parts) {
    std::vector<int64_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace

TEST_F(NeuTtsPromptTest, Layouts) {
    const auto tokenizer = make();
    const SpeakerReference reference{{0, 5, 65535}, "ok"};
    // A code c appears in the prompt as the id speechZero + c; 0 and 65535 are the two ends of the
    // codebook.
    const std::vector<int64_t> speech{speechZero, speechZero + 5, speechZero + 65535};
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "hi", reference, "neutral"),
              concat({{textStart}, byteIds("ok hi"), {textEnd, speechStart}, speech}));
    // With an emotion other than neutral, its marker takes the place of the space between
    // transcript and text.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "hi", reference, "happy"),
              concat({{textStart}, byteIds("ok"), {happy}, byteIds("hi"), {textEnd, speechStart}, speech}));
    // Empty text still encodes the transcript and one space; empty codes end at the speech start.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "", {{}, "ok"}, "neutral"),
              concat({{textStart}, byteIds("ok "), {textEnd, speechStart}}));
}

TEST_F(NeuTtsPromptTest, Normalization) {
    const auto tokenizer = make();
    const SpeakerReference curly{{}, "\u2018it\u2019s\u201D"};
    const SpeakerReference straight{{}, "'it's\""};
    // Comparing two prompts checks that the transcript and the text are both normalized, without
    // spelling out the ids.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "\u201Cdon\u2019t", curly, "neutral"),
              NeuTtsPrompt::buildIds(tokenizer, "\"don't", straight, "neutral"));
    // Full-width letters read as their normal-width forms.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "\uFF28\uFF49", straight, "happy"),
              NeuTtsPrompt::buildIds(tokenizer, "Hi", straight, "happy"));
    // The single ligature character becomes two letters, and the curly quote becomes a straight
    // one.
    EXPECT_EQ(NeuTtsPrompt::normalize("\uFB01\u2018"), "fi'");
}

TEST_F(NeuTtsPromptTest, LengthLimit) {
    const auto tokenizer = make();
    // "ok hi" gives 5 ids, plus 3 markers: 760 codes make 768 ids.
    SpeakerReference reference{std::vector<int64_t>(760, 1), "ok"};
    // The limit is inclusive: 5 + 3 + 760 = 768 ids still fit, and the one code added next makes
    // 769.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "hi", reference, "neutral").size(), 768u);
    reference.codes.push_back(2);
    const auto error = hubtest::thrown<PromptError>([&] { NeuTtsPrompt::buildIds(tokenizer, "hi", reference, "neutral"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PromptError::Kind::promptTooLong);
    EXPECT_EQ(error->description(), "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
}

TEST_F(NeuTtsPromptTest, Errors) {
    const auto full = make();
    const SpeakerReference reference{{1}, "ok"};
    // Returns the PromptError from building a prompt, or an empty result if none is thrown. The
    // name "jo" is passed so that the reference errors below can be checked for it.
    auto failure = [&](const NeuTtsBpeTokenizer& tokenizer, const std::string& emotion, SpeakerReference ref) {
        return hubtest::thrown<PromptError>([&] { NeuTtsPrompt::buildIds(tokenizer, "hi", ref, emotion, "jo"); });
    };
    // Emotion names are case-sensitive, so the capital letter alone makes this one unknown.
    const auto neutral = failure(full, "Neutral", reference);
    ASSERT_TRUE(neutral);
    EXPECT_EQ(neutral->description(),
              "Unknown emotion 'Neutral'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised");
    // Codes outside the codebook name the speaker.
    for (int64_t code : {int64_t{-1}, int64_t{65536}, INT64_MAX}) {
        // The valid 0 comes first, so a check of the first code alone would not pass. 65536 is the
        // first value past the end, and INT64_MAX would overflow if a positive offset were added
        // before the range check.
        const auto bad = failure(full, "neutral", {{0, code}, "ok"});
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->kind(), PromptError::Kind::invalidReference);
        EXPECT_EQ(bad->description(), "Speaker reference 'jo' holds code " + std::to_string(code) +
                                           ", outside the codebook of 65536 codes");
    }
    // Missing special tokens, in lookup order: the emotion marker (only when
    // not neutral), speech 0, then the three markers.
    struct Case {
        std::vector<std::string> removed;
        std::string emotion;
        std::string missing;
    };
    // Where two tokens are removed, the second is the one looked up next. The error must name the
    // first, which pins the order: without "<|HAPPY|>" and "<|speech_0|>", a happy prompt reports
    // "<|HAPPY|>".
    const std::vector<Case> cases = {
        {{"<|SAD|>"}, "sad", "<|SAD|>"},
        {{"<|HAPPY|>", "<|speech_0|>"}, "happy", "<|HAPPY|>"},
        {{"<|speech_0|>", "<|TEXT_PROMPT_START|>"}, "neutral", "<|speech_0|>"},
        {{"<|TEXT_PROMPT_START|>", "<|TEXT_PROMPT_END|>"}, "neutral", "<|TEXT_PROMPT_START|>"},
        {{"<|TEXT_PROMPT_END|>", "<|SPEECH_GENERATION_START|>"}, "neutral", "<|TEXT_PROMPT_END|>"},
        {{"<|SPEECH_GENERATION_START|>"}, "neutral", "<|SPEECH_GENERATION_START|>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        TokenizerSpec spec;
        // Starts from a full default spec for each case, so removals do not carry over to the
        // next.
        for (const auto& token : c.removed) spec.added.erase(token);
        const auto error = failure(make(spec), c.emotion, reference);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "Special token " + c.missing + " missing from tokenizer vocabulary");
    }
    // A special token found only in the vocabulary counts.
    TokenizerSpec inVocab;
    inVocab.added.erase("<|TEXT_PROMPT_START|>");
    // The start marker now exists only as an ordinary vocabulary entry with id 299, so the prompt
    // must begin with 299.
    inVocab.extraVocab["<|TEXT_PROMPT_START|>"] = 299;
    EXPECT_EQ(NeuTtsPrompt::buildIds(make(inVocab), "hi", reference, "neutral").front(), 299);
}

TEST_F(NeuTtsPromptTest, ExtractCodes) {
    const auto tokenizer = make();
    // Only ids from speechZero to speechZero + 65535 are kept, in order, with speechZero
    // subtracted. The ids just outside both ends and the text id 7 are dropped. speechEnd is
    // dropped too but does not end the scan, as the codes after it are still returned.
    EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer, {speechZero - 1, speechZero, 7, speechEnd, speechZero + 65535,
                                                     speechZero + 65536, speechZero + 3}),
              (std::vector<int64_t>{0, 65535, 3}));
    TokenizerSpec spec;
    spec.added.erase("<|speech_0|>");
    // Without "<|speech_0|>" there is no base id to subtract, so extraction throws rather than
    // returning an empty list.
    EXPECT_THROW(NeuTtsPrompt::extractCodes(make(spec), {1}), PromptError);
}

TEST_F(NeuTtsPromptTest, SpeakerReferenceJson) {
    // Key order does not matter and unknown keys are ignored.
    const auto reference = SpeakerReference::decode(R"({"text": "hi", "codes": [1, 2, 65535], "extra": true})");
    EXPECT_EQ(reference, (SpeakerReference{{1, 2, 65535}, "hi"}));
    EXPECT_EQ(SpeakerReference::decode(reference.encode()), reference);
    // In turn: no codes, no text, a fractional code, text that is a number, a root that is not an
    // object, and truncated JSON. All must give the same error type.
    for (const char* bad : {R"({"text": "hi"})", R"({"codes": [1]})", R"({"codes": [1.5], "text": "hi"})",
                            R"({"codes": [1], "text": 3})", "[]", "{"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(SpeakerReference::decode(bad), platform::json::JsonError);
    }
}

TEST(NeuTtsConstantsTest, ListsAndSpeakerErrors) {
    EXPECT_EQ(NeuTtsConstants::kvElementsPerLayer, 1048576);
    EXPECT_EQ(NeuTtsConstants::emotions.size(), 7u);
    // The message keeps the requested spelling, "Ann", in both the name and the file it looked
    // for, so a mismatch in case is visible beside the listed "ann".
    EXPECT_EQ(PromptError::unknownSpeaker("Ann", {"ann", "bob"}, "/models/neutts-2e").description(),
              "Unknown speaker 'Ann'. Available: ann, bob (no samples/Ann.json in /models/neutts-2e; found "
              "samples/ann.json, samples/bob.json)");
    // With no speakers the message says "none" and "no reference files" instead of leaving blank
    // lists.
    EXPECT_EQ(PromptError::unknownSpeaker("ann", {}, "/models/neutts-2e").description(),
              "Unknown speaker 'ann'. Available: none (no samples/ann.json in /models/neutts-2e; found no reference "
              "files)");
}
