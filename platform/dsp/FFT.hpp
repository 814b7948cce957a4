#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>

namespace platform::dsp {

/// A forward complex discrete Fourier transform of one length, without
/// normalisation: X[k] = sum_n x[n] e^(-2 pi i k n / N). Over FFTW; plans are
/// made and destroyed under one process-wide lock with FFTW_ESTIMATE.
/// Executing is thread-safe: one set-up may transform different arrays on
/// several threads at once. Every length of at least 1 is accepted.
template <typename T>
class ComplexFFT {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);

public:
    /// None for length 0 or when FFTW cannot plan the length.
    static std::optional<ComplexFFT> make(std::size_t length);

    ComplexFFT(ComplexFFT&&) noexcept;
    ComplexFFT& operator=(ComplexFFT&&) noexcept;
    ~ComplexFFT();

    std::size_t length() const { return length_; }

    /// Split form: real and imaginary parts in separate arrays of `length()`
    /// values (through an interleaved copy).
    void forward(const T* realIn, const T* imagIn, T* realOut, T* imagOut) const;
    /// Interleaved form. `in` and `out` may be the same array.
    void forward(const std::complex<T>* in, std::complex<T>* out) const;

private:
    struct Plans;
    ComplexFFT(std::size_t length, std::unique_ptr<Plans> plans);

    std::size_t length_;
    std::unique_ptr<Plans> plans_;
};

/// A forward DFT of a real signal of one length (FFTW's r2c), unnormalised:
/// the first length/2 + 1 bins of the complex transform. Executing is
/// thread-safe, like `ComplexFFT`.
class RealFFTFloat {
public:
    /// None for length 0 or when FFTW cannot plan the length.
    static std::optional<RealFFTFloat> make(std::size_t length);

    RealFFTFloat(RealFFTFloat&&) noexcept;
    RealFFTFloat& operator=(RealFFTFloat&&) noexcept;
    ~RealFFTFloat();

    std::size_t length() const { return length_; }
    std::size_t binCount() const { return length_ / 2 + 1; }

    /// `length()` samples in, `binCount()` bins out.
    void forward(const float* in, std::complex<float>* out) const;

private:
    struct Plans;
    RealFFTFloat(std::size_t length, std::unique_ptr<Plans> plans);

    std::size_t length_;
    std::unique_ptr<Plans> plans_;
};

using ComplexFFTFloat = ComplexFFT<float>;
using ComplexFFTDouble = ComplexFFT<double>;

}  // namespace platform::dsp
