#pragma once

// Text and ordering helpers shared by the health sources (internal to VelmoraCore).

#include <optional>
#include <string>
#include <string_view>

namespace velmora::health {

/// Same Unicode text (canonically equivalent texts are equal).
bool textEqual(std::string_view lhs, std::string_view rhs);
bool optionalTextEqual(const std::optional<std::string>& lhs, const std::optional<std::string>& rhs);
/// The platform's standard order: scalar values of the canonically composed
/// texts, case-sensitive.
bool textLess(std::string_view lhs, std::string_view rhs);
/// One form per class of canonically equivalent texts (NFC), for use as a
/// look-up key.
std::string canonicalKey(std::string_view text);
/// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(std::string_view text);
/// Whether `needle` occurs in `haystack` as a contiguous substring. An empty
/// needle occurs nowhere, so an empty contains rule covers nothing.
bool containsText(std::string_view haystack, std::string_view needle);
/// The last component of a file path ("/" for the root, "" for "").
std::string lastPathComponent(std::string_view path);
/// Order of two measurements in a heaviest-first sort: negative when `lhs`
/// goes first, positive when `rhs` does, 0 when they tie. NaN goes after
/// every number and ties with NaN, so sorts keep a strict weak order.
int compareHeaviestFirst(double lhs, double rhs);
/// printf "%.0f" of one number.
std::string wholeNumber(double value);

}  // namespace velmora::health
