#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrelline {

/// A word out of the lexicon read from its spelling as eSpeak NG's English
/// rules read it: letter groups, inflections peeled (-s, -es, -ed, -ing,
/// -ly, -ness, ...), the main stress placed by the word's ending (-ation,
/// -ic, -ity, -ian, -itis, -ology, -ate, -ee, ...), an unstressed prefix or a
/// combining form at its start (hydro-, micro-), a vowel long in an open
/// stressed syllable, the other vowels reduced. `word` is lower-case ASCII
/// letters, perhaps ending in "'s"; absent when it holds no vowel. `name`: the word was written with a
/// capital (a name of a person or place), which takes no English prefix and keeps more of its vowels.
std::optional<std::string> luxTtsSpelledWord(std::string_view word, bool name = false);

/// Whether lower-case letters open and close as an English word does: with a vowel, or with consonants
/// that start English words (st, bl, thr) before the first vowel, and after the last with one consonant or
/// two that can end an English word (lb, ft; not bc); y counts as a vowel after a consonant.
bool luxTtsShapedAsWord(std::string_view letters);

/// A stem's pronunciation before a suffix where its final y is written i (-ies, -ier, -iest, -ily,
/// -iness, -ied): after a doubled consonant other than ff, ll and rr its i is ɪ (baggier bˈæɡɪɚ, bobbies;
/// but fluffier, sillies), and so is that of any stem before -ment (merriment, liniment); a t before it is not
/// flapped before the n of -ness (flightiness).
std::string luxTtsYBeforeSuffix(std::string_view stem, std::string pronunciation, std::string_view suffix);

/// Whether the syllabic l of a word written in -le keeps its ə before -ing: after t, the silent t of -stle
/// and ŋɡ (whittling wˈɪɾəlɪŋ, bristling, mangling; but handling, hassling, juggling).
bool luxTtsLeKeepsSchwaBeforeIng(std::string_view written, std::string_view pronunciation);

/// The past ending after a pronunciation: ᵻd after t or d, t after another
/// voiceless consonant, d otherwise.
std::string luxTtsPastEnding(std::string_view pronunciation);

}  // namespace ostrelline
