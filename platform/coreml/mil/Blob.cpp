// The weight blob file: mapping and validating records, decoding elements, writing blobs.
#include "platform/coreml/mil/Blob.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil {

namespace {
// Stores and loads tensors as 64-byte records pointing at packed data inside one weight file. For
// reading, WeightFile::open maps the file, record checks a record against the type and element
// count its caller expects, and decodeElements widens the bytes; MappedConstant::decode runs that
// over a pool. For writing, encodeElements packs doubles, BlobWriter::append lays record and data
// into body_, and bytes or write put the header in front. Records point into the mapping, so they
// must not outlive their WeightFile; WeightFiles keeps the mappings it opened for its own
// lifetime.
constexpr uint32_t kSentinel = 0xDEADBEEFu;

// Searched in both directions by blobCode and blobDType, so each type and each code may appear
// once. Types left out, such as fp64, int64 and boolean, yield nullopt, and BlobWriter::append
// refuses them.
constexpr std::pair<DType, uint32_t> kCodes[] = {
    {DType::fp16, 1},  {DType::fp32, 2},   {DType::uint8, 3},   {DType::int8, 4},        {DType::bf16, 5},
    {DType::int16, 6}, {DType::uint16, 7}, {DType::int4, 8},    {DType::uint1, 9},       {DType::uint2, 10},
    {DType::uint4, 11}, {DType::uint3, 12}, {DType::uint6, 13}, {DType::int32, 14},      {DType::uint32, 15},
    {DType::fp8e4m3fn, 16}, {DType::fp8e5m2, 17},
};

// Copying through memcpy keeps the load valid at any address, which matters because record accepts
// offsets of any alignment.
uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

float bf16ToFloat(uint16_t h) {
    // A bf16 is the upper half of an fp32, so 0x3F80 becomes 0x3F800000, which is 1.0.
    const uint32_t bits = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float fp8e4m3ToFloat(uint8_t v) {
    const bool negative = v & 0x80;
    const int exponent = (v >> 3) & 0xF;
    const int mantissa = v & 0x7;
    float f;
    // This format has no infinities: with the top exponent only mantissa 7 is NaN, and 0x7E is
    // still finite, 1.75 * 2^8 = 448.
    if (exponent == 0xF && mantissa == 0x7) return std::nanf("");
    // Exponent 0 holds subnormals, which lack the implicit leading one: 0x01 is 1/8 * 2^-6 = 2^-9.
    if (exponent == 0) f = std::ldexp(static_cast<float>(mantissa) / 8.0f, -6);
    else f = std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
    return negative ? -f : f;
}

// Sign and five-bit exponent sit as in fp16, so the byte serves as the upper half of one: 0x3C
// becomes 0x3C00, which is 1.0.
float fp8e5m2ToFloat(uint8_t v) { return platform::dsp::halfToFloat(static_cast<uint16_t>(v) << 8); }

int elementBytes(DType type) {
    switch (type) {
        case DType::fp16:
        case DType::bf16:
        case DType::int16:
        case DType::uint16: return 2;
        case DType::fp32:
        case DType::int32:
        case DType::uint32: return 4;
        case DType::fp64:
        case DType::int64:
        case DType::uint64: return 8;
        // Sub-byte types would land here as well, so callers have to test subByteBits first, as
        // packedBytes and the codecs do.
        default: return 1;
    }
}
}  // namespace

std::optional<uint32_t> blobCode(DType type) {
    for (const auto& [t, c] : kCodes)
        if (t == type) return c;
    return std::nullopt;
}

std::optional<DType> blobDType(uint32_t code) {
    for (const auto& [t, c] : kCodes)
        if (c == code) return t;
    return std::nullopt;
}

uint64_t packedBytes(DType type, uint64_t count) {
    // Rounds up to whole bytes: three uint3 elements take 9 bits, and (9 + 7) / 8 gives 2 bytes.
    if (int bits = subByteBits(type)) return (count * static_cast<uint64_t>(bits) + 7) / 8;
    return count * static_cast<uint64_t>(elementBytes(type));
}

void decodeElements(DType type, const uint8_t* bytes, uint64_t count, void* out) {
    if (int bits = subByteBits(type)) {
        auto* o = static_cast<int32_t*>(out);
        const uint32_t mask = (1u << bits) - 1u;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t bit = i * static_cast<uint64_t>(bits);
            const uint64_t byte = bit / 8;
            const unsigned shift = bit % 8;
            uint32_t v = bytes[byte] >> shift;
            // The next byte is read only when an element straddles the boundary, so the last
            // element never reads past the packed data. For uint6, element 1 starts at bit 6: two
            // bits come from byte 0 and four from byte 1, moved up by 2.
            if (shift + bits > 8) v |= static_cast<uint32_t>(bytes[byte + 1]) << (8 - shift);
            v &= mask;
            // int4 is two's complement, so the raw values 8 to 15 stand for -8 to -1: 0xF gives 15
            // - 16 = -1.
            o[i] = (type == DType::int4 && v >= 8) ? static_cast<int32_t>(v) - 16 : static_cast<int32_t>(v);
        }
        return;
    }
    // Both pointers alias the same output and the type decides which one is used. The caller must
    // provide four bytes per element, or one byte per element for boolean.
    auto* f = static_cast<float*>(out);
    auto* n = static_cast<int32_t*>(out);
    if (type == DType::fp32) {
        std::memcpy(f, bytes, count * 4);
        return;
    }
    if (type == DType::fp16) {
        // The data of a record is 64-byte aligned, so the halves are 2-byte aligned.
        if (reinterpret_cast<uintptr_t>(bytes) % 2 == 0) {
            // An odd address skips this bulk conversion and falls through to the loop below, which
            // copies each half out with memcpy.
            platform::dsp::halfToFloat(reinterpret_cast<const uint16_t*>(bytes), f, count);
            return;
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes + i * elementBytes(type);
        switch (type) {
            case DType::fp16: {
                uint16_t h;
                std::memcpy(&h, p, 2);
                f[i] = platform::dsp::halfToFloat(h);
                break;
            }
            case DType::bf16: {
                uint16_t h;
                std::memcpy(&h, p, 2);
                f[i] = bf16ToFloat(h);
                break;
            }
            case DType::fp32: std::memcpy(&f[i], p, 4); break;
            case DType::fp64: {
                double d;
                std::memcpy(&d, p, 8);
                f[i] = static_cast<float>(d);
                break;
            }
            case DType::fp8e4m3fn: f[i] = fp8e4m3ToFloat(*p); break;
            case DType::fp8e5m2: f[i] = fp8e5m2ToFloat(*p); break;
            case DType::int8: n[i] = static_cast<int8_t>(*p); break;
            case DType::uint8: n[i] = *p; break;
            case DType::boolean: static_cast<uint8_t*>(out)[i] = *p ? 1 : 0; break;
            case DType::int16: {
                int16_t v;
                std::memcpy(&v, p, 2);
                n[i] = v;
                break;
            }
            case DType::uint16: {
                uint16_t v;
                std::memcpy(&v, p, 2);
                n[i] = v;
                break;
            }
            case DType::int32:
            case DType::uint32: std::memcpy(&n[i], p, 4); break;
            case DType::int64:
            case DType::uint64: {
                int64_t v;
                std::memcpy(&v, p, 8);
                // Integers are held as int32 at run time, so only the low 32 bits are kept.
                n[i] = static_cast<int32_t>(v);
                break;
            }
            default: throw MLModelError::invalidModel("cannot decode elements of type " + std::string(dtypeName(type)));
        }
    }
}

std::vector<uint8_t> encodeElements(DType type, std::span<const double> values) {
    // The zero fill is required: the sub-byte path below ORs bits into the bytes, and unused bits
    // at the end stay zero.
    std::vector<uint8_t> out(packedBytes(type, values.size()), 0);
    if (int bits = subByteBits(type)) {
        const uint32_t mask = (1u << bits) - 1u;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Going through int64_t lets negative values wrap to two's complement, where
            // converting a negative double straight to unsigned is undefined. For int4, -3 becomes
            // 0xD, which decodeElements turns back into 13 - 16 = -3. Fractions are cut off
            // towards zero.
            const uint32_t v = static_cast<uint32_t>(static_cast<int64_t>(values[i])) & mask;
            const uint64_t bit = i * static_cast<uint64_t>(bits);
            const unsigned shift = bit % 8;
            out[bit / 8] |= static_cast<uint8_t>(v << shift);
            // Mirrors the straddling read in decodeElements: for uint6 element 1, the low two bits
            // went into byte 0 and v >> 2 goes into byte 1.
            if (shift + bits > 8) out[bit / 8 + 1] |= static_cast<uint8_t>(v >> (8 - shift));
        }
        return out;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        uint8_t* p = out.data() + i * elementBytes(type);
        const double v = values[i];
        switch (type) {
            case DType::fp16: {
                const uint16_t h = platform::dsp::floatToHalf(static_cast<float>(v));
                std::memcpy(p, &h, 2);
                break;
            }
            case DType::bf16: {
                const float f = static_cast<float>(v);
                uint32_t bits;
                std::memcpy(&bits, &f, 4);
                // Drops the low 16 mantissa bits, so the value is truncated rather than rounded to
                // nearest.
                const uint16_t h = static_cast<uint16_t>(bits >> 16);
                std::memcpy(p, &h, 2);
                break;
            }
            case DType::fp32: {
                const float f = static_cast<float>(v);
                std::memcpy(p, &f, 4);
                break;
            }
            case DType::int8:
            // One case serves both signs because the bytes are the same modulo 256: -1 is stored
            // as 0xFF.
            case DType::uint8: *p = static_cast<uint8_t>(static_cast<int64_t>(v)); break;
            case DType::int16:
            case DType::uint16: {
                const uint16_t h = static_cast<uint16_t>(static_cast<int64_t>(v));
                std::memcpy(p, &h, 2);
                break;
            }
            case DType::int32:
            case DType::uint32: {
                const uint32_t w = static_cast<uint32_t>(static_cast<int64_t>(v));
                std::memcpy(p, &w, 4);
                break;
            }
            // The fp8 types end up here although they have a blob code and can be decoded; their
            // data has to reach BlobWriter::append already encoded.
            default: throw MLModelError::invalidArgument("cannot encode elements of type " + std::string(dtypeName(type)));
        }
    }
    return out;
}

std::shared_ptr<WeightFile> WeightFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw MLModelError::unreadableModel("cannot open weight file " + path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw MLModelError::unreadableModel("weight file is not a regular file: " + path.string());
    }
    // Created before the mapping so that a later throw, such as on the version, unmaps through the
    // destructor. Until mmap succeeds data_ is null and the destructor does nothing.
    std::shared_ptr<WeightFile> file(new WeightFile());
    file->path_ = path;
    file->size_ = static_cast<std::size_t>(st.st_size);
    // Must come before the mapping: mmap rejects a length of zero, and the version read below
    // needs the header to be there.
    if (file->size_ < 64) {
        ::close(fd);
        throw MLModelError::invalidModel("weight file too short (" + std::to_string(file->size_) + " bytes): " +
                                         path.string());
    }
    // The mapping stays valid after its descriptor is closed, so the descriptor is closed at once,
    // whether mmap succeeded or not.
    void* mapping = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) throw MLModelError::unreadableModel("cannot map weight file " + path.string());
    file->data_ = static_cast<const uint8_t*>(mapping);
    const uint32_t version = load32(file->data_ + 4);
    if (version != 2)
        throw MLModelError::invalidModel("unsupported weight file version " + std::to_string(version) + ": " +
                                         path.string());
    return file;
}

void WeightFile::release(const Record& record) const {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(record.data);
    // Rounds inwards so that pages shared with neighbouring data are kept. With 4096-byte pages,
    // 10000 bytes at address 5000 give first = 8192 and last = 12288, so one page is dropped.
    const uintptr_t first = (begin + page - 1) / page * page, last = (begin + record.sizeInBytes) / page * page;
    // A blob that covers no whole page can leave last below first, and the unsigned difference
    // would wrap to a huge length.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void WeightFile::prefetch(const Record& record) const {
#ifndef MADV_POPULATE_READ
    constexpr int MADV_POPULATE_READ = 22;
#endif
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start down because madvise needs a page-aligned address. Unlike in release,
    // taking in a neighbour's bytes does no harm here.
    const auto begin = reinterpret_cast<uintptr_t>(record.data) / page * page;
    const auto end = reinterpret_cast<uintptr_t>(record.data) + record.sizeInBytes;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);  // a hint: failure is harmless
}

WeightFile::~WeightFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

WeightFile::Record WeightFile::record(uint64_t offset, DType dtype, uint64_t count, const std::string& where) const {
    const std::string place = where + " (" + path_.filename().string() + " offset " + std::to_string(offset) + ")";
    if (offset < 64) throw MLModelError::invalidModel("blob record overlaps the file header in " + place);
    // Testing offset > size_ first keeps the unsigned subtraction from wrapping.
    if (offset > size_ || size_ - offset < 64) throw MLModelError::invalidModel("blob record past end of file in " + place);
    const uint8_t* r = data_ + offset;
    if (load32(r) != kSentinel) throw MLModelError::invalidModel("wrong sentinel of blob record in " + place);
    const auto recordType = blobDType(load32(r + 4));
    if (!recordType) throw MLModelError::invalidModel("unknown blob data type " + std::to_string(load32(r + 4)) + " in " + place);
    if (*recordType != dtype)
        throw MLModelError::invalidModel("blob data type " + std::string(dtypeName(*recordType)) + " does not match " +
                                         std::string(dtypeName(dtype)) + " in " + place);
    // The 64-byte record holds the sentinel at 0, type code at 4, data size at 8, data offset at
    // 16 and padding bits at 24, matching what BlobWriter::append writes.
    Record rec{*recordType, load64(r + 8), nullptr, load64(r + 24)};
    const uint64_t dataOffset = load64(r + 16);
    // Compares by subtraction because dataOffset + sizeInBytes could overflow on a malformed
    // record. The sums in the overlap test below rely on this bound.
    if (dataOffset > size_ || rec.sizeInBytes > size_ - dataOffset)
        throw MLModelError::invalidModel("blob past end of file in " + place);
    if (dataOffset < 64) throw MLModelError::invalidModel("blob data overlaps the file header in " + place);
    // Two ranges overlap when each starts before the other ends. For a record at 64, data at 128
    // passes and non-empty data at 100 is refused; an empty blob has nothing to overlap.
    if (rec.sizeInBytes > 0 && dataOffset < offset + 64 && dataOffset + rec.sizeInBytes > offset)
        throw MLModelError::invalidModel("blob data overlaps its record in " + place);
    if (int bits = subByteBits(dtype)) {
        // Padding stays below 8 so that no whole byte is spare, and the remaining bits must match
        // exactly: three uint3 elements in 2 bytes need 7 padding bits, as 16 - 7 = 9.
        if (rec.paddingBits >= 8 || rec.sizeInBytes * 8 < rec.paddingBits ||
            rec.sizeInBytes * 8 - rec.paddingBits != count * static_cast<uint64_t>(bits))
            throw MLModelError::invalidModel("blob size does not match " + std::to_string(count) + " elements in " + place);
    } else if (rec.sizeInBytes != packedBytes(dtype, count)) {
        throw MLModelError::invalidModel("blob size " + std::to_string(rec.sizeInBytes) + " does not match " +
                                         std::to_string(count) + " elements in " + place);
    }
    // Set only once every check has passed; it points into the mapping and copies nothing.
    rec.data = data_ + dataOffset;
    return rec;
}

Tensor MappedConstant::decode(DType dtype, ThreadPool* pool) const {
    Tensor t = Tensor::allocate(dtype, shape);
    const int64_t count = shape.count();
    // Byte step between stored elements; anything other than fp16 is taken as four bytes wide, so
    // the record must be fp16 or fp32.
    const std::size_t size = record.dtype == DType::fp16 ? 2 : 4;
    file->prefetch(record);
    parallelFor(pool, count, int64_t{1} << 18, [&](int64_t begin, int64_t end) {
        // Each range offsets input and output by its own start: with begin = 1000 in fp16, it
        // reads from byte 2000 and writes from float 1000. The conversion follows record.dtype,
        // while dtype only types the result.
        decodeElements(record.dtype, record.data + static_cast<std::size_t>(begin) * size, static_cast<uint64_t>(end - begin),
                       t.f32() + begin);
    });
    // Has to follow the decoding, since reading a page after its release would fault it in from
    // the file again.
    file->release(record);
    return t;
}

uint64_t BlobWriter::append(DType type, std::span<const uint8_t> bytes, uint64_t paddingBits) {
    // Looked up before body_ is touched, so a refused type leaves the writer unchanged.
    const auto code = blobCode(type);
    if (!code) throw MLModelError::invalidArgument("no blob code for type " + std::string(dtypeName(type)));
    while (body_.size() % 64) body_.push_back(0);
    // Offsets count from the start of the file, hence the 64 for the header that body_ leaves out.
    // After a first blob of 10 bytes, body_ grows from 74 to 128, so the next record is at 192 and
    // its data at 256.
    const uint64_t recordOffset = 64 + body_.size();
    std::vector<uint8_t> record(64, 0);
    const uint32_t sentinel = kSentinel;
    const uint64_t size = bytes.size();
    const uint64_t dataOffset = recordOffset + 64;
    std::memcpy(record.data(), &sentinel, 4);
    std::memcpy(record.data() + 4, &*code, 4);
    std::memcpy(record.data() + 8, &size, 8);
    std::memcpy(record.data() + 16, &dataOffset, 8);
    std::memcpy(record.data() + 24, &paddingBits, 8);
    body_.insert(body_.end(), record.begin(), record.end());
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    ++count_;
    return recordOffset;
}

uint64_t BlobWriter::appendValues(DType type, std::span<const double> values) {
    const auto bytes = encodeElements(type, values);
    const int bits = subByteBits(type);
    // Records the unused bits that WeightFile::record subtracts again: three uint3 values give 2 *
    // 8 - 9 = 7.
    const uint64_t padding = bits ? bytes.size() * 8 - values.size() * static_cast<uint64_t>(bits) : 0;
    return append(type, bytes, padding);
}

namespace {
// Puts the blob count at byte 0 and the version at byte 4, where WeightFile::open reads it and
// accepts only 2.
std::array<uint8_t, 64> storageHeader(uint32_t count) {
    std::array<uint8_t, 64> header{};
    const uint32_t version = 2;
    std::memcpy(header.data(), &count, 4);
    std::memcpy(header.data() + 4, &version, 4);
    return header;
}
}  // namespace

std::vector<uint8_t> BlobWriter::bytes() const {
    const auto header = storageHeader(count_);
    std::vector<uint8_t> out(header.size() + body_.size());
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(body_.begin(), body_.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return out;
}

void BlobWriter::write(const std::filesystem::path& path) const {
    // Header and body written as they are: no second copy of the weights.
    const auto header = storageHeader(count_);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(body_.data()), static_cast<std::streamsize>(body_.size()));
    if (!out) throw MLModelError::unreadableModel("cannot write " + path.string());
}

const WeightFile& WeightFiles::file(const std::string& blobPath, const std::string& where) {
    auto it = files_.find(blobPath);
    // The cache key is the path as spelled, so two spellings of one file are mapped separately.
    if (it != files_.end()) return *it->second;
    std::string relative = blobPath;
    const std::string prefix = "@model_path/";
    if (relative.compare(0, prefix.size(), prefix) == 0) relative = relative.substr(prefix.size());
    const std::filesystem::path rel(relative);
    // An absolute path must be refused before the join below, because joining one with operator/
    // would discard directory_.
    if (rel.empty() || rel.is_absolute()) throw MLModelError::invalidModel("blob path '" + blobPath + "' in " + where + " is not inside the model");
    // Tracks how deep the path is below the model directory and tests after every part, so a later
    // descent can't make up for an escape. "a/../b" goes 1, 0, 1 and passes; "a/../../b" reaches
    // -1 and is refused.
    int depth = 0;
    for (const auto& part : rel) {
        if (part == "..") --depth;
        else if (part != ".") ++depth;
        if (depth < 0) throw MLModelError::invalidModel("blob path '" + blobPath + "' in " + where + " leaves the model directory");
    }
    auto file = WeightFile::open(directory_ / rel);
    // The returned reference stays valid as long as this object, since entries are never erased.
    // If open throws, nothing is cached and the next call tries again.
    return *files_.emplace(blobPath, std::move(file)).first->second;
}

}  // namespace coreml::mil
