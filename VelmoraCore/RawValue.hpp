#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora {

/// Parses the raw value of an enumeration of the core library; exact and
/// case-sensitive, anything else gives no value. Each enumeration's header
/// declares its specialisation next to its `rawValue` function.
template <typename Enumeration>
std::optional<Enumeration> parse(std::string_view raw);

/// The cases of an enumeration with their raw values, for the definitions of
/// `rawValue` and `parse`.
template <typename Enumeration, std::size_t N>
using RawValueTable = std::array<std::pair<Enumeration, std::string_view>, N>;

template <typename Enumeration, std::size_t N>
constexpr std::optional<Enumeration> caseNamed(const RawValueTable<Enumeration, N>& table, std::string_view raw) {
    for (const auto& [value, name] : table) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

template <typename Enumeration, std::size_t N>
constexpr std::string_view nameOfCase(const RawValueTable<Enumeration, N>& table, Enumeration value) {
    for (const auto& [candidate, name] : table) {
        if (candidate == value) return name;
    }
    return {};
}

}  // namespace velmora
