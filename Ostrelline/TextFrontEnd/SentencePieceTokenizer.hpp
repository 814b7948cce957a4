#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Reads the pieces (text, score and type) out of a SentencePiece model
/// file, a protocol-buffer message; every other field is skipped.
namespace SentencePieceProto {

struct Piece {
    /// The values the file stores; a piece without one is normal.
    enum class Type { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

    std::string piece;
    float score = 0;
    Type type = Type::normal;
    bool operator==(const Piece&) const = default;
};

class ParseError : public platform::Error {
public:
    enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
    explicit ParseError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string description() const override;
    bool operator==(const ParseError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

/// The pieces in file order. Throws `ParseError`: `unexpectedEnd` for a value
/// or record running past its end, `invalidData` for an unsupported wire
/// type, an over-long varint or a length of 2^63 or more, `invalidUtf8` for
/// a piece text that is not UTF-8.
std::vector<Piece> parse(const std::vector<uint8_t>& data);

}  // namespace SentencePieceProto

/// Unigram tokenization: the segmentation of highest total score over the
/// model's pieces. Text matches only normal and user-defined pieces; a
/// character without a piece of its own is unknown, and each run of unknown
/// characters gives the model's unknown piece once (nothing when it has
/// none). Immutable once made; usable from any thread.
class SentencePieceTokenizer {
public:
    /// Throws `SentencePieceProto::ParseError`.
    explicit SentencePieceTokenizer(const std::vector<uint8_t>& modelData);

    /// Piece ids of `text`: blanks become U+2581 and one U+2581 goes in front.
    std::vector<int> encode(std::string_view text) const;
    /// The search on text that already carries the boundary markers. Equal
    /// scores go to the longest piece; an unknown character scores the lowest
    /// piece score less 10. When no segmentation has a finite score (scores
    /// that are not finite), `fallbackEncode` of its scalars.
    std::vector<int> viterbiDecode(std::string_view prepared) const;
    /// The single-scalar piece of each scalar; a run of scalars without one
    /// gives the unknown piece once.
    std::vector<int> fallbackEncode(const std::u32string& scalars) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    /// The id of a piece text can match (canonically equivalent texts are one
    /// key; the last of equal pieces wins), or -1.
    int pieceId(std::string_view piece) const;
    /// The first piece of the unknown type, or -1.
    int unknownId() const { return unknownId_; }
    /// The largest number of Unicode scalars in a piece text.
    std::size_t maxPieceLength() const { return maxPieceLength_; }

private:
    int lookup(const std::u32string& scalars, std::size_t start, std::size_t length) const;
    /// `ids` with every run of -1 (unknown characters) as one unknown piece.
    std::vector<int> withUnknownRuns(const std::vector<int>& ids) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int> pieceToId_;
    std::size_t maxPieceLength_ = 0;
    int unknownId_ = -1;
    float unknownScore_ = -10;
};

}  // namespace ostrelline
