#pragma once
// What the Chinese and Japanese grammars share: the numeral readers, the
// vocabulary a language fills in, and the builder of both grammars from it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Languages.hpp"

namespace grammars::eastAsian {

inline constexpr const char* numeralDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

// Which numeral system a reader speaks.
enum class Numerals { chinese, japanese };

/// The most digits a number is read with: twelve (to 亿), sixteen in
/// Japanese (to 兆).
int longestNumber(Numerals numerals);
/// Digits without a leading zero (up to the longest number) to numerals.
Fst cardinalReader(Numerals numerals);
/// A run of digits to numerals, one by one.
Fst digitNumerals();

// ---- Readings made of plain tokens ----------------------------------------
// Ranges, telephone numbers, amounts with a unit and the like are written by
// the classifier as a run of plain tokens (cardinals, decimals, spelled
// digits, fixed words), which the verbalizer reads one by one and joins
// without spaces: "3-5天" is the cardinal 3, the word 到, the cardinal 5 and
// the word 天.

// What the readings of both languages are built from.
struct Kit {
    Fst anyDigit, digits, number;
    Fst fraction;  // the fields of a fraction token (numerator first)
};

// A class whose text holds no digit must win over the name token it sits in,
// whose cost grows with its length: such a class costs less than the name
// token it cuts out. It must then be anchored (a mark, a letter sequence
// that cannot be split into two such classes).
inline constexpr float insideText = -wordCost + 1;

/// A cardinal token, a token of digits spelled one by one.
Fst cardinalOf(const Fst& value);
Fst spelledOf(const Fst& value);
/// Exactly two digits 00..59 to the number without its leading zero.
Fst sixty(const Fst& anyDigit);
/// The Roman numeral characters Ⅰ..Ⅻ (U+2160..216B) to their digits.
Fst romanCharacters();
/// Four digits 1000..2999 as written, to ASCII.
Fst fourDigitYear(const Fst& anyDigit);

struct Readings {
    std::string to;                     // between the ends of a range
    std::string mixed;                  // between the whole number and the fraction of a mixed number
    Pairs comparisons;                  // <, > and the like between two numbers
    std::string minus;                  // before a negative amount written as a word
    Pairs currencies;                   // written before or after the amount
    Pairs scales;                       // 万, 亿 ... after an amount
    Pairs units;                        // measure units
    Pairs temperatureUnits;             // the scales of temperatures (℃)
    std::string secondWord;             // 秒
    std::string zeroMinutes;            // said for the minutes 00 before seconds
    Pairs scaledCurrencies;             // symbols read here only before a scale word (¥1.5万)
};

struct Vocabulary {
    std::string code;
    Fst cardinal;                                   // digits without a leading zero to numerals
    std::function<std::string(int)> small;          // 0..59 as a number on its own
    std::string minus;
    std::string point;                              // the decimal point
    std::string percentBefore, percentAfter;        // around the number of a percentage
    std::vector<std::string> currencySuffixes;      // written after the amount
    std::string currency;                           // the spoken unit
    std::string hourMark;                           // 点 or 時, as written and spoken
    std::function<std::string(int)> hour;           // 0..23 before the hour mark
    std::function<std::string(int, bool colonForm)> minutes;  // 0..59 with 分, or what stands for none
    std::function<std::string(int)> year;           // 1000..2999, before 年
    /// Money: the spoken amount from the integer part and two decimals
    /// ("00" when none was written); empty when the language has no reading.
    std::function<Fst(const Fst& cardinal)> moneyReader;
    std::string fractionMark;                       // between denominator and numerator
    std::string rootWord;                           // a square root (√) before a numerator
    Fst phoneDigits;                                // digits to their names, one by one
    Readings readings;
    /// Symbols said where no class reads them (+ 加, @ アット), next to a
    /// number or on their own.
    Pairs symbols;
    std::function<void(std::vector<Fst>&, const Kit&)> ownReadings;
    /// How the text of a name token is written out (none: as it stands),
    /// before its signs are said.
    std::optional<Fst> nameValue;
    /// Signs said by their names where they stand in the text no class reads
    /// (# 井号, √ 根号): a sign of its own, not one that belongs to a number.
    /// The `symbols` are said there too, by the same names, but for those of
    /// `notInNames`, which the classes read wherever they stand. A slash
    /// between two letters stays (输入/输出).
    Pairs signNames;
    /// Characters a name never holds: the language's classes read them.
    std::vector<std::string> notInNames;
};

/// Both grammars of a language from its vocabulary.
LanguageGrammars build(const Vocabulary& lang);

}  // namespace grammars::eastAsian
