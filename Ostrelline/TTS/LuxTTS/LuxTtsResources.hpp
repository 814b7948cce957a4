#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrelline {

/// The data files that travel with the library (the LuxTTS G2P tables). A
/// resource "<name>.<extension>" is looked for in the directory set for tests
/// (alone, when set), else in <executable dir>/../share/ostrelline/resources,
/// then in the build tree's share/ostrelline/resources, then in the data
/// directory of the configured installation and then in that of the Debian
/// packages (/usr/share/ostrelline/resources).
namespace LuxTtsResources {

/// The file, or none when no location holds it.
std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension);
/// The folders looked in, in order (for the message when a file is missing).
std::vector<std::filesystem::path> folders();
/// Replaces every location by `directory` (none: the normal locations).
void setDirectoryForTesting(std::optional<std::filesystem::path> directory);

}  // namespace LuxTtsResources

}  // namespace ostrelline
