#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace platform {

/// The cases of an enumeration with their raw values: one table per
/// enumeration gives both directions, so `rawValue` and its parse cannot
/// drift apart.
template <typename Enumeration, std::size_t N>
using RawValueTable = std::array<std::pair<Enumeration, std::string_view>, N>;

/// The case whose raw value is `raw`; exact and case-sensitive, anything else gives no value.
template <typename Enumeration, std::size_t N>
constexpr std::optional<Enumeration> caseNamed(const RawValueTable<Enumeration, N>& table, std::string_view raw) {
    for (const auto& [value, name] : table) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

/// The raw value of `value`; empty for a value the table does not hold.
template <typename Enumeration, std::size_t N>
constexpr std::string_view nameOfCase(const RawValueTable<Enumeration, N>& table, Enumeration value) {
    for (const auto& [candidate, name] : table) {
        if (candidate == value) return name;
    }
    return {};
}

}  // namespace platform
