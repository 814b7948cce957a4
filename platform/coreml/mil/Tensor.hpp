#pragma once

// Runtime tensors of the interpreter: a dtype, a small shape and a pointer
// to dense row-major data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/mil/DType.hpp"

namespace coreml::mil {

constexpr int kMaxRank = 8;

/// A shape of at most kMaxRank dimensions, stored inline.
struct Shape {
    int64_t dims[kMaxRank] = {};
    int rank = 0;

    Shape() = default;
    Shape(std::initializer_list<int64_t> d);
    static Shape of(std::span<const int64_t> d);

    int64_t operator[](int i) const { return dims[i]; }
    int64_t& operator[](int i) { return dims[i]; }
    int64_t count() const {
        int64_t n = 1;
        for (int i = 0; i < rank; ++i) n *= dims[i];
        return n;
    }
    std::span<const int64_t> span() const { return {dims, static_cast<std::size_t>(rank)}; }
    std::vector<int64_t> vector() const { return {dims, dims + rank}; }
    void push(int64_t d);
    bool operator==(const Shape& o) const {
        return rank == o.rank && std::equal(dims, dims + rank, o.dims);
    }
    std::string text() const;
};

/// A 64-byte aligned block with a capacity (moved, never copied); blocks of
/// 256 KiB and more are anonymous mappings of their own.
class Buffer {
public:
    /// How a mapped block is paged: in huge pages where the system allows
    /// it (working memory, faulted once and reused call after call), or in
    /// ordinary pages (weights packed once at load: the system then never
    /// has to find or assemble huge pages for them while a model loads).
    enum class Pages { huge, small };

    Buffer() = default;
    explicit Buffer(std::size_t bytes, Pages pages = Pages::huge);
    Buffer(Buffer&& o) noexcept : data_(o.data_), capacity_(o.capacity_) {
        o.data_ = nullptr;
        o.capacity_ = 0;
    }
    Buffer& operator=(Buffer&& o) noexcept;
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    explicit operator bool() const { return data_ != nullptr; }

    /// Bytes held now in mapped blocks by the whole process (they do not
    /// appear in the C heap's statistics).
    static std::size_t mappedBytes();

private:
    void free() noexcept;
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
};

struct TensorList;

/// A value of the interpreter. `data` points at the elements (owned by
/// `buffer`, or borrowed from a constant). Strings live in `strings`; a
/// list value (make_list and its successors) lives in `list`.
struct Tensor {
    DType dtype = DType::invalid;
    Shape shape;
    void* data = nullptr;
    Buffer buffer;
    const std::vector<std::string>* strings = nullptr;
    std::shared_ptr<const TensorList> list;
    /// The elements are fp16 bits held elsewhere (a state buffer updated in
    /// place), not floats. The compiler hands such a view only to readers
    /// that take it (attention's keys and values); every other op sees floats.
    bool halfBits = false;

    Storage storage() const { return storageOf(dtype); }
    int64_t count() const { return shape.count(); }
    bool defined() const { return dtype != DType::invalid; }
    float* f32() const { return static_cast<float*>(data); }
    int32_t* i32() const { return static_cast<int32_t*>(data); }
    uint8_t* b8() const { return static_cast<uint8_t*>(data); }
    /// Element i as double, whatever the storage.
    double at(int64_t i) const;
    /// A non-owning alias of this tensor.
    Tensor view() const;
    /// A tensor of `dtype` and `shape` owning a fresh buffer for its
    /// elements (contents uninitialised).
    static Tensor allocate(DType dtype, const Shape& shape);
};

/// A list of tensors of one element type: an immutable value, so that
/// every write makes a new list sharing the unchanged elements.
struct TensorList {
    DType dtype = DType::invalid;
    std::vector<int64_t> elementDims;  // declared element shape, -1 where unknown
    bool dynamic = true;               // grows on writes past its end
    std::vector<std::shared_ptr<const Tensor>> items;  // null: not written yet
};

/// Bytes per element of a storage kind.
inline std::size_t storageBytes(Storage s) { return s == Storage::b8 ? 1 : 4; }

/// Row-major strides of a shape.
void contiguousStrides(const Shape& shape, int64_t* strides);

}  // namespace coreml::mil
