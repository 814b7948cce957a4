#pragma once

// The element types of MIL programs and how the runtime stores them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace coreml::mil {

enum class DType : uint8_t {
    invalid,
    boolean,
    string,
    fp16,
    fp32,
    fp64,
    bf16,
    fp8e4m3fn,
    fp8e5m2,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
};

/// How values of a dtype live in runtime tensors: floats as fp32 (fp16
/// values rounded to fp16 after each op), integers as int32, bools as one
/// byte, strings only in constants.
enum class Storage : uint8_t { f32, i32, b8, str };

Storage storageOf(DType type);
inline bool isFloat(DType t) { return storageOf(t) == Storage::f32; }
inline bool isInteger(DType t) { return storageOf(t) == Storage::i32; }
/// Bits per element for sub-byte types (1, 2, 3, 4, 6), 0 otherwise.
int subByteBits(DType type);

/// "fp16", "int32", ... as written in model.mil.
std::string_view dtypeName(DType type);
std::optional<DType> parseDType(std::string_view name);

}  // namespace coreml::mil
