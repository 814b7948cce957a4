#pragma once
// A compiled normalisation grammar: a weighted transducer over UTF-8 bytes
// (label 1..255 is that byte, 0 is epsilon; weights are tropical costs), read
// from a gzip member holding an OpenFst binary "vector" file with "standard"
// arcs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace fst_text_normalizer {

/// A grammar that does not decompress or does not parse.
class GrammarError : public std::runtime_error {
public:
    enum class Kind { gzip, binary };
    GrammarError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct GrammarArc {
    std::int32_t ilabel = 0;
    std::int32_t olabel = 0;
    float weight = 0;
    std::int32_t nextState = 0;
};

/// Immutable after loading; shared by any number of threads without locks.
class Grammar {
public:
    static constexpr float infinity = std::numeric_limits<float>::infinity();

    std::int32_t start() const { return start_; }
    std::size_t stateCount() const { return finals_.size(); }
    /// +infinity for a state that is not final.
    float finalWeight(std::int32_t state) const { return finals_[static_cast<std::size_t>(state)]; }
    /// The state's arcs, those with input label 0 first, then by input label
    /// (in file order among equal labels).
    std::span<const GrammarArc> arcs(std::int32_t state) const {
        const auto s = static_cast<std::size_t>(state);
        return {arcs_.data() + states_[s].firstArc, states_[s + 1].firstArc - states_[s].firstArc};
    }
    /// The arcs of `state` whose input label is `label`.
    std::span<const GrammarArc> arcsWithInput(std::int32_t state, std::int32_t label) const;
    /// Whether a path from `state` can read `byte` next, after epsilon-input
    /// arcs only: a state that cannot is dead wherever that byte comes next.
    bool canRead(std::int32_t state, unsigned char byte) const {
        const auto& set = firstSets_[states_[static_cast<std::size_t>(state)].firstSet];
        return (set[byte >> 6] >> (byte & 63)) & 1u;
    }
    /// Whether arcs that read no input form no cycle; then `epsilonRank`
    /// orders the states so that each such arc leads to a higher rank.
    bool hasEpsilonOrder() const { return hasEpsilonOrder_; }
    std::uint32_t epsilonRank(std::int32_t state) const { return states_[static_cast<std::size_t>(state)].epsilonRank; }
    /// With an epsilon order: the first state from `state` on that is not a
    /// pass-through (a state other than the start, not final, entered by one
    /// arc of the grammar and left by one arc that reads nothing at no
    /// cost); `state` itself when it is none.
    std::int32_t passThroughEnd(std::int32_t state) const {
        return states_[static_cast<std::size_t>(state)].passThroughEnd;
    }
    std::uint64_t properties() const { return properties_; }
    std::size_t arcCount() const { return arcs_.size(); }
    /// Bytes held by the loaded form.
    std::size_t memoryBytes() const;

private:
    friend Grammar parseGrammarBinary(std::span<const std::uint8_t> bytes);
    // The next-byte sets, the epsilon order and the pass-through states.
    void computeSearchData();
    std::int32_t start_ = -1;
    std::uint64_t properties_ = 0;
    // What a search reads of a state, side by side.
    struct StateEntry {
        std::uint32_t firstArc = 0;
        std::uint32_t firstSet = 0;  // into firstSets_
        std::uint32_t epsilonRank = 0;
        std::int32_t passThroughEnd = 0;
    };
    std::vector<float> finals_;
    std::vector<StateEntry> states_{StateEntry{}};  // one more than the states: the end of the last one's arcs
    std::vector<GrammarArc> arcs_;
    std::vector<std::array<std::uint64_t, 4>> firstSets_;  // distinct sets of next bytes
    bool hasEpsilonOrder_ = false;
};

/// Decompresses one gzip member (RFC 1952) whole; trailing bytes after the
/// member are ignored. Throws GrammarError (gzip) for damaged data or a
/// payload above `limit` bytes.
std::vector<std::uint8_t> gunzipMember(std::span<const std::uint8_t> member,
                                       std::size_t limit = std::size_t{1} << 30);

/// Parses the OpenFst binary transducer file: magic 0x7eb2fdd6, type
/// "vector", arc type "standard", version 2 or later, no symbol tables.
/// Throws GrammarError (binary).
Grammar parseGrammarBinary(std::span<const std::uint8_t> bytes);

/// A gzip member holding a grammar file: decompresses and parses it.
/// Throws GrammarError.
Grammar parseGrammar(std::span<const std::uint8_t> gzipMember);

/// The loader of the built-in grammars: as parseGrammar, but damaged data
/// stops the process with "bundled grammar is valid gzip" or "bundled
/// grammar is valid OpenFST binary" and the underlying error.
Grammar load_gz(std::span<const std::uint8_t> blob);

}  // namespace fst_text_normalizer
