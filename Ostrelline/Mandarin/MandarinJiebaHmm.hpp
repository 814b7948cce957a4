#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// A character's place in a word: the begin, middle or end of a word of two
/// or more characters, or a word alone. Every table row is indexed by these.
enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

/// The raw value 0 to 3, else nothing.
std::optional<JiebaHmmState> jiebaHmmState(int rawValue);

/// The log-probabilities of the four-state word model, read from and written
/// to three binary files: "jieba_hmm_start.bin" (16 bytes), "jieba_hmm_trans.bin"
/// (64 bytes) and "jieba_hmm_emit.bin" (20-byte records of a code point and
/// four floats), all little-endian.
class MandarinJiebaHmmTables {
public:
    using Row = std::array<double, 4>;

    class LoadError : public platform::Error {
    public:
        enum class Kind { truncated, wrongSize };
        static LoadError truncated(std::string what) { return LoadError(Kind::truncated, std::move(what), 0, 0); }
        static LoadError wrongSize(std::string table, int64_t expected, int64_t actual) {
            return LoadError(Kind::wrongSize, std::move(table), expected, actual);
        }
        Kind kind() const { return kind_; }
        std::string errorDescription() const { return description(); }
        std::string description() const override;

    private:
        LoadError(Kind kind, std::string text, int64_t expected, int64_t actual)
            : kind_(kind), text_(std::move(text)), expected_(expected), actual_(actual) {}
        Kind kind_;
        std::string text_;
        int64_t expected_;
        int64_t actual_;
    };

    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, std::unordered_map<std::string, Row> emit);
    /// Parses the three files' contents; the checks run start, trans, emit.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);
    /// Reads the three files from `directory` (read errors before any parsing).
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    /// The three files' contents (start, trans, emit), emission records
    /// sorted by code point.
    std::tuple<std::string, std::string, std::string> encoded() const;

    const Row& start() const { return start_; }
    const std::array<Row, 4>& trans() const { return trans_; }
    const std::unordered_map<std::string, Row>& emit() const { return emit_; }

private:
    Row start_;
    std::array<Row, 4> trans_;
    std::unordered_map<std::string, Row> emit_;
};

/// Splits a run of characters into words by Viterbi decoding of the tables.
class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    /// The words of `text` in order; their concatenation is the text. A
    /// character `emit` does not hold is a word of its own, and the stretches
    /// between such characters are decoded one by one.
    std::vector<std::string> segment(std::string_view text) const;

    const MandarinJiebaHmmTables& tables() const { return tables_; }

private:
    /// Appends the Viterbi words of `chars[from, to)`, all held by `emit`.
    void decode(const std::vector<std::string>& chars, std::size_t from, std::size_t to,
                std::vector<std::string>& words) const;

    MandarinJiebaHmmTables tables_;
};

}  // namespace ostrelline
