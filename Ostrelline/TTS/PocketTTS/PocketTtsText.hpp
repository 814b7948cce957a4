#pragma once

// Small text helpers of the PocketTTS files: decimal integers as the
// platform's integer parsing reads them, and arrays written "[0, 1, 2]".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrelline::pockettts {

/// An optional sign and one or more ASCII digits, within 64 bits; anything else gives nothing.
std::optional<std::int64_t> decimalInteger(std::string_view text);
/// "[1, 512, 16]".
std::string arrayText(std::span<const std::int64_t> values);
/// The last path component, trailing separators ignored.
std::string lastPathComponent(const std::filesystem::path& path);

}  // namespace ostrelline::pockettts
