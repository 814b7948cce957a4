#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// A random (version 4) UUID; text is the upper-case canonical form.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    static std::optional<UUID> parse(std::string_view text);  // either case
    std::string uuidString() const;

    auto operator<=>(const UUID&) const = default;
};

}  // namespace platform
