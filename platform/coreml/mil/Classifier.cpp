// Classifier programs: rewriting a trailing classify into index and probabilities, with the class labels.
#include "platform/coreml/mil/Classifier.hpp"

#include <set>

#include "platform/coreml/MLModelError.hpp"

namespace coreml::mil {

namespace {

// Prepares a program with a top-level classify op for an interpreter that runs only tensors.
// lowerClassifier finds the op, has classLabels read and check its labels, verifies the declared
// result types and that no op reads the results, and then replaces those types with an index and a
// vector. Each violation goes through fail, which puts the op's name and location in front of the
// message. The types are rewritten last, so a refused program keeps its original ones.
std::string where(const Statement& s) {
    return "op '" + s.displayName() + "' (classify) at " + s.location.text();
}

[[noreturn]] void fail(const Statement& s, const std::string& message) {
    throw MLModelError::invalidModel(where(s) + ": " + message);
}

// Gathers the variable names that statements read as arguments, going down into nested blocks.
// Matching is by name alone, without regard to scope, and literals are skipped because they name
// no variable.
void collectNames(const Block& block, std::set<std::string>& out) {
    for (const auto& statement : block.statements) {
        for (const auto& argument : statement.arguments)
            for (const auto& binding : argument.bindings)
                if (!binding.literal) out.insert(binding.name);
        for (const auto& inner : statement.blocks) collectNames(inner, out);
    }
}

}  // namespace

ClassLabels classLabels(const Statement& classify) {
    const Argument* argument = classify.argument("classes");
    if (!argument || argument->bindings.size() != 1) fail(classify, "'classes' must be one list of class labels");
    const Binding& binding = argument->bindings[0];
    if (!binding.literal) fail(classify, "'classes' must be an inline list of class labels, not the variable '" + binding.name + "'");
    const Literal& literal = *binding.literal;
    // Stays invalid unless the type is a list of scalar tensors or a one-dimensional tensor, so
    // the single test below refuses both a wrong shape and a wrong element type.
    DType element = DType::invalid;
    if (literal.type.kind == TypeNode::Kind::list && literal.type.args.size() == 1 && literal.type.args[0].isTensor() &&
        literal.type.args[0].dims.empty())
        element = literal.type.args[0].dtype;
    else if (literal.type.isTensor() && literal.type.dims.size() == 1)
        element = literal.type.dtype;
    if (element != DType::string && element != DType::int64)
        fail(classify, "'classes' must be a list of strings or of int64 values, not " + literal.type.text());
    if (literal.value.kind != ValueNode::Kind::array) fail(classify, "'classes' holds no list of labels");
    ClassLabels labels;
    // Set before the loop because it selects the vector that is filled, and count and key read
    // that same vector.
    labels.int64Labels = element == DType::int64;
    for (const auto& v : literal.value.children) {
        if (labels.int64Labels) {
            if (v.kind != ValueNode::Kind::integer) fail(classify, "a class label of 'classes' is not an integer");
            labels.ints.push_back(v.integer);
        } else {
            if (v.kind != ValueNode::Kind::string) fail(classify, "a class label of 'classes' is not a string");
            labels.strings.push_back(v.string);
        }
    }
    if (labels.count() == 0) fail(classify, "'classes' is empty");
    // A negative declared length is not compared; any other must equal the number of labels held,
    // so a list declared with 3 but holding 2 fails.
    if (literal.type.kind == TypeNode::Kind::list && literal.type.listLength >= 0 &&
        static_cast<std::size_t>(literal.type.listLength) != labels.count())
        fail(classify, "'classes' declares " + std::to_string(literal.type.listLength) + " labels but holds " +
                           std::to_string(labels.count()));
    if (literal.type.isTensor() && literal.type.dims[0] >= 0 && static_cast<std::size_t>(literal.type.dims[0]) != labels.count())
        fail(classify, "'classes' declares " + std::to_string(literal.type.dims[0]) + " labels but holds " +
                           std::to_string(labels.count()));
    // Labels become the keys of the probability dictionary, so each must be unique: "cat", "dog",
    // "cat" fails on the third.
    std::set<MLFeatureKey> seen;
    for (std::size_t i = 0; i < labels.count(); ++i)
        if (!seen.insert(labels.key(i)).second)
            fail(classify, "the class '" +
                               (labels.int64Labels ? std::to_string(labels.ints[i]) : labels.strings[i]) +
                               "' appears twice in 'classes'");
    return labels;
}

std::optional<Classifier> lowerClassifier(Function& function) {
    Statement* classify = nullptr;
    for (auto& statement : function.body.statements) {
        if (statement.op != "classify") continue;
        // Only top-level statements are scanned, so a second classify inside a nested block does
        // not trigger this.
        if (classify) fail(statement, "a program has at most one classify op");
        classify = &statement;
    }
    if (!classify) return std::nullopt;
    if (classify->results.size() != 2) fail(*classify, "classify has two results, the class and the probabilities");
    Classifier c;
    c.classes = classLabels(*classify);
    c.labelOutput = classify->results[0].second;
    c.probabilitiesOutput = classify->results[1].second;

    // This reference and the one for the probabilities alias the result types that are overwritten
    // at the end, so all checks on them must come first.
    const TypeNode& label = classify->results[0].first;
    const DType labelType = c.classes.int64Labels ? DType::int64 : DType::string;
    if (!label.isTensor() || !label.dims.empty() || label.dtype != labelType)
        fail(*classify, "its class result is " + label.text() + ", expected a " + std::string(dtypeName(labelType)) + " scalar");
    const TypeNode& probabilities = classify->results[1].first;
    // The key type must match the labels, while any float type is accepted for the values even
    // though the message names fp64.
    if (probabilities.kind != TypeNode::Kind::dict || probabilities.args.size() != 2 || !probabilities.args[0].isTensor() ||
        probabilities.args[0].dtype != labelType || !probabilities.args[1].isTensor() || !isFloat(probabilities.args[1].dtype))
        fail(*classify, "its probabilities result is " + probabilities.text() + ", expected dict<" +
                            std::string(dtypeName(labelType)) + ", fp64>");

    std::set<std::string> read;
    collectNames(function.body, read);
    // A reader would expect the original class or dictionary, which no longer exists after the
    // rewrite. Only arguments of ops count as reads, so returning the results from the function is
    // allowed.
    for (const auto& [type, name] : classify->results)
        if (read.count(name)) fail(*classify, "its result '" + name + "' feeds another op");

    TypeNode index;
    index.dtype = DType::int32;
    TypeNode vector;
    vector.dtype = DType::fp32;
    // One probability per class: three labels give dims {3}, and entry i belongs to label i.
    vector.dims = {static_cast<int64_t>(c.classes.count())};
    classify->results[0].first = index;
    classify->results[1].first = vector;
    return c;
}

}  // namespace coreml::mil
