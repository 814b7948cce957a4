#pragma once
// A small fixed model for the targets that fuzz one file of a model
// directory: a program whose constants (fp32, fp16, a matrix) come from
// weights/weight.bin, and the weight file that matches it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::fuzz {

struct FixedModel {
    std::string program;
    std::vector<std::uint8_t> weights;
};

const FixedModel& fixedModel();

/// Writes a model directory: the fixed model with any of its files replaced.
struct ModelFiles {
    const std::string* program = nullptr;
    const std::string* weights = nullptr;
    const std::string* metadata = nullptr;
    const std::string* compiledData = nullptr;
};
std::filesystem::path writeModelDirectory(const std::filesystem::path& directory, const ModelFiles& replaced);

}  // namespace velmora::fuzz
