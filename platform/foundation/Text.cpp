// String semantics over ICU on UTF-8: grapheme clusters, case, normalisation, trimming.
#include "platform/foundation/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace platform::text {
namespace {

// Treats a `std::string` as UTF-8 text and answers questions about its clusters, scalars, case and
// normal forms, mostly through ICU. Almost all decoding goes through nextScalar(), which turns
// malformed input into U+FFFD, and encoding goes through appendScalar(), which does the same for
// values that are not scalars. Grapheme functions share one walker, forEachGrapheme(), and the
// four normal forms share normalize(). Pure ASCII input takes short cuts that skip ICU where the
// result is known beforehand. The one state kept between calls is a break iterator per thread,
// which is pointed away from the caller's text after each walk.
bool isASCII(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

/// Decodes the scalar at byte `i`, advancing `i`; an invalid sequence gives
/// U+FFFD and advances past its maximal subpart.
char32_t nextScalar(std::string_view s, std::size_t& i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    auto index = static_cast<int32_t>(i);
    UChar32 c;
    // U8_NEXT moves `index` forward even when it reports a malformed sequence with a negative `c`,
    // so loops that run until `i` reaches the size always end.
    U8_NEXT(bytes, index, length, c);
    i = static_cast<std::size_t>(index);
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

/// Decodes the scalar that ends at byte `end`, moving `end` to its start.
char32_t previousScalar(std::string_view s, std::size_t& end) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    auto index = static_cast<int32_t>(end);
    UChar32 c;
    // The 0 is the lower limit for stepping back, so a stray continuation byte at the front cannot
    // lead to a read before the string. `end` must be above 0 on entry.
    U8_PREV(bytes, 0, index, c);
    end = static_cast<std::size_t>(index);
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

/// A character break iterator per thread (creating one loads ICU rules).
icu::BreakIterator* characterIterator() {
    // An iterator carries its text and position, so threads cannot share one. If ICU fails to
    // create it, the null pointer is kept for the life of the thread and forEachGrapheme() falls
    // back to scalars.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iterator.get();
}

/// Applies `visit(start, end)` to each grapheme cluster of `s` (byte offsets).
template <typename Visit>
void forEachGrapheme(std::string_view s, Visit&& visit) {
    if (s.empty()) return;
    if (isASCII(s)) {
        // In ASCII every byte is a cluster except CR LF, which is one.
        for (std::size_t i = 0; i < s.size();) {
            // "a\r\nb" gives the ranges 0-1, 1-3 and 3-4. A CR at the very end, or one without LF
            // after it, stands alone.
            std::size_t next = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? i + 2 : i + 1;
            visit(i, next);
            i = next;
        }
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Opening the bytes as a UText lets ICU read UTF-8 in place and report its boundaries as byte
    // offsets, which is what `visit` expects.
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    icu::BreakIterator* it = characterIterator();
    if (U_FAILURE(status) || it == nullptr) {
        if (ut) utext_close(ut);
        // Without ICU's rules, fall back to one cluster per scalar.
        for (std::size_t i = 0; i < s.size();) {
            std::size_t start = i;
            nextScalar(s, i);
            visit(start, i);
        }
        return;
    }
    // The iterator belongs to the whole thread, so `visit` must not start another non-ASCII walk:
    // that would replace the text under this loop.
    it->setText(ut, status);
    int32_t start = it->first();
    // Each boundary ends one cluster and starts the next, so the ranges touch and leave no byte
    // out.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
        start = end;
    }
    // Detach the iterator from the caller's bytes before they go away.
    static const icu::UnicodeString empty;
    // The iterator goes on referring to its text after this function returns, which is why the
    // empty string is static. The switch comes before the UText is closed.
    it->setText(empty);
    utext_close(ut);
}

// Takes the ICU getter for the wanted form as a function pointer, so nfc(), nfd(), nfkc() and
// nfkd() differ in that argument alone. ASCII is the same in all four forms and is copied. Other
// text is made valid before ICU sees it. Failure is not reported: without a normalizer the input
// comes back unchanged, and if normalising fails the repaired but unnormalised text does.
std::string normalize(std::string_view s, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    if (isASCII(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status)) return std::string(s);
    std::string valid = validUTF8(s);
    std::string out;
    out.reserve(valid.size());
    icu::StringByteSink<std::string> sink(&out);
    normalizer->normalizeUTF8(0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) return valid;
    return out;
}

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

/// Full (multi-scalar) case mapping of one scalar, without context rules.
void appendMapped(std::string& out, char32_t scalar, CaseMapping mapping) {
    UChar source[2];
    int32_t sourceLength = 0;
    // One scalar needs at most two UTF-16 units, so `source` cannot overflow. As ICU sees this
    // scalar alone, rules that look at neighbours cannot apply: a capital sigma at the end of a
    // word becomes "σ", not the final "ς".
    U16_APPEND_UNSAFE(source, sourceLength, static_cast<UChar32>(scalar));
    UChar mapped[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects ICU's root rules, so the process locale, Turkish for example,
    // does not change the result.
    int32_t length = mapping(mapped, 8, source, sourceLength, "", &status);
    if (U_FAILURE(status) || length > 8) {
        appendScalar(out, scalar);
        return;
    }
    out += fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(mapped),
                                         static_cast<std::size_t>(length)));
}

// Fits u_strToTitle(), which takes an extra break iterator, to the CaseMapping signature. The null
// makes ICU use its own default iterator.
int32_t toTitle(UChar* dest, int32_t capacity, const UChar* src, int32_t length, const char* locale,
                UErrorCode* status) {
    return u_strToTitle(dest, capacity, src, length, nullptr, locale, status);
}

// Maps ASCII letters by the fixed distance of 32 and hands each other scalar to `mapping`. `upper`
// steers the ASCII branch alone, so it must agree with `mapping`. Uppercasing "aß" turns 97 into
// 65 ("A") and then appends "SS", so the result can have more characters than the input.
std::string mapCase(std::string_view s, CaseMapping mapping, bool upper) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        appendMapped(out, nextScalar(s, i), mapping);
    }
    return out;
}

// Tab is a control character, not a space separator, so it needs its own test.
bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Moves inwards from both ends one scalar at a time, committing a step only after the scalar has
// passed `inSet`, so the first one refused is kept. The second loop stops at `begin`, which makes
// text wholly inside the set come out empty. Malformed bytes reach `inSet` as U+FFFD, but those
// that are kept are copied unchanged.
template <typename Predicate>
std::string trim(std::string_view s, Predicate&& inSet) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!inSet(nextScalar(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t previous = end;
        if (!inSet(previousScalar(s, previous))) break;
        end = previous;
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string validUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    // A replacement character takes three bytes, so one bad byte can grow: "a", 0xFF, "b" goes
    // from 3 bytes to 5. The extra 8 leaves room for a few of these.
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) appendScalar(out, nextScalar(bytes, i));
    return out;
}

// Steps over ASCII bytes without the decoder and stops at the first sequence U8_NEXT rejects,
// which includes overlong forms and encoded surrogates. Empty input is valid.
bool isValidUTF8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::size_t graphemeCount(std::string_view s) {
    std::size_t count = 0;
    forEachGrapheme(s, [&](std::size_t, std::size_t) { ++count; });
    return count;
}

std::vector<std::string> graphemes(std::string_view s) {
    std::vector<std::string> out;
    forEachGrapheme(s, [&](std::size_t start, std::size_t end) {
        out.emplace_back(s.substr(start, end - start));
    });
    return out;
}

std::vector<std::size_t> graphemeBoundaries(std::string_view s) {
    // Starting with 0 and adding only the ends gives one more offset than there are clusters:
    // "a\r\nb" yields 0, 1, 3, 4, and an empty string just 0.
    std::vector<std::size_t> out{0};
    forEachGrapheme(s, [&](std::size_t, std::size_t end) { out.push_back(end); });
    return out;
}

std::size_t scalarCount(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) nextScalar(s, i);
    return count;
}

std::u32string toUTF32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(nextScalar(s, i));
    return out;
}

std::string fromUTF32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) appendScalar(out, c);
    return out;
}

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = nextScalar(s, i);
        if (c >= 0x10000) {
            // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition.
            // For U+1F600 the high unit is 0xD7C0 + 0x7D = 0xD83D and the low one 0xDC00 | 0x200 =
            // 0xDE00.
            out.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string fromUTF16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Only a high surrogate directly followed by a low one is joined: 0xD83D 0xDE00 gives
        // 0x10000 + 0xF400 + 0x200 = U+1F600. A lone surrogate falls through, and appendScalar()
        // writes it as U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        appendScalar(out, c);
    }
    return out;
}

void appendScalar(std::string& out, char32_t scalar) {
    // Surrogates and values beyond U+10FFFF are not scalars.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = 0xFFFD;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        // The lead byte holds the bits above the low six, and each following byte holds six more.
        // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Differing ASCII strings cannot be equivalent, as NFC leaves both alone. Both sides must be
    // ASCII for this: the Kelvin sign U+212A normalises to a plain "K".
    if (isASCII(a) && isASCII(b)) return false;
    return nfc(a) == nfc(b);
}

int canonicalCompare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar order, so comparing bytes of the NFC forms
    // orders by scalar value.
    if (isASCII(a) && isASCII(b)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    std::string na = nfc(a);
    std::string nb = nfc(b);
    // `std::string` compares its characters as unsigned bytes, so lead bytes from 0x80 up sort
    // after ASCII, as scalar order requires.
    int r = na.compare(nb);
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

std::string lowercased(std::string_view s) { return mapCase(s, u_strToLower, false); }

std::string uppercased(std::string_view s) { return mapCase(s, u_strToUpper, true); }

// Walks the scalars with one flag that tells whether a word is open. A letter or digit opens a
// word, while a mark can only continue one. Anything else closes it and is copied, so "don't 2ND"
// becomes "Don'T 2nd".
std::string capitalized(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool inWord = false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = nextScalar(s, i);
        UChar32 u = static_cast<UChar32>(c);
        if (!inWord && u_isalnum(u)) {
            appendMapped(out, c, toTitle);
            inWord = true;
        } else if (inWord && (u_isalnum(u) || (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0)) {
            appendMapped(out, c, u_strToLower);
        } else {
            appendScalar(out, c);
            inWord = false;
        }
    }
    return out;
}

std::string trimmingWhitespaceAndNewlines(std::string_view s) { return trim(s, isWhitespaceOrNewline); }

std::string trimmingWhitespace(std::string_view s) { return trim(s, isWhitespace); }

std::string trimmingSpacesAndTabs(std::string_view s) { return trim(s, isSpaceOrTab); }

bool isWhitespaceOrNewline(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespace(char32_t c) { return isWhitespaceOrNewline(c) && !isNewline(c); }

bool isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

bool isNumber(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool isPunctuation(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool isSymbol(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0;
}

bool isSpaceSeparatorOrTab(char32_t c) { return isSpaceOrTab(c); }

bool isAlphanumeric(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Wider than isNumber(), which goes by general category: "五" is a letter by category but has a
// numeric type.
bool hasNumericType(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isDecimalDigit(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_ND_MASK) != 0;
}

std::optional<long long> wholeNumberValue(std::string_view character) {
    const std::u32string scalars = toUTF32(character);
    if (scalars.size() != 1) return std::nullopt;
    const double value = u_getNumericValue(static_cast<UChar32>(scalars[0]));
    // ICU's "no value" marker is itself a whole number, so it needs its own test. "½" gives 0.5
    // and fails the floor comparison. Below 9.0e15 a double still holds every whole number
    // exactly, and the cast fits.
    if (value == U_NO_NUMERIC_VALUE || value != std::floor(value) || std::fabs(value) > 9.0e15) return std::nullopt;
    return static_cast<long long>(value);
}

bool isLetterOrMark(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool hasEmojiProperty(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI) ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}

bool isUppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

bool isLowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
bool isAlphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

std::string nfc(std::string_view s) { return normalize(s, icu::Normalizer2::getNFCInstance); }
std::string nfd(std::string_view s) { return normalize(s, icu::Normalizer2::getNFDInstance); }
std::string nfkc(std::string_view s) { return normalize(s, icu::Normalizer2::getNFKCInstance); }
std::string nfkd(std::string_view s) { return normalize(s, icu::Normalizer2::getNFKDInstance); }

std::string foldingDiacritics(std::string_view s) {
    if (isASCII(s)) return std::string(s);
    std::u32string scalars = toUTF32(nfd(s));
    // Only non-spacing marks go. Spacing and enclosing marks stay, as do letters such as "ø" that
    // have no decomposition. The final nfc() also rejoins what nfd() took apart without a mark,
    // such as Hangul syllables.
    std::erase_if(scalars, [](char32_t c) {
        return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_MN_MASK) != 0;
    });
    return nfc(fromUTF32(scalars));
}

std::vector<std::string> splitWhitespace(std::string_view s) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = nextScalar(s, i);
        if (isWhitespaceOrNewline(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            // Appends the original bytes rather than the decoded scalar, so malformed input passes
            // through unchanged.
            current.append(s.substr(start, i - start));
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::vector<std::string> split(std::string_view s, std::string_view separator) {
    std::vector<std::string> out;
    // An empty separator would be found at `start` every time without moving it, and the loop
    // would never end. Otherwise n separators give n + 1 pieces: "a,,b" on "," gives "a", "" and
    // "b", and empty text gives one empty piece.
    if (separator.empty()) {
        out.emplace_back(s);
        return out;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t found = s.find(separator, start);
        if (found == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, found - start));
        start = found + separator.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test must come first, since the subtraction would wrap around for a suffix longer
    // than `s`.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Copies the stretches between matches and continues after each match in the source, so inserted
// text is not searched again: replacing "aa" with "a" in "aaa" gives "aa". An empty target returns
// the text as it is, because the search would never advance.
std::string replacingOccurrences(std::string_view s, std::string_view target, std::string_view replacement) {
    if (target.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (std::size_t found; (found = s.find(target, start)) != std::string_view::npos;) {
        out.append(s.substr(start, found - start));
        out.append(replacement);
        start = found + target.size();
    }
    out.append(s.substr(start));
    return out;
}

std::string escapeRegexLiteral(std::string_view literal) {
    // Some of these matter only in certain places, such as "-" and "&" inside a set or "#" in
    // comment mode. Escaping them everywhere lets the result be placed in any of these: "a.b"
    // becomes "a\.b".
    static constexpr std::string_view metacharacters = "\\^$.|?*+()[]{}-/#&~";
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        if (metacharacters.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string escapeRegexTemplate(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() + 4);
    for (char c : literal) {
        // In a template "$" starts a group reference and "\" escapes the next character, so "$1"
        // must become "\$1" to appear literally.
        if (c == '$' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace platform::text
