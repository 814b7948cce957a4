#pragma once
// The optional inverse text normaliser bridge: C functions of a native
// library linked into the process, looked up by name; without them every
// operation passes its text through unchanged.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Ostrelline/Foundation/ASRResult.hpp"
#include "Ostrelline/TextFrontEnd/LexicalClassTagger.hpp"

namespace ostrelline {

class TextNormalizer {
public:
    using TextFunction = char* (*)(const char*);
    using SpanFunction = char* (*)(const char*, std::uint32_t);
    using FreeFunction = void (*)(char*);
    using AddRuleFunction = void (*)(const char*, const char*);
    using RemoveRuleFunction = std::int32_t (*)(const char*);
    using ClearRulesFunction = void (*)();
    using RuleCountFunction = std::uint32_t (*)();
    using VersionFunction = const char* (*)();

    struct Masked {
        std::string text;
        std::map<char32_t, std::string> restore;  // placeholder -> word as written
    };

    /// The shared instance, made on first use.
    static TextNormalizer& shared();

    /// Looks the functions up in the running process; `tagger` classes the
    /// ambiguous words (the shared English tagger when none is given).
    explicit TextNormalizer(std::shared_ptr<const LexicalClassTagger> tagger = nullptr);

    bool isNativeAvailable() const { return isNativeAvailable_; }
    bool isTnAvailable() const { return isNativeAvailable_ && nemoTnNormalizeSentence_ != nullptr; }

    std::string normalize(std::string_view text) const;
    std::string normalizeSentence(std::string_view text) const;
    std::string normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const;
    ASRResult normalize(const ASRResult& result) const;

    std::string tnNormalize(std::string_view text) const;
    std::string tnNormalizeSentence(std::string_view text) const;

    void addRule(std::string_view spoken, std::string_view written) const;
    bool removeRule(std::string_view spoken) const;
    void clearRules() const;
    int ruleCount() const;
    std::optional<std::string> version() const;

    /// The nine words that name punctuation or symbols.
    static const std::set<std::string>& ambiguousWords();
    /// Replaces ambiguous words used as ordinary words by private-use placeholders.
    Masked maskAmbiguousWords(std::string_view text) const;

private:
    /// The native result as a string, released; the input when it is null.
    std::string take(char* result, std::string_view input) const;
    std::string call(TextFunction function, std::string_view text) const;
    std::string sentenceCall(std::string_view text) const;
    std::string sentenceCallWithSpan(std::string_view text, std::uint32_t maxSpanTokens) const;
    std::string maskedSentence(std::string_view text, const std::optional<std::uint32_t>& span) const;

    std::shared_ptr<const LexicalClassTagger> tagger_;
    bool isNativeAvailable_ = false;
    TextFunction nemoNormalize_ = nullptr;
    TextFunction nemoNormalizeSentence_ = nullptr;
    SpanFunction nemoNormalizeSentenceMaxSpan_ = nullptr;
    TextFunction nemoTnNormalize_ = nullptr;
    TextFunction nemoTnNormalizeSentence_ = nullptr;
    FreeFunction nemoFreeString_ = nullptr;
    AddRuleFunction nemoAddRule_ = nullptr;
    RemoveRuleFunction nemoRemoveRule_ = nullptr;
    ClearRulesFunction nemoClearRules_ = nullptr;
    RuleCountFunction nemoRuleCount_ = nullptr;
    VersionFunction nemoVersion_ = nullptr;
};

}  // namespace ostrelline
