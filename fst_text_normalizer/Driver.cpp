// The normalisation driver: tagged-text parsing, field serialisation in every
// admissible order, verbalization per token, joining, spacing and the
// punctuation repair.
#include "fst_text_normalizer/Driver.hpp"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "fst_text_normalizer/Engine.hpp"

namespace fst_text_normalizer {

// ---- UTF-8 ----------------------------------------------------------------

namespace {

// Decodes one scalar at `i`; returns its length, or 0 for an invalid sequence.
std::size_t decodeOne(std::string_view text, std::size_t i, char32_t& out) {
    const auto n = text.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto b = at(i);
    if (b < 0x80) {
        out = b;
        return 1;
    }
    std::size_t need;
    char32_t value;
    // lo and hi bound the first continuation byte only; later ones range over 80..BF. The raised
    // lo after E0 and F0 rejects overlong forms, the lowered hi after ED rejects surrogates, and
    // after F4 it rejects values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        value = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        value = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // i + need is the index of the sequence's last byte, so a truncated sequence is rejected
    // before the loop could read past the end.
    if (i + need >= n) {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const auto c = at(i + k);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
            return 0;
        }
        // Each continuation byte adds six bits: for E2 82 AC the value goes 0x02, 0x82, 0x20AC.
        value = (value << 6) | (c & 0x3F);
    }
    out = value;
    return need + 1;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const auto length = decodeOne(text, i, c);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// Never fails: a byte that starts no valid sequence becomes U+FFFD, and only that byte is skipped,
// so decoding picks up again at the next valid lead byte. There are at most as many scalars as
// bytes, which makes the reserve sufficient.
std::vector<char32_t> decodeUtf8(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const auto length = decodeOne(text, i, c);
        if (length == 0) {
            out.push_back(0xFFFD);
            ++i;
        } else {
            out.push_back(c);
            i += length;
        }
    }
    return out;
}

// The value isn't checked: the caller must pass a scalar that decodeOne could have produced,
// neither a surrogate nor above U+10FFFF, for the output to be valid UTF-8.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isUnicodeWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---- Tagged text ----------------------------------------------------------

namespace {

bool isKeyChar(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Encodes the half-open range [from, to); equal bounds give an empty string.
std::string encode(const std::vector<char32_t>& text, std::size_t from, std::size_t to) {
    std::string out;
    for (auto i = from; i < to; ++i) {
        appendUtf8(out, text[i]);
    }
    return out;
}

}  // namespace

// The text is decoded up front, so position_ counts scalars, not bytes.
TagParser::TagParser(std::string_view taggedText) : text_(decodeUtf8(taggedText)) {}

void TagParser::skipWhitespace() {
    while (!atEnd() && isUnicodeWhitespace(text_[position_])) {
        ++position_;
    }
}

// position_ isn't reset here, so a second call would go on from where the first one stopped.
std::vector<Field> TagParser::fields() { return fieldsAt(0); }

// Parses one nesting level by recursive descent. Going beyond maxDepth sets tooDeep_, which also
// ends the loops of the enclosing levels; the caller has to check tooDeep() afterwards, because
// the fields returned are then incomplete.
std::vector<Field> TagParser::fieldsAt(std::size_t depth) {
    std::vector<Field> result;
    if (depth > maxDepth) {
        tooDeep_ = true;
        return result;
    }
    while (!tooDeep_) {
        skipWhitespace();
        // The closing brace stays unread here; the level that opened the nested field consumes it.
        // At depth 0 it ends the parse.
        if (atEnd() || text_[position_] == U'}') {
            break;
        }
        const auto keyStart = position_;
        while (!atEnd() && isKeyChar(text_[position_])) {
            ++position_;
        }
        // Nothing was consumed, so going round again would loop forever; the parse of this level
        // ends at the unexpected character.
        if (position_ == keyStart) {
            break;
        }
        std::string key = encode(text_, keyStart, position_);
        skipWhitespace();
        // Only the presence of this key counts: the word after the colon is skipped whatever it
        // says, and the field becomes an OrderFlag.
        if (key == "preserve_order") {
            if (!atEnd() && text_[position_] == U':') {
                ++position_;
            }
            skipWhitespace();
            while (!atEnd() && ((text_[position_] >= 'a' && text_[position_] <= 'z') ||
                                (text_[position_] >= 'A' && text_[position_] <= 'Z'))) {
                ++position_;
            }
            result.push_back({std::move(key), OrderFlag{}});
            continue;
        }
        if (!atEnd() && text_[position_] == U':') {
            ++position_;
            skipWhitespace();
            if (!atEnd() && text_[position_] == U'"') {
                ++position_;
            }
            const auto valueStart = position_;
            auto valueEnd = text_.size();
            while (!atEnd()) {
                // A quote closes the value only before a space or at the end of the text, so
                // quotes inside a value survive: `"5"x" ` gives 5"x. Without a closing quote the
                // value runs to the end of the text.
                if (text_[position_] == U'"' && (position_ + 1 == text_.size() || text_[position_ + 1] == U' ')) {
                    valueEnd = position_;
                    ++position_;
                    break;
                }
                ++position_;
            }
            result.push_back({std::move(key), encode(text_, valueStart, std::min(valueEnd, position_))});
            continue;
        }
        // Both braces are optional, so a key with no colon takes whatever follows as its nested
        // fields: "a b" parses as a holding an empty b. Plain words therefore deepen the recursion
        // one level each.
        if (!atEnd() && text_[position_] == U'{') {
            ++position_;
        }
        auto nested = fieldsAt(depth + 1);
        skipWhitespace();
        if (!atEnd() && text_[position_] == U'}') {
            ++position_;
        }
        result.push_back({std::move(key), std::move(nested)});
    }
    return result;
}

// ---- Serialisation --------------------------------------------------------

namespace driver {

namespace {

using Continue = std::function<bool()>;

// Declared ahead because emitOrder and serialise call each other for nested fields.
bool serialise(const std::vector<Field>& fields, std::string& buffer, const Continue& next);

// Appends the fields from order[k] on to the shared buffer, then calls next, which sees the
// complete text so far. A true result means stop, and it is passed up through the whole recursion.
bool emitOrder(const std::vector<Field>& fields, const std::vector<std::size_t>& order, std::size_t k,
               std::string& buffer, const Continue& next) {
    if (k == order.size()) {
        return next();
    }
    const auto& field = fields[order[k]];
    const auto mark = buffer.size();
    bool stopped;
    if (const auto* text = std::get_if<std::string>(&field.value)) {
        buffer += field.key;
        buffer += ": \"";
        buffer += *text;
        buffer += "\" ";
        stopped = emitOrder(fields, order, k + 1, buffer, next);
    } else if (std::holds_alternative<OrderFlag>(field.value)) {
        buffer += field.key;
        buffer += ": true ";
        stopped = emitOrder(fields, order, k + 1, buffer, next);
    } else {
        buffer += ' ';
        buffer += field.key;
        buffer += " { ";
        // The rest of this level is written inside the continuation, so each inner order is
        // combined with each way of writing what follows. Two nested fields beside one other field
        // give 2 * 2 = 4 texts.
        stopped = serialise(std::get<std::vector<Field>>(field.value), buffer, [&] {
            const auto inner = buffer.size();
            buffer += " } ";
            const bool r = emitOrder(fields, order, k + 1, buffer, next);
            // Drops the closing brace so that the next inner order is written from a clean end.
            buffer.resize(inner);
            return r;
        });
    }
    // Restored even when stopping, so the buffer holds a full serialisation only while next runs;
    // a visitor that wants to keep it must copy it.
    buffer.resize(mark);
    return stopped;
}

// Orders in the order of `perms`: element j first, then the orders of the rest.
bool forEachOrder(std::vector<std::size_t>& prefix, std::vector<std::size_t>& rest,
                  const std::function<bool(const std::vector<std::size_t>&)>& visit) {
    // With nothing left to choose, the prefix is a complete order. An empty list still yields one
    // visit, with an empty order. For 0, 1, 2 the visits are 012, 021, 102, 120, 201, 210.
    if (rest.size() < 2) {
        const auto mark = prefix.size();
        prefix.insert(prefix.end(), rest.begin(), rest.end());
        const bool r = visit(prefix);
        prefix.resize(mark);
        return r;
    }
    for (std::size_t j = 0; j < rest.size(); ++j) {
        const auto chosen = rest[j];
        std::vector<std::size_t> others;
        others.reserve(rest.size() - 1);
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (i != j) others.push_back(rest[i]);
        }
        prefix.push_back(chosen);
        const bool r = forEachOrder(prefix, others, visit);
        prefix.pop_back();
        if (r) {
            return true;
        }
    }
    return false;
}

bool serialise(const std::vector<Field>& fields, std::string& buffer, const Continue& next) {
    std::vector<std::size_t> given(fields.size());
    std::iota(given.begin(), given.end(), std::size_t{0});
    // The flag fixes the order of its own level only; nested levels are serialised by their own
    // call and look for their own flag.
    const bool preserve =
        std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.key == "preserve_order"; });
    if (preserve || fields.size() < 2) {
        return emitOrder(fields, given, 0, buffer, next);
    }
    std::vector<std::size_t> prefix;
    return forEachOrder(prefix, given,
                        [&](const std::vector<std::size_t>& order) { return emitOrder(fields, order, 0, buffer, next); });
}

}  // namespace

// Orders the top level only: nested fields are copied as they are and preserve_order has no effect
// here. n fields give n! lists, so three give six.
std::vector<std::vector<Field>> perms(const std::vector<Field>& fields) {
    std::vector<std::vector<Field>> result;
    std::vector<std::size_t> given(fields.size());
    std::iota(given.begin(), given.end(), std::size_t{0});
    std::vector<std::size_t> prefix;
    forEachOrder(prefix, given, [&](const std::vector<std::size_t>& order) {
        std::vector<Field> ordered;
        ordered.reserve(order.size());
        for (const auto i : order) ordered.push_back(fields[i]);
        result.push_back(std::move(ordered));
        // False keeps the enumeration going through the last order.
        return false;
    });
    return result;
}

// Calls visit with at most `limit` texts and returns true only if visit accepted one. The buffer
// is reused between calls, so the reference must not be kept.
bool forEachSerialisation(const std::vector<Field>& fields, std::size_t limit,
                          const std::function<bool(const std::string&)>& visit) {
    std::string buffer;
    std::size_t visited = 0;
    bool exhausted = false;
    const bool stopped = serialise(fields, buffer, [&] {
        // Reached on candidate limit + 1. Returning true unwinds the recursion at once, and
        // `exhausted` keeps that from being reported as an accepted candidate.
        if (visited >= limit) {
            exhausted = true;
            return true;
        }
        ++visited;
        return visit(buffer);
    });
    return stopped && !exhausted;
}

// Collects the texts with no practical limit, so the number grows factorially with the fields of
// each unordered level.
std::vector<std::string> permute(const std::vector<Field>& fields) {
    std::vector<std::string> result;
    forEachSerialisation(fields, static_cast<std::size_t>(-1), [&](const std::string& s) {
        result.push_back(s);
        return false;
    });
    return result;
}

namespace {

// Working on bytes is sound because 0x20 never occurs inside a multi-byte UTF-8 sequence. Tabs and
// other whitespace are left alone.
void collapseSpaces(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    text.swap(out);
}

std::string trimUnicodeWhitespace(const std::string& text) {
    const auto scalars = decodeUtf8(text);
    std::size_t from = 0, to = scalars.size();
    while (from < to && isUnicodeWhitespace(scalars[from])) ++from;
    while (to > from && isUnicodeWhitespace(scalars[to - 1])) --to;
    // Re-encode only the kept part (the text is valid UTF-8: grammar output is repaired).
    std::string out;
    out.reserve(text.size());
    for (auto i = from; i < to; ++i) appendUtf8(out, scalars[i]);
    return out;
}

// One pass from left to right that doesn't look at replaced text again: "a  ." with " ." replaced
// by "." gives "a .". `from` must not be empty, or i would stop advancing.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (true) {
        const auto found = text.find(from, i);
        if (found == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, found - i);
        out += to;
        i = found + from.size();
    }
    text.swap(out);
}

}  // namespace

// Tags the text with `classify`, parses the tags into tokens, has `verbalize` speak each token,
// joins the results and repairs the spacing. `post` may be null, which skips that step.
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view separator) {
    // Deleting the text is never success: an output that parses to no token,
    // or a token nothing verbalizes, gives the text back as it was, through
    // the post-process grammar (which speaks what no class read).
    auto unchanged = [&] {
        // If the post-process grammar gives no result either, the input itself is returned. This
        // path skips the space and punctuation steps below.
        if (post) {
            if (auto processed = engine::apply(*post, text)) return std::move(*processed);
        }
        return std::string(text);
    };
    const auto tagged = engine::apply(classify, text);
    if (!tagged) {
        return unchanged();
    }
    TagParser parser(*tagged);
    const auto tokens = parser.fields();
    // tooDeep() means something only once fields() has run, so the parse comes first.
    if (parser.tooDeep() || tokens.empty()) {
        return unchanged();
    }
    std::string joined;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        std::optional<std::string> spoken;
        // Passing a list of one token keeps the tokens in text order and permutes only the fields
        // inside it. The first candidate the verbalizer accepts wins, and at most maxCandidates
        // are tried.
        forEachSerialisation({tokens[t]}, maxCandidates, [&](const std::string& candidate) {
            spoken = engine::apply(verbalize, candidate);
            return spoken.has_value();
        });
        // After the last failed candidate `spoken` is empty. One such token gives up the whole
        // text, rather than dropping a part of it.
        if (!spoken) {
            return unchanged();
        }
        if (t > 0) joined += separator;
        joined += *spoken;
    }
    // Done before the trim and the replacements below, as each of those removes just one space
    // before a mark.
    collapseSpaces(joined);
    auto result = trimUnicodeWhitespace(joined);
    if (post) {
        if (auto processed = engine::apply(*post, result)) {
            result = std::move(*processed);
        }
    }
    // These remove a space before a mark regardless of the input; post_process_punct has to come
    // after them, since it can put the space back where the input had one: "5 ." may become
    // "five." here and "five ." there.
    replaceAll(result, " .", ".");
    replaceAll(result, " ,", ",");
    replaceAll(result, " !", "!");
    replaceAll(result, " ?", "?");
    replaceAll(result, " ;", ";");
    replaceAll(result, " :", ":");
    return post_process_punct(text, result);
}

}  // namespace driver

// ---- Punctuation spacing --------------------------------------------------

namespace {

/// A letter of a word, as one encoded scalar: an ASCII letter or any scalar beyond ASCII (é, ß, क).
bool isWordLetter(const std::string& scalar) {
    return scalar.size() > 1 || (scalar.size() == 1 && std::isalpha(static_cast<unsigned char>(scalar[0])));
}

}  // namespace

// Pairs each ASCII punctuation mark of the input with one in the output and copies the input's
// spacing around it. Marks are never added or removed; only spaces change.
std::string post_process_punct(std::string_view inputText, std::string_view output) {
    std::string input(inputText);
    // Double backticks are read as one double quote when the output holds none, so that they can
    // pair with a quote mark in the output.
    if (input.find("``") != std::string::npos && output.find("``") == std::string_view::npos) {
        std::string replaced;
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (input[i] == '`' && i + 1 < input.size() && input[i + 1] == '`') {
                replaced += '"';
                ++i;
            } else {
                replaced += input[i];
            }
        }
        input.swap(replaced);
    }
    const auto in = decodeUtf8(input);
    // One string per scalar: a space is removed by emptying its entry and added by appending to an
    // entry, so the indices stay put through all the marks.
    std::vector<std::string> out;
    for (const auto c : decodeUtf8(output)) {
        std::string s;
        appendUtf8(s, c);
        out.push_back(std::move(s));
    }
    auto same = [](const std::string& entry, char32_t c) {
        std::string s;
        appendUtf8(s, c);
        return entry == s;
    };
    // Marks are handled one after another in code order, so a later mark sees the spacing already
    // changed for earlier ones.
    for (char32_t p = '!'; p <= '~'; ++p) {
        const bool punctuation = (p >= '!' && p <= '/') || (p >= ':' && p <= '@') || (p >= '[' && p <= '`') ||
                                 (p >= '{' && p <= '~');
        if (!punctuation) continue;
        const std::string mark(1, static_cast<char>(p));
        std::vector<std::size_t> inAt;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] == p) inAt.push_back(i);
        }
        if (inAt.empty()) continue;
        std::vector<std::size_t> outAt;
        for (std::size_t j = 0; j < out.size(); ++j) {
            if (out[j] == mark) outAt.push_back(j);
        }
        // With equal counts the marks can be paired in order even where normalisation changed both
        // neighbours, as in "(5)" and "( five )".
        const bool equal = inAt.size() == outAt.size();
        // Positions of the mark still ahead of i in `in` and of j in `out`;
        // entries after j change only at j + 1, never into or out of the mark.
        std::size_t i = 0, j = 0, nextIn = 0, nextOut = 0;
        while (true) {
            while (nextIn < inAt.size() && inAt[nextIn] < i) ++nextIn;
            if (nextIn == inAt.size() || j >= out.size()) break;
            while (nextOut < outAt.size() && (outAt[nextOut] < j || out[outAt[nextOut]] != mark)) ++nextOut;
            if (nextOut == outAt.size()) break;
            j = outAt[nextOut];
            i = inAt[nextIn];
            // One equal neighbour on either side is enough to take the two marks as the same one.
            const bool valid = (i > 0 && j > 0 && same(out[j - 1], in[i - 1])) ||
                               (i + 1 < in.size() && j + 1 < out.size() && same(out[j + 1], in[i + 1]));
            // A mark the output holds inside a word (quarante-cinq, l'eau) where the input's stood apart is
            // the output's own, whatever the counts: spacing it as the input would split the word.
            const bool insideWord = j > 0 && j + 1 < out.size() && isWordLetter(out[j - 1]) &&
                                    isWordLetter(out[j + 1]) &&
                                    ((i > 0 && in[i - 1] == U' ') || (i + 1 < in.size() && in[i + 1] == U' '));
            // Only i moves on, so the same output mark is tried against the next input mark. For
            // "3-4 a-b" and "three to four a-b" the first hyphen finds no equal neighbour and the
            // counts are 2 and 1, so the output's hyphen pairs with the input's second.
            if (!valid && (!equal || insideWord)) {
                ++i;
                continue;
            }
            // Left side, skipped when either mark starts its text. For "(5)" and "( five )" the
            // closing bracket follows 5 in the input, so the space before it is emptied.
            if (i > 0 && j > 0) {
                if (out[j - 1] == " " && in[i - 1] != U' ') {
                    out[j - 1].clear();
                } else if (out[j - 1] != " " && in[i - 1] == U' ') {
                    out[j - 1] += ' ';
                }
            }
            // Right side, skipped when either mark ends its text. An added space goes on the
            // mark's own entry, leaving the next entry untouched.
            if (i + 1 < in.size() && j + 1 < out.size()) {
                if (out[j + 1] == " " && in[i + 1] != U' ') {
                    out[j + 1].clear();
                } else if (out[j + 1] != " " && in[i + 1] == U' ') {
                    out[j] += ' ';
                }
            }
            ++i;
            ++j;
        }
    }
    std::string joined;
    for (const auto& entry : out) joined += entry;
    std::string collapsed;
    collapsed.reserve(joined.size());
    // Spaces appended for neighbouring marks can meet, so runs are cut to one; runs that `output`
    // already had shrink as well.
    for (const char c : joined) {
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
        collapsed += c;
    }
    return collapsed;
}

}  // namespace fst_text_normalizer
