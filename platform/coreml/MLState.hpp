#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"

namespace coreml {

/// The state tensors of a stateful model (made by `MLModel::makeState()`),
/// zero-initialised and updated in place by stateful predictions. Not
/// synchronised: use one state from one thread at a time.
class MLState {
public:
    explicit MLState(std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> buffers)
        : buffers_(std::move(buffers)) {}

    std::vector<std::string> stateNames() const;
    /// The buffer of a state (empty when there is no such state).
    std::shared_ptr<MLMultiArray> multiArray(const std::string& name) const;
    /// Runs `body` on the buffer of a state; throws MLModelError
    /// (invalidArgument) for an unknown name.
    void withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body) const;

    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& buffers() const { return buffers_; }

private:
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> buffers_;
};

}  // namespace coreml
