// MLModelError: the runtime's error kinds and their descriptions.
#include "platform/coreml/MLModelError.hpp"

namespace coreml {

// Builds errors through named factories and renders them as text. Each factory stores a kind and a
// message without its prefix, and description() adds the prefix chosen by that kind. Wrong-type
// and wrong-shape messages already carry the quoted input name, whereas a missing input keeps the
// bare name and is quoted only when described.
MLModelError MLModelError::invalidModel(const std::string& message) { return {Kind::invalidModel, message}; }
MLModelError MLModelError::unreadableModel(const std::string& message) { return {Kind::unreadableModel, message}; }
MLModelError MLModelError::unsupportedModelType(const std::string& what) {
    return {Kind::unsupportedModelType, what};
}
MLModelError MLModelError::unsupportedOperation(const std::string& op, const std::string& where) {
    return {Kind::unsupportedOperation, where.empty() ? op : op + " (" + where + ")"};
}
// Keeps the reason apart from the name, so message() returns just the input name and description()
// appends the reason.
MLModelError MLModelError::missingInput(const std::string& name, const std::string& reason) {
    MLModelError e(Kind::missingInput, name);
    e.reason_ = reason;
    return e;
}
MLModelError MLModelError::wrongInputType(const std::string& name, const std::string& expected,
                                          const std::string& actual) {
    return {Kind::wrongInputType, "'" + name + "': expected " + expected + ", got " + actual};
}
MLModelError MLModelError::wrongInputShape(const std::string& name, const std::string& expected,
                                           const std::string& actual) {
    return {Kind::wrongInputShape, "'" + name + "': expected " + expected + ", got " + actual};
}
MLModelError MLModelError::predictionFailed(const std::string& message) { return {Kind::predictionFailed, message}; }
MLModelError MLModelError::invalidArgument(const std::string& message) { return {Kind::invalidArgument, message}; }

std::string MLModelError::description() const {
    switch (kind_) {
        case Kind::invalidModel: return "invalid model: " + message_;
        case Kind::unreadableModel: return "unreadable model: " + message_;
        case Kind::unsupportedModelType: return "unsupported model type: " + message_;
        case Kind::unsupportedOperation: return "unsupported operation: " + message_;
        case Kind::missingInput: return "missing input: '" + message_ + "'" + (reason_.empty() ? "" : " (" + reason_ + ")");
        case Kind::wrongInputType: return "wrong input type for " + message_;
        case Kind::wrongInputShape: return "wrong input shape for " + message_;
        case Kind::predictionFailed: return "prediction failed: " + message_;
        case Kind::invalidArgument: return "invalid argument: " + message_;
    }
    // Reached only if kind_ holds a value outside the enumerators. The switch has no default
    // label, which lets compilers warn when a new kind is not handled.
    return message_;
}

}  // namespace coreml
