#pragma once

// Small programs that several model tests build: written as compiled
// directories, as packages, or both.

#include <string>

#include "tests/support/MilModelWriter.hpp"

namespace testsupport::samples {

/// "features" [1, 4] through a linear layer (weights in the weight file)
/// and a softmax into "probs" [1, 3]; author "Velmora", description "toy
/// classifier", user-defined "com.example.key" = "value".
inline void linearSoftmaxClassifier(ModelBuilder& m) {
    m.setAuthor("Velmora");
    m.setShortDescription("toy classifier");
    m.setUserDefined("com.example.key", "value");
    auto& f = m.function();
    auto x = f.input("features", "fp32", {1, 4});
    auto w = f.constant("fp32", {3, 4}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1});  // 12 weights: in weight.bin
    auto b = f.constant("fp32", {3}, {0, 0, 1});
    auto y = f.op("linear", {{"x", x}, {"weight", w}, {"bias", b}}, "fp32", {1, 3});
    f.output(f.op("softmax", {{"x", y}, {"axis", lit::i32(-1)}}, "fp32", {1, 3}, "probs"));
}

/// An fp16 state "accumulator" [1, 4] that adds the input "x" to itself on
/// every run; "doubled" is twice the new state.
inline void doublingAccumulator(ModelBuilder& m) {
    auto& f = m.function();
    auto s = f.state("accumulator", "fp16", {1, 4});
    auto x = f.input("x", "fp16", {1, 4});
    auto read = f.op("read_state", {{"input", s}}, "fp16", {1, 4});
    auto next = f.op("add", {{"x", read}, {"y", x}}, "fp16", {1, 4});
    f.call("write_state", {{"data", next}, {"input", s}});
    f.output(f.op("mul", {{"x", next}, {"y", lit::f16(2)}}, "fp16", {1, 4}, "doubled"));
}

/// Functions "first" (relu) and "second" (negation, the default), each
/// from "input" [2] to "output" [2].
inline void twoFunctionsSecondDefault(ModelBuilder& m) {
    for (const std::string name : {"first", "second"}) {
        auto& f = m.function(name);
        auto x = f.input("input", "fp32", {2});
        f.output(name == "first" ? f.op("relu", {{"x", x}}, "fp32", {2}, "output")
                                 : f.op("mul", {{"x", x}, {"y", lit::f32(-1)}}, "fp32", {2}, "output"));
    }
    m.setDefaultFunction("second");
}

/// "x" of the enumerated shapes [1], [2], [4] into "rx" (relu), and "frames"
/// [1, any] without bounds into "total" (their sum).
inline void enumeratedAndFlexibleInputs(ModelBuilder& m) {
    auto& f = m.function();
    auto x = f.input("x", "fp32", {-1});
    f.enumeratedShapes("x", {{1}, {2}, {4}});
    auto y = f.input("frames", "fp32", {1, -1});
    f.output(f.op("relu", {{"x", x}}, "fp32", {-1}, "rx"));
    f.output(f.op("reduce_sum", {{"x", y}, {"axes", lit::ints({-1})}}, "fp32", {1}, "total"));
}

}  // namespace testsupport::samples
