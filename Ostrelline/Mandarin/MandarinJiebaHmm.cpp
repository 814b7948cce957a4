// The four-state word segmentation model: its binary tables and Viterbi decoding.
#include "Ostrelline/Mandarin/MandarinJiebaHmm.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Reads and writes the binary tables of a four-state word model and uses them to cut text into
// words. The tables constructor checks sizes and code points and fills the start, transition and
// emission rows; `encoded` writes the same layout back. `MandarinJiebaHmm::segment` cuts the text
// at characters without an emission row and passes each stretch between them to `decode`, which
// finds the best state path and closes a word at each end or single state. Rows are indexed by
// `JiebaHmmState` throughout, so the file layout, `allowedPredecessors` and the decoder all depend
// on that numbering.
constexpr std::size_t recordSize = 20;

// Builds the bits from the highest byte down, so the result does not depend on the host's byte
// order: bytes 00 00 80 3F give 0x3F800000, which is 1.0. There is no bounds check here; callers
// must have checked the size.
float readFloat(std::string_view data, std::size_t offset) {
    uint32_t bits = 0;
    for (int k = 3; k >= 0; --k) bits = bits << 8 | static_cast<unsigned char>(data[offset + static_cast<std::size_t>(k)]);
    return std::bit_cast<float>(bits);
}

uint32_t readUInt32(std::string_view data, std::size_t offset) {
    uint32_t value = 0;
    // Without the unsigned cast, a byte above 0x7F would be sign-extended where `char` is signed
    // and overwrite the higher bits.
    for (int k = 3; k >= 0; --k) value = value << 8 | static_cast<unsigned char>(data[offset + static_cast<std::size_t>(k)]);
    return value;
}

void writeUInt32(std::string& out, uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
}

// Narrows to 32 bits. Values that came from the files survive unchanged, while doubles given to
// the other constructor may be rounded.
void writeFloat(std::string& out, double value) { writeUInt32(out, std::bit_cast<uint32_t>(static_cast<float>(value))); }

std::string hex(uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The body runs before the test so that zero gives "0" and not an empty string.
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

/// The predecessors of each state, in the order they are tried.
constexpr std::array<std::array<int, 2>, 4> allowedPredecessors = {{
    {2, 3},  // begin: end, single
    {1, 0},  // middle: middle, begin
    {0, 1},  // end: begin, middle
    {3, 2},  // single: single, end
}};

}  // namespace

std::optional<JiebaHmmState> jiebaHmmState(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(rawValue);
}

std::string MandarinJiebaHmmTables::LoadError::description() const {
    if (kind_ == Kind::wrongSize) {
        return "Jieba HMM table " + text_ + " has size " + std::to_string(actual_) + " bytes, expected " +
               std::to_string(expected_);
    }
    return "Jieba HMM table " + text_ + " is truncated";
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans,
                                               std::unordered_map<std::string, Row> emit)
    : start_(start), trans_(trans), emit_(std::move(emit)) {}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    // Each size check must come before the reads it covers, since `readFloat` trusts its offset.
    if (startData.size() != 16) throw LoadError::wrongSize("start", 16, static_cast<int64_t>(startData.size()));
    for (std::size_t s = 0; s < 4; ++s) start_[s] = readFloat(startData, 4 * s);
    if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, static_cast<int64_t>(transData.size()));
    for (std::size_t from = 0; from < 4; ++from) {
        // Rows are the state left, columns the state entered: begin to end, `trans_[0][2]`, lies
        // at byte 8, and middle to end at byte 24.
        for (std::size_t to = 0; to < 4; ++to) trans_[from][to] = readFloat(transData, 16 * from + 4 * to);
    }
    // Whole records keep every read in the loop within the data. Empty data passes and gives an
    // empty table, with which `segment` makes each character its own word.
    if (emitData.size() % recordSize != 0) {
        throw LoadError::truncated("emit (size not a multiple of " + std::to_string(recordSize) + ")");
    }
    emit_.reserve(emitData.size() / recordSize);
    for (std::size_t offset = 0; offset < emitData.size(); offset += recordSize) {
        const uint32_t codePoint = readUInt32(emitData, offset);
        // Surrogates and values above 0x10FFFF are not Unicode scalars, so no character could be
        // built from them as a key.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            throw LoadError::truncated("emit codepoint U+" + hex(codePoint));
        }
        Row row;
        for (std::size_t s = 0; s < 4; ++s) row[s] = readFloat(emitData, offset + 4 + 4 * s);
        std::string character;
        platform::text::appendScalar(character, static_cast<char32_t>(codePoint));
        // A repeated code point replaces the earlier row.
        emit_[character] = row;
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string start = platform::files::readContents(directory / "jieba_hmm_start.bin");
    const std::string trans = platform::files::readContents(directory / "jieba_hmm_trans.bin");
    const std::string emit = platform::files::readContents(directory / "jieba_hmm_emit.bin");
    return MandarinJiebaHmmTables(start, trans, emit);
}

std::tuple<std::string, std::string, std::string> MandarinJiebaHmmTables::encoded() const {
    std::string start, trans, emit;
    for (double value : start_) writeFloat(start, value);
    for (const Row& row : trans_) {
        for (double value : row) writeFloat(trans, value);
    }
    std::vector<std::pair<uint32_t, const Row*>> records;
    records.reserve(emit_.size());
    for (const auto& [character, row] : emit_) {
        const std::u32string scalars = platform::text::toUTF32(character);
        // A record holds one code point, so only the first scalar of a key is written. The row
        // pointers stay valid because `emit_` is not changed here.
        records.emplace_back(scalars.empty() ? 0 : static_cast<uint32_t>(scalars[0]), &row);
    }
    // The map's iteration order is unspecified; sorting keeps it out of the output when each key
    // is a single scalar.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [codePoint, row] : records) {
        writeUInt32(emit, codePoint);
        for (double value : *row) writeFloat(emit, value);
    }
    return {start, trans, emit};
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const std::vector<std::string> chars = platform::text::graphemes(text);
    std::vector<std::string> words;
    // A character the emission table does not hold is a word of its own and
    // ends the stretch decoded before it: its score would swamp every path
    // through it and leave the rest of the stretch to tie-breaking.
    std::size_t from = 0;
    // Runs one step past the last character so that the final stretch is decoded too. With four
    // characters and only the third unknown, [0, 2) is decoded, the third is added alone, then [3,
    // 4) is decoded at t = 4.
    for (std::size_t t = 0; t <= chars.size(); ++t) {
        if (t < chars.size() && tables_.emit().contains(chars[t])) continue;
        // Must precede the push of the unknown character, or the words would come out of text
        // order. Neighbouring unknown characters give an empty stretch, which `decode` ignores.
        decode(chars, from, t, words);
        if (t < chars.size()) words.push_back(chars[t]);
        from = t + 1;
    }
    return words;
}

void MandarinJiebaHmm::decode(const std::vector<std::string>& chars, std::size_t from, std::size_t to,
                              std::vector<std::string>& words) const {
    const std::size_t n = to - from;
    if (n == 0) return;
    if (n == 1) {
        words.push_back(chars[from]);
        return;
    }
    constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();
    const auto emission = [&](std::size_t t) -> const MandarinJiebaHmmTables::Row& {
        // `at` would throw for a character without a row; `segment` passes only stretches where
        // each has one.
        return tables_.emit().at(chars[from + t]);
    };
    const auto& start = tables_.start();
    const auto& trans = tables_.trans();
    std::vector<std::array<double, 4>> score(n);
    std::vector<std::array<int, 4>> back(n);
    const auto& e0 = emission(0);
    // A word cannot open with its middle or end, so those two states start out impossible.
    score[0] = {start[0] + e0[0], negativeInfinity, negativeInfinity, start[3] + e0[3]};
    back[0] = {0, 1, 2, 3};
    for (std::size_t t = 1; t < n; ++t) {
        const auto& e = emission(t);
        for (std::size_t j = 0; j < 4; ++j) {
            // Stays in place when both predecessors score negative infinity, so the walk back
            // still has a valid state. On equal scores the first listed predecessor wins.
            int bestPredecessor = allowedPredecessors[j][0];
            double best = negativeInfinity;
            for (int p : allowedPredecessors[j]) {
                // Adding log-probabilities stands for multiplying probabilities, which would
                // underflow on long stretches. At t = 1 middle is still negative infinity, so end
                // can only be reached from begin with a finite score.
                const double candidate = (score[t - 1][static_cast<std::size_t>(p)] + trans[static_cast<std::size_t>(p)][j]) + e[j];
                if (candidate > best) {
                    best = candidate;
                    bestPredecessor = p;
                }
            }
            score[t][j] = best;
            back[t][j] = bestPredecessor;
        }
    }
    std::vector<int> states(n);
    // Only end and single can finish a stretch, so begin and middle are not considered even if
    // they score higher. A tie goes to end.
    states[n - 1] = score[n - 1][2] >= score[n - 1][3] ? 2 : 3;
    // Each back pointer names the state one character earlier, so the path has to be filled from
    // the last character to the first; row 0 of `back` is not read.
    for (std::size_t t = n - 1; t > 0; --t) states[t - 1] = back[t][static_cast<std::size_t>(states[t])];
    std::string word;
    for (std::size_t t = 0; t < n; ++t) {
        word += chars[from + t];
        const auto state = static_cast<JiebaHmmState>(states[t]);
        // States 0, 2, 3 over three characters give a two-character word, then a single one.
        if (state == JiebaHmmState::end || state == JiebaHmmState::single) {
            words.push_back(std::move(word));
            // A moved-from string has unspecified contents, so it is cleared before the next word
            // is gathered.
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
}

}  // namespace ostrelline
