// The working memory of a prediction (slots and pooled buffers) and small helpers kernels share.
#include "platform/coreml/mil/Kernel.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil {

// Gives kernels memory for their results and takes it back for reuse. Filling a slot draws a
// buffer from a pool sorted by capacity, releasing the slot returns it, and endCall drops buffers
// that have lain idle. A slot may instead point into another slot's elements without owning them,
// which saves a copy but ties it to the source's lifetime.
Tensor& Frame::output(int slot, DType dtype, const Shape& shape) {
    Tensor& t = values[static_cast<std::size_t>(slot)];
    // Returned before the new buffer is acquired, so a result of the same size class can reuse it.
    if (t.buffer) recycle(std::move(t.buffer));
    t.dtype = dtype;
    t.shape = shape;
    t.strings = nullptr;
    t.halfBits = false;
    const int64_t count = shape.count();
    // Checked before the cast, which would turn a negative count into a huge size.
    if (count < 0) throw MLModelError::predictionFailed("negative dimension in shape " + shape.text());
    t.buffer = acquire(static_cast<std::size_t>(count) * storageBytes(storageOf(dtype)));
    t.data = t.buffer.data();
    return t;
}

std::size_t Frame::sizeClass(std::size_t bytes) {
    // Multiples of 64 bytes up to 4 KiB, then four classes per power of two
    // (at most a quarter spare). Every class is a capacity `Buffer` keeps as
    // it is (a multiple of 64, and of the page size for mapped blocks).
    if (bytes <= 4096) return (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    std::size_t power = 4096;
    while (power <= bytes / 2) power *= 2;
    // For 5000 bytes power is 4096 and step 1024, giving 5120; for 10000 they are 8192 and 2048,
    // giving 10240.
    const std::size_t step = power / 4;
    return (bytes + step - 1) / step * step;
}

namespace {
std::atomic<std::size_t> acquired{0};
}  // namespace

std::size_t Frame::acquiredBytes() { return acquired.load(std::memory_order_relaxed); }

// Moves the elements without a copy, or returns false with both slots untouched. The slots must
// differ, since shareElements empties `to` first.
bool Frame::takeOver(int from, int to, DType dtype) {
    Tensor& source = values[static_cast<std::size_t>(from)];
    const bool owned = source.buffer && source.data == source.buffer.data();
    if (!owned && std::find(lent.begin(), lent.end(), from) == lent.end()) return false;
    if (!shareElements(*this, to, from, dtype, source.shape, 0)) return false;
    // shareElements set only the pointer; ownership has to follow before the source is cleared.
    values[static_cast<std::size_t>(to)].buffer = std::move(source.buffer);
    source = Tensor();
    return true;
}

Buffer Frame::acquire(std::size_t bytes) {
    acquired.fetch_add(bytes, std::memory_order_relaxed);
    const std::size_t capacity = sizeClass(bytes);
    auto it = std::lower_bound(pool_.begin(), pool_.end(), capacity,
                               [](const Pooled& p, std::size_t n) { return p.buffer.capacity() < n; });
    // Its own class, else the smallest of up to twice it.
    if (it != pool_.end() && it->buffer.capacity() <= 2 * capacity) {
        Buffer b = std::move(it->buffer);
        pool_.erase(it);
        return b;
    }
    return Buffer(capacity);
}

void Frame::recycle(Buffer&& buffer) {
    if (!buffer) return;
    auto it = std::lower_bound(pool_.begin(), pool_.end(), buffer.capacity(),
                               [](const Pooled& p, std::size_t n) { return p.buffer.capacity() < n; });
    // Goes ahead of equal capacities, so acquire takes the latest returned first and surplus ones
    // age.
    pool_.insert(it, Pooled{std::move(buffer), calls_});
}

void ReturnedBuffers::give(Buffer&& buffer) {
    if (!buffer) return;
    std::lock_guard lock(mutex_);
    buffers_.push_back(std::move(buffer));
}

void ReturnedBuffers::drainInto(Frame& frame) {
    // The list keeps its capacity: a steady run of predictions allocates nothing here.
    std::lock_guard lock(mutex_);
    for (Buffer& b : buffers_) frame.recycle(std::move(b));
    buffers_.clear();
}

void Frame::endCall() {
    // Kept for a few calls: shapes that alternate keep their buffers.
    constexpr uint64_t kIdleCalls = 8;
    // A buffer returned while calls_ was 3 is dropped when it reaches 11. Erasing keeps the order
    // the searches rely on.
    std::erase_if(pool_, [&](const Pooled& p) { return calls_ - p.lastCall >= kIdleCalls; });
    pool_.reserve(pool_.size() + handedOut_);
    handedOut_ = 0;
    ++calls_;
}

void Frame::release(int slot) {
    Tensor& t = values[static_cast<std::size_t>(slot)];
    if (t.buffer) recycle(std::move(t.buffer));
    t = Tensor();
}

// Makes `slot` a view that owns nothing. The dtype may change only within one storage, as from
// fp16 to fp32; the caller keeps `offset`, counted in elements, and `shape` inside the source.
bool shareElements(Frame& frame, int slot, int from, DType dtype, const Shape& shape, int64_t offset) {
    Tensor& source = frame.values[static_cast<std::size_t>(from)];
    const bool plain = !source.halfBits && !source.list && !source.strings && storageOf(dtype) == source.storage();
    if (!plain) return false;
    void* data = static_cast<char*>(source.data) + offset * static_cast<int64_t>(storageBytes(source.storage()));
    frame.release(slot);
    Tensor& t = frame.values[static_cast<std::size_t>(slot)];
    t.dtype = dtype;
    t.shape = shape;
    t.data = data;
    return true;
}

void reuseOrCopy(Frame& frame, int slot, int from, DType dtype, const Shape& shape, ElementReuse reuse) {
    if (reuse == ElementReuse::view && shareElements(frame, slot, from, dtype, shape, 0)) return;
    Tensor& out = frame.output(slot, dtype, shape);
    const Tensor& in = frame.values[static_cast<std::size_t>(from)];
    // Copies bytes without conversion, sized by the source, so `shape` must hold as many elements.
    parallelCopy(out.data, in.data, static_cast<std::size_t>(in.count()) * storageBytes(in.storage()), frame.pool);
}

// A computed argument is returned as a span over `scratch`, valid only until that changes.
std::span<const int64_t> IntsArg::get(const Frame& frame, std::vector<int64_t>& scratch) const {
    if (isConstant_) return constant_;
    const Tensor& t = frame.in(slot_);
    const int64_t n = t.count();
    scratch.resize(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) scratch[static_cast<std::size_t>(i)] = static_cast<int64_t>(t.at(i));
    return scratch;
}

// Axis -1 at rank 4 gives 3; rank 0 accepts axis 0 alone.
int normalizeAxis(int64_t axis, int rank, const char* op) {
    const int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= std::max(rank, 1))
        throw MLModelError::predictionFailed(std::string(op) + ": axis " + std::to_string(axis) +
                                             " out of range for rank " + std::to_string(rank));
    return static_cast<int>(a);
}

void roundToHalf(float* values, int64_t count, ThreadPool* pool) {
    constexpr int64_t kGrain = 1 << 15;
    parallelFor(pool, count, kGrain, [values](int64_t begin, int64_t end) {
        platform::dsp::roundToHalf(values + begin, static_cast<std::size_t>(end - begin));
    });
}

}  // namespace coreml::mil
