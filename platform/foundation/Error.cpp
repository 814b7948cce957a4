// The base error of the system, platform errors and the cancellation error.
#include "platform/foundation/Error.hpp"

#include <cstring>

namespace platform {

// Gives errors their text and builds the common platform errors. what() keeps the text of
// description() in whatCache_, so the returned pointer holds until the next what() call or the end
// of the error; if building the text throws, a literal is returned, as nothing may leave a
// noexcept function. The factories fix the domain and the user-info key, and both describe()
// functions end in description() for errors of this family.
const char* Error::what() const noexcept {
    try {
        whatCache_ = description();
    } catch (...) {
        return "error";
    }
    return whatCache_.c_str();
}

PlatformError::PlatformError(std::string domain, long code, std::string description,
                             std::map<std::string, std::string> userInfo,
                             std::shared_ptr<const PlatformError> underlying)
    : domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      userInfo_(std::move(userInfo)),
      underlying_(std::move(underlying)) {}

// An empty path leaves the user info empty and the description as the bare strerror text.
PlatformError PlatformError::posix(int errnoValue, const std::string& path) {
    std::map<std::string, std::string> info;
    std::string text = std::strerror(errnoValue);
    if (!path.empty()) {
        info["NSFilePath"] = path;
        text = "The file \xE2\x80\x9C" + path + "\xE2\x80\x9D could not be accessed: " + text;
    }
    return PlatformError(posixDomain, errnoValue, text, std::move(info));
}

PlatformError PlatformError::url(long code, std::string description, std::string failingURL) {
    std::map<std::string, std::string> info;
    if (!failingURL.empty()) info["NSErrorFailingURLStringKey"] = std::move(failingURL);
    return PlatformError(urlDomain, code, std::move(description), std::move(info));
}

std::optional<std::string> PlatformError::filePath() const {
    auto it = userInfo_.find("NSFilePath");
    if (it == userInfo_.end()) return std::nullopt;
    return it->second;
}

std::string describe(const std::exception& error) {
    // Tested first so that the text comes straight from description(), without filling whatCache_.
    if (auto* e = dynamic_cast<const Error*>(&error)) return e->description();
    return error.what();
}

std::string describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        // A stored exception has no readable type, so it is rethrown here and sorted by the
        // handlers.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace platform
