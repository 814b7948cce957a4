// Kokoro voice packs: the 510 × 256 style table, its file and the row chosen per utterance.
#include "Ostrelline/TTS/Kokoro/KokoroAneVoicePack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "platform/foundation/FileContents.hpp"

namespace ostrelline {

// Turns the raw bytes of a voice file into a float table and cuts one row of it into two style
// vectors. Loading checks the size, copies the bytes unchanged and passes the values to the
// constructor, which checks the count again. Slicing does no bounds check of its own and relies on
// that count.
static_assert(std::endian::native == std::endian::little, "voice packs are read byte for byte as little-endian floats");
// The header spells the size out as literals while slice computes offsets from the constants. If
// the two drifted apart, a row could reach past the end of the storage.
static_assert(KokoroAneVoicePack::valueCount ==
              static_cast<std::size_t>(KokoroAneConstants::voicePackRows * KokoroAneConstants::voicePackCols));

namespace {

void checkCount(std::size_t count) {
    if (count != KokoroAneVoicePack::valueCount) {
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(KokoroAneVoicePack::valueCount) +
                                               " fp32 elements, got " + std::to_string(count));
    }
}

}  // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    // The count is taken from the member, since the parameter has already been moved from.
    checkCount(storage_.size());
}

void KokoroAneVoicePack::validateFileContents(std::string_view bytes) {
    // This must precede the count check: 522241 bytes divided by 4 rounds down to 130560 and would
    // pass it.
    if (bytes.size() % sizeof(float) != 0) {
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
    }
    checkCount(bytes.size() / sizeof(float));
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& file) {
    if (!itemExists(file)) throw KokoroAneError::voicePackMissing(file);
    const std::string bytes = platform::files::readContents(file);
    validateFileContents(bytes);
    std::vector<float> values(bytes.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return KokoroAneVoicePack(std::move(values));
}

KokoroAneVoicePack::Slice KokoroAneVoicePack::slice(int64_t phonemeCount) const {
    constexpr int64_t lastRow = KokoroAneConstants::voicePackRows - 1;
    // Subtract after clamping the count, so the lowest count cannot wrap.
    const int64_t row = std::clamp<int64_t>(phonemeCount, 1, lastRow + 1) - 1;
    // Three phonemes give row 2 and base 512, so timbre takes values 512 to 639 and prosody 640 to
    // 767. A count of 600 is clamped to row 509, whose end is exactly the end of the storage.
    const auto base = static_cast<std::size_t>(row * KokoroAneConstants::voicePackCols);
    constexpr std::size_t half = KokoroAneConstants::voicePackCols / 2;
    Slice slice;
    slice.styleTimbre.assign(storage_.begin() + static_cast<std::ptrdiff_t>(base),
                             storage_.begin() + static_cast<std::ptrdiff_t>(base + half));
    slice.styleS.assign(storage_.begin() + static_cast<std::ptrdiff_t>(base + half),
                        storage_.begin() + static_cast<std::ptrdiff_t>(base + 2 * half));
    return slice;
}

}  // namespace ostrelline
