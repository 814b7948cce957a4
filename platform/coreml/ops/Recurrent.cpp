// lstm, gru and rnn over time-major input [S, B, I].

#include <immintrin.h>

#include <cctype>
#include <cmath>
#include <memory>

#include "platform/coreml/mil/Blob.hpp"
#include "platform/coreml/mil/QuantizedConstant.hpp"
#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/CpuFeatures.hpp"
#include "platform/coreml/ops/Gemm.hpp"
#include "platform/coreml/ops/Lanes.hpp"
#include "platform/coreml/ops/QuantizedGemm.hpp"
#include "platform/coreml/ops/VectorMath.hpp"

namespace coreml::mil {


namespace {

using namespace ops;

enum class Act { sigmoid, tanh, relu, linear, hardSigmoid };

Act activation(OpBuilder& b, const char* name, const char* fallback) {
    std::string s = b.stringParam(name, fallback);
    // Names are matched without regard to case; the unsigned char cast is needed because tolower
    // is undefined for negative char values.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "sigmoid") return Act::sigmoid;
    if (s == "tanh" || s == "scaled_tanh") return Act::tanh;
    if (s == "relu") return Act::relu;
    if (s == "linear") return Act::linear;
    if (s == "hard_sigmoid" || s == "sigmoid_hard") return Act::hardSigmoid;
    b.fail(std::string("unknown activation '") + s + "' for " + name);
}

/// Applies an activation to n values in place.
void activate(Act a, float* v, int64_t n) {
    switch (a) {
        case Act::sigmoid: vectorSigmoid(v, v, n); return;
        case Act::tanh: vectorTanh(v, v, n); return;
        case Act::relu:
            // NaN fails the comparison and becomes 0, here and in `apply`.
            for (int64_t i = 0; i < n; ++i) v[i] = v[i] > 0 ? v[i] : 0.0f;
            return;
        case Act::linear: return;
        case Act::hardSigmoid:
            // A line clamped to [0, 1]: v = 1 gives 0.7, and values from 2.5 up give 1.
            for (int64_t i = 0; i < n; ++i) v[i] = std::min(std::max(0.2f * v[i] + 0.5f, 0.0f), 1.0f);
            return;
    }
}

// The one-value form of `activate`, used by the GRU and rnn loops, which compute element by
// element; the LSTM branch activates whole vectors.
float apply(Act a, float v) {
    switch (a) {
        case Act::sigmoid: return 1.0f / (1.0f + std::exp(-v));
        case Act::tanh: return std::tanh(v);
        case Act::relu: return v > 0 ? v : 0.0f;
        case Act::linear: return v;
        case Act::hardSigmoid: return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f);
    }
    return v;
}

// The LSTM's element-wise steps over whole vectors of lanes, each lane
// rounding as the plain loop's float operations do (no contraction).

__attribute__((target("avx512f"))) inline __mmask16 laneMask(int64_t left) {
    // One bit for each value left: 3 left gives binary 111. The full mask is a case of its own
    // because shifting a 32-bit value by 32 or more is undefined. Callers pass at least 1.
    return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
}

// Masked loads and stores touch only the first n values, so the tail needs no scalar loop. With n
// = 20 the second round has 4 left and the mask 0xF.
__attribute__((target("avx512f"))) void addGateInputsAvx512(float* g, const float* p, const float* bias, int64_t n) {
    for (int64_t k = 0; k < n; k += 16) {
        const __mmask16 m = laneMask(n - k);
        __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(m, g + k), _mm512_maskz_loadu_ps(m, p + k));
        // The bias comes after g + p in all three variants; float addition is not associative, so
        // another order could change the last bits between CPUs.
        if (bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, bias + k));
        _mm512_mask_storeu_ps(g + k, m, v);
    }
}

__attribute__((target("avx2"))) void addGateInputsAvx2(float* g, const float* p, const float* bias, int64_t n) {
    for (int64_t k = 0; k < n; k += 8) {
        __m256 v = _mm256_add_ps(load8(g + k, n - k), load8(p + k, n - k));
        if (bias) v = _mm256_add_ps(v, load8(bias + k, n - k));
        store8(g + k, n - k, v);
    }
}

/// g[k] = g[k] + p[k], then + bias[k] when there is a bias, over n gates.
void addGateInputs(float* g, const float* p, const float* bias, int64_t n) {
    // The CPU test must come before the call: the variants are compiled for instructions that
    // other processors do not have.
    if (hasAvx512()) return addGateInputsAvx512(g, p, bias, n);
    if (hasAvx2()) return addGateInputsAvx2(g, p, bias, n);
    for (int64_t k = 0; k < n; ++k) g[k] += p[k];
    if (bias)
        for (int64_t k = 0; k < n; ++k) g[k] += bias[k];
}

__attribute__((target("avx512f"))) void newCellAvx512(const float* i, const float* f, const float* z, float* cell, float* out, int64_t n) {
    for (int64_t j = 0; j < n; j += 16) {
        const __mmask16 m = laneMask(n - j);
        const __m512 kept = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, f + j), _mm512_maskz_loadu_ps(m, cell + j));
        // Separate multiply and add, not a fused one, which would round once instead of twice and
        // differ from the plain loop in `newCell`.
        const __m512 cn = _mm512_add_ps(kept, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, i + j), _mm512_maskz_loadu_ps(m, z + j)));
        _mm512_mask_storeu_ps(cell + j, m, cn);
        _mm512_mask_storeu_ps(out + j, m, cn);
    }
}

__attribute__((target("avx2"))) void newCellAvx2(const float* i, const float* f, const float* z, float* cell, float* out, int64_t n) {
    for (int64_t j = 0; j < n; j += 8) {
        const int64_t left = n - j;
        const __m256 kept = _mm256_mul_ps(load8(f + j, left), load8(cell + j, left));
        const __m256 cn = _mm256_add_ps(kept, _mm256_mul_ps(load8(i + j, left), load8(z + j, left)));
        store8(cell + j, left, cn);
        store8(out + j, left, cn);
    }
}

/// cell = f · cell + i · z (each product rounded, then the sum), copied to out.
void newCell(const float* i, const float* f, const float* z, float* cell, float* out, int64_t n) {
    if (hasAvx512()) return newCellAvx512(i, f, z, cell, out, n);
    if (hasAvx2()) return newCellAvx2(i, f, z, cell, out, n);
    for (int64_t j = 0; j < n; ++j) {
        // The old cell is read before it is overwritten, so the update works in place. The second
        // copy in `out` is what the caller later turns into the hidden state, while `cell` carries
        // on to the next step.
        const float cn = f[j] * cell[j] + i[j] * z[j];
        cell[j] = cn;
        out[j] = cn;
    }
}

__attribute__((target("avx512f"))) void multiplyInPlaceAvx512(float* v, const float* by, int64_t n) {
    for (int64_t j = 0; j < n; j += 16) {
        const __mmask16 m = laneMask(n - j);
        _mm512_mask_storeu_ps(v + j, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, v + j), _mm512_maskz_loadu_ps(m, by + j)));
    }
}

__attribute__((target("avx2"))) void multiplyInPlaceAvx2(float* v, const float* by, int64_t n) {
    for (int64_t j = 0; j < n; j += 8) store8(v + j, n - j, _mm256_mul_ps(load8(v + j, n - j), load8(by + j, n - j)));
}

/// v[j] *= by[j].
void multiplyInPlace(float* v, const float* by, int64_t n) {
    if (hasAvx512()) return multiplyInPlaceAvx512(v, by, n);
    if (hasAvx2()) return multiplyInPlaceAvx2(v, by, n);
    for (int64_t j = 0; j < n; ++j) v[j] *= by[j];
}

std::vector<float> floatsOf(const Tensor& t) {
    std::vector<float> v(sz(t.count()));
    for (int64_t i = 0; i < t.count(); ++i) v[sz(i)] = static_cast<float>(t.at(i));
    return v;
}

/// The constant weights of one direction, ready for the product kernels.
struct Direction {
    std::shared_ptr<const WeightMatrix> wih, whh, whhCandidate;  // candidate: GRU rows H..2H of weight_hh
    // Empty means that the parameter was not given; `runDirection` tests for that before each use.
    // Peepholes hold H values each for the input, forget and output gates, in that order.
    std::vector<float> bias, peephole;
};

/// The shape of a constant matrix parameter, without expanding a quantized
/// one or decoding one still in the weight file (its fp16 values then go
/// into the product panels as they are).
Shape constantShape(OpBuilder& b, const std::string& name) {
    const Value v = b.input(name);
    if (auto q = b.quantized(v)) return q->shape;
    if (const MappedConstant* m = b.mapped(v)) return m->shape;
    return b.constTensor(name).shape;
}

// Loads the weights whose names end in `suffix`: empty for the forward direction, "_back" for the
// backward one. Only shapes that can be known while building are checked here.
Direction direction(OpBuilder& b, const std::string& suffix, int64_t gates, bool peepholes) {
    Direction d;
    const Shape whhShape = constantShape(b, "weight_hh" + suffix);
    // The hidden size H is read from the columns, and the rows must stack one H-high block per
    // gate: an LSTM with H = 128 needs [512, 128].
    if (whhShape.rank != 2 || whhShape[0] != gates * whhShape[1]) b.fail("weight_hh" + suffix + " must be [" + std::to_string(gates) + "H, H]");
    const Shape wihShape = constantShape(b, "weight_ih" + suffix);
    if (wihShape.rank != 2 || wihShape[0] != whhShape[0]) b.fail("weight_ih" + suffix + " must be [" + std::to_string(gates) + "H, I]");
    d.wih = constantWeight(b, b.input("weight_ih" + suffix), "weight_ih" + suffix);
    d.whh = constantWeight(b, b.input("weight_hh" + suffix), "weight_hh" + suffix);
    // Before-reset GRUs multiply the candidate block by r ⊙ h and the other blocks by h, so that
    // block is also prepared as a matrix of its own, starting at row H and H rows high.
    if (gates == 3) d.whhCandidate = constantWeight(b, b.input("weight_hh" + suffix), "weight_hh" + suffix, whhShape[1], whhShape[1]);
    if (b.has("bias" + suffix)) d.bias = floatsOf(b.constTensor("bias" + suffix));
    if (peepholes && b.has("peephole" + suffix)) d.peephole = floatsOf(b.constTensor("peephole" + suffix));
    return d;
}

struct Config {
    // Blocks per weight matrix, which also tells the cell kinds apart: 4 is lstm, 3 is gru and 1
    // is rnn.
    int64_t gates = 4;
    int64_t hidden = 0;
    bool reverse = false, bidirectional = false, outputSequence = false;
    // `ra` drives the gates, `ca` the LSTM's candidate, and `a` the output, which for a GRU means
    // its candidate.
    Act ra = Act::sigmoid, ca = Act::tanh, a = Act::tanh;
    bool hasClip = false;
    float clip = 0;
    // Picks the GRU form: false applies r to h before the recurrent product, true applies it to
    // the product's result.
    bool resetAfter = false;
    std::vector<float> inputBias;
};

/// Runs one direction over the whole sequence; writes hidden states into
/// `seq` (stride `seqStride` per time step, column offset `column`).
void runDirection(const Config& cfg, const Direction& d, const float* x, int64_t S, int64_t B, int64_t I, float* h, float* c,
                  bool reverse, bool timeAligned, float* seq, int64_t seqWidth, int64_t column, Frame& frame) {
    const int64_t H = cfg.hidden, G = cfg.gates * H;
    // The input size is known only once x arrives, so this cannot be checked while building.
    if (d.wih->rows() != I) runtimeFail("weight_ih does not fit input size " + std::to_string(I));
    Buffer projBuffer = frame.acquire(sz(S * B * G) * sizeof(float));
    Buffer recBuffer = frame.acquire(sz(B * G) * sizeof(float));
    float* proj = static_cast<float*>(projBuffer.data());
    float* rec = static_cast<float*>(recBuffer.data());
    // The input term does not depend on the hidden state, so all S * B rows are projected in one
    // product before the steps start. Only the recurrent product has to wait for each step's h.
    d.wih->multiply(MatrixView::rowMajor(x, I), S * B, OutputView::rowMajor(proj, G), nullptr, frame.pool);
    // Holds r ⊙ h in the before-reset GRU, and the new hidden state in the LSTM and after-reset
    // GRU until the whole batch is done.
    Scratch<float> rh(frame, sz(B * H), 0.0f);
    for (int64_t step = 0; step < S; ++step) {
        // The projection stays in input order; running in reverse only changes which of its rows a
        // step reads. With S = 3, step 0 reads row 2.
        const int64_t t = reverse ? S - 1 - step : step;
        const float* p = proj + t * B * G;
        if (cfg.gates == 3 && !cfg.resetAfter) {
            // GRU: r and z from h, candidate from r ⊙ h.
            d.whh->multiply(MatrixView::rowMajor(h, H), B, OutputView::rowMajor(rec, G), nullptr, frame.pool);
            for (int64_t bb = 0; bb < B; ++bb)
                for (int64_t j = 0; j < H; ++j) {
                    // GRU blocks lie in the order reset, candidate, update, at offsets 0, H and
                    // 2H. The candidate block of `rec` goes unused in this branch, since it was
                    // multiplied by h without the reset.
                    float r = p[bb * G + j] + rec[bb * G + j];
                    if (!d.bias.empty()) r += d.bias[sz(j)];
                    if (!cfg.inputBias.empty()) r += cfg.inputBias[sz(j)];
                    rh[sz(bb * H + j)] = apply(cfg.ra, r) * h[bb * H + j];
                }
            // Recurrent candidate term R_o (r ⊙ h).
            Scratch<float> candidate(frame, sz(B * H));
            // Needs `rh` for the whole batch, which is why the reset gates have a loop of their
            // own above.
            d.whhCandidate->multiply(MatrixView::rowMajor(rh.data(), H), B, OutputView::rowMajor(candidate.data(), H), nullptr, frame.pool);
            for (int64_t bb = 0; bb < B; ++bb)
                for (int64_t j = 0; j < H; ++j) {
                    auto bias = [&](int64_t gate) {
                        return (d.bias.empty() ? 0.0f : d.bias[sz(gate * H + j)]) + (cfg.inputBias.empty() ? 0.0f : cfg.inputBias[sz(gate * H + j)]);
                    };
                    const float z = apply(cfg.ra, p[bb * G + 2 * H + j] + rec[bb * G + 2 * H + j] + bias(2));
                    const float o = apply(cfg.a, p[bb * G + H + j] + candidate[sz(bb * H + j)] + bias(1));
                    // z is the share of the old state that is kept: z = 0.25, o = 0.8 and h = 0.4
                    // give 0.6 + 0.1 = 0.7. Writing in place works because both products are done
                    // and each element reads only its own old value.
                    h[bb * H + j] = (1.0f - z) * o + z * h[bb * H + j];
                }
        } else if (cfg.gates == 4) {
            // LSTM: the gate pre-activations in place of the recurrent product,
            // each gate's activation over the whole vector.
            d.whh->multiply(MatrixView::rowMajor(h, H), B, OutputView::rowMajor(rec, G), nullptr, frame.pool);
            const float* peep = d.peephole.empty() ? nullptr : d.peephole.data();
            for (int64_t bb = 0; bb < B; ++bb) {
                const float* pg = p + bb * G;
                // LSTM blocks lie in the order input, forget, output, candidate. They are built up
                // in `rec` itself, which the next step's product fills again.
                float* g = rec + bb * G;
                float* cell = c + bb * H;
                float* out = rh.data() + bb * H;
                addGateInputs(g, pg, d.bias.empty() ? nullptr : d.bias.data(), G);
                if (peep)
                    for (int64_t j = 0; j < H; ++j) {
                        // The input and forget gates look at the previous cell, so this must come
                        // before `newCell` overwrites it.
                        g[j] += peep[j] * cell[j];
                        g[H + j] += peep[H + j] * cell[j];
                    }
                // The two gates are neighbours in memory, so one call over 2H values covers both.
                activate(cfg.ra, g, 2 * H);      // input and forget gates
                activate(cfg.ca, g + 3 * H, H);  // candidate
                newCell(g, g + H, g + 3 * H, cell, out, H);
                // `out` was copied from the cell before clipping, so both have to be set;
                // otherwise the hidden state would come from the unclipped value.
                if (cfg.hasClip)
                    for (int64_t j = 0; j < H; ++j) out[j] = cell[j] = std::min(std::max(cell[j], -cfg.clip), cfg.clip);
                // The output gate looks at the new, already clipped cell, so its activation has to
                // wait until here.
                if (peep)
                    for (int64_t j = 0; j < H; ++j) g[2 * H + j] += peep[2 * H + j] * cell[j];
                activate(cfg.ra, g + 2 * H, H);  // output gate, after the new cell
                activate(cfg.a, out, H);
                // `out` held the cell, then its activation; scaled by the output gate it is the
                // new hidden state.
                multiplyInPlace(out, g + 2 * H, H);
            }
            std::copy(rh.data(), rh.data() + rh.size(), h);
        } else {
            d.whh->multiply(MatrixView::rowMajor(h, H), B, OutputView::rowMajor(rec, G), nullptr, frame.pool);
            for (int64_t bb = 0; bb < B; ++bb) {
                const float* pg = p + bb * G;
                const float* rg = rec + bb * G;
                for (int64_t j = 0; j < H; ++j) {
                    // Sums everything that enters one gate before its activation. For the
                    // candidate of an after-reset GRU, the recurrent term and its bias are left
                    // out, because r must scale them first; the input bias is still added here.
                    auto pre = [&](int64_t gate) {
                        float v = pg[gate * H + j];
                        if (!(cfg.gates == 3 && cfg.resetAfter && gate == 1)) v += rg[gate * H + j];
                        if (!d.bias.empty() && !(cfg.gates == 3 && cfg.resetAfter && gate == 1)) v += d.bias[sz(gate * H + j)];
                        if (!cfg.inputBias.empty()) v += cfg.inputBias[sz(gate * H + j)];
                        return v;
                    };
                    if (cfg.gates == 1) {
                        // Overwriting h at once does no harm, as this step's recurrent product is
                        // already in `rec`.
                        h[bb * H + j] = apply(cfg.a, pre(0));
                    } else {  // GRU with reset after the recurrent product
                        const float r = apply(cfg.ra, pre(0));
                        const float z = apply(cfg.ra, pre(2));
                        // The recurrent part of the candidate together with its bias, which r then
                        // scales as one.
                        const float recurrent = rg[H + j] + (d.bias.empty() ? 0.0f : d.bias[sz(H + j)]);
                        const float o = apply(cfg.a, pre(1) + r * recurrent);
                        rh[sz(bb * H + j)] = (1.0f - z) * o + z * h[bb * H + j];
                    }
                }
            }
            // The rnn has already written h. Its `rh` still holds the initial zeros, and copying
            // them would wipe out the state.
            if (cfg.gates != 1) std::copy(rh.data(), rh.data() + rh.size(), h);
        }
        if (seq) {
            // With S = 3 in reverse, the first state computed belongs to input step 2.
            // Time-aligned output stores it in row 2, beside the forward state of that step;
            // otherwise it goes to row 0, in order of computation.
            const int64_t row = timeAligned ? t : step;
            for (int64_t bb = 0; bb < B; ++bb) std::copy(h + bb * H, h + (bb + 1) * H, seq + (row * B + bb) * seqWidth + column);
        }
    }
    // `proj` and `rec` point into these buffers and must not be used from here on.
    frame.recycle(std::move(projBuffer));
    frame.recycle(std::move(recBuffer));
}

// Reads and checks the parameters once while building; the returned kernel holds copies of the
// settings and slots, and shares the weights through their pointers.
std::unique_ptr<Kernel> makeRecurrent(OpBuilder& b, int64_t gates) {
    const bool isLstm = gates == 4;
    b.expectOutputs(isLstm ? 3 : 2);
    const Value x = b.input("x"), h0 = b.input("initial_h");
    const std::optional<Value> c0 = isLstm ? std::optional<Value>(b.input("initial_c")) : std::nullopt;
    if (!isFloat(x.dtype)) b.fail("expects float input");
    Config cfg;
    cfg.gates = gates;
    const std::string dir = b.stringParam("direction", "forward");
    // Only the LSTM may run in both directions, which is why the backward weights below are loaded
    // with peepholes allowed.
    if (dir != "forward" && dir != "reverse" && !(isLstm && dir == "bidirectional")) b.fail("unknown direction '" + dir + "'");
    cfg.reverse = dir == "reverse";
    cfg.bidirectional = dir == "bidirectional";
    cfg.outputSequence = b.boolParam("output_sequence", false);
    // The plain rnn has no gates, so this parameter is not read for it.
    if (gates != 1) cfg.ra = activation(b, "recurrent_activation", "sigmoid");
    if (isLstm) cfg.ca = activation(b, "cell_activation", "tanh");
    cfg.a = activation(b, "activation", "tanh");
    if (isLstm && b.has("clip")) {
        cfg.hasClip = true;
        cfg.clip = b.floatParam("clip");
    }
    if (gates == 3) {
        cfg.resetAfter = b.boolParam("reset_after", false);
        if (b.has("input_bias")) cfg.inputBias = floatsOf(b.constTensor("input_bias"));
    }
    const Direction fwd = direction(b, "", gates, isLstm);
    const Direction bwd = cfg.bidirectional ? direction(b, "_back", gates, true) : Direction();
    cfg.hidden = constantShape(b, "weight_hh")[1];
    // A cell slot of -1 marks the kinds without a cell state, and the kernel then skips reading
    // it.
    const int xs = x.slot, hs = h0.slot, cs = c0 ? c0->slot : -1;
    std::vector<int> outs;
    std::vector<DType> types;
    for (int i = 0; i < b.outputCount(); ++i) {
        outs.push_back(b.output(i).slot);
        types.push_back(b.output(i).dtype);
    }
    return makeKernel([=](Frame& f) {
        const Tensor& in = f.in(xs);
        if (in.shape.rank != 3) runtimeFail("x must be [S, B, I]");
        const int64_t S = in.shape[0], B = in.shape[1], I = in.shape[2], H = cfg.hidden;
        const int64_t D = cfg.bidirectional ? 2 : 1;
        const Tensor& hInit = f.in(hs);
        // Only the number of elements is compared, so another shape with the same count passes.
        if (hInit.count() != B * D * H) runtimeFail("initial_h must be [B, " + std::to_string(D * H) + "]");
        if (cs >= 0 && f.in(cs).count() != B * D * H) runtimeFail("initial_c must be [B, " + std::to_string(D * H) + "]");
        Scratch<float> h(f, sz(B * D * H)), c(f, sz(B * D * H), 0.0f);
        // The states are copied first because `runDirection` updates them in place, and the input
        // tensors must keep their values.
        auto read = [](const Tensor& t, Scratch<float>& to) {
            if (t.storage() == Storage::f32) std::copy(t.f32(), t.f32() + to.size(), to.data());
            else
                for (std::size_t i = 0; i < to.size(); ++i) to[i] = static_cast<float>(t.at(static_cast<int64_t>(i)));
        };
        read(hInit, h);
        if (cs >= 0) read(f.in(cs), c);
        // Without `output_sequence` the result has a single time step, filled with the final
        // hidden state after the run.
        Tensor& seqOut = f.output(outs[0], types[0], Shape{cfg.outputSequence ? S : 1, B, D * H});
        // Hidden states go straight into the sequence output when it is wanted.
        float* all = cfg.outputSequence ? seqOut.f32() : nullptr;
        if (D == 1) {
            runDirection(cfg, fwd, in.f32(), S, B, I, h.data(), c.data(), cfg.reverse, false, all, H, 0, f);
        } else {
            // Per-direction state slices [B, H].
            Scratch<float> hd(f, sz(B * H)), cd(f, sz(B * H));
            for (int64_t dirIndex = 0; dirIndex < D; ++dirIndex) {
                for (int64_t bb = 0; bb < B; ++bb)
                    for (int64_t j = 0; j < H; ++j) {
                        // A batch row stores the forward state first and the backward state after
                        // it, while `runDirection` wants [B, H] without gaps. With H = 4, batch
                        // row 1 of the backward direction starts at 1 * 2 * 4 + 4 = 12.
                        hd[sz(bb * H + j)] = h[sz(bb * D * H + dirIndex * H + j)];
                        cd[sz(bb * H + j)] = c[sz(bb * D * H + dirIndex * H + j)];
                    }
                // Both directions write into the same sequence rows, 2H wide, the backward one
                // starting at column H. Only the backward run is time-aligned, so that a row
                // describes one input step.
                runDirection(cfg, dirIndex == 1 ? bwd : fwd, in.f32(), S, B, I, hd.data(), cd.data(), dirIndex == 1 || cfg.reverse,
                             dirIndex == 1, all, D * H, dirIndex * H, f);
                for (int64_t bb = 0; bb < B; ++bb)
                    for (int64_t j = 0; j < H; ++j) {
                        // The final states go back to their places, since the outputs below are
                        // copied from `h` and `c`.
                        h[sz(bb * D * H + dirIndex * H + j)] = hd[sz(bb * H + j)];
                        c[sz(bb * D * H + dirIndex * H + j)] = cd[sz(bb * H + j)];
                    }
            }
        }
        if (!cfg.outputSequence) std::copy(h.data(), h.data() + h.size(), seqOut.f32());
        Tensor& hOut = f.output(outs[1], types[1], Shape{B, D * H});
        std::copy(h.data(), h.data() + h.size(), hOut.f32());
        if (isLstm) {
            Tensor& cOut = f.output(outs[2], types[2], Shape{B, D * H});
            std::copy(c.data(), c.data() + c.size(), cOut.f32());
        }
    });
}

}  // namespace

void registerRecurrentOps(OpRegistry& r) {
    // The number is the count of gate blocks, from which `makeRecurrent` derives the kind of cell,
    // its outputs and the parameters it reads.
    r.add("lstm", [](OpBuilder& b) { return makeRecurrent(b, 4); });
    r.add("gru", [](OpBuilder& b) { return makeRecurrent(b, 3); });
    r.add("rnn", [](OpBuilder& b) { return makeRecurrent(b, 1); });
}

}  // namespace coreml::mil
