// The grammar engine: the cheapest path of a linear input composed with a
// grammar, read back as the path's output, over per-thread buffers reused
// from text to text. The whole lattice (lazy composition, a depth-first
// processing order, one pass of relaxation) defines the result; a search
// position by position finds the same path without keeping the lattice
// whenever that path is the only cheapest one, and hands over otherwise.
#include "fst_text_normalizer/Engine.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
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

struct Predecessor {
    std::int32_t state = -1;
    std::int32_t olabel = 0;
};

// Composed states by (position, grammar state): open addressing with linear
// probing. A slot belongs to the current application only when its stamp is
// the current generation, so the table is never cleared between texts.
class StateIndex {
public:
    // Starts a new, empty index for about `expected` states.
    void reset(std::size_t expected) {
        if (++generation_ == 0) {
            std::fill(slots_.begin(), slots_.end(), Slot{});
            generation_ = 1;
        }
        count_ = 0;
        std::size_t capacity = 64;
        while (capacity < expected * 2) capacity *= 2;
        if (slots_.size() < capacity) allocate(capacity);
    }

    // The number stored for `key`, or inserts `value` and returns it.
    [[gnu::always_inline]] std::int32_t findOrInsert(std::uint64_t key, std::int32_t value, bool& inserted) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        auto i = slotOf(key);
        while (slots_[i].stamp == generation_) {
            if (slots_[i].key == key) {
                inserted = false;
                return slots_[i].value;
            }
            i = (i + 1) & mask_;
        }
        slots_[i] = {key, value, generation_};
        ++count_;
        inserted = true;
        return value;
    }

    // Frees a table grown far beyond what ordinary texts need.
    void trim(std::size_t keepSlots) {
        if (slots_.size() > keepSlots) {
            slots_ = {};
            mask_ = 0;
            shift_ = 64;
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::int32_t value = 0;
        std::uint32_t stamp = 0;
    };

    std::size_t slotOf(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void allocate(std::size_t capacity) {
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64;
        for (auto c = capacity; c > 1; c >>= 1) --shift_;
    }

    void grow() {
        auto old = std::move(slots_);
        allocate(std::max<std::size_t>(64, old.size() * 2));
        for (const auto& slot : old) {
            if (slot.stamp != generation_) continue;
            auto i = slotOf(slot.key);
            while (slots_[i].stamp == generation_) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t count_ = 0;
    std::uint32_t generation_ = 0;
};

// A state of the search by position: a grammar state at one position of
// the text, with its cheapest way in.
struct SearchNode {
    std::int32_t grammarState;
    std::int32_t predecessor;  // node; -1 for the start
    const GrammarArc* arc;     // from the predecessor, then through pass-through states
    float distance;
    std::uint32_t expanded = 0;  // the node's place in the order of expansion, once expanded
    // Two of the cheapest ways here may write different outputs.
    bool ambiguous = false;
};

// The nodes at one position, by grammar state, and those not yet expanded
// in rank order (a min-heap of rank << 32 | node).
struct Layer {
    StateIndex index;
    std::vector<std::uint64_t> pending;
    std::vector<std::int32_t> members;

    void reset() {
        index.reset(64);
        pending.clear();
        members.clear();
    }
};

// What one application needs besides the grammar; kept per thread and
// reused, so that applying a grammar allocates nothing once warm.
struct Workspace {
    std::vector<SearchNode> nodes;
    Layer layers[2];
    std::string outputs[2];         // two outputs being compared
    std::size_t comparedNodes = 0;  // read back for comparisons in this search
    std::vector<ComposedState> states;
    std::vector<ComposedArc> arcs;
    StateIndex index;
    std::vector<std::int32_t> order;
    std::vector<char> visited;
    std::vector<std::int32_t> stack;
    std::vector<float> distance;
    std::vector<Predecessor> predecessor;
    std::string bytes;

    // Gives back the memory of an unusually long text.
    void trim() {
        constexpr std::size_t keep = std::size_t{1} << 18;  // states
        if (states.capacity() > keep || arcs.capacity() > keep * 4 || nodes.capacity() > keep) {
            *this = Workspace{};
            return;
        }
        index.trim(keep * 4);
        for (auto& layer : layers) layer.index.trim(keep * 4);
    }
};

// The composition of the input (a chain of byte states) with the grammar,
// expanded from its start over what the text reaches. Composed states are
// numbered in the order they are discovered; the arcs of one state are
// contiguous, in the grammar's arc order.
class Composition {
public:
    Composition(const Grammar& grammar, std::string_view text, Workspace& work)
        : grammar_(grammar), text_(text), states_(work.states), arcs_(work.arcs), index_(work.index) {
        states_.clear();
        arcs_.clear();
    }

    bool build() {
        if (grammar_.start() < 0) {
            return false;
        }
        index_.reset(64 + text_.size() * 8);
        stateOf(0, grammar_.start());
        const auto length = text_.size();
        const auto* text = reinterpret_cast<const unsigned char*>(text_.data());
        for (std::size_t s = 0; s < states_.size(); ++s) {
            const auto position = states_[s].position;
            const auto first = static_cast<std::uint32_t>(arcs_.size());
            const auto all = grammar_.arcs(states_[s].grammarState);
            const auto* arc = all.data();
            const auto* end = arc + all.size();
            // Epsilon-input arcs come first; they stay at this position.
            const int here = position < length ? text[position] : -1;
            for (; arc != end && arc->ilabel == 0; ++arc) {
                add(*arc, position, here);
            }
            if (here > 0) {
                // The arcs reading this byte: a range of the rest, sorted by input label.
                arc = std::lower_bound(arc, end, here, [](const GrammarArc& a, int label) { return a.ilabel < label; });
                const int after = position + 1 < length ? text[position + 1] : -1;
                for (; arc != end && arc->ilabel == here; ++arc) {
                    add(*arc, position + 1, after);
                }
            }
            states_[s].firstArc = first;
            states_[s].arcCount = static_cast<std::uint32_t>(arcs_.size()) - first;
        }
        return true;
    }

    std::size_t size() const { return states_.size(); }
    std::size_t arcCount() const { return arcs_.size(); }
    const ComposedState& state(std::size_t s) const { return states_[s]; }
    const ComposedArc* arcsOf(std::size_t s) const { return arcs_.data() + states_[s].firstArc; }

    float finalWeight(std::size_t s) const {
        return states_[s].position == text_.size() ? grammar_.finalWeight(states_[s].grammarState) : Grammar::infinity;
    }

private:
    // `nextByte` is the byte at `position`, or -1 at the end of the text.
    [[gnu::always_inline]] void add(const GrammarArc& arc, std::uint32_t position, int nextByte) {
        // A state that cannot read the next byte is dead: trimmed before it is made.
        if (nextByte >= 0 && !grammar_.canRead(arc.nextState, static_cast<unsigned char>(nextByte))) {
            return;
        }
        const auto next = stateOf(position, arc.nextState);
        arcs_.push_back({arc.olabel, arc.weight, next});
    }

    [[gnu::always_inline]] std::int32_t stateOf(std::uint32_t position, std::int32_t grammarState) {
        const auto key = (static_cast<std::uint64_t>(position) << 32) | static_cast<std::uint32_t>(grammarState);
        bool inserted = false;
        const auto state = index_.findOrInsert(key, static_cast<std::int32_t>(states_.size()), inserted);
        if (inserted) {
            states_.push_back({position, grammarState});
        }
        return state;
    }

    const Grammar& grammar_;
    std::string_view text_;
    std::vector<ComposedState>& states_;
    std::vector<ComposedArc>& arcs_;
    StateIndex& index_;
};

enum class Search { found, none, tied };

// Appends, last byte first, what `arc` writes and the pass-through states
// after it up to `state`.
void appendReversedOutput(const Grammar& grammar, const GrammarArc* arc, std::int32_t state, std::string& bytes) {
    const auto mark = bytes.size();
    for (;; arc = grammar.arcs(arc->nextState).data()) {
        if (arc->olabel != 0) bytes += static_cast<char>(static_cast<unsigned char>(arc->olabel & 0xFF));
        if (arc->nextState == state) break;
    }
    std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(mark), bytes.end());
}

// A way into a node: the node it comes from and the arc it takes (none for
// the node itself) to a node of `state`.
struct Way {
    std::int32_t from;
    const GrammarArc* arc;
    std::int32_t state;
};

// Whether the cheapest paths along two ways write the same output, neither
// of the nodes they come from being ambiguous. Both are read back from the
// end, the one whose node was expanded later first, until the two paths meet
// in one node or differ. The read-backs of one search stay within a few
// times its nodes: past that, the outputs count as different (the lattice
// then decides, as exactly), so no text costs more than linear time here.
bool sameOutput(const Grammar& grammar, Workspace& work, Way a, Way b) {
    const auto& nodes = work.nodes;
    auto& outputs = work.outputs;
    const auto budget = 1024 + 4 * nodes.size();
    Way ways[2] = {a, b};
    for (int side = 0; side < 2; ++side) {
        outputs[side].clear();
        if (ways[side].arc) appendReversedOutput(grammar, ways[side].arc, ways[side].state, outputs[side]);
    }
    std::size_t compared = 0;
    while (true) {
        const auto common = std::min(outputs[0].size(), outputs[1].size());
        if (outputs[0].compare(compared, common - compared, outputs[1], compared, common - compared) != 0) {
            return false;
        }
        compared = common;
        if (ways[0].from == ways[1].from) {
            // The same path on from here: the same output if as long so far.
            return outputs[0].size() == outputs[1].size();
        }
        if (++work.comparedNodes > budget) {
            return false;
        }
        // The start is expanded first, and both paths begin there; a path read
        // back past its start (a grammar that is not the build's own may lead
        // there) leaves only the other to step.
        const int side = ways[1].from < 0   ? 0
                         : ways[0].from < 0 ? 1
                         : nodes[static_cast<std::size_t>(ways[0].from)].expanded >
                                 nodes[static_cast<std::size_t>(ways[1].from)].expanded
                             ? 0
                             : 1;
        const auto& node = nodes[static_cast<std::size_t>(ways[side].from)];
        if (node.arc) appendReversedOutput(grammar, node.arc, node.grammarState, outputs[side]);
        ways[side].from = node.predecessor;
    }
}

// The cheapest path by position, for a grammar whose arcs that read nothing
// form no cycle. At each position the nodes are expanded in the grammar's
// epsilon rank, so every way into a node is weighed before the node is
// expanded: the distances are those of the lattice. Where two of the
// cheapest ways into a node of the cheapest path (or two cheapest final
// nodes) write different outputs, the lattice's order decides, so the
// search says `tied` and leaves it to the lattice; otherwise every cheapest
// path writes what the one found writes, the lattice's included.
// Pass-through states (the runs of output that tags are made of) get no
// node: each has one way in, so no tie can arise there, and at no cost, so
// the distances stay exact. Trimming is the lattice's, which changes no
// path that reaches the end. Writes the path's output bytes (reversed) to
// `bytes`.
Search searchByPosition(const Grammar& grammar, std::string_view text, Workspace& work, std::string& bytes) {
    auto& nodes = work.nodes;
    nodes.clear();
    work.comparedNodes = 0;
    Layer* here = &work.layers[0];
    Layer* next = &work.layers[1];
    here->reset();
    const auto length = text.size();
    const auto* bytesOfText = reinterpret_cast<const unsigned char*>(text.data());
    auto byteAt = [&](std::size_t position) { return position < length ? int{bytesOfText[position]} : -1; };
    // Reaches the arc's target in `layer` from node `from`; `nextByte` as in Composition::add.
    auto relax = [&](Layer& layer, std::int32_t from, const GrammarArc& arc, int nextByte) {
        if (nextByte >= 0 && !grammar.canRead(arc.nextState, static_cast<unsigned char>(nextByte))) {
            return;
        }
        // A pass-through state has one way in and one way on, at no cost:
        // the node after it stands for it.
        const auto state = grammar.passThroughEnd(arc.nextState);
        bool inserted = false;
        const auto node = layer.index.findOrInsert(static_cast<std::uint32_t>(state),
                                                   static_cast<std::int32_t>(nodes.size()), inserted);
        const float candidate = nodes[static_cast<std::size_t>(from)].distance + arc.weight;
        const bool ambiguousBefore = nodes[static_cast<std::size_t>(from)].ambiguous;
        if (inserted) {
            nodes.push_back({state, from, &arc, candidate, 0, ambiguousBefore});
            layer.members.push_back(node);
            const auto rank = std::uint64_t{grammar.epsilonRank(state)};
            layer.pending.push_back((rank << 32) | static_cast<std::uint32_t>(node));
            std::push_heap(layer.pending.begin(), layer.pending.end(), std::greater<>{});
            return;
        }
        auto& target = nodes[static_cast<std::size_t>(node)];
        if (candidate < target.distance) {
            target = {state, from, &arc, candidate, 0, ambiguousBefore};
        } else if (candidate == target.distance && !target.ambiguous) {
            const Way current{target.predecessor, target.arc, state};
            target.ambiguous = ambiguousBefore || !sameOutput(grammar, work, current, {from, &arc, state});
        }
    };
    {
        bool inserted = false;
        here->index.findOrInsert(static_cast<std::uint32_t>(grammar.start()), 0, inserted);
        nodes.push_back({grammar.start(), -1, nullptr, 0.0f});
        here->members.push_back(0);
        here->pending.push_back(std::uint64_t{grammar.epsilonRank(grammar.start())} << 32);
    }
    std::uint32_t expanded = 0;
    for (std::size_t position = 0;; ++position) {
        const int byte = byteAt(position);
        const int after = byteAt(position + 1);
        next->reset();
        while (!here->pending.empty()) {
            std::pop_heap(here->pending.begin(), here->pending.end(), std::greater<>{});
            const auto from = static_cast<std::int32_t>(here->pending.back() & 0xFFFFFFFFu);
            here->pending.pop_back();
            auto& node = nodes[static_cast<std::size_t>(from)];
            if (node.distance == Grammar::infinity) {
                continue;
            }
            node.expanded = expanded++;
            const auto all = grammar.arcs(node.grammarState);
            const auto* arc = all.data();
            const auto* end = arc + all.size();
            for (; arc != end && arc->ilabel == 0; ++arc) {
                relax(*here, from, *arc, byte);
            }
            if (byte > 0) {
                arc = std::lower_bound(arc, end, byte, [](const GrammarArc& a, int label) { return a.ilabel < label; });
                for (; arc != end && arc->ilabel == byte; ++arc) {
                    relax(*next, from, *arc, after);
                }
            }
        }
        if (position == length) {
            break;
        }
        if (next->members.empty()) {
            return Search::none;
        }
        std::swap(here, next);
    }

    // The cheapest final node at the end of the text.
    std::int32_t best = -1;
    float bestTotal = Grammar::infinity;
    bool ambiguous = false;
    for (const auto node : here->members) {
        const auto& n = nodes[static_cast<std::size_t>(node)];
        const auto finalWeight = grammar.finalWeight(n.grammarState);
        if (finalWeight == Grammar::infinity || n.distance == Grammar::infinity) {
            continue;
        }
        const auto total = n.distance + finalWeight;
        if (total < bestTotal) {
            bestTotal = total;
            best = node;
            ambiguous = n.ambiguous;
        } else if (total == bestTotal && !ambiguous) {
            ambiguous = n.ambiguous || !sameOutput(grammar, work, {best, nullptr, 0}, {node, nullptr, 0});
        }
    }
    if (ambiguous) {
        return Search::tied;
    }
    if (best < 0) {
        return Search::none;
    }
    bytes.clear();
    for (auto node = best; nodes[static_cast<std::size_t>(node)].predecessor >= 0;) {
        const auto& n = nodes[static_cast<std::size_t>(node)];
        appendReversedOutput(grammar, n.arc, n.grammarState, bytes);
        node = n.predecessor;
    }
    return Search::found;
}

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

// The result over the whole lattice, which defines it.
std::optional<std::string> overLattice(const Grammar& grammar, std::string_view text, Workspace& work) {
    Composition composition(grammar, text, work);
    if (!composition.build() || composition.size() == 0) {
        return std::nullopt;
    }
    const auto count = composition.size();

    // Processing order: iterative depth-first search from the start, states
    // in reverse finishing order (a topological order when acyclic).
    // Every state is pushed once to be visited from each arc that finds it
    // unvisited and once more when expanded, so the stack never holds more
    // than states + arcs + 1 entries.
    work.order.resize(count);
    work.visited.assign(count, 0);
    work.stack.resize(count + composition.arcCount() + 1);
    auto* const order = work.order.data();
    auto* const visited = work.visited.data();
    auto* const stack = work.stack.data();
    std::size_t finished = 0, top = 0;
    stack[top++] = 0;  // entries are states to visit, or ~state once its arcs are pushed
    while (top > 0) {
        const auto entry = stack[--top];
        if (entry < 0) {
            order[finished++] = ~entry;
            continue;
        }
        const auto s = static_cast<std::size_t>(entry);
        if (visited[s]) {
            continue;
        }
        visited[s] = 1;
        stack[top++] = ~entry;
        const auto* arc = composition.arcsOf(s);
        const auto* end = arc + composition.state(s).arcCount;
        for (; arc != end; ++arc) {
            if (!visited[static_cast<std::size_t>(arc->next)]) {
                stack[top++] = arc->next;
            }
        }
    }

    // One pass of relaxation in that order.
    work.distance.assign(count, Grammar::infinity);
    work.predecessor.assign(count, Predecessor{});
    auto* const distance = work.distance.data();
    auto* const predecessor = work.predecessor.data();
    distance[0] = 0;
    for (auto k = finished; k-- > 0;) {
        const auto s = static_cast<std::size_t>(order[k]);
        if (distance[s] == Grammar::infinity) {
            continue;
        }
        const auto* arc = composition.arcsOf(s);
        const auto* end = arc + composition.state(s).arcCount;
        for (; arc != end; ++arc) {
            const auto candidate = distance[s] + arc->weight;
            const auto next = static_cast<std::size_t>(arc->next);
            if (candidate < distance[next]) {
                distance[next] = candidate;
                predecessor[next] = {static_cast<std::int32_t>(s), arc->olabel};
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
    auto& bytes = work.bytes;
    bytes.clear();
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
    std::reverse(bytes.begin(), bytes.end());
    return repairUtf8(bytes);
}

// The per-thread workspace, its memory given back after a long text.
class ThreadWorkspace {
public:
    ThreadWorkspace() : work_(instance()) {}
    ~ThreadWorkspace() { work_.trim(); }
    Workspace& operator*() { return work_; }

private:
    static Workspace& instance() {
        thread_local Workspace work;
        return work;
    }
    Workspace& work_;
};

}  // namespace

std::optional<std::string> apply(const Grammar& grammar, std::string_view text) {
    ThreadWorkspace work;
    if (grammar.start() >= 0 && grammar.hasEpsilonOrder()) {
        auto& bytes = (*work).bytes;
        switch (searchByPosition(grammar, text, *work, bytes)) {
            case Search::found:
                if (bytes.empty()) return std::nullopt;
                std::reverse(bytes.begin(), bytes.end());
                return repairUtf8(bytes);
            case Search::none:
                return std::nullopt;
            case Search::tied:
                break;
        }
    }
    return overLattice(grammar, text, *work);
}

std::optional<std::string> applyOverLattice(const Grammar& grammar, std::string_view text) {
    ThreadWorkspace work;
    return overLattice(grammar, text, *work);
}

}  // namespace fst_text_normalizer::engine
