// The constants each Parakeet TDT model family fixes (blank id, decoder depth, encoder width, fused front end).
#include "Ostrelline/ASR/TDT/AsrModelVersion.hpp"

namespace ostrelline {

namespace asr_model_version {

namespace {

// Keeps the fixed constants of each model family in a single table. row() maps a version to one
// immutable Row, and the public accessors each return one field of it, so the values of a family
// cannot drift apart. name() hands out a view of a string literal, which stays valid for the whole
// program.
struct Row {
    std::string_view name;
    int blankId;
    int decoderLayers;
    int encoderHiddenSize;
    bool hasFusedEncoder;
};

const Row& row(AsrModelVersion version) {
    static const Row v2{"v2", 1024, 2, 1024, false};
    static const Row v3{"v3", 8192, 2, 1024, false};
    static const Row tdtCtc110m{"tdtCtc110m", 1024, 1, 512, true};
    static const Row tdtJa{"tdtJa", 3072, 2, 1024, false};
    switch (version) {
        case AsrModelVersion::v2: return v2;
        case AsrModelVersion::v3: return v3;
        case AsrModelVersion::tdtCtc110m: return tdtCtc110m;
        case AsrModelVersion::tdtJa: return tdtJa;
    }
    // Reached only by an enum value outside the four, such as one cast from an integer. It gets
    // the v3 constants, and repository() falls back to v3 as well.
    return v3;
}

}  // namespace

int blankId(AsrModelVersion version) { return row(version).blankId; }
int decoderLayers(AsrModelVersion version) { return row(version).decoderLayers; }
int encoderHiddenSize(AsrModelVersion version) { return row(version).encoderHiddenSize; }
bool hasFusedEncoder(AsrModelVersion version) { return row(version).hasFusedEncoder; }
std::string_view name(AsrModelVersion version) { return row(version).name; }

}  // namespace asr_model_version

}  // namespace ostrelline
