// The inverse text normaliser bridge: the native library's functions found by
// name in the process, ambiguous-word masking, and pass-through without them.
#include "Ostrelline/TextFrontEnd/TextNormalizer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include "fst_text_normalizer/fst_text_normalizer.h"
#include "platform/foundation/Text.hpp"

namespace text = platform::text;

namespace ostrelline {

namespace {

// The object (shared library or program) that defines `address`.
const void* objectOf(void* address) {
    // `dladdr` returns 0 when no loaded object contains the address, so null means "no known
    // owner". The load base identifies an object uniquely within the process, which makes it fit
    // for comparing owners.
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

// The text up to its first NUL, as the C functions will read it.
std::string cString(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// Each masked word takes one scalar from U+E000 to U+F8FF, both ends included.
constexpr char32_t firstPlaceholder = 0xE000;
constexpr char32_t lastPlaceholder = 0xF8FF;  // the end of the private-use area

}  // namespace

TextNormalizer& TextNormalizer::shared() {
    // Initialisation of a local static is thread-safe and runs once, so this instance does not
    // notice a library loaded after the first call.
    static TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer(std::shared_ptr<const LexicalClassTagger> tagger)
    : tagger_(tagger ? std::move(tagger) : EnglishWordClassTagger::shared()) {
    // A null path gives a handle on the running program and its global symbols. Each early return
    // below leaves the function pointers null and `isNativeAvailable_` false, which is the
    // pass-through state.
    void* process = dlopen(nullptr, RTLD_NOW);
    if (process == nullptr) return;
    void* normalizeAddress = dlsym(process, "nemo_normalize");
    if (normalizeAddress == nullptr) return;
    // Every other function comes from the object that provides nemo_normalize:
    // a nemo_free_string found elsewhere (this library exports one of its
    // own) would release the native library's strings with the wrong allocator.
    void* library = process;
    Dl_info info{};
    if (dladdr(normalizeAddress, &info) != 0 && info.dli_fname != nullptr) {
        // `RTLD_NOLOAD` yields a handle only for an object already in memory, so no second copy is
        // loaded. When it fails, the search stays process-wide and the owner check in `find` still
        // filters the results.
        if (void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD)) library = handle;
    }
    const void* owner = objectOf(normalizeAddress);
    auto find = [&](const char* name) -> void* {
        void* address = dlsym(library, name);
        // `dlsym` on a library handle also searches that library's dependencies, so a matching
        // name alone does not prove where the function lives.
        if (address == nullptr || objectOf(address) != owner) return nullptr;
        return address;
    };
    void* freeAddress = find("nemo_free_string");
    void* versionAddress = find("nemo_version");
    // The release and version functions are required, and nothing has been stored yet, so a
    // rejected library leaves no pointer half set. The address comparison covers the case where
    // `nemo_normalize` itself resolved to the object holding this program's own release function.
    if (freeAddress == nullptr || versionAddress == nullptr ||
        freeAddress == reinterpret_cast<void*>(&::nemo_free_string)) {
        return;
    }
    nemoNormalize_ = reinterpret_cast<TextFunction>(normalizeAddress);
    nemoFreeString_ = reinterpret_cast<FreeFunction>(freeAddress);
    nemoVersion_ = reinterpret_cast<VersionFunction>(versionAddress);
    // From here on a function may be absent: its pointer stays null, and the method using it tests
    // that pointer before calling.
    nemoNormalizeSentence_ = reinterpret_cast<TextFunction>(find("nemo_normalize_sentence"));
    nemoNormalizeSentenceMaxSpan_ = reinterpret_cast<SpanFunction>(find("nemo_normalize_sentence_with_max_span"));
    nemoTnNormalize_ = reinterpret_cast<TextFunction>(find("nemo_tn_normalize"));
    nemoTnNormalizeSentence_ = reinterpret_cast<TextFunction>(find("nemo_tn_normalize_sentence"));
    nemoAddRule_ = reinterpret_cast<AddRuleFunction>(find("nemo_add_rule"));
    nemoRemoveRule_ = reinterpret_cast<RemoveRuleFunction>(find("nemo_remove_rule"));
    nemoClearRules_ = reinterpret_cast<ClearRulesFunction>(find("nemo_clear_rules"));
    nemoRuleCount_ = reinterpret_cast<RuleCountFunction>(find("nemo_rule_count"));
    isNativeAvailable_ = true;
}

// Calls `nemoFreeString_` without a test, so callers must have checked it. The copy has to come
// before the release, since `result` is unreadable afterwards.
std::string TextNormalizer::take(char* result, std::string_view input) const {
    if (result == nullptr) return std::string(input);
    std::string copy(result);
    nemoFreeString_(result);
    return copy;
}

std::string TextNormalizer::call(TextFunction function, std::string_view input) const {
    // The temporary C string lives until the end of the full expression, hence through the native
    // call. On a null result the whole `input` comes back, including what follows a NUL that the
    // function never saw.
    return take(function(cString(input).c_str()), input);
}

std::string TextNormalizer::normalize(std::string_view input) const {
    if (!isNativeAvailable_ || nemoNormalize_ == nullptr || nemoFreeString_ == nullptr) return std::string(input);
    return call(nemoNormalize_, input);
}

// Falls back in steps: the sentence function, then the plain one on the same text, then the text
// unchanged.
std::string TextNormalizer::sentenceCall(std::string_view input) const {
    if (nemoNormalizeSentence_ != nullptr && nemoFreeString_ != nullptr) return call(nemoNormalizeSentence_, input);
    if (isNativeAvailable_ && nemoNormalize_ != nullptr && nemoFreeString_ != nullptr) {
        return call(nemoNormalize_, input);
    }
    return std::string(input);
}

std::string TextNormalizer::sentenceCallWithSpan(std::string_view input, std::uint32_t maxSpanTokens) const {
    // Without the span function the limit is dropped, and the sentence is still normalised.
    if (nemoNormalizeSentenceMaxSpan_ == nullptr || nemoFreeString_ == nullptr) return sentenceCall(input);
    return take(nemoNormalizeSentenceMaxSpan_(cString(input).c_str(), maxSpanTokens), input);
}

// Hides ambiguous words, normalises, then puts them back. If "period" in "the period ended" is
// tagged a noun, the native function receives "the U+E000 ended" and the placeholder becomes
// "period" again in its output.
std::string TextNormalizer::maskedSentence(std::string_view input, const std::optional<std::uint32_t>& span) const {
    const auto masked = maskAmbiguousWords(input);
    auto result = span ? sentenceCallWithSpan(masked.text, *span) : sentenceCall(masked.text);
    for (const auto& [placeholder, word] : masked.restore) {
        result = text::replacingOccurrences(result, text::fromUTF32(std::u32string(1, placeholder)), word);
    }
    return result;
}

std::string TextNormalizer::normalizeSentence(std::string_view input) const {
    if (!isNativeAvailable_) return std::string(input);
    return maskedSentence(input, std::nullopt);
}

std::string TextNormalizer::normalizeSentence(std::string_view input, std::uint32_t maxSpanTokens) const {
    if (!isNativeAvailable_) return std::string(input);
    return maskedSentence(input, maxSpanTokens);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    if (!isNativeAvailable_) return result;
    auto newText = normalizeSentence(result.text);
    // Texts differing only in composed or decomposed characters count as unchanged, so the
    // original result is returned whole, with its sixth field intact.
    if (text::canonicallyEqual(newText, result.text)) return result;
    // The sixth field is emptied because the text has changed; the others are carried over as they
    // were.
    return ASRResult{std::move(newText), result.confidence, result.duration, result.processingTime,
                     result.tokenTimings, std::nullopt, result.ctcDetectedTerms, result.ctcAppliedTerms};
}

std::string TextNormalizer::tnNormalize(std::string_view input) const {
    if (nemoTnNormalize_ == nullptr || nemoFreeString_ == nullptr) return std::string(input);
    return call(nemoTnNormalize_, input);
}

std::string TextNormalizer::tnNormalizeSentence(std::string_view input) const {
    // Depends on its own pointer, with no fallback to `tnNormalize` and no masking of ambiguous
    // words.
    if (nemoTnNormalizeSentence_ == nullptr || nemoFreeString_ == nullptr) return std::string(input);
    return call(nemoTnNormalizeSentence_, input);
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
    if (nemoAddRule_ == nullptr) return;
    nemoAddRule_(cString(spoken).c_str(), cString(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const {
    if (nemoRemoveRule_ == nullptr) return false;
    // False also when the native function is absent.
    return nemoRemoveRule_(cString(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_ != nullptr) nemoClearRules_();
}

int TextNormalizer::ruleCount() const { return nemoRuleCount_ != nullptr ? static_cast<int>(nemoRuleCount_()) : 0; }

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || nemoVersion_ == nullptr) return std::nullopt;
    const char* v = nemoVersion_();
    if (v == nullptr) return std::nullopt;
    // Copied but not released: unlike the `char*` results that go through `take`, this pointer is
    // const and stays with the library.
    return std::string(v);
}

const std::set<std::string>& TextNormalizer::ambiguousWords() {
    static const std::set<std::string> words = {"period", "dash", "colon", "pipe", "slash",
                                                "dot",    "plus", "hash",  "percent"};
    return words;
}

TextNormalizer::Masked TextNormalizer::maskAmbiguousWords(std::string_view input) const {
    std::vector<std::string> words;
    // Splits on spaces only, so a word with punctuation attached, such as "period.", is not in the
    // ambiguous set.
    for (auto& piece : text::split(input, " ")) {
        if (!piece.empty()) words.push_back(std::move(piece));
    }
    const auto isAmbiguous = [](const std::string& word) { return ambiguousWords().count(text::lowercased(word)) != 0; };
    // Without an ambiguous word the input is returned byte for byte. Past this point the text is
    // rejoined with single spaces, even if no word ends up replaced.
    if (std::none_of(words.begin(), words.end(), isAmbiguous)) return {std::string(input), {}};
    // Private-use characters the text already holds are never placeholders,
    // so restoring cannot touch them.
    const auto scalars = text::toUTF32(input);
    const std::set<char32_t> present(scalars.begin(), scalars.end());
    // Returns the first free scalar at or after `c`. If the input already holds U+E000, the first
    // placeholder is U+E001; once the range is used up the result is U+F900, beyond
    // `lastPlaceholder`.
    auto advance = [&](char32_t c) {
        while (c <= lastPlaceholder && present.count(c)) ++c;
        return c;
    };
    char32_t placeholder = advance(firstPlaceholder);
    Masked masked;
    std::vector<std::string> out;
    for (const auto& word : words) {
        if (!isAmbiguous(word)) {
            out.push_back(word);
            continue;
        }
        const auto found = input.find(word);
        bool replace = false;
        // A word standing alone stays visible to the native function, and so does one met after
        // the placeholders run out.
        if (found != std::string_view::npos && words.size() > 1 && placeholder <= lastPlaceholder) {
            const auto cls = tagger_->tag(input, found);
            replace = cls == LexicalClass::noun || cls == LexicalClass::verb || cls == LexicalClass::adjective ||
                      cls == LexicalClass::adverb;
        }
        if (replace) {
            out.push_back(text::fromUTF32(std::u32string(1, placeholder)));
            // Keeps the original spelling, so "Dash" returns with its capital. Each masked
            // occurrence has its own placeholder, which lets "Dash" and "dash" in one text be
            // restored separately.
            masked.restore[placeholder] = word;
            placeholder = advance(placeholder + 1);
        } else {
            out.push_back(word);
        }
    }
    masked.text = text::join(out, " ");
    return masked;
}

}  // namespace ostrelline
