// Reading the built-in grammars: gzip decompression and the OpenFst binary
// vector-transducer format, checked against the bytes that remain.
#include "fst_text_normalizer/Grammar.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace fst_text_normalizer {

namespace {

// Compared as a native 32-bit integer, like every other number read here, so the file's byte order
// has to match the machine's.
constexpr std::int32_t fstMagic = 0x7eb2fdd6;

// Cursor over bytes it does not own, so the buffer must outlive it. Each read checks the space
// left before moving, which keeps offset_ at or below the size and the subtraction in remaining()
// from wrapping. Any shortfall ends in a GrammarError of kind binary.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - offset_; }

    template <class T>
    T read(const char* what) {
        if (remaining() < sizeof(T)) {
            fail(std::string("truncated file: no room for the ") + what);
        }
        T value;
        // Copied rather than read through a cast pointer because fields are not aligned: after the
        // magic number (4 bytes), a length (4) and "vector" (6), the next integer starts at byte
        // 14.
        std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
        offset_ += sizeof(T);
        return value;
    }

    std::string readString(const char* what) {
        const auto length = read<std::int32_t>(what);
        // The sign is tested first, since a negative length cast to size_t would become a huge
        // number. A zero length is accepted and gives an empty string.
        if (length < 0 || static_cast<std::size_t>(length) > remaining()) {
            fail(std::string("bad length of the ") + what);
        }
        std::string text(reinterpret_cast<const char*>(bytes_.data() + offset_), static_cast<std::size_t>(length));
        offset_ += static_cast<std::size_t>(length);
        return text;
    }

    [[noreturn]] static void fail(const std::string& detail) {
        throw GrammarError(GrammarError::Kind::binary, detail);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

}  // namespace

// Binary search, which relies on the parser having sorted each state's arcs by input label. Label
// 0 gives the epsilon arcs; a label the state lacks gives an empty span.
std::span<const GrammarArc> Grammar::arcsWithInput(std::int32_t state, std::int32_t label) const {
    const auto all = arcs(state);
    const auto [first, last] = std::equal_range(all.begin(), all.end(), label,
        [](const auto& a, const auto& b) {
            // equal_range calls the comparison both ways round, arc against label and label
            // against arc, so the type of the first argument decides which side holds the arc.
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, GrammarArc>) {
                return a.ilabel < b;
            } else {
                return a < b.ilabel;
            }
        });
    return {all.data() + (first - all.begin()), static_cast<std::size_t>(last - first)};
}

// Counts capacity, not size, because reserved but unused room is held too. The sizeof of
// firstSets_[0] is never evaluated, so an empty vector does no harm.
std::size_t Grammar::memoryBytes() const {
    return finals_.capacity() * sizeof(float) + states_.capacity() * sizeof(StateEntry) +
           arcs_.capacity() * sizeof(GrammarArc) + firstSets_.capacity() * sizeof(firstSets_[0]);
}

// Fills in the parts of states_ that the parser leaves at zero. It needs every state and arc in
// place and every nextState in range, because targets are used as indexes unchecked. The epsilon
// order comes first, as both the byte sets and the pass-through ends are settled by walking it
// backwards.
void Grammar::computeSearchData() {
    using Set = std::array<std::uint64_t, 4>;
    const auto n = finals_.size();
    // One pass over the arcs: the bytes each state reads itself, its arcs
    // that read nothing (as a compact list of their targets), and the arcs
    // entering each state.
    std::vector<Set> sets(n, Set{});
    std::vector<std::uint32_t> firstTarget(n + 1, 0);
    std::vector<std::int32_t> targets;
    std::vector<std::uint32_t> pending(n, 0);  // arcs that read nothing into the state, not yet ranked
    std::vector<std::uint32_t> entries(n, 0);
    for (std::size_t s = 0; s < n; ++s) {
        for (const auto& arc : arcs(static_cast<std::int32_t>(s))) {
            const auto next = static_cast<std::size_t>(arc.nextState);
            ++entries[next];
            if (arc.ilabel == 0) {
                targets.push_back(arc.nextState);
                ++pending[next];
            } else if (arc.ilabel >= 1 && arc.ilabel <= 255) {
                // Four 64-bit words hold one bit per byte value, in the layout canRead() tests.
                // Byte 97 sets bit 33 of word 1: 97 >> 6 is 1 and 97 & 63 is 33.
                sets[s][static_cast<unsigned>(arc.ilabel) >> 6] |= std::uint64_t{1} << (arc.ilabel & 63);
            }
        }
        // Targets of state s lie between firstTarget[s] and firstTarget[s + 1]. With two epsilon
        // arcs from state 0 and none from state 1, the offsets are 0, 2, 2.
        firstTarget[s + 1] = static_cast<std::uint32_t>(targets.size());
    }
    auto targetsOf = [&](std::size_t s) {
        return std::span<const std::int32_t>(targets.data() + firstTarget[s], firstTarget[s + 1] - firstTarget[s]);
    };
    // Kahn's order over the arcs that read nothing.
    std::vector<std::int32_t> ready;
    for (std::size_t s = 0; s < n; ++s) {
        // States that no epsilon arc enters can be ranked at once.
        if (pending[s] == 0) ready.push_back(static_cast<std::int32_t>(s));
    }
    std::vector<std::int32_t> byRank;
    byRank.reserve(n);
    while (!ready.empty()) {
        const auto s = static_cast<std::size_t>(ready.back());
        ready.pop_back();
        states_[s].epsilonRank = static_cast<std::uint32_t>(byRank.size());
        byRank.push_back(static_cast<std::int32_t>(s));
        for (const auto t : targetsOf(s)) {
            // Parallel epsilon arcs to one state were counted once each in pending and appear once
            // each in targets, so the count still reaches zero exactly when the last of them is
            // handled.
            if (--pending[static_cast<std::size_t>(t)] == 0) ready.push_back(t);
        }
    }
    // States on an epsilon cycle, or reachable from one by epsilon arcs, never drop to zero
    // pending and stay unranked. A short byRank therefore means a cycle, even if it is one arc
    // from a state to itself.
    hasEpsilonOrder_ = byRank.size() == n;

    // The bytes a state can read after arcs that read nothing.
    if (hasEpsilonOrder_) {
        // From the highest rank down: the states such arcs lead to are settled first.
        for (std::size_t r = n; r-- > 0;) {
            const auto s = static_cast<std::size_t>(byRank[r]);
            for (const auto t : targetsOf(s)) {
                for (int w = 0; w < 4; ++w) sets[s][w] |= sets[static_cast<std::size_t>(t)][w];
            }
        }
    } else {
        // A cycle: along the predecessors until nothing changes.
        std::vector<std::size_t> predStart(n + 1, 0);
        // Counts go one slot to the right, so the running sum below turns them into start offsets:
        // counts 2, 0, 1 become 0, 2, 2, 3.
        for (const auto t : targets) ++predStart[static_cast<std::size_t>(t) + 1];
        for (std::size_t s = 0; s < n; ++s) predStart[s + 1] += predStart[s];
        std::vector<std::int32_t> preds(predStart[n]);
        // A second copy serves as the write position for each state, since predStart itself is
        // still needed as the range limits.
        auto fill = predStart;
        for (std::size_t s = 0; s < n; ++s) {
            for (const auto t : targetsOf(s)) preds[fill[static_cast<std::size_t>(t)]++] = static_cast<std::int32_t>(s);
        }
        std::vector<std::int32_t> work;
        // Every state starts out queued, so each set is passed to its predecessors at least once.
        // The flag keeps a state from being in the list twice, which bounds the list to n entries.
        std::vector<char> queued(n, 1);
        work.reserve(n);
        for (std::size_t s = n; s-- > 0;) work.push_back(static_cast<std::int32_t>(s));
        while (!work.empty()) {
            const auto q = static_cast<std::size_t>(work.back());
            work.pop_back();
            // Cleared before the predecessors are visited, so that a state with an epsilon arc to
            // itself, or one changed later, can be queued again.
            queued[q] = 0;
            for (auto k = predStart[q]; k < predStart[q + 1]; ++k) {
                const auto p = static_cast<std::size_t>(preds[k]);
                bool changed = false;
                for (int w = 0; w < 4; ++w) {
                    const auto merged = sets[p][w] | sets[q][w];
                    // Sets only gain bits and have a fixed size, so changes run out and the loop
                    // ends even on a cycle.
                    if (merged != sets[p][w]) {
                        sets[p][w] = merged;
                        changed = true;
                    }
                }
                if (changed && !queued[p]) {
                    queued[p] = 1;
                    work.push_back(static_cast<std::int32_t>(p));
                }
            }
        }
    }
    // Few distinct sets: keep each once.
    struct SetHash {
        std::size_t operator()(const Set& set) const {
            std::uint64_t h = 0x9E3779B97F4A7C15ull;
            // A hash collision costs only time, because the map still compares whole sets.
            for (const auto w : set) h = (h ^ w) * 0x100000001B3ull;
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    std::unordered_map<Set, std::uint32_t, SetHash> index;
    for (std::size_t s = 0; s < n; ++s) {
        // The index offered is the position the set will take if it is new, so the push_back must
        // follow each insertion for map and vector to agree.
        const auto [it, inserted] = index.try_emplace(sets[s], static_cast<std::uint32_t>(firstSets_.size()));
        if (inserted) firstSets_.push_back(sets[s]);
        states_[s].firstSet = it->second;
    }

    // Pass-through states, from the highest rank down, so that the state
    // their one arc leads to is settled first.
    if (!hasEpsilonOrder_) return;
    for (std::size_t r = n; r-- > 0;) {
        const auto s = byRank[r];
        const auto out = arcs(s);
        // A single entering arc means no other path joins here. The output label is not part of
        // the test, so an arc skipped this way may still write something.
        const bool passThrough = s != start_ && finals_[static_cast<std::size_t>(s)] == infinity &&
                                 entries[static_cast<std::size_t>(s)] == 1 && out.size() == 1 && out[0].ilabel == 0 &&
                                 out[0].weight == 0;
        // The target has a higher rank, so its own end is already known and chains collapse in one
        // step: for pass-through states A and B with A to B to C, B gets C first and A then copies
        // it from B.
        states_[static_cast<std::size_t>(s)].passThroughEnd = passThrough ? passThroughEnd(out[0].nextState) : s;
    }
}

// Inflates in chunks of 64 KiB until zlib reports the end of the member, which it does only once
// the trailer's checksum and length have matched. Each way out after a successful start calls
// inflateEnd first, to release zlib's state.
std::vector<std::uint8_t> gunzipMember(std::span<const std::uint8_t> member, std::size_t limit) {
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip header and trailer, not a zlib one.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        throw GrammarError(GrammarError::Kind::gzip, "the decompressor could not start");
    }
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[1 << 16];
    stream.next_in = const_cast<Bytef*>(member.data());
    std::size_t fed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream.avail_in == 0 && fed < member.size()) {
            // avail_in is a 32-bit count, so a large member is fed in pieces of at most 1 GiB, a
            // new one only when the last is used up.
            const auto piece = std::min<std::size_t>(member.size() - fed, 1u << 30);
            stream.next_in = const_cast<Bytef*>(member.data() + fed);
            stream.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR means no progress was possible. The loop always offers output room and any
        // input left, so here it means the data ran out, as with an empty member.
        if (status != Z_OK && status != Z_STREAM_END) {
            const std::string detail = stream.msg ? stream.msg : (status == Z_BUF_ERROR ? "unexpected end of data" : "corrupt data");
            inflateEnd(&stream);
            throw GrammarError(GrammarError::Kind::gzip, detail);
        }
        const auto produced = sizeof chunk - stream.avail_out;
        // Tested before appending, so the result never grows past the limit; a payload of exactly
        // that size passes.
        if (out.size() + produced > limit) {
            inflateEnd(&stream);
            throw GrammarError(GrammarError::Kind::gzip, "decompressed grammar is larger than the limit");
        }
        out.insert(out.end(), chunk, chunk + produced);
        // Catches data that ends where zlib consumed input without producing output, such as
        // inside the gzip header.
        if (status == Z_OK && produced == 0 && stream.avail_in == 0 && fed == member.size()) {
            inflateEnd(&stream);
            throw GrammarError(GrammarError::Kind::gzip, "unexpected end of data");
        }
    }
    inflateEnd(&stream);
    return out;
}

// Reads the fields strictly in file order, since each read moves the shared cursor. Counts are
// checked against the bytes left before they size anything, so a damaged count fails with an error
// instead of a huge allocation.
Grammar parseGrammarBinary(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    if (reader.read<std::int32_t>("magic number") != fstMagic) {
        Reader::fail("not an OpenFst file (bad magic number)");
    }
    const auto type = reader.readString("transducer type");
    if (type != "vector") {
        Reader::fail("unsupported transducer type \"" + type + "\"");
    }
    const auto arcType = reader.readString("arc type");
    if (arcType != "standard") {
        Reader::fail("unsupported arc type \"" + arcType + "\"");
    }
    const auto version = reader.read<std::int32_t>("version");
    if (version < 2) {
        Reader::fail("unsupported file version " + std::to_string(version));
    }
    const auto flags = reader.read<std::int32_t>("flags");
    if (flags != 0) {
        Reader::fail("unsupported header flags " + std::to_string(flags) + " (symbol tables or alignment)");
    }
    Grammar grammar;
    grammar.properties_ = reader.read<std::uint64_t>("properties");
    const auto start = reader.read<std::int64_t>("start state");
    const auto stateCount = reader.read<std::int64_t>("state count");
    // Read only to move past it; the per-state counts decide how many arcs are read.
    reader.read<std::int64_t>("arc count");
    // Every state record takes at least 12 bytes, every arc 16.
    if (stateCount < 0 || static_cast<std::uint64_t>(stateCount) > reader.remaining() / 12 ||
        stateCount > std::numeric_limits<std::int32_t>::max()) {
        Reader::fail("bad state count " + std::to_string(stateCount));
    }
    // A start of -1 is accepted and marks a grammar without a start state, the only value allowed
    // when there are no states.
    if (start < -1 || start >= stateCount) {
        Reader::fail("bad start state " + std::to_string(start));
    }
    grammar.start_ = static_cast<std::int32_t>(start);
    const auto states = static_cast<std::size_t>(stateCount);
    grammar.finals_.reserve(states);
    // One extra, because states_ already holds an entry before the first state is read.
    grammar.states_.reserve(states + 1);
    for (std::size_t s = 0; s < states; ++s) {
        grammar.finals_.push_back(reader.read<float>("final weight"));
        const auto arcCount = reader.read<std::int64_t>("arc count of a state");
        // Dividing the bytes left, rather than multiplying the count by 16, avoids overflow for
        // absurd counts.
        if (arcCount < 0 || static_cast<std::uint64_t>(arcCount) > reader.remaining() / 16) {
            Reader::fail("bad arc count " + std::to_string(arcCount) + " of state " + std::to_string(s));
        }
        // Where this state's arcs begin, so the sort below leaves those of earlier states alone.
        const auto first = grammar.arcs_.size();
        for (std::int64_t a = 0; a < arcCount; ++a) {
            GrammarArc arc;
            arc.ilabel = reader.read<std::int32_t>("input label");
            arc.olabel = reader.read<std::int32_t>("output label");
            arc.weight = reader.read<float>("arc weight");
            arc.nextState = reader.read<std::int32_t>("next state");
            // Later code indexes by nextState without checks, so this test is what keeps it in
            // bounds. Arcs to states not read yet are fine, as the bound is the declared count.
            if (arc.nextState < 0 || arc.nextState >= stateCount) {
                Reader::fail("arc of state " + std::to_string(s) + " leads to state " + std::to_string(arc.nextState) +
                             " of " + std::to_string(stateCount));
            }
            grammar.arcs_.push_back(arc);
        }
        // Epsilon arcs first, then by input label, so that a state's arcs for
        // one input byte are one range.
        std::stable_sort(grammar.arcs_.begin() + static_cast<std::ptrdiff_t>(first), grammar.arcs_.end(),
                         [](const GrammarArc& a, const GrammarArc& b) { return a.ilabel < b.ilabel; });
        // Arc positions are stored in 32 bits, so the total must fit before the cast below.
        if (grammar.arcs_.size() > std::numeric_limits<std::uint32_t>::max()) {
            Reader::fail("more arcs than a grammar may have");
        }
        // Marks the end of this state's arcs and the start of the next one's. States with 3 and 2
        // arcs give the entries 0, 3, 5.
        grammar.states_.push_back({static_cast<std::uint32_t>(grammar.arcs_.size())});
    }
    grammar.arcs_.shrink_to_fit();
    // Has to wait until all states are read and sorted, since arcs may lead forward and moving
    // them would invalidate nothing but their order.
    grammar.computeSearchData();
    return grammar;
}

Grammar parseGrammar(std::span<const std::uint8_t> gzipMember) {
    const auto payload = gunzipMember(gzipMember);
    return parseGrammarBinary(payload);
}

// Repeats the two steps of parseGrammar in separate try blocks, so the message tells whether
// decompression or parsing failed. Only GrammarError is turned into an abort; other exceptions
// pass through.
Grammar load_gz(std::span<const std::uint8_t> blob) {
    std::vector<std::uint8_t> payload;
    try {
        payload = gunzipMember(blob);
    } catch (const GrammarError& error) {
        std::fprintf(stderr, "bundled grammar is valid gzip: %s\n", error.what());
        std::abort();
    }
    try {
        return parseGrammarBinary(payload);
    } catch (const GrammarError& error) {
        std::fprintf(stderr, "bundled grammar is valid OpenFST binary: %s\n", error.what());
        std::abort();
    }
}

}  // namespace fst_text_normalizer
