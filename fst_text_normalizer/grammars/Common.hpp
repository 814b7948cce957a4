#pragma once
// What every language's grammars share: the tagged-text protocol on both
// sides (tokens, classes, fields), word and punctuation tokens, and the
// sentence built from a language's classes.
#include <optional>
#include <string>
#include <vector>

#include "GrammarKit.hpp"

namespace grammars {

struct LanguageGrammars {
    Fst classify;
    Fst verbalize;
    std::optional<Fst> post;
};

/// Cost of a token that no class reads (a word kept as written).
inline constexpr float wordCost = 100;

// ---- Classify side --------------------------------------------------------

/// ASCII whitespace (space, tab, line breaks).
Fst whitespace();
/// One or more characters that are not ASCII whitespace.
Fst nonSpaceRun();
/// One ASCII punctuation mark.
Fst punctuationMark();
Fst digit();
/// The UTF-8 bytes of the code point `c`.
std::string utf8(char32_t c);
/// Writes `key: "<value>" `.
Fst field(const std::string& key, const Fst& value);
/// Writes `tokens { <cls> { <fields> } } ` with `cost` added.
Fst classToken(const std::string& cls, const Fst& fields, float cost);
/// The numbers `from` to `top` as written with the digits `anyDigit` reads
/// (one leading zero allowed below ten), to their ASCII digits without it.
Fst writtenNumbers(const Fst& anyDigit, int top, int from = 1);
/// `n` (1 to 3999) in capital Roman numerals: 14 -> "XIV", 1990 -> "MCMXC".
std::string romanNumeral(int n);
/// The Roman numerals I to `top` in capitals, to their ASCII digits. Callers
/// choose the top: past XXXIX come the lone letters L and C, which after a
/// name are more often initials than fifty or a hundred.
Fst romanNumerals(int top);
/// Writes `tokens { name: "<word>" } `.
Fst nameToken(const Fst& word);
/// Writes `tokens { <cls> { <fields> } } ` with no cost of its own: one of
/// the plain tokens a class may write in a row ("3-5" as a cardinal, a
/// word and a cardinal).
Fst plainToken(const std::string& cls, const Fst& fields);
/// Reads nothing, writes the name token `tokens { name: "<spoken>" } `.
Fst sayWord(const std::string& spoken);
/// Reads one of the written forms, writes its spoken form as a name token.
Fst sayMap(const Pairs& writtenToSpoken);

/// A markup tag in one run of non-space characters: a "<" followed by a
/// letter or a slash, closed by ">" (<b>, </b>, <br/>, <noise/>); "3<5" and
/// "10>2" hold none. Acceptors, kept as written.
Fst markupTag();
/// What a tag holds between its marks: any characters but spaces, "<" and
/// ">" (the b of <b>, rate="slow" of <prosody rate="slow">).
Fst tagInside();
/// The start of a tag that goes on after a space (<prosody of
/// <prosody rate="slow">).
Fst markupTagStart();
/// The end of a tag after a space: an attribute and the closing ">"
/// (rate="slow">, time="2s"/>), or a lone "/>".
Fst markupTagEnd();

struct SentenceOptions {
    /// Whitespace between tokens is kept as a token of its own (languages
    /// whose tokens are joined without a separator).
    bool keepSpaces = false;
    /// Tokens need no whitespace between them (scripts written without
    /// spaces): a class may start inside a run of characters, and the
    /// characters no class reads are name tokens. Digits are always read by
    /// a class, so the language must have one that reads any digit run.
    bool adjacentTokens = false;
    /// Marks beyond ASCII punctuation that stand apart from a class (the
    /// Devanagari danda, say).
    std::vector<std::string> extraPunctuation;
    /// With `adjacentTokens`: marks that open a signed number ("-"). A class
    /// starting with one never follows a class that ends with a digit, so a
    /// hyphen between two numbers is never read as a minus.
    std::vector<std::string> signs;
    /// ASCII marks that are never punctuation beside a class but read by
    /// one (symbols a language says, such as "$" or "="): the language's
    /// classes must then read them wherever they stand.
    std::string spokenMarks;
    /// Markup around a class word is kept as written and the class still
    /// reads what it holds: the end of an opening tag before it (<b>,
    /// rate="slow">), a closing tag or the start of a tag after it (</b>).
    bool markupAround = false;
    /// With `adjacentTokens`: characters a name token never holds, so that
    /// a class must read them where they stand (a slash, a superscript).
    std::vector<std::string> notInNames = {};
};

/// The classify grammar over a language's class tokens (each already
/// wrapped by classToken): any text is accepted; runs of punctuation around
/// a class are tokens of their own, and every other word is a name token.
/// With `adjacentTokens`, words are runs of characters other than digits and
/// whitespace, each a name token costing more the longer it is, so that a
/// class reading more of the text is preferred.
Fst sentence(const Fst& classTokens, const SentenceOptions& options);
/// The same, where `lastTokens` are class tokens read only as the last
/// token of the text (an abbreviation whose full stop also ends the text,
/// say); not with `adjacentTokens`.
Fst sentence(const Fst& classTokens, const SentenceOptions& options, const Fst& lastTokens);

// ---- Written shapes several languages read alike --------------------------

/// The dash between the two ends of a range: a hyphen or an en dash, with
/// or without spaces around it (1914–1918, 40-45, 9 – 17); read, nothing
/// written.
Fst rangeDash();
/// `from`, the range's dash, `word` (which writes the language's "to"),
/// then `until`.
Fst rangeOf(const Fst& from, const Fst& word, const Fst& until);
/// The slash of a rate, spaces around it optional (km/h, 15 /kg, 90 km / h);
/// read, nothing written.
Fst rateSlash();
/// The "x" or "×" between the sides of a dimension, spaces around it
/// optional (3 x 4 m, 2x4 ft); read, nothing written.
Fst dimensionCross();
/// The ways `symbol` is written squared (`power` 2) or cubed (3): m2, m², m^2.
std::vector<std::string> poweredSymbols(const std::string& symbol, int power);
/// The ways a temperature's scale letter is written after its degree sign:
/// °C, ° C, ºC and the one-character ℃ (the same for F).
std::vector<std::string> degreeSymbols(char scale);
/// A time zone with its offset from universal time (UTC+2, GMT-3:30,
/// UTC+05:30, UTC−8) to its spoken form: `zones` maps the zone names,
/// `number` reads digits without a leading zero, the sign is said by
/// `plusWord` or `minusWord`; minutes of 00 go unsaid, others follow the hour.
Fst zoneOffset(const Pairs& zones, const Fst& number, const std::string& plusWord, const std::string& minusWord);
/// Groups of digits between dots that are no decimal: IP addresses and
/// versions (192.168.0.1, 2.3.1): three groups or more of one to three
/// digits, each read by `group` (digits to words), `dot` said between them.
Fst dottedGroups(const Fst& group, const std::string& dot);
/// A serial code: runs of letters and of digits, hyphens or slashes
/// between runs (AB-1234, 123/4567/89, X5/B): at least one digit run and
/// one letter run or mark, but never two numbers and a slash (a fraction's
/// shape). `letters` reads a run of letters, `number` a run
/// of digits; `marks` maps "-" and "/" (and any other mark) to what is
/// written for them, spaces included (" slash ", or "/" kept as written);
/// runs that meet without a mark are set apart by a space.
Fst serialCode(const Fst& letters, const Fst& number, const Pairs& marks);
/// Dates written with a month's name and hyphens (Sep-04-2019, 04-Sep,
/// 04-Sep-2019): `month`, `day` and `year` read the fields; day-first forms
/// end with `dayFirst` (a language's order mark, or nothing).
Fst hyphenatedDates(const Fst& month, const Fst& day, const Fst& year, const Fst& dayFirst);

// ---- Verbalize side -------------------------------------------------------

/// Reads optional spaces.
Fst skipSpaces();
/// Reads `key: "<value>" ` (spaces flexible) and writes what `value` writes.
Fst readField(const std::string& key, const Fst& value);
/// Reads a field's value and copies it.
Fst copyValue();
/// Reads a class field's value (no double quote in it) and copies it.
Fst copyWords();
/// Writes `preserve_order: true `.
Fst keepOrder();
/// Reads `preserve_order: true `.
Fst readKeepOrder();
/// Reads ` tokens { <cls> { <body> } } ` and writes what `body` writes.
Fst readClass(const std::string& cls, const Fst& body);
/// The verbalizer over a language's class readers: name tokens are copied,
/// or written through `nameValue` where given (reads a name's value).
/// `determinize` false keeps the readers as they are (see compact()).
Fst verbalizer(const Fst& classReaders, bool determinize = true, const Fst* nameValue = nullptr);

/// Collapses runs of spaces into one (a post-process grammar); spaces
/// before one of `closingMarks` (a script's full stop, say) are removed.
Fst spaceCollapser(const std::vector<std::string>& closingMarks = {});

// ---- What no class reads --------------------------------------------------

/// One decimal digit of any script (ASCII, fullwidth, Arabic-Indic,
/// Devanagari, Thai ...) to its ASCII digit.
Fst anyScriptDigit();

/// The superscript form of the digit `d` (⁰ ¹ ² ³ ⁴ .. ⁹).
std::string superscript(int d);
/// The subscript form of the digit `d` (₀ .. ₉).
std::string subscript(int d);
/// One superscript digit (⁰ ¹ ² ³ ⁴ .. ⁹) to its ASCII digit.
Fst superscriptDigit();
/// One subscript digit (₀ .. ₉) to its ASCII digit.
Fst subscriptDigit();
/// The vulgar fraction characters (½, ⅓, ¾ ...) and the fractions they
/// stand for, written with a slash (1/2, 1/3, 3/4).
const Pairs& fractionCharacters();
/// One vulgar fraction character to its fraction with a slash.
Fst vulgarFraction();

/// Digits in a code, as in what no class reads: up to four without a
/// leading zero as a number (`cardinal` reads them), more or with a leading
/// zero digit by digit (`spelled`): B2A23C, covid-19, 261788.
Fst codeNumber(const Fst& cardinal, const Fst& spelled);

/// A language's names for what its classes may leave unread.
struct LeftoverNames {
    /// Reads a run of ASCII digits, writes it spoken.
    Fst number;
    /// Single characters spoken wherever they stand, as written to spoken
    /// ("@" to "at", "%" to "percent").
    Pairs symbols;
    /// Single characters spoken by these names between two digits (1.5:
    /// one point five, 2*8: two times eight); elsewhere spoken as `symbols`
    /// names them, or kept as written (a full stop after a number).
    Pairs betweenDigits;
    /// Single characters of `symbols` kept as written between two letters
    /// (and/or, w/o) and spoken elsewhere (14/, 3/8).
    std::vector<std::string> keptBetweenLetters;
    /// Set between a spoken piece and a letter or another spoken piece
    /// beside it (W2s: W two s), never beside punctuation or a space (14/:
    /// fourteen slash, 12's: twelve's): a space for a language written with
    /// spaces, nothing for one written without.
    std::string separator = " ";
};

/// A post-process grammar over the spoken text that speaks whatever the
/// classes left unread, so that no digit or named mark reaches the
/// synthesiser: a run of digits of any script is read by `names.number`,
/// each mark by its name; every other character is copied, and so are markup
/// tags whole (<noise/>, <pitch=-.3>). It reads every text.
Fst leftoverSpeaker(const LeftoverNames& names);

}  // namespace grammars
