// Mandarin front-end test files: dictionary records, HMM tables and a position-only g2pW model.
#include "tests/support/MandarinTestData.hpp"

#include <bit>

#include "tests/support/MilModelWriter.hpp"

namespace velmora::testsupport {

namespace {

// Writes the lowest byte first whatever the host's byte order, so 0x4E2D becomes 2D 4E 00 00.
void appendUInt32(std::string& out, uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
}

// The reading count and each reading's length take one byte each, so both must stay at 255 or
// below. Lengths count bytes, so an accented letter in UTF-8 counts as more than one.
void appendReadings(std::string& out, const std::vector<std::string>& readings) {
    out.push_back(static_cast<char>(readings.size()));
    for (const std::string& reading : readings) {
        out.push_back(static_cast<char>(reading.size()));
        out += reading;
    }
}

}  // namespace

std::string pinyinSingleRecord(uint32_t codePoint, const std::vector<std::string>& readings) {
    std::string out;
    appendUInt32(out, codePoint);
    appendReadings(out, readings);
    return out;
}

std::string pinyinPhraseRecord(const std::string& phrase, const std::vector<std::string>& readings) {
    // The phrase length is two bytes, low byte first, and counts bytes rather than characters: 300
    // gives 2C 01.
    std::string out;
    out.push_back(static_cast<char>(phrase.size() & 0xFF));
    out.push_back(static_cast<char>(phrase.size() >> 8 & 0xFF));
    out += phrase;
    appendReadings(out, readings);
    return out;
}

std::string float32Table(const std::vector<float>& values) {
    std::string out;
    // Takes the float's bit pattern rather than converting its value: 1.0f is 0x3F800000 and is
    // stored as 00 00 80 3F.
    for (float value : values) appendUInt32(out, std::bit_cast<uint32_t>(value));
    return out;
}

// The size is 4 + 4 · row.size() bytes, so a 20-byte record needs exactly four values in `row`.
// The length is not checked here.
std::string emitRecord(uint32_t codePoint, const std::vector<float>& row) {
    std::string out;
    appendUInt32(out, codePoint);
    return out + float32Table(row);
}

std::filesystem::path writeG2pwModel(const std::filesystem::path& directory, int64_t maxLength,
                                     const std::vector<double>& weight, const std::vector<double>& bias,
                                     const std::string& outputName) {
    namespace lit = ::testsupport::lit;
    ::testsupport::ModelBuilder model;
    auto& f = model.function();
    // The three token inputs are declared so that the signature is complete, but no op reads them.
    f.input("input_ids", "int32", {1, maxLength});
    f.input("attention_mask", "int32", {1, maxLength});
    f.input("token_type_ids", "int32", {1, maxLength});
    auto position = f.input("target_position", "int32", {1});
    const auto labels = static_cast<int64_t>(weight.size());
    // The Int32 position is cast first so that it can be multiplied by the fp32 weights. Its shape
    // [1] broadcasts over the labels: weight {1, -1}, bias {0, 3} and position 2 give {2, 1}.
    auto asFloat = f.op("cast", {{"x", position}, {"dtype", lit::str("fp32")}}, "fp32", {1});
    auto w = f.constant("fp32", {labels}, weight);
    // `bias` must be as long as `weight`, since `constant` throws when the value count differs
    // from the shape.
    auto b = f.constant("fp32", {labels}, bias);
    auto scaled = f.op("mul", {{"x", asFloat}, {"y", w}}, "fp32", {labels});
    auto shifted = f.op("add", {{"x", scaled}, {"y", b}}, "fp32", {labels});
    f.output(f.op("reshape", {{"x", shifted}, {"shape", lit::ints({1, labels})}}, "fp32", {1, labels}, outputName));
    return model.write(directory);
}

}  // namespace velmora::testsupport
