// The grammar generator's building blocks over OpenFst.
#include "GrammarKit.hpp"

#include <fst/arcsort.h>
#include <fst/closure.h>
#include <fst/compose.h>
#include <fst/concat.h>
#include <fst/connect.h>
#include <fst/determinize.h>
#include <fst/difference.h>
#include <fst/encode.h>
#include <fst/minimize.h>
#include <fst/project.h>
#include <fst/rmepsilon.h>
#include <fst/shortest-path.h>
#include <fst/union.h>
#include <zlib.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace grammars {

namespace {

// Accepts only the empty string, at no cost. It is the neutral element for concatenation, so
// concat, repeat and optional start from it.
Fst emptyString() {
    Fst f;
    const auto s = f.AddState();
    f.SetStart(s);
    f.SetFinal(s, fst::TropicalWeight::One());
    return f;
}

}  // namespace

// Builds a single chain that pairs the two strings byte by byte and pads the shorter with label 0,
// which OpenFst reads as epsilon. For "ab" and "x" the arcs are a:x and b:0. Two empty strings
// give one state that is both start and final.
Fst pairPath(const std::string& in, const std::string& out) {
    Fst f;
    auto state = f.AddState();
    f.SetStart(state);
    const auto length = std::max(in.size(), out.size());
    for (std::size_t i = 0; i < length; ++i) {
        // The cast through unsigned char keeps bytes from 0x80 up as positive labels; OpenFst
        // reserves negative labels.
        const int il = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
        const int ol = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
        const auto next = f.AddState();
        f.AddArc(state, fst::StdArc(il, ol, fst::TropicalWeight::One(), next));
        state = next;
    }
    f.SetFinal(state, fst::TropicalWeight::One());
    return f;
}

Fst accept(const std::string& text) { return pairPath(text, text); }
// The output follows the whole input, so that the inputs of a string map
// share their prefixes and reading stays deterministic.
Fst cross(const std::string& in, const std::string& out) { return concat({pairPath(in, ""), pairPath("", out)}); }
Fst insert(const std::string& text) { return pairPath("", text); }
Fst remove(const std::string& text) { return pairPath(text, ""); }

// Rewrites every arc's labels: keepInput keeps the input label and clears
// the output one, otherwise the output label moves to the output side only.
void relabel(Fst& f, bool keepInput) {
    for (fst::StateIterator<Fst> states(f); !states.Done(); states.Next()) {
        for (fst::MutableArcIterator<Fst> arcs(&f, states.Value()); !arcs.Done(); arcs.Next()) {
            auto arc = arcs.Value();
            if (keepInput) {
                arc.olabel = 0;
            } else {
                arc.ilabel = 0;
            }
            arcs.SetValue(arc);
        }
    }
}

// The result reads what f reads, with the same weights, and writes nothing.
Fst removeOutput(const Fst& f) {
    Fst r(f);
    fst::Project(&r, fst::ProjectType::INPUT);
    relabel(r, true);
    return r;
}

// Pairs any string a reads with any string b writes. The whole input side comes first, then the
// output side on arcs that read nothing, and the weights of both add up.
Fst cross(const Fst& a, const Fst& b) {
    Fst in = removeOutput(a);
    Fst out(b);
    fst::Project(&out, fst::ProjectType::OUTPUT);
    relabel(out, false);
    return in + out;
}

// Reads one byte of the set and copies it. An empty set leaves the final state unreachable, so
// nothing is accepted.
Fst anyOf(const std::string& bytes) {
    Fst f;
    const auto s = f.AddState();
    const auto e = f.AddState();
    f.SetStart(s);
    f.SetFinal(e, fst::TropicalWeight::One());
    for (const char c : bytes) {
        const int l = static_cast<unsigned char>(c);
        f.AddArc(s, fst::StdArc(l, l, fst::TropicalWeight::One(), e));
    }
    return f;
}

Fst byteRange(int lo, int hi) {
    std::string bytes;
    // The counter is an int, so the loop also ends when hi is 0xFF. Both ends are included, and lo
    // above hi accepts nothing.
    for (int b = lo; b <= hi; ++b) bytes += static_cast<char>(b);
    return anyOf(bytes);
}

// Accepts one character as a lead byte plus the number of continuation bytes that lead calls for.
// Only ASCII bytes in except have an effect, as the multi-byte branches never consult it.
Fst utf8CharExcept(const std::string& except) {
    std::string ascii;
    // Starts at 1 because label 0 would be an epsilon, not a byte.
    for (int b = 1; b < 0x80; ++b) {
        if (except.find(static_cast<char>(b)) == std::string::npos) ascii += static_cast<char>(b);
    }
    const Fst tail = byteRange(0x80, 0xBF);
    return optimize(unite({anyOf(ascii), byteRange(0xC2, 0xDF) + tail, byteRange(0xE0, 0xEF) + tail + tail,
                           byteRange(0xF0, 0xF4) + tail + tail + tail}));
}

Fst stringMap(const Pairs& pairs) {
    std::vector<Fst> parts;
    parts.reserve(pairs.size());
    for (const auto& [in, out] : pairs) parts.push_back(cross(in, out));
    // Since cross writes only after reading, "ab" and "ac" begin with the same a:0 arc, which
    // optimize can merge. An input listed twice with different outputs keeps both readings.
    return optimize(unite(parts));
}

Fst unite(const std::vector<Fst>& parts) {
    // A union of nothing accepts nothing: the one state is a start but never final. This differs
    // from an empty concat, which accepts the empty string.
    if (parts.empty()) {
        Fst none;
        none.AddState();
        none.SetStart(0);
        return none;
    }
    Fst f(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) fst::Union(&f, parts[i]);
    return f;
}

Fst unite(std::initializer_list<Fst> parts) { return unite(std::vector<Fst>(parts)); }

Fst concat(std::initializer_list<Fst> parts) {
    Fst f = emptyString();
    bool first = true;
    for (const auto& part : parts) {
        if (first) {
            f = part;
            first = false;
        } else {
            fst::Concat(&f, part);
        }
    }
    return f;
}

Fst star(const Fst& f) {
    Fst r(f);
    fst::Closure(&r, fst::CLOSURE_STAR);
    return r;
}

Fst plus(const Fst& f) {
    Fst r(f);
    fst::Closure(&r, fst::CLOSURE_PLUS);
    return r;
}

Fst optional(const Fst& f) { return unite({f, emptyString()}); }

// The cost sits on an epsilon arc after f, so it is added once per pass through f, including each
// turn of a star. transduce takes the lowest total: of two readings costing 1 and 2, the first
// wins.
Fst weighted(const Fst& f, float cost) {
    Fst w;
    const auto s = w.AddState();
    const auto e = w.AddState();
    w.SetStart(s);
    w.SetFinal(e, fst::TropicalWeight::One());
    w.AddArc(s, fst::StdArc(0, 0, fst::TropicalWeight(cost), e));
    return f + w;
}

Fst compose(const Fst& a, const Fst& b) {
    Fst left(a), right(b);
    // Compose matches a's output labels against b's input labels and needs a sorted side to
    // search. Sorting copies leaves the arguments untouched.
    fst::ArcSort(&left, fst::OLabelCompare<fst::StdArc>());
    fst::ArcSort(&right, fst::ILabelCompare<fst::StdArc>());
    Fst out;
    fst::Compose(left, right, &out);
    fst::Connect(&out);
    return out;
}

// Accepts the strings a reads that b does not; outputs of both are dropped, while a's weights
// stay. OpenFst requires the right side to be an unweighted, epsilon-free, deterministic acceptor,
// hence the steps before the call; b itself must carry no weights.
Fst difference(const Fst& a, const Fst& b) {
    Fst right = removeOutput(b);
    fst::Project(&right, fst::ProjectType::INPUT);
    fst::RmEpsilon(&right);
    Fst det;
    fst::Determinize(right, &det);
    fst::ArcSort(&det, fst::ILabelCompare<fst::StdArc>());
    Fst left(a);
    fst::Project(&left, fst::ProjectType::INPUT);
    fst::RmEpsilon(&left);
    fst::ArcSort(&left, fst::OLabelCompare<fst::StdArc>());
    Fst out;
    fst::Difference(left, det, &out);
    fst::Connect(&out);
    return out;
}

Fst repeat(const Fst& f, int n) {
    Fst r = emptyString();
    for (int i = 0; i < n; ++i) r = r + f;
    return r;
}

Fst repeat(const Fst& f, int lo, int hi) {
    Fst r = repeat(f, lo);
    Fst tail = emptyString();
    // Nests the optional copies instead of listing them side by side: lo 1 and hi 3 give
    // f(f(f)?)?. If hi is not above lo, the result is exactly lo copies.
    for (int i = lo; i < hi; ++i) tail = optional(f + tail);
    return r + tail;
}

Fst optimize(const Fst& f) {
    Fst r(f);
    fst::RmEpsilon(&r);
    // Encoding folds input label, output label and weight into one symbol, so determinization sees
    // a plain unweighted acceptor and terminates. The result is therefore deterministic over those
    // triples, not over input alone: two arcs may still read the same byte with different outputs.
    fst::EncodeMapper<fst::StdArc> encoder(fst::kEncodeLabels | fst::kEncodeWeights, fst::ENCODE);
    fst::Encode(&r, &encoder);
    Fst det;
    fst::Determinize(r, &det);
    fst::Minimize(&det);
    fst::Decode(&det, encoder);
    fst::RmEpsilon(&det);
    fst::Connect(&det);
    fst::ArcSort(&det, fst::ILabelCompare<fst::StdArc>());
    return det;
}

// Lighter than optimize: epsilon arcs and dead states go and arcs are sorted by input, but
// equivalent states are not merged.
Fst compact(const Fst& f) {
    Fst r(f);
    fst::RmEpsilon(&r);
    fst::Connect(&r);
    fst::ArcSort(&r, fst::ILabelCompare<fst::StdArc>());
    return r;
}

std::string transduce(const Fst& f, const std::string& input) {
    Fst sorted(f);
    fst::ArcSort(&sorted, fst::ILabelCompare<fst::StdArc>());
    Fst composed, best;
    fst::Compose(accept(input), sorted, &composed);
    // Keeps only the cheapest path, so best is a chain and the loop below can follow the first arc
    // of each state.
    fst::ShortestPath(composed, &best);
    std::string out;
    auto state = best.Start();
    // With no path from start to final the result has no start state; this is how unreadable input
    // shows up.
    if (state == fst::kNoStateId) throw std::runtime_error("no reading of " + input);
    while (best.Final(state) == fst::TropicalWeight::Zero()) {
        fst::ArcIterator<Fst> arc(best, state);
        if (arc.Done()) throw std::runtime_error("no reading of " + input);
        // Labels are bytes, so a multi-byte character is put together over several arcs; label 0
        // writes nothing.
        if (arc.Value().olabel != 0) out += static_cast<char>(arc.Value().olabel);
        state = arc.Value().nextstate;
    }
    return out;
}

// The engine relaxes a composition's states once, in depth-first order, which
// is exact only when the composition has no cycle; with a linear input, a
// cycle there is a cycle of grammar arcs that read nothing. A grammar with one
// is refused here, before it can be embedded.
void requireNoInputEpsilonCycle(const Fst& f, const std::string& memberName) {
    // A state is open while it is on the stack and done once all its arcs have been followed.
    enum : unsigned char { unseen, open, done };
    const auto states = static_cast<std::size_t>(f.NumStates());
    std::vector<unsigned char> mark(states, unseen);
    std::vector<std::pair<int, fst::ArcIterator<Fst>>> stack;
    // Each state is tried as a root, so cycles that the start state cannot reach by epsilon arcs
    // alone are found too.
    for (int root = 0; root < static_cast<int>(states); ++root) {
        if (mark[static_cast<std::size_t>(root)] != unseen) continue;
        mark[static_cast<std::size_t>(root)] = open;
        stack.emplace_back(root, fst::ArcIterator<Fst>(f, root));
        while (!stack.empty()) {
            auto& [state, arcs] = stack.back();
            if (arcs.Done()) {
                mark[static_cast<std::size_t>(state)] = done;
                stack.pop_back();
                continue;
            }
            const auto arc = arcs.Value();
            // The iterator moves on before anything is pushed, because emplace_back may reallocate
            // the stack and leave state and arcs dangling.
            arcs.Next();
            if (arc.ilabel != 0) continue;
            auto& next = mark[static_cast<std::size_t>(arc.nextstate)];
            // An arc back to an open state closes a cycle, and a self-loop counts. Reaching a done
            // state is harmless: it only means two paths join.
            if (next == open) {
                throw std::runtime_error(memberName + ": arcs that read no input form a cycle through state " +
                                         std::to_string(arc.nextstate));
            }
            if (next == unseen) {
                next = open;
                stack.emplace_back(arc.nextstate, fst::ArcIterator<Fst>(f, arc.nextstate));
            }
        }
    }
}

std::string gzipMember(const Fst& f, const std::string& memberName) {
    requireNoInputEpsilonCycle(f, memberName);
    Fst plain(f);
    plain.SetInputSymbols(nullptr);
    plain.SetOutputSymbols(nullptr);
    std::ostringstream stream;
    fst::FstWriteOptions options(memberName);
    if (!plain.Write(stream, options)) {
        throw std::runtime_error("could not write " + memberName);
    }
    const std::string payload = stream.str();
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of a zlib one.
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflate");
    }
    // The zeroed header leaves the modification time unset, so the bytes do not depend on when
    // they were made.
    gz_header header{};
    std::string name = memberName;
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.os = 3;
    // Must come after initialisation and before the first deflate call. zlib keeps the pointer, so
    // header and name have to outlive the compression.
    deflateSetHeader(&z, &header);
    // The buffer is sized for the worst case because a single deflate call with Z_FINISH has to
    // take everything; the resize below trims it to the bytes written.
    std::string out(deflateBound(&z, payload.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    z.avail_in = static_cast<uInt>(payload.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace grammars
