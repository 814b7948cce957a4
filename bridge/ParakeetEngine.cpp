#include "bridge/ParakeetEngine.hpp"

#include "platform/foundation/Error.hpp"

namespace velmora::bridge {

namespace {
class EngineUnavailable : public platform::Error {
public:
    explicit EngineUnavailable(std::string what) : what_(std::move(what)) {}
    std::string description() const override { return what_; }

private:
    std::string what_;
};
}  // namespace

void setBridgeOfflineMode() {}

std::unique_ptr<ParakeetEngine> loadParakeetEngine(ParakeetVariant variant, const std::filesystem::path&) {
    throw EngineUnavailable("The Parakeet " + rawValue(variant) + " engine is not available in this build.");
}


}  // namespace velmora::bridge
