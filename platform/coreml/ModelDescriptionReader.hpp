#pragma once

// What a model directory says about itself beside its program:
// metadata.json and the description kept in coremldata.bin.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/mil/Classifier.hpp"

namespace coreml {

namespace mil {
class CompiledFunction;
struct Function;
}  // namespace mil

class ModelDescriptionReader {
public:
    /// Reads metadata.json where present and checks that the directory holds
    /// an ML Program (model.mil and coremldata.bin).
    explicit ModelDescriptionReader(std::filesystem::path directory);
    ~ModelDescriptionReader();

    /// The text of model.mil.
    std::string programText() const;
    /// The function metadata.json names as the default, or empty.
    std::string defaultFunctionName() const;
    /// The description of a compiled function: metadata.json where present,
    /// else the program; defaults of optional inputs from coremldata.bin.
    MLModelDescription describe(const mil::Function& function, const mil::CompiledFunction& compiled,
                                const std::optional<mil::Classifier>& classifier) const;

private:
    std::filesystem::path directory_;
    std::unique_ptr<nlohmann::json> metadata_;
};

}  // namespace coreml
