// Forward complex FFTs over FFTW, planned under one process-wide lock.
#include "platform/dsp/FFT.hpp"

#include <fftw3.h>

#include <climits>
#include <mutex>
#include <vector>

namespace platform::dsp {

namespace {

// FFTW's planner is not thread-safe: every plan is made and destroyed under
// this lock.
std::mutex& plannerMutex() {
    // The float, double and real transforms all share this one mutex. A function-local static is
    // built on first use, so a plan made during another file's static initialisation also finds it
    // ready.
    static std::mutex mutex;
    return mutex;
}

// Maps an element type to FFTW's matching precision. The primary template has no definition, so
// any type other than float and double fails to compile.
template <typename T>
struct Fftw;

template <>
struct Fftw<float> {
    using Plan = fftwf_plan;
    using Complex = fftwf_complex;
    static void* malloc(std::size_t n) { return fftwf_malloc(n); }
    static void free(void* p) { fftwf_free(p); }
    static Plan planInterleaved(int n, Complex* in, Complex* out, unsigned flags) {
        return fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, flags);
    }
    static void executeInterleaved(Plan p, Complex* in, Complex* out) { fftwf_execute_dft(p, in, out); }
    // Zero means the address has the alignment that FFTW's SIMD code wants; both forward functions
    // compare with that.
    static int alignmentOf(float* p) { return fftwf_alignment_of(p); }
    static void destroy(Plan p) { fftwf_destroy_plan(p); }
};

template <>
struct Fftw<double> {
    using Plan = fftw_plan;
    using Complex = fftw_complex;
    static void* malloc(std::size_t n) { return fftw_malloc(n); }
    static void free(void* p) { fftw_free(p); }
    static Plan planInterleaved(int n, Complex* in, Complex* out, unsigned flags) {
        return fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, flags);
    }
    static void executeInterleaved(Plan p, Complex* in, Complex* out) { fftw_execute_dft(p, in, out); }
    static int alignmentOf(double* p) { return fftw_alignment_of(p); }
    static void destroy(Plan p) { fftw_destroy_plan(p); }
};

}  // namespace

// Plans for arrays with FFTW's SIMD alignment and for any arrays, out of
// place and in place. (Split arrays are transformed through an interleaved
// copy: FFTW's split plans only accept new arrays with the planned
// distance between the real and imaginary parts.)
template <typename T>
struct ComplexFFT<T>::Plans {
    using F = Fftw<T>;
    enum Index { outOfPlaceAligned, outOfPlaceAny, inPlaceAligned, inPlaceAny, count };
    // Starts as all nulls, so the destructor can run after planning that stopped partway.
    typename F::Plan plan[count] = {};

    // Takes the planner lock itself, and the mutex is not recursive: a Plans object must never be
    // destroyed by a thread that already holds the lock.
    ~Plans() {
        std::lock_guard lock(plannerMutex());
        for (auto p : plan)
            if (p) F::destroy(p);
    }
};

template <typename T>
std::optional<ComplexFFT<T>> ComplexFFT<T>::make(std::size_t length) {
    using F = Fftw<T>;
    // The largest accepted length is 1073741823, so the cast to int below is exact.
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX) / 2) return std::nullopt;
    const int n = static_cast<int>(length);
    // Declared outside the locked block on purpose. On the early return inside it, the guard is
    // released first and only then does ~Plans lock the same mutex; in the opposite order the
    // thread would deadlock.
    auto plans = std::make_unique<Plans>();
    {
        std::lock_guard lock(plannerMutex());
        auto* complexA = static_cast<typename F::Complex*>(F::malloc(sizeof(typename F::Complex) * length * 2));
        if (!complexA) return std::nullopt;
        auto* complexB = complexA + length;
        // Pass 0 makes the two plans for any address, pass 1 the two that assume alignment.
        // FFTW_ESTIMATE plans without running transforms, so the uninitialised arrays are never
        // read for their values.
        for (int aligned = 0; aligned < 2; ++aligned) {
            const unsigned flags = FFTW_ESTIMATE | (aligned ? 0u : unsigned(FFTW_UNALIGNED));
            plans->plan[aligned ? Plans::outOfPlaceAligned : Plans::outOfPlaceAny] =
                F::planInterleaved(n, complexA, complexB, flags);
            // FFTW requires a plan to be executed in place exactly when it was planned in place,
            // hence the separate pair with one array as both input and output.
            plans->plan[aligned ? Plans::inPlaceAligned : Plans::inPlaceAny] =
                F::planInterleaved(n, complexA, complexA, flags);
        }
        // The planning arrays can go at once, because each execution passes its own arrays.
        F::free(complexA);
    }
    // One missing plan fails the whole set-up; those already made are destroyed with `plans`, now
    // that the lock is free.
    for (auto p : plans->plan)
        if (!p) return std::nullopt;
    return ComplexFFT(length, std::move(plans));
}

template <typename T>
ComplexFFT<T>::ComplexFFT(std::size_t length, std::unique_ptr<Plans> plans) : length_(length), plans_(std::move(plans)) {}

// The special members are defaulted here, where Plans is complete, as unique_ptr needs for its
// deletion. A moved-from transform keeps its length but holds no plans, so it may only be assigned
// to or destroyed.
template <typename T>
ComplexFFT<T>::ComplexFFT(ComplexFFT&&) noexcept = default;
template <typename T>
ComplexFFT<T>& ComplexFFT<T>::operator=(ComplexFFT&&) noexcept = default;
template <typename T>
ComplexFFT<T>::~ComplexFFT() = default;

template <typename T>
void ComplexFFT<T>::forward(const T* realIn, const T* imagIn, T* realOut, T* imagOut) const {
    // One buffer per thread keeps concurrent calls on the same object apart. It holds on to its
    // largest capacity, so repeated calls of one length allocate only once.
    thread_local std::vector<std::complex<T>> scratch;
    scratch.resize(length_);
    // All input is copied before any output is written, so the output arrays may overlap the input
    // ones.
    for (std::size_t i = 0; i < length_; ++i) scratch[i] = {realIn[i], imagIn[i]};
    forward(scratch.data(), scratch.data());
    for (std::size_t i = 0; i < length_; ++i) {
        realOut[i] = scratch[i].real();
        imagOut[i] = scratch[i].imag();
    }
}

template <typename T>
void ComplexFFT<T>::forward(const std::complex<T>* in, std::complex<T>* out) const {
    using F = Fftw<T>;
    auto* i = reinterpret_cast<typename F::Complex*>(const_cast<std::complex<T>*>(in));
    auto* o = reinterpret_cast<typename F::Complex*>(out);
    const bool aligned = F::alignmentOf(reinterpret_cast<T*>(i)) == 0 && F::alignmentOf(reinterpret_cast<T*>(o)) == 0;
    // Only identical pointers count as in place. Arrays that overlap partly would get an
    // out-of-place plan, so callers must pass either the same array or disjoint ones.
    const bool inPlace = i == o;
    const auto index = inPlace ? (aligned ? Plans::inPlaceAligned : Plans::inPlaceAny)
                               : (aligned ? Plans::outOfPlaceAligned : Plans::outOfPlaceAny);
    F::executeInterleaved(plans_->plan[index], i, o);
}

// Real-input plans for arrays with FFTW's SIMD alignment and for any arrays
// (always out of place: the input is the caller's).
struct RealFFTFloat::Plans {
    fftwf_plan aligned = nullptr;
    fftwf_plan any = nullptr;

    ~Plans() {
        std::lock_guard lock(plannerMutex());
        if (aligned) fftwf_destroy_plan(aligned);
        if (any) fftwf_destroy_plan(any);
    }
};

std::optional<RealFFTFloat> RealFFTFloat::make(std::size_t length) {
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX) / 2) return std::nullopt;
    const int n = static_cast<int>(length);
    auto plans = std::make_unique<Plans>();
    {
        std::lock_guard lock(plannerMutex());
        auto* input = static_cast<float*>(fftwf_malloc(sizeof(float) * length));
        auto* output = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (length / 2 + 1)));
        // If either allocation fails, both plans stay null and the check after the block returns
        // none.
        if (input && output) {
            // FFTW_PRESERVE_INPUT is what lets `forward` cast away the const of the caller's
            // samples. The output has length / 2 + 1 bins: 5 for length 8, 4 for length 7.
            plans->aligned = fftwf_plan_dft_r2c_1d(n, input, output, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
            plans->any = fftwf_plan_dft_r2c_1d(n, input, output,
                                               FFTW_ESTIMATE | FFTW_PRESERVE_INPUT | FFTW_UNALIGNED);
        }
        fftwf_free(input);
        fftwf_free(output);
    }
    if (!plans->aligned || !plans->any) return std::nullopt;
    return RealFFTFloat(length, std::move(plans));
}

RealFFTFloat::RealFFTFloat(std::size_t length, std::unique_ptr<Plans> plans)
    : length_(length), plans_(std::move(plans)) {}
RealFFTFloat::RealFFTFloat(RealFFTFloat&&) noexcept = default;
RealFFTFloat& RealFFTFloat::operator=(RealFFTFloat&&) noexcept = default;
RealFFTFloat::~RealFFTFloat() = default;

void RealFFTFloat::forward(const float* in, std::complex<float>* out) const {
    auto* i = const_cast<float*>(in);
    auto* o = reinterpret_cast<fftwf_complex*>(out);
    // A single misaligned array is enough to select the plan for any address.
    const bool aligned = fftwf_alignment_of(i) == 0 && fftwf_alignment_of(reinterpret_cast<float*>(o)) == 0;
    fftwf_execute_dft_r2c(aligned ? plans_->aligned : plans_->any, i, o);
}

// The template bodies are visible only in this source file, so both precisions are instantiated
// here for other files to link against.
template class ComplexFFT<float>;
template class ComplexFFT<double>;

}  // namespace platform::dsp
