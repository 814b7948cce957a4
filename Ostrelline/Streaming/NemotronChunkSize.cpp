// The English Nemotron chunk lengths with their repositories.
#include "Ostrelline/Streaming/NemotronChunkSize.hpp"

namespace ostrelline {

// Maps each chunk length to its milliseconds, repository and folder name. parse searches allCases
// by rawValue, and subdirectory builds its text from the same number, so a new length needs an
// entry in the enum, in allCases and in both switches.
std::optional<NemotronChunkSize> NemotronChunkSize::parse(int rawValue) {
    for (const NemotronChunkSize size : allCases()) {
        if (size.rawValue() == rawValue) return size;
    }
    return std::nullopt;
}

const std::vector<NemotronChunkSize>& NemotronChunkSize::allCases() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<NemotronChunkSize> cases{ms2240, ms1120, ms560};
    return cases;
}

int NemotronChunkSize::rawValue() const {
    switch (value_) {
        case ms2240: return 2240;
        case ms1120: return 1120;
        case ms560: return 560;
    }
    // Reached only by a value outside the enumerators; repo() falls back on the same case.
    return 2240;
}

Repo NemotronChunkSize::repo() const {
    switch (value_) {
        case ms2240: return Repo::nemotronStreaming2240;
        case ms1120: return Repo::nemotronStreaming1120;
        case ms560: return Repo::nemotronStreaming560;
    }
    return Repo::nemotronStreaming2240;
}

std::string NemotronChunkSize::subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

}  // namespace ostrelline
