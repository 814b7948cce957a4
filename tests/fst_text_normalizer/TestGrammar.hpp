/*
 * Builds small weighted transducers in memory and turns them into the bytes a grammar loader would
 * read. A caller adds states, joins them with arcs or whole paths and sets `start`; `binary` then
 * writes header and states, and `gzip` compresses that result. State numbers are indexes into two
 * parallel vectors, so states have to be added through `addState` before arcs refer to them.
 */
#pragma once
// Grammars written by the tests: transducers built state by state or from
// string pairs, serialised in the OpenFst binary vector format and gzipped.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace fst_text_normalizer::testing {

struct TestArc {
    std::int32_t ilabel, olabel;
    float weight;
    std::int32_t next;
};

class TestFst {
public:
    // Infinite cost marks a state where no path may end, so a state is not final unless given a
    // weight.
    static constexpr float none = std::numeric_limits<float>::infinity();

    // Both vectors grow by one here, which keeps a state's weight and arcs under the same index.
    std::int32_t addState(float finalWeight = none) {
        finals.push_back(finalWeight);
        arcs.emplace_back();
        return static_cast<std::int32_t>(finals.size() - 1);
    }
    void arc(std::int32_t from, std::int32_t ilabel, std::int32_t olabel, float weight, std::int32_t to) {
        arcs[static_cast<std::size_t>(from)].push_back({ilabel, olabel, weight, to});
    }
    /// A path from `from` reading `in` and writing `out` (byte against byte,
    /// the shorter side padded with epsilons), ending in a new state with
    /// `finalWeight`; the cost sits on the first arc.
    std::int32_t path(std::int32_t from, const std::string& in, const std::string& out, float cost = 0,
                      float finalWeight = 0) {
        auto state = from;
        const auto length = std::max(in.size(), out.size());
        // For "ab" to "x" with cost 2 this adds a:x/2, then b:0/0, and only the second new state
        // gets the final weight.
        for (std::size_t i = 0; i < length; ++i) {
            const auto next = addState(i + 1 == length ? finalWeight : none);
            // Without the unsigned cast, bytes above 127 could become negative labels; label 0 is
            // epsilon.
            arc(state, i < in.size() ? static_cast<unsigned char>(in[i]) : 0,
                i < out.size() ? static_cast<unsigned char>(out[i]) : 0, i == 0 ? cost : 0, next);
            state = next;
        }
        // Two empty strings add no state, so `from` itself becomes final and is returned.
        if (length == 0) finals[static_cast<std::size_t>(from)] = finalWeight;
        return state;
    }
    /// A grammar mapping each input exactly to its output.
    static TestFst pairs(const std::vector<std::pair<std::string, std::string>>& mapping) {
        TestFst f;
        f.start = f.addState();
        // Paths share only the start state: common prefixes are not merged.
        for (const auto& [in, out] : mapping) f.path(f.start, in, out);
        return f;
    }

    std::vector<std::uint8_t> binary(std::int32_t version = 2, const std::string& type = "vector",
                                     const std::string& arcType = "standard") const {
        std::vector<std::uint8_t> out;
        // Copies the value's own bytes, so the argument's type decides the width of the field;
        // hence the explicit casts below.
        auto put = [&](const auto& value) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
            out.insert(out.end(), p, p + sizeof(value));
        };
        auto putString = [&](const std::string& s) {
            put(static_cast<std::int32_t>(s.size()));
            out.insert(out.end(), s.begin(), s.end());
        };
        put(std::int32_t{0x7eb2fdd6});
        putString(type);
        putString(arcType);
        put(version);
        put(std::int32_t{0});
        put(std::uint64_t{3});
        put(static_cast<std::int64_t>(start));
        put(static_cast<std::int64_t>(finals.size()));
        // The header holds the arc count, so it is summed before any state is written.
        std::int64_t total = 0;
        for (const auto& list : arcs) total += static_cast<std::int64_t>(list.size());
        put(total);
        for (std::size_t s = 0; s < finals.size(); ++s) {
            put(finals[s]);
            put(static_cast<std::int64_t>(arcs[s].size()));
            for (const auto& a : arcs[s]) {
                put(a.ilabel);
                put(a.olabel);
                put(a.weight);
                put(a.next);
            }
        }
        return out;
    }

    std::vector<std::uint8_t> gzip(int version = 2) const { return gzipBytes(binary(version)); }

    static std::vector<std::uint8_t> gzipBytes(const std::vector<std::uint8_t>& payload,
                                               const std::string& memberName = "test.fst") {
        z_stream z{};
        // Adding 16 to the window bits selects a gzip wrapper, which `deflateSetHeader` requires.
        deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        gz_header header{};
        // zlib keeps only a pointer to the name, so this copy must live until `deflate` has run.
        std::string name = memberName;
        header.name = reinterpret_cast<Bytef*>(name.data());
        deflateSetHeader(&z, &header);
        // Sized for the worst case, so that one `Z_FINISH` call can write the whole stream.
        std::vector<std::uint8_t> out(deflateBound(&z, payload.size()) + 64);
        z.next_in = const_cast<Bytef*>(payload.data());
        z.avail_in = static_cast<uInt>(payload.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }

    std::int64_t start = -1;
    std::vector<float> finals;
    std::vector<std::vector<TestArc>> arcs;
};

}  // namespace fst_text_normalizer::testing
