#pragma once
// The grammar generator's building blocks over OpenFst: byte-level acceptors
// and string maps, the rational operations, optimisation, and the writer of
// gzip members. Compiled as C++17 with the generator only.
#include <fst/vector-fst.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace grammars {

using Fst = fst::StdVectorFst;
using Pairs = std::vector<std::pair<std::string, std::string>>;

/// Accepts exactly `text` (output = input).
Fst accept(const std::string& text);
/// Reads `in`, writes `out`, byte against byte.
Fst pairPath(const std::string& in, const std::string& out);
/// Reads `in`, then writes `out`.
Fst cross(const std::string& in, const std::string& out);
/// Reads nothing, writes `text`.
Fst insert(const std::string& text);
/// Reads `text`, writes nothing.
Fst remove(const std::string& text);
/// Every string of the acceptor `a` to every string of `b`.
Fst cross(const Fst& a, const Fst& b);
/// The input side of `f`, its outputs dropped.
Fst removeOutput(const Fst& f);
/// Accepts one of the bytes in `bytes`.
Fst anyOf(const std::string& bytes);
/// Accepts one byte in [lo, hi].
Fst byteRange(int lo, int hi);
/// Accepts one valid UTF-8 character other than the ASCII bytes in `except`.
Fst utf8CharExcept(const std::string& except);
/// The union of string pairs, optimised.
Fst stringMap(const Pairs& pairs);

Fst unite(std::initializer_list<Fst> parts);
Fst unite(const std::vector<Fst>& parts);
Fst concat(std::initializer_list<Fst> parts);
Fst star(const Fst& f);
Fst plus(const Fst& f);
Fst optional(const Fst& f);
/// `f` with `cost` added to every path.
Fst weighted(const Fst& f, float cost);
/// Feeds the output of `a` into `b`.
Fst compose(const Fst& a, const Fst& b);
/// Acceptor difference a − b (both acceptors).
Fst difference(const Fst& a, const Fst& b);
/// `f` repeated exactly n times.
Fst repeat(const Fst& f, int n);
/// `f` repeated between lo and hi times.
Fst repeat(const Fst& f, int lo, int hi);

/// Epsilon removal, determinisation and minimisation over label pairs (and
/// weights), so that equal paths merge; arcs sorted by input label.
Fst optimize(const Fst& f);
/// Epsilon removal and arc sorting only, for machines whose deterministic
/// form would be far larger (numbers read in groups of four, whose spoken
/// scale is known only at the number's end).
Fst compact(const Fst& f);

inline Fst operator|(const Fst& a, const Fst& b) { return unite({a, b}); }
inline Fst operator+(const Fst& a, const Fst& b) { return concat({a, b}); }

/// What `f` writes for `input` on its cheapest path (for spelling a number
/// with the same reader the grammar uses). Throws when `f` cannot read it.
std::string transduce(const Fst& f, const std::string& input);

/// Throws when arcs that read no input form a cycle in `f` (the engine's
/// single relaxation pass needs an acyclic composition).
void requireNoInputEpsilonCycle(const Fst& f, const std::string& memberName);

/// The transducer file, gzip-compressed as a member named `memberName`;
/// refuses a grammar with a cycle of arcs that read no input.
std::string gzipMember(const Fst& f, const std::string& memberName);

}  // namespace grammars
