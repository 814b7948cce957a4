#pragma once

// The weight blob file (storage format version 2): a read-only mapping with
// validated records, the element decoding of every blob data type, and the
// writer used by tests and by model compilation.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/mil/DType.hpp"
#include "platform/coreml/mil/Tensor.hpp"

namespace coreml::mil {

class ThreadPool;

/// Blob data-type codes: 1 fp16, 2 fp32, 3 uint8, 4 int8, 5 bf16, 6 int16,
/// 7 uint16, 8 int4, 9 uint1, 10 uint2, 11 uint4, 12 uint3, 13 uint6,
/// 14 int32, 15 uint32, 16 fp8 e4m3fn, 17 fp8 e5m2.
std::optional<uint32_t> blobCode(DType type);
std::optional<DType> blobDType(uint32_t code);

/// Bytes of `count` packed elements of `type` (sub-byte types rounded up).
uint64_t packedBytes(DType type, uint64_t count);

/// Decodes `count` elements of `type` stored as little-endian bytes (sub-byte
/// types packed least-significant bit first) into runtime storage: floats to
/// fp32, integers to int32, bools to one byte per element.
void decodeElements(DType type, const uint8_t* bytes, uint64_t count, void* out);
/// The reverse, for the writer: elements given as doubles.
std::vector<uint8_t> encodeElements(DType type, std::span<const double> values);

class WeightFile {
public:
    /// Maps the file read-only. Throws MLModelError for a missing,
    /// unreadable or malformed file (size < 64, version != 2).
    static std::shared_ptr<WeightFile> open(const std::filesystem::path& path);
    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    struct Record {
        DType dtype;
        uint64_t sizeInBytes;
        const uint8_t* data;
        uint64_t paddingBits;
    };
    /// The validated record at `offset`, for a tensor of `dtype` with
    /// `count` elements. `where` names the constant in error messages.
    Record record(uint64_t offset, DType dtype, uint64_t count, const std::string& where) const;

    std::size_t size() const { return size_; }
    /// Gives the pages of a record's data back to the system once it has been
    /// decoded (they are read again from the file if touched later).
    void release(const Record& record) const;
    /// Maps the pages of a record's data in one call, before it is read
    /// through (instead of a page fault every few pages).
    void prefetch(const Record& record) const;

private:
    WeightFile() = default;
    std::filesystem::path path_;
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

/// A float constant (fp16 or fp32) left in its mapped weight file until a
/// reader needs its values; products pack their weights straight from it.
struct MappedConstant {
    const WeightFile* file = nullptr;
    WeightFile::Record record{};
    Shape shape;
    /// The elements as stored (record.dtype).
    const uint8_t* data() const { return record.data; }
    /// Decodes the elements into a float tensor of `dtype` (the work split
    /// over `pool`, which may be null) and gives the pages back.
    Tensor decode(DType dtype, ThreadPool* pool) const;
};

/// The weight files of one model directory, opened on first use.
class WeightFiles {
public:
    explicit WeightFiles(std::filesystem::path modelDirectory) : directory_(std::move(modelDirectory)) {}
    /// Resolves a BLOBFILE path ("@model_path/weights/weight.bin"), refusing
    /// absolute paths and paths that leave the model directory.
    const WeightFile& file(const std::string& blobPath, const std::string& where);

private:
    std::filesystem::path directory_;
    std::map<std::string, std::shared_ptr<WeightFile>> files_;
};

/// Writes a blob file: records at 64-byte boundaries, data right after.
class BlobWriter {
public:
    BlobWriter() = default;
    /// Appends a blob of raw (already encoded) bytes; returns the record
    /// offset to write in the BLOBFILE literal.
    uint64_t append(DType type, std::span<const uint8_t> bytes, uint64_t paddingBits = 0);
    /// Appends `values` encoded as `type`.
    uint64_t appendValues(DType type, std::span<const double> values);
    std::size_t blobCount() const { return count_; }
    bool empty() const { return count_ == 0; }
    /// The file bytes (header count filled in).
    std::vector<uint8_t> bytes() const;
    void write(const std::filesystem::path& path) const;

private:
    std::vector<uint8_t> body_;  // everything after the 64-byte header
    uint32_t count_ = 0;
};

}  // namespace coreml::mil
