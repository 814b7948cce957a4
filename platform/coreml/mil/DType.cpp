// The element types of MIL programs and how the runtime stores them.
#include "platform/coreml/mil/DType.hpp"

#include <array>
#include <utility>

namespace coreml::mil {

// Answers three questions about an element type: how its values are stored, how many bits a packed
// element takes and how it is spelled. Storage is coarser than the type, so fp16 and fp64 share
// one. Both name functions search one table, so a spelling that parses prints back unchanged.
Storage storageOf(DType type) {
    switch (type) {
        case DType::fp16:
        case DType::fp32:
        case DType::fp64:
        case DType::bf16:
        case DType::fp8e4m3fn:
        case DType::fp8e5m2: return Storage::f32;
        case DType::boolean: return Storage::b8;
        case DType::string:
        // Grouped with strings so that neither isFloat nor isInteger holds for it.
        case DType::invalid: return Storage::str;
        // The integers, sub-byte and 64-bit ones included; a new enumerator without a case would
        // also count as one.
        default: return Storage::i32;
    }
}

int subByteBits(DType type) {
    switch (type) {
        case DType::uint1: return 1;
        case DType::uint2: return 2;
        case DType::uint3: return 3;
        case DType::int4:
        case DType::uint4: return 4;
        case DType::uint6: return 6;
        default: return 0;
    }
}

namespace {
// `invalid` has no entry: it prints through the fallback in dtypeName and its name does not parse.
constexpr std::array<std::pair<DType, std::string_view>, 22> kNames{{
    {DType::boolean, "bool"},   {DType::string, "string"}, {DType::fp16, "fp16"},
    {DType::fp32, "fp32"},      {DType::fp64, "fp64"},     {DType::bf16, "bf16"},
    {DType::fp8e4m3fn, "fp8e4m3fn"}, {DType::fp8e5m2, "fp8e5m2"}, {DType::int4, "int4"},
    {DType::int8, "int8"},      {DType::int16, "int16"},   {DType::int32, "int32"},
    {DType::int64, "int64"},    {DType::uint1, "uint1"},   {DType::uint2, "uint2"},
    {DType::uint3, "uint3"},    {DType::uint4, "uint4"},   {DType::uint6, "uint6"},
    {DType::uint8, "uint8"},    {DType::uint16, "uint16"}, {DType::uint32, "uint32"},
    {DType::uint64, "uint64"},
}};
}  // namespace

std::string_view dtypeName(DType type) {
    for (const auto& [t, name] : kNames)
        if (t == type) return name;
    return "invalid";
}

std::optional<DType> parseDType(std::string_view name) {
    for (const auto& [t, n] : kNames)
        if (n == name) return t;
    return std::nullopt;
}

}  // namespace coreml::mil
