// The SentencePiece model reader and tokenizer.
#include "Ostrelline/TextFrontEnd/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/foundation/Text.hpp"

namespace text = platform::text;

namespace ostrelline {

namespace SentencePieceProto {

// Reads a SentencePiece model from its protobuf bytes and splits text into the ids of its pieces.
// The parse function walks the records and collects the pieces in file order, and the tokenizer
// uses a piece's position there as its id. The constructor builds the lookup table and the score
// for unknown characters, which the const encoding methods then only read. To encode, the text
// gets its boundary markers, a Viterbi search finds the split with the highest total score, and
// runs of unknown characters shrink to one id.
std::string ParseError::description() const {
    switch (kind_) {
        case Kind::invalidData: return "invalidData";
        case Kind::unexpectedEnd: return "unexpectedEnd";
        case Kind::invalidUtf8: return "invalidUtf8";
    }
    return "invalidData";
}

namespace {

// Protobuf wire types, held in the low three bits of a field key, with the field number above
// them. Any other value, including the old group types 3 and 4, is refused as invalid data.
constexpr uint64_t wireVarint = 0;
constexpr uint64_t wireFixed64 = 1;
constexpr uint64_t wireLengthDelimited = 2;
constexpr uint64_t wireFixed32 = 5;

/// A varint of at most ten bytes read before `count`.
uint64_t readVarint(const uint8_t* bytes, std::size_t count, std::size_t& offset) {
    uint64_t value = 0;
    for (int index = 0; index < 10; ++index) {
        if (offset >= count) {
            offset = count;
            throw ParseError(ParseError::Kind::unexpectedEnd);
        }
        const uint8_t byte = bytes[offset++];
        // Nine bytes have filled 63 bits, so the tenth can add only bit 63 and may not announce
        // another byte.
        if (index == 9) {
            if (byte & 0x80) throw ParseError(ParseError::Kind::invalidData);
            return value | (static_cast<uint64_t>(byte & 1) << 63);
        }
        // Each byte carries seven bits, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * index);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

/// Moves past `size` bytes that must lie before `end`.
void skip(std::size_t& offset, std::size_t end, uint64_t size) {
    // Comparing with the bytes left, rather than adding to the offset, keeps a huge size from
    // overflowing. It relies on the offset never being past the end.
    if (size > end - offset) throw ParseError(ParseError::Kind::unexpectedEnd);
    offset += static_cast<std::size_t>(size);
}

/// A length prefix; the record it announces must end by `end`.
std::size_t readLength(const uint8_t* bytes, std::size_t end, std::size_t& offset) {
    const uint64_t length = readVarint(bytes, end, offset);
    if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw ParseError(ParseError::Kind::invalidData);
    }
    if (length > end - offset) throw ParseError(ParseError::Kind::unexpectedEnd);
    return static_cast<std::size_t>(length);
}

Piece parsePiece(const uint8_t* bytes, std::size_t start, std::size_t end) {
    Piece piece;
    // All reads stop at the end of this record, so a damaged piece cannot run into the next.
    // Fields other than 1 (text), 2 (score) and 3 (type) are stepped over, and a repeated field
    // overrides the earlier one.
    std::size_t offset = start;
    while (offset < end) {
        const uint64_t key = readVarint(bytes, end, offset);
        const uint64_t field = key >> 3;
        switch (key & 7) {
            case wireVarint: {
                const uint64_t value = readVarint(bytes, end, offset);
                // Types outside the enumeration keep their value, and text
                // matches none of them.
                if (field == 3) piece.type = static_cast<Piece::Type>(static_cast<int>(std::min<uint64_t>(value, 1000)));
                break;
            }
            case wireFixed64: skip(offset, end, 8); break;
            case wireLengthDelimited: {
                const std::size_t length = readLength(bytes, end, offset);
                if (field == 1) {
                    const std::string_view raw(reinterpret_cast<const char*>(bytes + offset), length);
                    if (!text::isValidUTF8(raw)) throw ParseError(ParseError::Kind::invalidUtf8);
                    piece.piece = std::string(raw);
                }
                offset += length;
                break;
            }
            case wireFixed32: {
                // The position is kept because skip moves the offset on; skip also makes sure that
                // the four bytes exist before they are read.
                const std::size_t at = offset;
                skip(offset, end, 4);
                if (field == 2) {
                    uint32_t bits = 0;
                    // The bytes are stored lowest first and are put together from the top down,
                    // whatever the byte order of the machine: 00 00 80 BF gives 0xBF800000, which
                    // is -1.0.
                    for (int i = 3; i >= 0; --i) bits = (bits << 8) | bytes[at + static_cast<std::size_t>(i)];
                    piece.score = std::bit_cast<float>(bits);
                }
                break;
            }
            default: throw ParseError(ParseError::Kind::invalidData);
        }
    }
    return piece;
}

}  // namespace

std::vector<Piece> parse(const std::vector<uint8_t>& data) {
    std::vector<Piece> pieces;
    const uint8_t* bytes = data.data();
    const std::size_t end = data.size();
    std::size_t offset = 0;
    while (offset < end) {
        const uint64_t key = readVarint(bytes, end, offset);
        switch (key & 7) {
            case wireVarint: readVarint(bytes, end, offset); break;
            case wireFixed64: skip(offset, end, 8); break;
            case wireFixed32: skip(offset, end, 4); break;
            case wireLengthDelimited: {
                const std::size_t length = readLength(bytes, end, offset);
                // Field 1 of the model is a piece. Each one must be appended, even those that
                // stand for no text, or the ids of all later pieces would shift.
                if ((key >> 3) == 1) pieces.push_back(parsePiece(bytes, offset, offset + length));
                offset += length;
                break;
            }
            default: throw ParseError(ParseError::Kind::invalidData);
        }
    }
    return pieces;
}

}  // namespace SentencePieceProto

namespace {

constexpr char32_t boundaryMarker = U'\u2581';

/// The dictionary key of a piece text: platform strings compare by canonical
/// equivalence, so keys are in NFC (ASCII is its own NFC form).
std::string keyOf(std::string_view piece) {
    // Table keys and looked-up texts both pass through here, so the two must keep using the same
    // form.
    for (const unsigned char c : piece) {
        if (c >= 0x80) return text::nfc(piece);
    }
    return std::string(piece);
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(const std::vector<uint8_t>& modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    using Type = SentencePieceProto::Piece::Type;
    float lowest = 0;
    bool anyScore = false;
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const auto& piece = pieces_[id];
        // Infinite and NaN scores are left out, since one of them would spoil the unknown score
        // derived from the lowest.
        if (std::isfinite(piece.score)) {
            lowest = anyScore ? std::min(lowest, piece.score) : piece.score;
            anyScore = true;
        }
        // The first piece of type unknown wins.
        if (piece.type == Type::unknown && unknownId_ < 0) unknownId_ = static_cast<int>(id);
        // Unknown, control, unused and byte pieces stand for no text.
        if (piece.type != Type::normal && piece.type != Type::userDefined) continue;
        // If two pieces share a key, the later id replaces the earlier one.
        pieceToId_[keyOf(piece.piece)] = static_cast<int>(id);
        maxPieceLength_ = std::max(maxPieceLength_, text::scalarCount(piece.piece));
    }
    // Ten below the lowest finite score, so a single unknown character costs more than any such
    // piece: a lowest score of -12.5 gives -22.5. Without any finite score it is -10.
    unknownScore_ = lowest - 10;
}

int SentencePieceTokenizer::pieceId(std::string_view piece) const {
    // Control, unused, byte and unknown pieces were never entered in the table, so their texts
    // give -1 as well.
    const auto found = pieceToId_.find(keyOf(piece));
    return found == pieceToId_.end() ? -1 : found->second;
}

int SentencePieceTokenizer::lookup(const std::u32string& scalars, std::size_t start, std::size_t length) const {
    return pieceId(text::fromUTF32(std::u32string_view(scalars).substr(start, length)));
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view input) const {
    if (input.empty()) return {};
    // The text starts with a marker as if a blank came before it, so "a b" is prepared as "▁a▁b"
    // and a first word matches the same pieces as a later one.
    std::u32string prepared(1, boundaryMarker);
    for (const char32_t scalar : text::toUTF32(input)) prepared.push_back(scalar == U' ' ? boundaryMarker : scalar);
    return viterbiDecode(text::fromUTF32(prepared));
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(std::string_view prepared) const {
    const std::u32string scalars = text::toUTF32(prepared);
    const std::size_t n = scalars.size();
    if (n == 0) return {};
    // Scores add up in 32-bit floats, as the model stores them.
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    struct Back {
        int id = 0;  // -1: an unknown character
        std::size_t start = 0;
    };
    // best[j] is the highest score of any split of the first j scalars, and back[j] holds the last
    // piece of that split and where it starts.
    std::vector<float> best(n + 1, negativeInfinity);
    std::vector<Back> back(n + 1);
    best[0] = 0;
    const auto offer = [&](std::size_t c, std::size_t length, int id, float score) {
        const float candidate = best[c] + score;
        const std::size_t j = c + length;
        // On a tie the first offer stays. Starts are tried in rising order, so that is the split
        // whose last piece is longest. A NaN score fails the comparison and is never taken.
        if (candidate > best[j]) {
            best[j] = candidate;
            back[j] = {id, c};
        }
    };
    for (std::size_t c = 0; c < n; ++c) {
        // No split ends here, so no piece can start here.
        if (!std::isfinite(best[c])) continue;
        const std::size_t longest = std::min(maxPieceLength_, n - c);
        bool single = false;
        for (std::size_t length = 1; length <= longest; ++length) {
            const int id = lookup(scalars, c, length);
            if (id < 0) continue;
            single = single || length == 1;
            offer(c, length, id, pieces_[static_cast<std::size_t>(id)].score);
        }
        // Where no one-character piece exists, a step over a single unknown character keeps the
        // rest of the text reachable.
        if (!single) offer(c, 1, -1, unknownScore_);
    }
    // The end can stay out of reach when a one-character piece has a score that is not finite: it
    // blocks the unknown step without offering a usable one.
    if (!std::isfinite(best[n])) return fallbackEncode(scalars);
    std::vector<int> ids;
    // Follows the starts back from the end; each lies before its position, so the walk ends at 0
    // and yields the ids in reverse.
    for (std::size_t position = n; position > 0; position = back[position].start) ids.push_back(back[position].id);
    std::reverse(ids.begin(), ids.end());
    return withUnknownRuns(ids);
}

std::vector<int> SentencePieceTokenizer::fallbackEncode(const std::u32string& scalars) const {
    std::vector<int> ids;
    ids.reserve(scalars.size());
    // Takes one scalar at a time and ignores the scores; a scalar without a piece gives -1.
    for (std::size_t i = 0; i < scalars.size(); ++i) ids.push_back(lookup(scalars, i, 1));
    return withUnknownRuns(ids);
}

std::vector<int> SentencePieceTokenizer::withUnknownRuns(const std::vector<int>& ids) const {
    std::vector<int> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] >= 0) {
            out.push_back(ids[i]);
        } else if ((i == 0 || ids[i - 1] >= 0) && unknownId_ >= 0) {
            out.push_back(unknownId_);
        }
    }
    return out;
}

}  // namespace ostrelline
