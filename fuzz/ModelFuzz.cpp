// The model runtime's outside input: model.mil text, a weight file against a
// fixed program, metadata.json, the stored description (coremldata.bin) and
// a model package's protobuf message. Each directory is loaded as the
// runtime loads any model: parsed, checked and compiled.
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "fuzz/FixedModel.hpp"
#include "fuzz/FuzzTarget.hpp"
#include "platform/coreml/CoreML.hpp"
#include "platform/coreml/mil/ModelProto.hpp"

namespace {

using namespace velmora;

const std::shared_ptr<coreml::MLModelConfiguration>& configuration() {
    static const auto single = [] {
        auto c = std::make_shared<coreml::MLModelConfiguration>();
        c->threadCount = 1;
        return c;
    }();
    return single;
}

void load(const fuzz::ModelFiles& files) {
    const auto directory = fuzz::writeModelDirectory(fuzz::scratchDirectory() / "Model.mlmodelc", files);
    fuzz::acceptErrors([&] { coreml::MLModel::load(directory, configuration()); });
}

}  // namespace

VELMORA_FUZZ_TARGET(ModelProgram) {
    const std::string program(fuzz::text(input));
    load({.program = &program});
}

VELMORA_FUZZ_TARGET(WeightFile) {
    const std::string weights(fuzz::text(input));
    load({.weights = &weights});
}

VELMORA_FUZZ_TARGET(ModelMetadata) {
    const std::string metadata(fuzz::text(input));
    load({.metadata = &metadata});
}

VELMORA_FUZZ_TARGET(StoredDescription) {
    const std::string compiledData(fuzz::text(input));
    load({.compiledData = &compiledData});
}

// A model file as a package holds it: decoded, and when that succeeds,
// compiled to a directory (program text, description, metadata) that is
// then loaded.
VELMORA_FUZZ_TARGET(ModelPackage) {
    bool decoded = false;
    fuzz::acceptErrors([&] {
        coreml::mil::decodeModel(input);
        decoded = true;
    });
    if (!decoded) return;
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "Package.mlmodel", fuzz::text(input));
    std::filesystem::path compiled;
    fuzz::acceptErrors([&] {
        compiled = coreml::MLModel::compileModel(file);
        coreml::MLModel::load(compiled, configuration());
    });
    std::error_code ignored;
    if (!compiled.empty()) std::filesystem::remove_all(compiled.parent_path(), ignored);
}
