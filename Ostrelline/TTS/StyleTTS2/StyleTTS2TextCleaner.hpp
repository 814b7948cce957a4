#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrelline {

/// The StyleTTS2 symbol table: 177 symbols whose positions are the models'
/// token ids ("$" the pad, then punctuation with the space at 16, the Latin
/// letters and the IPA symbols), and the encoder of phoneme strings. A symbol
/// is a character (grapheme cluster): the apostrophe with U+0329 below it is
/// one symbol (174), the bare apostrophe another (175). Characters match
/// under canonical equivalence. Built once, read-only.
namespace StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
/// ; : , . ! ? ¡ ¿ — … " « » “ ” and the space.
inline constexpr std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view ipaLetters = "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘'̩'ᵻ";

/// The pad, the punctuation, the letters and the IPA symbols, in that order.
const std::vector<std::string>& symbols();
/// Symbol (NFC) to id.
const std::unordered_map<std::string, int32_t>& dictionary();
/// 177.
int vocabularySize();

/// The id of every character of `text` that has one ([0] first when
/// `prependPad`); characters outside the table are dropped.
std::vector<int32_t> encode(std::string_view text, bool prependPad);

}  // namespace StyleTTS2TextCleaner

}  // namespace ostrelline
