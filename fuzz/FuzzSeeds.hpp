#pragma once
// The seed corpora: valid inputs of every target, written by the tests' own
// writers into <directory>/<target>/.
#include <filesystem>

namespace velmora::fuzz {

void writeSeeds(const std::filesystem::path& directory);

}  // namespace velmora::fuzz
