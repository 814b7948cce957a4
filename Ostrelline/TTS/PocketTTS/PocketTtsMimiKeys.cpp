// The Mimi decoder's audio output and the pairing of its streaming-state
// inputs with the outputs that carry their next values.
#include "Ostrelline/TTS/PocketTTS/PocketTtsMimiKeys.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "Ostrelline/TTS/PocketTTS/PocketTtsLayerKeys.hpp"

namespace ostrelline {

// Works out by inspecting a model description which decoder output is the audio and which output
// feeds each streaming-state input on the next step. Discovery first fixes the audio output, then
// records the input shapes, sorts the remaining outputs into same-named and same-shaped groups,
// and finally walks the fixed list of state names to pair them. A missing audio output or a state
// input without a partner ends discovery with a DiscoveryError, whose text is built here.
std::string PocketTtsMimiKeys::DiscoveryError::description() const {
    if (kind_ == Kind::missingAudioOutput) return "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output";
    return "PocketTTS Mimi decoder: no output of shape " + coreml::MLMultiArray::shapeText(shape_) + " for state input '" + name_ +
           "'";
}

// The order matters: inputs that share a shape take their outputs in this sequence, so moving a
// name changes the pairing.
const std::vector<std::string>& PocketTtsMimiKeys::stateInputNames() {
    static const std::vector<std::string> names = {
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first",
    };
    return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModel& model) { return discover(model.modelDescription()); }

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModelDescription& description) {
    PocketTtsMimiKeys keys;
    const coreml::MLFeatureDescription* audio = nullptr;
    for (const auto& output : description.outputs) {
        if (output.multiArrayConstraint && output.multiArrayConstraint->shape == std::vector<std::int64_t>{1, 1, 1920}) {
            audio = &output;
            break;
        }
    }
    if (!audio) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->name;

    // An input without an array constraint gets no entry here and is therefore skipped when the
    // pairs are made.
    for (const auto& input : description.inputs) {
        if (input.name != "latent" && input.multiArrayConstraint) keys.stateShapes[input.name] = input.multiArrayConstraint->shape;
    }

    std::set<std::string> sameNamed;
    std::map<std::vector<std::int64_t>, std::vector<std::string>> candidates;
    for (const auto& output : description.outputs) {
        // Compared by address, so a second output of the audio shape would remain a candidate for
        // a state input.
        if (&output == audio) continue;
        if (keys.stateShapes.count(output.name)) sameNamed.insert(output.name);
        else if (output.multiArrayConstraint) candidates[output.multiArrayConstraint->shape].push_back(output.name);
    }
    // Names without a trailing number sort after the numbered ones.
    constexpr std::int64_t unnumbered = std::numeric_limits<std::int64_t>::max();
    for (auto& [shape, names] : candidates) {
        std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
            // Numeric order differs from text order: with trailing numbers 7 and 12, the output
            // numbered 7 comes first, although "12" sorts before "7" as text. If attn0_cache and
            // attn1_cache share that shape, they receive 7 and 12 in turn.
            const auto ka = PocketTtsLayerKeys::trailingNumber(a).value_or(unnumbered);
            const auto kb = PocketTtsLayerKeys::trailingNumber(b).value_or(unnumbered);
            if (ka != kb) return ka < kb;
            return a < b;
        });
        std::reverse(names.begin(), names.end());  // taken from the back
    }

    for (const std::string& name : stateInputNames()) {
        const auto shape = keys.stateShapes.find(name);
        // A listed name the model does not have is no error; it just yields no pair.
        if (shape == keys.stateShapes.end()) continue;
        if (sameNamed.count(name)) {
            keys.stateMapping.emplace_back(name, name);
            continue;
        }
        auto list = candidates.find(shape->second);
        if (list == candidates.end() || list->second.empty())
            throw DiscoveryError::unmatchedStateInput(name, shape->second);
        keys.stateMapping.emplace_back(name, list->second.back());
        // Removing the output keeps two state inputs from being fed by the same one.
        list->second.pop_back();
    }
    return keys;
}

}  // namespace ostrelline
