#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/Repo.hpp"

namespace ostrelline {

/// The chunk lengths in which the English Nemotron streaming model is
/// published, each with its own repository. The raw value is the chunk
/// length in milliseconds. `NemotronChunkSize::ms560` names a case; a value
/// converts to its `Case` for `switch`.
class NemotronChunkSize {
public:
    enum Case : std::uint8_t { ms2240, ms1120, ms560 };

    constexpr NemotronChunkSize(Case value) : value_(value) {}  // NOLINT: implicit like a Swift case
    constexpr operator Case() const { return value_; }          // NOLINT: switch over cases

    /// 2240, 1120 or 560 give their case; any other value none.
    static std::optional<NemotronChunkSize> parse(int rawValue);
    /// ms2240, ms1120, ms560.
    static const std::vector<NemotronChunkSize>& allCases();

    /// The chunk length in milliseconds.
    int rawValue() const;
    Repo repo() const;
    /// "nemotron_coreml_<ms>ms": the repository folder holding the set.
    std::string subdirectory() const;

    friend constexpr bool operator==(NemotronChunkSize a, NemotronChunkSize b) { return a.value_ == b.value_; }
    friend constexpr bool operator==(NemotronChunkSize a, Case b) { return a.value_ == b; }

private:
    Case value_;
};

}  // namespace ostrelline

template <>
struct std::hash<ostrelline::NemotronChunkSize> {
    std::size_t operator()(ostrelline::NemotronChunkSize size) const noexcept {
        return std::hash<int>()(size.rawValue());
    }
};
