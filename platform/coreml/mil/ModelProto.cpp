// Decoding the serialized Model message of a model package into a description and a program.
#include "platform/coreml/mil/ModelProto.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/Blob.hpp"
#include "platform/coreml/mil/ProtoReader.hpp"

namespace coreml::mil {

namespace {

// ------------------------------------------------------------------ model types

/// Field numbers of the model kinds a `Model` can hold, with their names.
constexpr std::array<std::pair<uint32_t, const char*>, 38> kModelTypes{{
    {200, "pipelineClassifier"},      {201, "pipelineRegressor"},
    {202, "pipeline"},                {300, "glmRegressor"},
    {301, "supportVectorRegressor"},  {302, "treeEnsembleRegressor"},
    {303, "neuralNetworkRegressor"},  {304, "bayesianProbitRegressor"},
    {400, "glmClassifier"},           {401, "supportVectorClassifier"},
    {402, "treeEnsembleClassifier"},  {403, "neuralNetworkClassifier"},
    {404, "kNearestNeighborsClassifier"}, {500, "neuralNetwork"},
    {501, "itemSimilarityRecommender"}, {502, "mlProgram"},
    {555, "customModel"},             {556, "linkedModel"},
    {560, "classConfidenceThresholding"}, {600, "oneHotEncoder"},
    {601, "imputer"},                 {602, "featureVectorizer"},
    {603, "dictVectorizer"},          {604, "scaler"},
    {606, "categoricalMapping"},      {607, "normalizer"},
    {609, "arrayFeatureExtractor"},   {610, "nonMaximumSuppression"},
    {900, "identity"},                {2000, "textClassifier"},
    {2001, "wordTagger"},             {2002, "visionFeaturePrint"},
    {2003, "soundAnalysisPreprocessing"}, {2004, "gazetteer"},
    {2005, "wordEmbedding"},          {2006, "audioFeaturePrint"},
    {3000, "serializedModel"},        {0, nullptr},
}};

// Returns nullptr for a number that is not in the table, which decodeModel() takes to mean "not a
// model type". The table's closing entry pairs 0 with nullptr, so asking for field 0 gives nullptr
// as well.
const char* modelTypeName(uint32_t field) {
    for (const auto& [number, name] : kModelTypes)
        if (number == field) return name;
    return nullptr;
}

constexpr uint32_t kMlProgram = 502;

// ------------------------------------------------------------------ data types

constexpr std::array<std::pair<int32_t, DType>, 22> kDataTypes{{
    {1, DType::boolean}, {2, DType::string}, {10, DType::fp16}, {11, DType::fp32}, {12, DType::fp64},
    {13, DType::bf16},   {21, DType::int8},  {22, DType::int16}, {23, DType::int32}, {24, DType::int64},
    {25, DType::int4},   {31, DType::uint8}, {32, DType::uint16}, {33, DType::uint32}, {34, DType::uint64},
    {35, DType::uint4},  {36, DType::uint2}, {37, DType::uint1}, {38, DType::uint6}, {39, DType::uint3},
    {40, DType::fp8e4m3fn}, {41, DType::fp8e5m2},
}};

// `at` only serves the error text. Code 0, which is what tensorType() passes when the message
// carries no data type, is not in the table and so throws like any other unknown code.
DType dtypeOf(int32_t code, std::size_t at) {
    for (const auto& [c, t] : kDataTypes)
        if (c == code) return t;
    throw MLModelError::invalidModel("unknown tensor data type " + std::to_string(code) + " (byte " + std::to_string(at) + ")");
}

// Reports the position at which `r` stands at the moment of the call, so callers pass the reader
// of the innermost message at fault to get a useful byte number.
[[noreturn]] void malformed(const ProtoReader& r, const std::string& what) {
    throw MLModelError::invalidModel("model.mlmodel, byte " + std::to_string(r.offset()) + ": " + what);
}

// ------------------------------------------------------------------ description

std::vector<int64_t> shapeMessage(ProtoReader r) {  // Shape { 1 shape: repeated int64 }
    std::vector<int64_t> shape;
    while (r.next())
        if (r.field() == 1) r.appendVarints(shape);
    return shape;
}

// Fills `f` in place because two callers share it: a multi-array feature and the array wrapped in
// a state. Shape values are appended, while the three default-value fields write one member, so
// the last to arrive wins.
void arrayFeature(ProtoReader r, ProtoFeature& f) {
    while (r.next()) {
        switch (r.field()) {
            case 1: r.appendVarints(f.shape); break;
            case 2: f.dataType = r.int32(); break;
            // Every int32 has an exact double, so integer defaults can share the member with the
            // floating ones.
            case 41: f.defaultValue = static_cast<double>(r.int32()); break;
            case 51: f.defaultValue = static_cast<double>(r.float32()); break;
            case 61: f.defaultValue = r.float64(); break;
            case 21: {  // enumeratedShapes
                // Enumerated shapes and size ranges exclude each other. Both lists are cleared
                // whichever of the two arrives, so the last one on the wire wins, as protobuf asks
                // of a oneof, and `f` does not end up with both.
                f.sizeRanges.clear();
                f.enumeratedShapes.clear();
                ProtoReader e = r.message();
                while (e.next())
                    if (e.field() == 1) f.enumeratedShapes.push_back(shapeMessage(e.message()));
                break;
            }
            case 31: {  // shapeRange
                f.enumeratedShapes.clear();
                f.sizeRanges.clear();
                ProtoReader s = r.message();
                while (s.next()) {
                    if (s.field() != 1) continue;
                    ProtoReader range = s.message();
                    // protobuf leaves out fields that hold zero, so a bound that is absent means
                    // 0: a range with only field 2 set to 8 becomes (0, 8). The bounds are stored
                    // as they come, without checking that lower is at most upper.
                    int64_t lower = 0, upper = 0;
                    while (range.next()) {
                        if (range.field() == 1) lower = range.int64();
                        else if (range.field() == 2) upper = range.int64();
                    }
                    f.sizeRanges.emplace_back(lower, upper);
                }
                break;
            }
            default: break;
        }
    }
}

// The field number selects the kind. The last kind field read sets `f.kind`, while optionality
// travels beside it in field 1000 and may come before or after.
void featureType(ProtoReader r, ProtoFeature& f) {
    // Indexed by field number, so the order of the names must follow the numbering. Only "image"
    // (4) and "sequence" (7) are looked up, as the other numbers in the range have branches of
    // their own.
    static constexpr std::array<const char*, 9> kNames{"invalid", "int64", "double", "string", "image",
                                                       "multiArray", "dictionary", "sequence", "state"};
    while (r.next()) {
        const uint32_t field = r.field();
        if (field == 1000) {
            f.isOptional = r.boolean();
        } else if (field == 5) {
            f.kind = ProtoFeature::Kind::multiArray;
            arrayFeature(r.message(), f);
        } else if (field == 8) {
            f.kind = ProtoFeature::Kind::state;
            // A state wraps an array type one message deeper. Its shape and data type land in the
            // same members as those of a plain multi-array, so only `kind` tells the two apart.
            ProtoReader s = r.message();
            while (s.next())
                if (s.field() == 1) arrayFeature(s.message(), f);
        } else if (field == 1) {
            f.kind = ProtoFeature::Kind::int64;
        } else if (field == 2) {
            f.kind = ProtoFeature::Kind::double_;
        } else if (field == 3) {
            f.kind = ProtoFeature::Kind::string;
        } else if (field == 6) {
            // DictionaryFeatureType { 1 int64KeyType, 2 stringKeyType }
            f.kind = ProtoFeature::Kind::dictionary;
            // Reset before the key type is read, so an entry with neither key field counts as
            // string-keyed, and an earlier dictionary type leaves nothing behind.
            f.int64Keys = false;
            ProtoReader d = r.message();
            while (d.next()) {
                if (d.field() == 1) f.int64Keys = true;
                else if (d.field() == 2) f.int64Keys = false;
            }
        } else if (field >= 1 && field <= 7) {
            // Reached by fields 4 and 7 only. These kinds keep just their name, and their inner
            // message is not decoded.
            f.kind = ProtoFeature::Kind::other;
            f.otherKind = kNames[field];
        }
    }
}

ProtoFeature feature(ProtoReader r) {
    ProtoFeature f;
    // Stands until featureType() puts a name in its place, which it does only for kind `other`.
    // For a multi-array or a string the text is still "untyped", so read it together with `kind`.
    f.otherKind = "untyped";
    while (r.next()) {
        switch (r.field()) {
            case 1: f.name = r.string(); break;
            case 2: f.shortDescription = r.string(); break;
            case 3: featureType(r.message(), f); break;
            default: break;
        }
    }
    return f;
}

// Carries the same features and names as the top-level description but under other field numbers:
// outputs are 3 here and 10 in modelDescription(), states 6 and 13. The two switches can't be
// merged.
ProtoFunctionDescription functionDescription(ProtoReader r) {
    ProtoFunctionDescription d;
    while (r.next()) {
        switch (r.field()) {
            case 1: d.name = r.string(); break;
            case 2: d.inputs.push_back(feature(r.message())); break;
            case 3: d.outputs.push_back(feature(r.message())); break;
            case 6: d.states.push_back(feature(r.message())); break;
            case 4: d.predictedFeatureName = r.string(); break;
            case 5: d.predictedProbabilitiesName = r.string(); break;
            default: break;
        }
    }
    return d;
}

// A protobuf map travels as repeated entry messages with the key in field 1 and the value in field
// 2. A half that is absent stays an empty string, which is its protobuf default.
std::pair<std::string, std::string> stringEntry(ProtoReader r) {
    std::pair<std::string, std::string> kv;
    while (r.next()) {
        if (r.field() == 1) kv.first = r.string();
        else if (r.field() == 2) kv.second = r.string();
    }
    return kv;
}

void metadata(ProtoReader r, ProtoModel& m) {
    while (r.next()) {
        switch (r.field()) {
            case 1: m.shortDescription = r.string(); break;
            case 2: m.versionString = r.string(); break;
            case 3: m.author = r.string(); break;
            case 4: m.license = r.string(); break;
            case 100: {
                auto [key, value] = stringEntry(r.message());
                // A key that occurs twice keeps the later value, the protobuf rule for maps.
                m.userDefined.insert_or_assign(std::move(key), std::move(value));
                break;
            }
            default: break;
        }
    }
}

// Feature and function lists are appended to, whereas names and metadata are overwritten.
void modelDescription(ProtoReader r, ProtoModel& m) {
    m.descriptionBytes.assign(r.data().begin(), r.data().end());
    while (r.next()) {
        switch (r.field()) {
            case 1: m.description.inputs.push_back(feature(r.message())); break;
            case 10: m.description.outputs.push_back(feature(r.message())); break;
            case 13: m.description.states.push_back(feature(r.message())); break;
            case 11: m.description.predictedFeatureName = r.string(); break;
            case 12: m.description.predictedProbabilitiesName = r.string(); break;
            case 20: m.functions.push_back(functionDescription(r.message())); break;
            case 21: m.defaultFunctionName = r.string(); break;
            case 100: metadata(r.message(), m); break;
            default: break;
        }
    }
}

// ------------------------------------------------------------------ program

TypeNode valueType(ProtoReader r);

/// Dimension { 1 constant { 1 size }, 2 unknown { 1 variadic } }: the size, or -1.
int64_t dimension(ProtoReader r) {
    int64_t size = -1;
    // Tells an empty message from an unknown dimension, since `size` is -1 in both cases.
    bool seen = false;
    while (r.next()) {
        if (r.field() == 1) {
            ProtoReader c = r.message();
            // A constant of size 0 may arrive as an empty message, because protobuf omits zeros.
            // Starting from 0 instead of -1 keeps it from turning into an unknown dimension.
            size = 0;
            while (c.next())
                if (c.field() == 1) size = c.int64();
            // -1 is the mark for an unknown size, so a negative constant let through here would be
            // read as one.
            if (size < 0) malformed(c, "negative dimension");
            seen = true;
        } else if (r.field() == 2) {
            ProtoReader u = r.message();
            // An unknown dimension whose variadic flag is absent or false stands for one axis of
            // unknown size. A variadic one stands for a run of axes, which a single entry in
            // `dims` can't express, so it is refused.
            size = -1;
            while (u.next())
                if (u.field() == 1 && u.boolean()) throw MLModelError::unsupportedOperation("variadic tensor dimension");
            seen = true;
        }
    }
    if (!seen) malformed(r, "a dimension that is neither constant nor unknown");
    return size;
}

// Collects the fields first and checks them after the loop, because data type, rank and dimensions
// may come in any order.
TypeNode tensorType(ProtoReader r) {
    TypeNode t;
    t.kind = TypeNode::Kind::tensor;
    int32_t code = 0;
    int64_t rank = 0;
    // Points at the message itself until a data type field is met, so an error about a missing
    // type still has a position.
    std::size_t codeAt = r.offset();
    while (r.next()) {
        switch (r.field()) {
            case 1:
                codeAt = r.offset();
                code = r.int32();
                break;
            case 2: rank = r.int64(); break;
            case 3: t.dims.push_back(dimension(r.message())); break;
            default: break;
        }
    }
    t.dtype = dtypeOf(code, codeAt);
    // Has to precede the cast to size_t further down, which would turn a negative rank into a huge
    // number.
    if (rank < 0) throw MLModelError::unsupportedOperation("tensor of unknown rank");
    // The product is only computed to prove that the element count fits in int64_t; the value is
    // then dropped. Unknown (-1) and zero dimensions are left out. Dimensions 2^32 and 2^30 pass
    // with 2^62, while 2^32 and 2^32 overflow and are refused.
    int64_t count = 1;
    for (int64_t d : t.dims)
        if (d > 0 && __builtin_mul_overflow(count, d, &count)) malformed(r, "a tensor of more than 2^63 elements");
    // An absent rank reads as 0, which fits a scalar without dimensions. Rank 2 with three
    // dimensions is refused, so later code can rely on `dims` alone.
    if (static_cast<std::size_t>(rank) != t.dims.size())
        malformed(r, "a tensor of rank " + std::to_string(rank) + " with " + std::to_string(t.dims.size()) + " dimensions");
    return t;
}

// Recurses through list, tuple, dictionary and state types down to the tensor types at the leaves.
// The layout of `args` depends on the kind: one element type for list and state, the members in
// order for a tuple, key then value for a dictionary.
TypeNode valueType(ProtoReader r) {
    TypeNode t;
    bool seen = false;
    while (r.next()) {
        const uint32_t field = r.field();
        if (field < 1 || field > 5) continue;
        ProtoReader inner = r.message();
        seen = true;
        // A later kind replaces an earlier one completely; without the reset, the `args` of the
        // first would leak into the second.
        t = TypeNode{};
        switch (field) {
            case 1: t = tensorType(inner); break;
            case 2:
                t.kind = TypeNode::Kind::list;
                while (inner.next()) {
                    if (inner.field() == 1) t.args = {valueType(inner.message())};
                    else if (inner.field() == 2) t.listLength = dimension(inner.message());
                }
                // List, dictionary and state types have to be complete, so that code reading
                // `args[0]` finds an entry. A tuple may be empty.
                if (t.args.empty()) malformed(inner, "a list type without an element type");
                break;
            case 3:
                t.kind = TypeNode::Kind::tuple;
                while (inner.next())
                    if (inner.field() == 1) t.args.push_back(valueType(inner.message()));
                break;
            case 4: {
                t.kind = TypeNode::Kind::dict;
                // Held apart until both are known, so `args` is key then value even if the value
                // came first on the wire.
                std::optional<TypeNode> key, value;
                while (inner.next()) {
                    if (inner.field() == 1) key = valueType(inner.message());
                    else if (inner.field() == 2) value = valueType(inner.message());
                }
                if (!key || !value) malformed(inner, "a dictionary type without key or value type");
                t.args = {*key, *value};
                break;
            }
            case 5:
                t.kind = TypeNode::Kind::state;
                while (inner.next())
                    if (inner.field() == 1) t.args = {valueType(inner.message())};
                if (t.args.empty()) malformed(inner, "a state type without a wrapped type");
                break;
        }
    }
    if (!seen) malformed(r, "a value type of no kind");
    return t;
}

/// The elements of a TensorValue as they arrived, before the type is known.
struct RawTensor {
    // The enumerators follow the field numbers 1 to 7 of the message, since rawTensor() casts the
    // number straight to this type. Reordering them would read data as the wrong kind.
    enum class Field { none, floats, ints, bools, strings, longInts, doubles, bytes };
    Field field = Field::none;
    std::vector<float> floats;
    // Shared by `ints`, `bools` and `longInts`, which all travel as varints; `field` says which of
    // them it was.
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<std::string> strings;
    std::vector<uint8_t> bytes;
    // Byte position of the data, kept for error messages because the reader is gone by the time
    // tensorValue() checks the values.
    std::size_t at = 0;
};

// Sorts the elements by wire kind only and judges nothing against the declared type; that is left
// to tensorValue(). A message without a data field gives `none` and no elements.
RawTensor rawTensor(ProtoReader r) {
    RawTensor t;
    t.at = r.offset();
    while (r.next()) {
        const uint32_t field = r.field();
        if (field < 1 || field > 7) continue;
        ProtoReader values = r.message();
        // Starts over for each data field, so at most one of the vectors holds elements.
        // tensorValue() depends on this when it walks `floats` and `doubles` one after the other.
        t = RawTensor{};
        t.at = values.offset();
        t.field = static_cast<RawTensor::Field>(field);
        while (values.next()) {
            if (values.field() != 1) continue;
            switch (t.field) {
                case RawTensor::Field::floats: values.appendFloats(t.floats); break;
                case RawTensor::Field::doubles: values.appendDoubles(t.doubles); break;
                case RawTensor::Field::ints:
                case RawTensor::Field::bools:
                case RawTensor::Field::longInts: values.appendVarints(t.ints); break;
                case RawTensor::Field::strings: t.strings.push_back(values.string()); break;
                case RawTensor::Field::bytes: {
                    const auto b = values.bytes();
                    t.bytes.insert(t.bytes.end(), b.begin(), b.end());
                    break;
                }
                case RawTensor::Field::none: break;
            }
        }
    }
    return t;
}

// Also fills `floating`, so the number can be read as either. Above 2^53 the double may be
// rounded, while `integer` stays exact.
ValueNode integerNode(int64_t v) {
    ValueNode n;
    n.kind = ValueNode::Kind::integer;
    n.integer = v;
    n.floating = static_cast<double>(v);
    return n;
}

// Leaves `integer` at its default, so a fraction is not silently cut to a whole number.
ValueNode floatNode(double v) {
    ValueNode n;
    n.kind = ValueNode::Kind::floating;
    n.floating = v;
    return n;
}

/// Little-endian raw elements of `dtype` (sub-byte types packed).
std::vector<ValueNode> elementsFromBytes(const RawTensor& raw, DType dtype, uint64_t count) {
    // Comparing sizes first is what keeps the reads below inside the buffer: they index by `count`
    // without further checks. It also ties the `reserve` to data that is really there. Three fp32
    // elements need exactly 12 bytes; 11 or 13 are refused.
    const uint64_t expected = packedBytes(dtype, count);
    if (raw.bytes.size() != expected)
        throw MLModelError::invalidModel("model.mlmodel, byte " + std::to_string(raw.at) + ": " +
                                         std::to_string(raw.bytes.size()) + " bytes for " + std::to_string(count) + " " +
                                         std::string(dtypeName(dtype)) + " elements, expected " + std::to_string(expected));
    std::vector<ValueNode> out;
    out.reserve(count);
    const uint8_t* p = raw.bytes.data();
    // The first argument carries only the type to read; its value is ignored. memcpy is used
    // because the bytes have no guaranteed alignment for wider types. They are taken in host
    // order, which matches the data on a little-endian machine.
    auto read = [&](auto zero, uint64_t i) {
        decltype(zero) v;
        std::memcpy(&v, p + i * sizeof v, sizeof v);
        return v;
    };
    switch (dtype) {
        case DType::fp32:
            for (uint64_t i = 0; i < count; ++i) out.push_back(floatNode(read(0.0f, i)));
            return out;
        case DType::fp64:
            for (uint64_t i = 0; i < count; ++i) out.push_back(floatNode(read(0.0, i)));
            return out;
        case DType::boolean:
        case DType::uint8:
            for (uint64_t i = 0; i < count; ++i) out.push_back(integerNode(p[i]));
            return out;
        case DType::int8:
            // The cast restores the sign: byte 0xFF becomes -1, where the uint8 case above gives
            // 255.
            for (uint64_t i = 0; i < count; ++i) out.push_back(integerNode(static_cast<int8_t>(p[i])));
            return out;
        case DType::int16:
            for (uint64_t i = 0; i < count; ++i) out.push_back(integerNode(read(int16_t{}, i)));
            return out;
        case DType::uint16:
            for (uint64_t i = 0; i < count; ++i) out.push_back(integerNode(read(uint16_t{}, i)));
            return out;
        case DType::int32:
            for (uint64_t i = 0; i < count; ++i) out.push_back(integerNode(read(int32_t{}, i)));
            return out;
        case DType::uint32:
            for (uint64_t i = 0; i < count; ++i) out.push_back(integerNode(read(uint32_t{}, i)));
            return out;
        case DType::int64:
        case DType::uint64:
            // Both 64-bit types are read as int64_t, the type integerNode() takes. A uint64 keeps
            // its bits, so values from 2^63 up show as negative.
            for (uint64_t i = 0; i < count; ++i) out.push_back(integerNode(read(int64_t{}, i)));
            return out;
        case DType::string:
        case DType::invalid: break;
        default: {
            // fp16, bf16, fp8 and the sub-byte integers.
            std::vector<uint32_t> decoded(count);
            // Produces one 32-bit word per element, whatever the packed width was. The word holds
            // the bits of a float for float types and an integer otherwise.
            decodeElements(dtype, p, count, decoded.data());
            for (uint64_t i = 0; i < count; ++i) {
                if (isFloat(dtype)) {
                    float f;
                    // Reinterprets the bits, where a cast would convert the number: 0x3F800000 has
                    // to become 1.0, not 1065353216.
                    std::memcpy(&f, &decoded[i], 4);
                    out.push_back(floatNode(f));
                } else {
                    // Going through int32_t makes the word 0xFFFFFFFF a -1 rather than 4294967295.
                    out.push_back(integerNode(static_cast<int32_t>(decoded[i])));
                }
            }
            return out;
        }
    }
    // Only `string` and `invalid` get here, as every other case returns.
    throw MLModelError::invalidModel("raw bytes for a " + std::string(dtypeName(dtype)) + " tensor");
}

// Rebuilds nested arrays from a flat list in row-major order. `next` is shared by all levels of
// the recursion and moves on by one per leaf. With dims {2, 3}, the first inner array takes
// elements 0 to 2 and the second 3 to 5. Elements are moved out, so `flat` is spent afterwards.
// The caller must make sure that no dimension is negative and that their product equals the size
// of `flat`.
ValueNode nest(std::vector<ValueNode>& flat, const std::vector<int64_t>& dims, std::size_t dim, std::size_t& next) {
    if (dim == dims.size()) return std::move(flat[next++]);
    ValueNode array;
    array.kind = ValueNode::Kind::array;
    array.children.reserve(static_cast<std::size_t>(dims[dim]));
    for (int64_t i = 0; i < dims[dim]; ++i) array.children.push_back(nest(flat, dims, dim + 1, next));
    return array;
}

// Joins the raw elements with the declared type: checks that the kind of data suits it, turns each
// element into a node, checks the count, then folds the flat list into the shape.
ValueNode tensorValue(const RawTensor& raw, const TypeNode& type) {
    if (!type.isTensor())
        throw MLModelError::invalidModel("model.mlmodel, byte " + std::to_string(raw.at) + ": tensor data for a " + type.text());
    const std::string where = "model.mlmodel, byte " + std::to_string(raw.at) + ": ";
    // A vector of unknown length takes the values it has (shape lists in attributes).
    const bool openVector = type.dims.size() == 1 && type.dims[0] < 0;
    // For an open vector -1 is only a placeholder, and the number of values that arrived decides
    // the length.
    const int64_t count = openVector ? -1 : type.elementCount();
    if (count < 0 && !openVector) throw MLModelError::invalidModel(where + "a constant of unknown shape " + type.text());
    const DType dtype = type.dtype;
    std::vector<ValueNode> flat;
    using F = RawTensor::Field;
    // String data and a string type require each other, so a mismatch in either direction stops
    // here. The numeric cases below then needn't think of strings.
    if ((raw.field == F::strings) != (dtype == DType::string))
        throw MLModelError::invalidModel(where + "the values do not fit the type " + type.text());
    switch (raw.field) {
        case F::none: break;
        case F::floats:
        case F::doubles:
            if (!isFloat(dtype)) throw MLModelError::invalidModel(where + "float values for the type " + type.text());
            // One of the two loops has nothing to do, because rawTensor() fills a single vector.
            for (float v : raw.floats) flat.push_back(floatNode(v));
            for (double v : raw.doubles) flat.push_back(floatNode(v));
            break;
        case F::ints:
        case F::bools:
        case F::longInts:
            for (int64_t v : raw.ints) {
                // Values of the 32-bit field are cut back to 32 bits. A -1 written as the varint
                // 4294967295 becomes -1 again, and one written sign-extended to 64 bits stays -1.
                // The other two fields keep the full width.
                ValueNode n = integerNode(raw.field == F::ints ? static_cast<int32_t>(v) : v);
                // The declared type decides whether a value is a boolean, not the field it came
                // in. The node keeps its integer as well.
                if (dtype == DType::boolean) {
                    n.kind = ValueNode::Kind::boolean;
                    n.boolean = v != 0;
                }
                flat.push_back(n);
            }
            break;
        case F::strings:
            for (const auto& s : raw.strings) {
                ValueNode n;
                n.kind = ValueNode::Kind::string;
                n.string = s;
                flat.push_back(std::move(n));
            }
            break;
        case F::bytes: {
            // For an open vector this wraps -1 to a huge number, which is replaced below before
            // anything uses it.
            uint64_t n = static_cast<uint64_t>(count);
            if (openVector) {
                // Padding hides the count of packed elements: one byte could hold one int4 or two.
                if (subByteBits(dtype)) throw MLModelError::invalidModel(where + "packed values of unknown count");
                // The division may leave a remainder, which elementsFromBytes() then catches. Ten
                // bytes of fp32 give n = 2, which needs 8 bytes, so the value is refused instead
                // of losing two bytes.
                n = raw.bytes.size() / packedBytes(dtype, 1);
            }
            flat = elementsFromBytes(raw, dtype, n);
            break;
        }
    }
    if (openVector) {
        ValueNode array;
        array.kind = ValueNode::Kind::array;
        array.children = std::move(flat);
        return array;
    }
    // Makes both uses below valid: the single element taken for a scalar and the unchecked
    // indexing in nest(). Five values for a 2 by 3 tensor are refused here.
    if (static_cast<int64_t>(flat.size()) != count)
        throw MLModelError::invalidModel(where + std::to_string(flat.size()) + " values for the type " + type.text());
    if (type.dims.empty()) return std::move(flat[0]);
    std::size_t next = 0;
    return nest(flat, type.dims, 0, next);
}

Literal value(ProtoReader r);

// `type` is consulted for tensor data only. The members of tuples, lists and dictionaries are
// complete values with types of their own, of which only the data is kept here.
ValueNode immediateValue(ProtoReader r, const TypeNode& type) {
    ValueNode node;
    bool seen = false;
    while (r.next()) {
        const uint32_t field = r.field();
        if (field < 1 || field > 4) continue;
        ProtoReader inner = r.message();
        seen = true;
        node = ValueNode{};
        switch (field) {
            case 1: node = tensorValue(rawTensor(inner), type); break;
            case 2:
            case 3:
                node.kind = field == 2 ? ValueNode::Kind::tuple : ValueNode::Kind::array;
                while (inner.next())
                    if (inner.field() == 1) node.children.push_back(value(inner.message()).value);
                break;
            case 4:
                node.kind = ValueNode::Kind::dict;
                while (inner.next()) {
                    if (inner.field() != 1) continue;
                    ProtoReader kv = inner.message();
                    // A dictionary becomes a node whose children are pairs, each itself a `dict`
                    // node with exactly two children, key then value. Code that walks it has to
                    // tell the two levels apart. Repeated keys are kept as separate pairs.
                    ValueNode pair;
                    pair.kind = ValueNode::Kind::dict;
                    std::optional<ValueNode> key, val;
                    while (kv.next()) {
                        if (kv.field() == 1) key = value(kv.message()).value;
                        else if (kv.field() == 2) val = value(kv.message()).value;
                    }
                    if (!key || !val) malformed(kv, "a dictionary entry without key or value");
                    pair.children = {std::move(*key), std::move(*val)};
                    node.children.push_back(std::move(pair));
                }
                break;
        }
    }
    if (!seen) malformed(r, "an immediate value of no kind");
    return node;
}

Literal value(ProtoReader r) {
    // The type decides how the data reads, so find it first.
    std::optional<TypeNode> type;
    {
        // Works on a copy, so `r` still stands at the start for the second pass. A single pass
        // would fail when the data comes before the type, which protobuf allows.
        ProtoReader scan = r;
        while (scan.next())
            if (scan.field() == 2) type = valueType(scan.message());
    }
    if (!type) malformed(r, "a value without a type");
    Literal l;
    l.type = std::move(*type);
    bool seen = false;
    while (r.next()) {
        if (r.field() == 3) {
            l.value = immediateValue(r.message(), l.type);
            seen = true;
        } else if (r.field() == 5) {
            ProtoReader blob = r.message();
            // Only the file name and the offset are recorded; the weights themselves are not read
            // here. Resetting the node drops data from an earlier field, so the last of the two
            // data forms wins.
            l.value = ValueNode{};
            l.value.kind = ValueNode::Kind::blob;
            while (blob.next()) {
                if (blob.field() == 1) l.value.string = blob.string();
                else if (blob.field() == 2) l.value.blobOffset = blob.varint();
            }
            if (l.value.string.empty()) malformed(blob, "a weight-file value without a file name");
            // The size of the stored data follows from the type alone, so it has to be a tensor
            // with all dimensions known.
            if (!l.type.isTensor() || l.type.elementCount() < 0)
                malformed(blob, "a weight-file value of type " + l.type.text());
            seen = true;
        }
    }
    if (!seen) malformed(r, "a value without data");
    return l;
}

/// One entry of a map<string, Value>; a repeated key replaces the earlier value.
void attributeMap(std::vector<std::pair<std::string, Literal>>& into, ProtoReader entry) {
    std::string key;
    std::optional<Literal> literal;
    while (entry.next()) {
        if (entry.field() == 1) key = entry.string();
        else if (entry.field() == 2) literal = value(entry.message());
    }
    // An absent key is an empty name, but an absent value is an error.
    if (!literal) malformed(entry, "attribute '" + key + "' without a value");
    for (auto& [k, v] : into)
        if (k == key) {
            // The replaced entry keeps its place in the list, unlike a repeated operation input,
            // which moves to the end.
            v = std::move(*literal);
            return;
        }
    into.emplace_back(std::move(key), std::move(*literal));
}

// Shared by function parameters, block inputs and operation results. The pair holds the type first
// and the name second, the reverse of the field order in the message.
std::pair<TypeNode, std::string> namedValueType(ProtoReader r) {
    std::pair<TypeNode, std::string> out;
    bool typed = false;
    while (r.next()) {
        if (r.field() == 1) out.second = r.string();
        else if (r.field() == 2) {
            out.first = valueType(r.message());
            typed = true;
        }
    }
    if (out.second.empty()) malformed(r, "a value without a name");
    if (!typed) malformed(r, "value '" + out.second + "' without a type");
    return out;
}

// Declared ahead because operation() and block() call each other: an operation can hold nested
// blocks.
Block block(ProtoReader r);

// An argument is a list of bindings, each either the name of another value or a literal written in
// place.
Argument argument(ProtoReader r, std::string name) {
    Argument a;
    a.name = std::move(name);
    while (r.next()) {
        if (r.field() != 1) continue;
        ProtoReader b = r.message();
        Binding binding;
        bool seen = false;
        while (b.next()) {
            if (b.field() == 1) {
                // Clearing first keeps a binding from holding both a name and a literal; the later
                // field wins.
                binding = Binding{};
                binding.name = b.string();
                seen = true;
            } else if (b.field() == 2) {
                binding = Binding{};
                binding.literal = std::make_shared<Literal>(value(b.message()));
                seen = true;
            }
        }
        // An empty name counts as no binding, so each stored one has either a literal or a usable
        // name.
        if (!seen || (!binding.literal && binding.name.empty())) malformed(b, "argument '" + a.name + "' binds nothing");
        a.bindings.push_back(std::move(binding));
    }
    if (a.bindings.empty()) malformed(r, "argument '" + a.name + "' without bindings");
    // Follows from the count alone: one binding is a plain argument, two or more form a group.
    a.grouped = a.bindings.size() > 1;
    return a;
}

// Reads one statement. Inputs are a map on the wire and need the key handling below, while results
// and nested blocks are plain repeated fields whose order is kept.
Statement operation(ProtoReader r) {
    Statement s;
    while (r.next()) {
        switch (r.field()) {
            case 1: s.op = r.string(); break;
            case 2: {
                ProtoReader entry = r.message();
                std::string key;
                std::optional<Argument> arg;
                while (entry.next()) {
                    // If the value precedes the key, `key` is still empty at this point. It then
                    // only affects error texts, as the name is set again once the entry has been
                    // read.
                    if (entry.field() == 1) key = entry.string();
                    else if (entry.field() == 2) arg = argument(entry.message(), key);
                }
                if (!arg) malformed(entry, "input '" + key + "' without an argument");
                arg->name = key;
                // A repeated input name replaces the earlier argument, so names stay unique within
                // the statement.
                std::erase_if(s.arguments, [&](const Argument& a) { return a.name == key; });
                s.arguments.push_back(std::move(*arg));
                break;
            }
            case 3: s.results.push_back(namedValueType(r.message())); break;
            case 4: s.blocks.push_back(block(r.message())); break;
            case 5: attributeMap(s.attributes, r.message()); break;
            default: break;
        }
    }
    if (s.op.empty()) malformed(r, "an operation without a type");
    return s;
}

// Outputs are bare names of values, whereas inputs bring their types along.
Block block(ProtoReader r) {
    Block b;
    while (r.next()) {
        switch (r.field()) {
            case 1: b.inputs.push_back(namedValueType(r.message())); break;
            case 2: b.outputs.push_back(r.string()); break;
            case 3: b.statements.push_back(operation(r.message())); break;
            default: break;
        }
    }
    return b;
}

Function function(ProtoReader r, std::string name) {
    Function f;
    f.name = std::move(name);
    std::string opset;
    // A function can carry one body per opset. They are all decoded and collected, since the field
    // that names the wanted opset may come after them; a malformed body throws even if it would
    // not have been chosen.
    std::vector<std::pair<std::string, Block>> blocks;
    while (r.next()) {
        switch (r.field()) {
            case 1: f.parameters.push_back(namedValueType(r.message())); break;
            case 2: opset = r.string(); break;
            case 3: {
                ProtoReader entry = r.message();
                std::string key;
                std::optional<Block> body;
                while (entry.next()) {
                    if (entry.field() == 1) key = entry.string();
                    else if (entry.field() == 2) body = block(entry.message());
                }
                // An entry without a value stands for an empty message in protobuf, hence an empty
                // block rather than an error.
                blocks.emplace_back(key, body ? std::move(*body) : Block{});
                break;
            }
            case 4: attributeMap(f.attributes, r.message()); break;
            default: break;
        }
    }
    auto name2 = opsetName(opset);
    if (!name2) throw MLModelError::unsupportedModelType("opset '" + opset + "' of function '" + f.name + "'");
    f.opset = *name2;
    // Searches from the back so that the later of two entries with the same key is taken. The keys
    // are compared with the name from the message, such as "CoreML7", not with the translated
    // "ios17".
    auto it = std::find_if(blocks.rbegin(), blocks.rend(), [&](const auto& b) { return b.first == opset; });
    if (it == blocks.rend())
        throw MLModelError::invalidModel("function '" + f.name + "' has no block for its opset " + opset);
    f.body = std::move(it->second);
    return f;
}

Program program(ProtoReader r) {
    Program p;
    while (r.next()) {
        if (r.field() == 2) {
            ProtoReader entry = r.message();
            std::string key;
            // Remembers where the body is instead of decoding it at once, since function() needs
            // the name, which may follow the body in the entry.
            std::optional<ProtoReader> body;
            while (entry.next()) {
                if (entry.field() == 1) key = entry.string();
                else if (entry.field() == 2) body = entry.message();
            }
            if (!body) malformed(entry, "function '" + key + "' without a body");
            if (key.empty()) malformed(entry, "a function without a name");
            // The later definition of a name wins. Names are therefore unique, which also makes
            // the order after the sort below fully determined.
            std::erase_if(p.functions, [&](const Function& g) { return g.name == key; });
            p.functions.push_back(function(*body, key));
        } else if (r.field() == 4) {
            attributeMap(p.attributes, r.message());
        }
    }
    if (p.functions.empty()) throw MLModelError::invalidModel("the program has no functions");
    // The order of map entries on the wire carries no meaning, so sorting by name gives the same
    // program for any order.
    std::sort(p.functions.begin(), p.functions.end(), [](const Function& a, const Function& b) { return a.name < b.name; });
    return p;
}

}  // namespace

// Matches exact names and returns nullopt for the rest, which function() reports as unsupported.
// The numbers don't follow one formula (8 gives ios18, 9 gives ios26), so a new opset needs its
// own line.
std::optional<std::string> opsetName(const std::string& protoOpset) {
    if (protoOpset == "CoreML5") return "ios15";
    if (protoOpset == "CoreML6") return "ios16";
    if (protoOpset == "CoreML7") return "ios17";
    if (protoOpset == "CoreML8") return "ios18";
    if (protoOpset == "CoreML9") return "ios26";
    return std::nullopt;
}

// Decodes a description that stands alone, without the enclosing model, and leaves the program
// untouched. Features and functions are added to what `into` already holds, so pass a fresh
// ProtoModel to get just this description.
void decodeModelDescription(std::span<const uint8_t> bytes, ProtoModel& into) {
    modelDescription(ProtoReader(bytes), into);
}

namespace {

constexpr std::size_t kCompiledDataHeader = 0x53;
// The 8-byte length is the last field of the header: 0x4B + 8 = 0x53, where the description
// begins. The offset is odd, so the field is written and read byte by byte.
constexpr std::size_t kCompiledDataLengthAt = 0x4B;

// Writes little-endian on any host. `out` must already reach to `at + 4`, as nothing is grown
// here.
void putU32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Starts with the highest byte and shifts it up, so the lowest address ends as the lowest byte: 01
// 02 followed by six zeros gives 513. The caller has to ensure that eight bytes are present.
uint64_t getU64(std::span<const uint8_t> data, std::size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[at + static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

// Lays out a fixed header, the description bytes and then one 16-byte record per function. For a
// description of 100 bytes and two functions that is 83 + 100 + 32 = 215 bytes.
std::vector<uint8_t> encodeCompiledData(std::span<const uint8_t> descriptionBytes, int specificationVersion,
                                        std::size_t functionCount) {
    // Zero-filled, so header bytes that aren't set below are zero.
    std::vector<uint8_t> out(kCompiledDataHeader, 0);
    putU32(out, 0x00, kMlProgram);
    putU32(out, 0x04, 5);
    putU32(out, 0x1C, 7);
    std::memcpy(out.data() + 0x24, "generic", 7);
    // Follows directly on the seven letters copied to 0x24, with no terminator between them. Only
    // the low byte of the version is kept.
    out[0x2B] = static_cast<uint8_t>(specificationVersion);
    const uint64_t n = descriptionBytes.size();
    for (int i = 0; i < 8; ++i) out[kCompiledDataLengthAt + static_cast<std::size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    out.insert(out.end(), descriptionBytes.begin(), descriptionBytes.end());
    // At least one record is written, even for a function count of 0.
    for (std::size_t f = 0; f < std::max<std::size_t>(1, functionCount); ++f) {
        const std::size_t at = out.size();
        // Grows the buffer before writing, because putU32() needs the bytes to exist. The other 12
        // bytes of the record stay zero.
        out.resize(at + 16, 0);
        putU32(out, at, kMlProgram);
    }
    return out;
}

std::optional<std::vector<uint8_t>> compiledDataDescription(std::span<const uint8_t> data) {
    // Covers the fixed-offset reads below and keeps the subtraction in the length check from
    // wrapping around.
    if (data.size() < kCompiledDataHeader) return std::nullopt;
    const uint32_t type = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                          static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (type != kMlProgram) return std::nullopt;
    const uint64_t n = getU64(data, kCompiledDataLengthAt);
    // Compares with what is left after the header instead of adding to `n`, since the sum could
    // overflow for a huge length. In a buffer of 215 bytes, 132 are left, so a length of 100 fits.
    if (n > data.size() - kCompiledDataHeader) return std::nullopt;
    const auto payload = data.subspan(kCompiledDataHeader, static_cast<std::size_t>(n));
    return std::vector<uint8_t>(payload.begin(), payload.end());
}

// Makes one pass over the top-level fields, decodes the description on the way, and only notes
// where the program is. The program is decoded last, once the model type and version are known to
// be supported, so an unsupported model is reported as such and not as a malformed program.
ProtoModel decodeModel(std::span<const uint8_t> bytes) {
    ProtoModel m;
    ProtoReader r(bytes);
    uint32_t typeField = 0;
    std::optional<ProtoReader> programMessage;
    while (r.next()) {
        const uint32_t field = r.field();
        if (field == 1) {
            m.specificationVersion = r.int32();
        } else if (field == 2) {
            modelDescription(r.message(), m);
        } else if (field == 10) {
            m.isUpdatable = r.boolean();
        } else if (field >= 200 && r.wireType() == WireType::lengthDelimited && modelTypeName(field)) {
            typeField = field;
            ProtoReader inner = r.message();
            // The last model type wins, as in a oneof. Clearing the program for another type keeps
            // it in step with `typeField`.
            programMessage = field == kMlProgram ? std::optional<ProtoReader>(inner) : std::nullopt;
        }
    }
    if (typeField == 0) throw MLModelError::unsupportedModelType("the model holds no model type");
    if (typeField != kMlProgram) {
        // The general network, the classifier and the regressor are three separate types that
        // share one message.
        if (typeField == 500 || typeField == 403 || typeField == 303)
            throw MLModelError::unsupportedModelType("neural network (not an ML Program)");
        if (typeField >= 200 && typeField <= 202) throw MLModelError::unsupportedModelType("pipeline");
        // The name can't be null here, because `typeField` is only set to numbers that
        // modelTypeName() knows.
        throw MLModelError::unsupportedModelType(modelTypeName(typeField));
    }
    if (m.specificationVersion < 6)
        throw MLModelError::unsupportedModelType("an ML Program of model version " + std::to_string(m.specificationVersion) +
                                                 " (6 or later needed)");
    // Holds a reader whenever `typeField` is kMlProgram, which the checks above have established.
    m.program = program(*programMessage);
    return m;
}

}  // namespace coreml::mil
