// The offline diarizer's outside input: its PLDA parameters file.
#include "Ostrelline/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "fuzz/FuzzTarget.hpp"

VELMORA_FUZZ_TARGET(PldaParameters) {
    const auto directory = velmora::fuzz::scratchDirectory() / "plda";
    velmora::fuzz::writeFile(directory / "plda-parameters.json", velmora::fuzz::text(input));
    velmora::fuzz::acceptErrors([&] { ostrelline::OfflineDiarizerModels::loadPLDAPsi(directory); });
}
