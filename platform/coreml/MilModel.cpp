#include <filesystem>
#include <memory>

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"

namespace coreml {

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& path, std::shared_ptr<const MLModelConfiguration>) {
    throw MLModelError::unsupportedModelType("loading is not available yet: " + path.string());
}

std::filesystem::path MLModel::compileModel(const std::filesystem::path& path) {
    if (path.extension() == ".mlmodelc") return path;
    throw MLModelError::unsupportedModelType("compiling model packages is not supported: " + path.string());
}

}  // namespace coreml
