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
/// letters, perhaps ending in "'s"; absent when it holds no vowel.
std::optional<std::string> luxTtsSpelledWord(std::string_view word);

/// The past ending after a pronunciation: ᵻd after t or d, t after another
/// voiceless consonant, d otherwise.
std::string luxTtsPastEnding(std::string_view pronunciation);

/// The ending of a possessive "'s" after a word and its pronunciation, as
/// eSpeak NG's rules give it: ᵻz after a sibilant (ɪz after ch, z after -age
/// and -ze); after another voiceless sound s, but z where the word's spelling
/// ends in c, in h (th, ph, gh), in a silent e after a vowel and one consonant
/// (state's, Mike's) or in -que; z otherwise.
std::string luxTtsPossessiveEnding(std::string_view written, std::string_view pronunciation);

}  // namespace ostrelline
