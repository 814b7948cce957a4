// The model runtime's outside input: model.mil text, a weight file against a
// fixed program, metadata.json, the stored description (coremldata.bin) and
// a model package's protobuf message. Each directory is loaded as the
// runtime loads any model: parsed, checked and compiled.
#include <memory>
#include <span>
#include <string>

#include "fuzz/FixedModel.hpp"
#include "fuzz/FuzzTarget.hpp"
#include "platform/coreml/CoreML.hpp"
#include "platform/coreml/mil/ModelProto.hpp"

namespace {

using namespace velmora;

void load(const fuzz::ModelFiles& files) {
    static const auto configuration = [] {
        auto c = std::make_shared<coreml::MLModelConfiguration>();
        c->threadCount = 1;
        return c;
    }();
    const auto directory = fuzz::writeModelDirectory(fuzz::scratchDirectory() / "Model.mlmodelc", files);
    fuzz::acceptErrors([&] { coreml::MLModel::load(directory, configuration); });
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

VELMORA_FUZZ_TARGET(ModelPackage) {
    fuzz::acceptErrors([&] { coreml::mil::decodeModel(input); });
}
