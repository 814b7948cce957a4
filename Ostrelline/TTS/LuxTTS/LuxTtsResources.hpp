#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrelline {

/// The data files that travel with the library (the LuxTTS G2P tables). A
/// resource "<name>.<extension>" is looked for in the directory set for tests,
/// then in <executable dir>/../share/ostrelline/resources, then in the data
/// directory the build was configured with.
namespace LuxTtsResources {

/// The file, or none when no location holds it.
std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension);
/// Replaces every location by `directory` (none: the normal locations).
void setDirectoryForTesting(std::optional<std::filesystem::path> directory);

}  // namespace LuxTtsResources

}  // namespace ostrelline
