// The grammar engine: lazy composition of a linear input with a grammar, a
// depth-first processing order, one pass of relaxation, and the read-back of
// the cheapest final state's path.
#include "fst_text_normalizer/Engine.hpp"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fst_text_normalizer::engine {

namespace {

struct ComposedArc {
    std::int32_t olabel;
    float weight;
    std::int32_t next;  // composed state
};

struct ComposedState {
    std::uint32_t position;  // bytes of the text read
    std::int32_t grammarState;
    std::uint32_t firstArc = 0;
    std::uint32_t arcCount = 0;
};

// The composition of the input (a chain of byte states) with the grammar,
// expanded from its start over what the text reaches. Composed states are
// numbered in the order they are discovered.
class Composition {
public:
    Composition(const Grammar& grammar, std::string_view text) : grammar_(grammar), text_(text) {}

    bool build() {
        if (grammar_.start() < 0) {
            return false;
        }
        index_.reserve(64 + text_.size() * 8);
        stateOf(0, grammar_.start());
        // States are expanded in discovery order; arcs of one state stay contiguous.
        for (std::size_t s = 0; s < states_.size(); ++s) {
            const auto position = states_[s].position;
            const auto q = states_[s].grammarState;
            states_[s].firstArc = static_cast<std::uint32_t>(arcs_.size());
            for (const auto& arc : grammar_.arcsWithInput(q, 0)) {
                add(arc, position);
            }
            if (position < text_.size()) {
                const auto byte = static_cast<std::int32_t>(static_cast<unsigned char>(text_[position]));
                if (byte != 0) {
                    for (const auto& arc : grammar_.arcsWithInput(q, byte)) {
                        add(arc, position + 1);
                    }
                }
            }
            states_[s].arcCount = static_cast<std::uint32_t>(arcs_.size()) - states_[s].firstArc;
        }
        return true;
    }

    std::size_t size() const { return states_.size(); }
    const ComposedState& state(std::size_t s) const { return states_[s]; }
    const ComposedArc* arcsOf(std::size_t s) const { return arcs_.data() + states_[s].firstArc; }

    float finalWeight(std::size_t s) const {
        return states_[s].position == text_.size() ? grammar_.finalWeight(states_[s].grammarState) : Grammar::infinity;
    }

private:
    void add(const GrammarArc& arc, std::uint32_t position) {
        // A state that cannot read the next byte is dead: trimmed before it is made.
        if (position < text_.size() && !grammar_.canRead(arc.nextState, static_cast<unsigned char>(text_[position]))) {
            return;
        }
        const auto next = stateOf(position, arc.nextState);
        arcs_.push_back({arc.olabel, arc.weight, next});
    }

    std::int32_t stateOf(std::uint32_t position, std::int32_t grammarState) {
        const auto key = (static_cast<std::uint64_t>(position) << 32) | static_cast<std::uint32_t>(grammarState);
        const auto [it, inserted] = index_.try_emplace(key, static_cast<std::int32_t>(states_.size()));
        if (inserted) {
            states_.push_back({position, grammarState});
        }
        return it->second;
    }

    const Grammar& grammar_;
    std::string_view text_;
    std::vector<ComposedState> states_;
    std::vector<ComposedArc> arcs_;
    std::unordered_map<std::uint64_t, std::int32_t> index_;
};

void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD (maximal
// subparts, as the usual decoders do).
std::string repairUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const auto b = at(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            appendReplacement(out);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need && i + k < n; ++k) {
            const auto c = at(i + k);
            const auto low = k == 1 ? lo : static_cast<unsigned char>(0x80);
            const auto high = k == 1 ? hi : static_cast<unsigned char>(0xBF);
            if (c < low || c > high) {
                break;
            }
        }
        if (k == need + 1) {
            out.append(bytes, i, need + 1);
            i += need + 1;
        } else {
            appendReplacement(out);
            i += k;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> apply(const Grammar& grammar, std::string_view text) {
    Composition composition(grammar, text);
    if (!composition.build() || composition.size() == 0) {
        return std::nullopt;
    }
    const auto count = composition.size();

    // Processing order: iterative depth-first search from the start, states
    // in reverse finishing order (a topological order when acyclic).
    std::vector<std::int32_t> order;
    order.reserve(count);
    {
        std::vector<char> visited(count, 0);
        std::vector<std::pair<std::int32_t, bool>> stack;
        stack.emplace_back(0, false);
        while (!stack.empty()) {
            const auto [s, expanded] = stack.back();
            stack.pop_back();
            if (expanded) {
                order.push_back(s);
                continue;
            }
            if (visited[static_cast<std::size_t>(s)]) {
                continue;
            }
            visited[static_cast<std::size_t>(s)] = 1;
            stack.emplace_back(s, true);
            const auto* arcs = composition.arcsOf(static_cast<std::size_t>(s));
            for (std::uint32_t a = 0; a < composition.state(static_cast<std::size_t>(s)).arcCount; ++a) {
                if (!visited[static_cast<std::size_t>(arcs[a].next)]) {
                    stack.emplace_back(arcs[a].next, false);
                }
            }
        }
    }

    // One pass of relaxation in that order.
    std::vector<float> distance(count, Grammar::infinity);
    struct Predecessor {
        std::int32_t state = -1;
        std::int32_t olabel = 0;
    };
    std::vector<Predecessor> predecessor(count);
    distance[0] = 0;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const auto s = static_cast<std::size_t>(*it);
        if (distance[s] == Grammar::infinity) {
            continue;
        }
        const auto* arcs = composition.arcsOf(s);
        for (std::uint32_t a = 0; a < composition.state(s).arcCount; ++a) {
            const auto candidate = distance[s] + arcs[a].weight;
            const auto next = static_cast<std::size_t>(arcs[a].next);
            if (candidate < distance[next]) {
                distance[next] = candidate;
                predecessor[next] = {static_cast<std::int32_t>(s), arcs[a].olabel};
            }
        }
    }

    // The cheapest final state; the lowest-numbered among equal totals.
    std::int32_t best = -1;
    float bestTotal = Grammar::infinity;
    for (std::size_t s = 0; s < count; ++s) {
        const auto finalWeight = composition.finalWeight(s);
        if (finalWeight == Grammar::infinity || distance[s] == Grammar::infinity) {
            continue;
        }
        const auto total = distance[s] + finalWeight;
        if (total < bestTotal) {
            bestTotal = total;
            best = static_cast<std::int32_t>(s);
        }
    }
    if (best < 0) {
        return std::nullopt;
    }

    // Read the path back; the walk is bounded by the state count, so a
    // predecessor chain that loops (a negative cycle) cannot hang it.
    std::string bytes;
    auto s = best;
    for (std::size_t steps = 0; predecessor[static_cast<std::size_t>(s)].state >= 0 && steps < count; ++steps) {
        const auto& p = predecessor[static_cast<std::size_t>(s)];
        if (p.olabel != 0) {
            bytes += static_cast<char>(static_cast<unsigned char>(p.olabel & 0xFF));
        }
        s = p.state;
    }
    if (bytes.empty()) {
        return std::nullopt;
    }
    std::string forward(bytes.rbegin(), bytes.rend());
    return repairUtf8(forward);
}

}  // namespace fst_text_normalizer::engine
