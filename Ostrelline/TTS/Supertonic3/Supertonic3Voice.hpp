#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// The ten preset voices of Supertonic3.
enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

namespace Supertonic3Voices {
/// The ten voices in declaration order.
const std::vector<Supertonic3Voice>& allCases();
/// `m1`.
inline constexpr Supertonic3Voice defaults() { return Supertonic3Voice::m1; }
/// "F1" … "M5".
std::string_view rawValue(Supertonic3Voice voice);
/// Exact, case-sensitive match of the raw value.
std::optional<Supertonic3Voice> parse(std::string_view raw);
/// The name upper-cased, then matched as `parse`.
std::optional<Supertonic3Voice> fromName(std::string_view name);
/// "voice_styles/" + raw value + ".json", relative to the model set directory.
std::string fileName(Supertonic3Voice voice);
}  // namespace Supertonic3Voices

/// The weight quantisation of a vector-estimator model.
enum class Supertonic3Quantization { int8, int6, int4 };

namespace Supertonic3Quantizations {
const std::vector<Supertonic3Quantization>& allCases();
/// "int8", "int6", "int4".
std::string_view rawValue(Supertonic3Quantization quantization);
std::optional<Supertonic3Quantization> parse(std::string_view raw);
}  // namespace Supertonic3Quantizations

/// Which vector-estimator model set is used: one dynamic quantised model, one
/// fixed-length quantised model per Neural Engine bucket, or one half-precision
/// dynamic model.
class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    static constexpr Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) {
        return Supertonic3VectorEstimator(Kind::dynamic, q);
    }
    static constexpr Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) {
        return Supertonic3VectorEstimator(Kind::aneBucketed, q);
    }
    static constexpr Supertonic3VectorEstimator fp16Dynamic() {
        return Supertonic3VectorEstimator(Kind::fp16Dynamic, Supertonic3Quantization::int8);
    }
    /// `aneBucketed(int4)`.
    static constexpr Supertonic3VectorEstimator defaults() { return aneBucketed(Supertonic3Quantization::int4); }

    Kind kind() const { return kind_; }
    /// The quantisation; none for `fp16Dynamic`.
    std::optional<Supertonic3Quantization> quantization() const;
    /// "dyn-" or "ane-" + the quantisation; none for `fp16Dynamic`.
    std::optional<std::string> downloadVariant() const;

    friend bool operator==(const Supertonic3VectorEstimator& a, const Supertonic3VectorEstimator& b) {
        if (a.kind_ != b.kind_) return false;
        return a.kind_ == Kind::fp16Dynamic || a.quantization_ == b.quantization_;
    }

private:
    constexpr Supertonic3VectorEstimator(Kind kind, Supertonic3Quantization q) : kind_(kind), quantization_(q) {}

    Kind kind_;
    Supertonic3Quantization quantization_;
};

}  // namespace ostrelline
