#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/MLModel.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The Mimi decoder's audio output and, for every streaming-state input,
/// the output that carries its next value.
struct PocketTtsMimiKeys {
    class DiscoveryError : public platform::Error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(std::string name, std::vector<std::int64_t> shape) {
            return {Kind::unmatchedStateInput, std::move(name), std::move(shape)};
        }
        static DiscoveryError missingAudioOutput() { return {Kind::missingAudioOutput, {}, {}}; }
        Kind kind() const { return kind_; }
        const std::string& name() const { return name_; }
        const std::vector<std::int64_t>& shape() const { return shape_; }
        std::string description() const override;

    private:
        DiscoveryError(Kind kind, std::string name, std::vector<std::int64_t> shape)
            : kind_(kind), name_(std::move(name)), shape_(std::move(shape)) {}
        Kind kind_;
        std::string name_;
        std::vector<std::int64_t> shape_;
    };

    /// The [1, 1, 1920] output.
    std::string audioOutput;
    /// (state input, output) in the fixed order of the state names.
    std::vector<std::pair<std::string, std::string>> stateMapping;
    /// Shapes of every array input except "latent".
    std::map<std::string, std::vector<std::int64_t>> stateShapes;

    bool operator==(const PocketTtsMimiKeys&) const = default;

    /// The 24 state inputs, in pairing order.
    static const std::vector<std::string>& stateInputNames();
    /// Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const coreml::MLModel& model);
    static PocketTtsMimiKeys discover(const coreml::MLModelDescription& description);
};

}  // namespace ostrelline
