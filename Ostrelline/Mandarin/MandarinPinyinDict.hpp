#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The pronunciation dictionary of the Mandarin front end: words of two or
/// more characters with the tone-marked pinyin of each syllable, and single
/// characters by code point with all their readings (the first is the
/// default). Read from "pinyin_single.bin" and "pinyin_phrases.bin".
class MandarinPinyinDict {
public:
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<uint32_t, std::vector<std::string>>;

    /// A part of a file that could not be read ("singles pinyin payload").
    class LoadError : public platform::Error {
    public:
        static LoadError truncated(std::string section) { return LoadError(std::move(section)); }
        const std::string& section() const { return section_; }
        std::string errorDescription() const { return description(); }
        std::string description() const override { return "Mandarin G2P dict " + section_ + " is truncated"; }

    private:
        explicit LoadError(std::string section) : section_(std::move(section)) {}
        std::string section_;
    };

    MandarinPinyinDict(Phrases phrases, Singles singles);

    /// The records of "pinyin_single.bin"; a later record for a code point wins.
    static Singles parseSingles(std::string_view data);
    /// The records of "pinyin_phrases.bin"; a later record for a phrase wins.
    static Phrases parsePhrases(std::string_view data);
    /// Reads and parses the singles file, then the phrases file. Read errors
    /// are the platform's file errors, parse errors `LoadError`.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);

    const Phrases& phrases() const { return phrases_; }
    const Singles& singles() const { return singles_; }
    /// Characters of the longest phrase, at least 1.
    int maxPhraseCharCount() const { return maxPhraseCharCount_; }

private:
    Phrases phrases_;
    Singles singles_;
    int maxPhraseCharCount_ = 1;
};

}  // namespace ostrelline
