#pragma once
// What the German, Spanish and French grammars share: one builder over a
// language's vocabulary (its number spelling, months, units, currencies,
// marks and abbreviations) and the hooks through which a language adds the
// classes and readers only it has. Each language's file fills one
// Vocabulary; the builder makes both grammars from it.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "Common.hpp"

namespace grammars::european {

/// A scale above the thousands (millions, milliards ...): `one` for one of
/// it, `many` after the number before a noun ("eine Million ", " Millionen ").
struct Scale {
    std::string one, many;
    /// The group counts thousands of the next scale down ("mil" of "mil
    /// millones"); that group then says its word even when it is zero.
    bool thousandsOfNext = false;
};

struct Spelling {
    std::function<std::string(int)> words;       // 0..999 on their own
    std::function<std::string(int)> beforeNoun;  // 1..999 before a noun or "thousand" (apocope)
    std::function<std::string(int)> thousands;   // 1..999 thousands, with the word
    std::vector<Scale> scales;                   // above the thousands, smallest first
    std::string joiner;                          // between a scale and what follows
    std::function<std::string(int)> year;        // 1000..2099
    std::string minus, comma, zero;
};

/// Pieces of the classify side the language hooks build on.
struct Written {
    Fst digit;         // one ASCII digit
    Fst digits;        // one or more
    Fst number;        // a number as written: no leading zero, groups optional
    Fst groupSep;      // the group separators, removed
    Fst sign;          // an optional minus, as the negative field
    Fst space;         // one or more spaces, removed
    Fst wideSpace;     // spaces including the no-break ones, removed
    Fst notOneNumber;  // `number` other than 1
    Fst ordinalNumber; // 1 to 999,999, groups optional
};

/// Pieces of the verbalize side the language hooks build on.
struct Spoken {
    Fst cardinal;       // digits to the cardinal (up to the millions)
    Fst fullCardinal;   // digits to the cardinal, every scale
    Fst cardinalNoun;   // digits to the cardinal before a noun
    Fst feminineWords;  // digits to the cardinal before a feminine noun
    Fst spelled;        // digits one by one
    Fst fraction;       // a fractional part's digits
    Fst wholeMillions, notWholeMillions;
    Fst month, year;    // the date's month and year fields read
};

struct Unit {
    std::vector<std::string> written;
    std::string one, many;
    bool feminine = false;
};

struct Currency {
    std::vector<std::string> written;  // symbols and codes, before or after the amount
    std::string one, many, minorOne, minorMany;
    bool feminine = false;             // "una libra", "une livre"
};

struct DateParts {
    Pairs days;                       // "1".."31" (and a language's written first day) to the digits
    Fst day, month, year;             // the fields as read after a day, month name, year
    Fst numericDay, numericMonth;     // with leading zeros, the month to its name
    std::vector<Fst>* forms;          // the date class's forms
    std::vector<Fst>* units;          // whole units of tokens (a determiner and a date)
    std::vector<Fst>* last;           // units read only at the end of the text
};

/// A word written short before a number ("S. 5", "p. 45"), said in the
/// singular before one number and in the plural before a range of them.
struct CountedWord {
    std::string written, one, many;
};

struct Vocabulary {
    std::string code;
    Spelling spelling;
    std::vector<std::string> months;                  // as written
    Pairs monthAbbreviations;                         // "Jan." -> "Januar"
    std::vector<std::string> groupSeparators;         // "." or " "
    std::string centJoiner;                           // between the currency's name and the cents
    std::string percent;                              // the spoken "%", with its leading space
    std::vector<std::string> numericDateSeparators;   // 25/12/2023
    std::string monthGlue = " ";                      // between day, month and year when spoken
    std::function<std::string(int, int)> time;        // hours, minutes
    std::function<std::string(int, int)> timeLong;    // hours and minutes before seconds
    std::function<std::string(int)> seconds;          // " und fünfzehn Sekunden"
    bool zeroSecondsSaid = false;  // 17:45:00 Uhr says its zero seconds (German)
    std::function<std::string(int, int, bool)> meridiem;  // hours, minutes, after noon
    std::function<std::string(int)> day;              // the spoken day of a date
    std::vector<std::string> firstDay;                // the first day as written beyond "1" ("1er")
    // Fractional parts of up to three digits without a leading zero read as
    // a number ("45,27" -> "... coma veintisiete"); otherwise digit by digit.
    bool shortFractionAsNumber = false;
    // Longer fractional parts two digits at a time ("catorce quince").
    bool fractionInPairs = false;
    // A number on its own takes the form it has before a noun ("veintiún").
    bool cardinalBeforeNoun = false;
    // The last group of a number before a feminine noun ("una", "une", "eine").
    std::function<std::string(int)> feminine;
    std::function<std::string(int)> feminineThousands;
    std::vector<Unit> units;
    std::string per;                // "pro", "por", "par" before a unit after a slash
    bool fractionAfterUnit = false; // "un metro y medio"
    std::vector<Currency> currencies;
    bool minorAfterMajor = false;  // "tres euros con cincuenta céntimos"
    bool centsAfterSign = false;   // "5€50"
    Pairs quantities;              // "Millionen", "Mio." -> spoken
    std::string quantityGlue;      // between "millones" and the currency (" de ")
    std::vector<std::string> plainQuantities;  // said straight before the currency, no glue ("mil")
    // Electronic addresses and telephone numbers.
    std::string at, dot, slash, colon, dash, underscore, plusSign;
    bool telephonePairs = false;   // French numbers in pairs of digits
    Pairs addressMarks;            // further marks of addresses by name ("|")
    bool spellAddressWords = false;  // the letters of an address spelled, but for `addressWords`
    std::vector<std::string> addressWords;
    std::string extension;         // a telephone number's extension ("ext. 12")
    Pairs symbolNames;             // marks spoken wherever no class reads them ("@", "%", "€")
    Pairs abbreviations;           // written -> spoken
    std::vector<CountedWord> beforeNumbers;  // "S." -> "Seite", "Seiten"
    Pairs exactAbbreviations;      // read only as written: in lower case they are words ("Me", not "me")
    // Two numbers joined by a dash: a range ("40-45" -> "40 à 45"), each
    // end read as its class; none when empty.
    std::string rangeWord;
    std::string dimensionBy;       // between the sides of a dimension ("3 x 4 m": "por", "sur")
    std::string times, divided, equals;  // arithmetic with "=" ("2 x 3 = 6"); none when `equals` is empty
    std::string ratio;             // between the sides of a score or a ratio ("2:1": "zu", "a", "à")
    std::string power;             // before a raised exponent ("10⁶": "hoch", "elevado a", "puissance")
    Pairs zoneNames;               // time zones said by name ("pyt"); the others are spelled
    // A comma between two digits no class read is said ("1,2-a" -> "uno
    // coma dos-a").
    bool commaBetweenDigitsSaid = false;
    // A unit after a fraction: "de litro", "d'heure" ("2/3 l"), and after
    // a half: "medio litro", "une demi-heure" ("1/2 l"); none when not set.
    std::function<std::string(const Unit&)> unitOfFraction, halfUnit;
    std::vector<std::string> timeSuffixes;  // "h", "Uhr" after a time
    std::function<std::string(int, bool)> denominator;  // singular or plural, empty where unnamed
    std::string fractionAnd;       // between the whole number and the fraction
    std::string fractionOver;      // between two numbers of a fraction without a named denominator
    std::string oneHalf;           // 1/2 on its own
    // A half after a unit, masculine and feminine ("un metro y medio", "une
    // heure et demie"), where `fractionAfterUnit`.
    std::string halfAfterUnit, halfAfterFeminineUnit;

    // ---- What only some languages have -----------------------------------
    /// The ordinal forms by written suffix, each writing the number and the
    /// form letter its reader knows.
    std::function<std::vector<Fst>(const Written&)> ordinalForms;
    /// Time forms beyond 14:30 and 14:30:15, given the hour and minutes fields.
    std::function<std::vector<Fst>(const Written&, const Fst& hour, const Fst& minutes)> timeForms;
    /// The national telephone numbers, groups separated by a space.
    std::function<Fst(const Written&, const Fst& separator)> nationalTelephone;
    /// Date forms (and units of tokens) with the day, month and year.
    std::function<void(const Written&, const DateParts&)> dateForms;
    /// A token read only when it is the whole text.
    std::function<Fst(const Written&)> wholeText;
    /// Further classes (agreement, Roman numerals, decades ...).
    std::function<void(const Written&, std::vector<Fst>& classes)> classes;
    /// The ordinal reader.
    std::function<Fst(const Spoken&)> ordinalReader;
    /// What joins a whole number of millions to the currency's name.
    std::function<Fst()> ofCurrency;
    /// Further readers; may widen the date reader.
    std::function<void(const Spoken&, std::vector<Fst>& readers, Fst& dateBody)> readers;
};

LanguageGrammars build(const Vocabulary& lang);

// ---- Helpers the languages share ------------------------------------------

bool endsWith(const std::string& word, const std::string& tail);
/// A word of Latin letters (and inner hyphens) beginning with a letter.
Fst latinWord();
/// Accepts exactly one of `words`.
Fst anyWord(const std::vector<std::string>& words);
/// A string map over many pairs, built in slices.
Fst largeStringMap(const Pairs& pairs);
/// Three digits 000..999 to `before` and their spelling, 000 to nothing when `zeroToNothing`.
Fst groupMap(const std::function<std::string(int)>& spell, const std::string& before, bool zeroToNothing);
/// 1..999 without leading zeros to their spelling.
Fst leadMap(const std::function<std::string(int)>& spell);
/// Digits without a leading zero to words, up to the `scales` smallest
/// scales above the thousands; `last` spells the final group.
Fst cardinalWords(const Spelling& s, const std::function<std::string(int)>& last, int scales = 99);
/// The first letter in capitals (ASCII and ü).
std::string capitalised(const std::string& word);
/// `n` as its digits with leading zeros to `width`.
std::string padded(int n, int width);
/// Ordinals from 1000 to 999,999 with the form letter `letter`: `whole`
/// spells whole thousands, `head` the thousands before the rest, `tail` the
/// rest (1..999).
Fst thousandsOrdinal(const std::string& letter, const std::function<std::string(int)>& whole,
                     const std::function<std::string(int)>& head, const std::function<std::string(int)>& tail);
/// The squares and cubes of the length units whose written forms are
/// `lengths` ("m" -> "m²", "m2", "m³", "m3"), their names followed by the
/// square's and cube's words (singular, plural).
void addPoweredUnits(std::vector<Unit>& units, const std::vector<std::string>& lengths,
                     const std::array<std::string, 4>& squareAndCube);
/// The vulgar fraction characters (½, ⅓, ⅞ ...) with their numerator and denominator.
struct VulgarFraction {
    const char* written;
    int numerator, denominator;
};
const std::vector<VulgarFraction>& vulgarFractions();
/// Each vulgar fraction character to its numerator and denominator fields.
Pairs vulgarFractionFields();
/// The Roman numerals I to XXXIX to their digits.
Pairs romanPairs();

}  // namespace grammars::european
