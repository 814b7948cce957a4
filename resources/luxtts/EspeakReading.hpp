#pragma once

// eSpeak NG's en-us reading of single words (Debian's libespeak-ng), in the
// form the LuxTTS phoneme tokenizer takes: what the build's lexicon generator
// makes rows of and its check holds the front end against.

#include <espeak-ng/speak_lib.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "PhonemeSymbols.hpp"

namespace luxtts {

/// The scalars of a UTF-8 text (the dictionary and eSpeak NG write valid UTF-8).
inline std::u32string scalars(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? byte : byte & (0x7F >> length);
        for (int k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

/// eSpeak NG's reading of single words.
class Reader {
public:
    // The program links NoSoundDevice.cpp: eSpeak NG sets up a sound device
    // here whatever the output mode, and gets none.
    Reader() {
        if (espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0)
            throw std::runtime_error("cannot initialise eSpeak NG (Debian packages libespeak-ng-dev, espeak-ng-data)");
        if (espeak_SetVoiceByName("en-us") != EE_OK) throw std::runtime_error("eSpeak NG has no en-us voice");
    }
    ~Reader() { espeak_Terminate(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// The word's IPA, its clauses (if eSpeak NG splits it) joined by spaces.
    std::string ipa(const std::string& word) const {
        std::string out;
        const void* text = word.c_str();
        while (text != nullptr) {
            if (const char* piece = espeak_TextToPhonemes(&text, espeakCHARS_UTF8, espeakPHONEMES_IPA)) out += piece;
            if (text != nullptr) out += ' ';
        }
        return out;
    }

    /// The word as a text of its own, as eSpeak NG's command line reads it
    /// (`espeak-ng -q --ipa`): the phonemes its synthesis traces. That reading
    /// gives a text without a main stress one ("the" ðˈə, "when" wˈɛn, where
    /// `ipa` reads ðə and wˌɛn as in a clause); over the dictionary's words it
    /// differs from `ipa` in nothing else. The synthesis is stopped at its
    /// first sound: a one-word text's phonemes are traced before it.
    std::string alone(const std::string& word) const {
        char* buffer = nullptr;
        std::size_t size = 0;
        FILE* trace = open_memstream(&buffer, &size);
        if (trace == nullptr) throw std::runtime_error("cannot open a memory stream for eSpeak NG's phonemes");
        espeak_SetSynthCallback(stopAtFirstSound);
        espeak_SetPhonemeTrace(espeakPHONEMES_IPA, trace);
        const espeak_ERROR result =
            espeak_Synth(word.c_str(), word.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        espeak_SetPhonemeTrace(0, nullptr);
        std::fclose(trace);
        std::string traced(buffer, size);
        std::free(buffer);
        if (result != EE_OK) throw std::runtime_error("eSpeak NG cannot read '" + word + "' as a text");
        // One line a clause, joined by spaces as `ipa` joins them.
        while (!traced.empty() && traced.back() == '\n') traced.pop_back();
        for (char& c : traced) {
            if (c == '\n') c = ' ';
        }
        return traced;
    }

private:
    static int stopAtFirstSound(short*, int, espeak_EVENT*) { return 1; }
};

/// Why a reading cannot be a row.
enum class Unusable { none, empty, severalWords, outsideVocabulary };

/// A reading in the form the phoneme tokenizer takes: a syllabic consonant
/// ("n̩", marked by U+0329) is written as a schwa and the consonant, as the
/// converted rows write it (button bˈʌʔən); every other symbol must be one of
/// the vocabulary's.
inline std::pair<std::string, Unusable> tokenizerForm(std::string_view reading) {
    if (reading.empty()) return {"", Unusable::empty};
    if (reading.find(' ') != std::string_view::npos) return {"", Unusable::severalWords};
    static const std::set<std::u32string> symbols = [] {
        std::set<std::u32string> set;
        for (const std::string_view symbol : luxtts::phonemeSymbols) set.insert(scalars(symbol));
        return set;
    }();
    const std::u32string read = scalars(reading);
    std::u32string out;
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (i + 1 < read.size() && read[i + 1] == U'\u0329') {
            out += U'ə';
            out += read[i];
            ++i;
            continue;
        }
        const std::u32string symbol(1, read[i]);
        if (symbol == U" " || !symbols.contains(symbol)) return {"", Unusable::outsideVocabulary};
        out += read[i];
    }
    std::string utf8;
    for (const char32_t c : out) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return {utf8, Unusable::none};
}

/// A pronunciation without its stress marks.
inline std::string withoutStress(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.substr(i).starts_with("\u02C8") || s.substr(i).starts_with("\u02CC")) {
            i += 2;
        } else {
            out += s[i++];
        }
    }
    return out;
}

/// Whether two pronunciations have the same phonemes and main stress (the
/// secondary stress marks aside).
inline bool samePhonemesAndMainStress(std::string_view a, std::string_view b) {
    constexpr std::string_view secondary = "\u02CC";
    const auto strip = [&](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size();) {
            if (s.substr(i).starts_with(secondary)) {
                i += secondary.size();
            } else {
                out += s[i++];
            }
        }
        return out;
    };
    return strip(a) == strip(b);
}

}  // namespace luxtts
