// The hub's download error, progress and configuration types.
#include "Ostrelline/ModelHub/DownloadTypes.hpp"

#include <cmath>

namespace ostrelline {

// Like the other factories, it fills only the fields its kind uses and leaves the rest at their
// defaults. text_ is shared: message(), snippet(), reason() and operation() all read it, so the
// kind decides what it means.
DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError e(Kind::rateLimited);
    e.statusCode_ = statusCode;
    e.text_ = std::move(message);
    return e;
}

// The cause is kept as an exception_ptr, so an error of any type can be carried and examined later
// by underlyingPlatformError().
DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    DownloadError e(Kind::downloadFailed);
    e.path_ = std::move(path);
    e.underlying_ = std::move(underlying);
    return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError e(Kind::modelNotFound);
    e.path_ = std::move(path);
    return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError e(Kind::htmlErrorResponse);
    e.path_ = std::move(path);
    e.text_ = std::move(snippet);
    return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError e(Kind::invalidArtifact);
    e.path_ = std::move(path);
    e.text_ = std::move(reason);
    return e;
}

// The window is in seconds; description() prints it without its fraction.
DownloadError DownloadError::stalled(std::string path, double window) {
    DownloadError e(Kind::stalled);
    e.path_ = std::move(path);
    e.window_ = window;
    return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError e(Kind::networkDisabled);
    e.text_ = std::move(operation);
    return e;
}

// The repo goes into path_, which repo() reads back.
DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    DownloadError e(Kind::modelMissing);
    e.path_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

DownloadError DownloadError::invalidResponse() { return DownloadError(Kind::invalidResponse); }

// An exception_ptr reveals its type only when rethrown, so the cause is thrown and caught here.
// The null test must come first, since rethrowing a null pointer is undefined; null and causes of
// other types both give nullopt.
std::optional<platform::PlatformError> DownloadError::underlyingPlatformError() const {
    if (!underlying_) return std::nullopt;
    try {
        std::rethrow_exception(underlying_);
    } catch (const platform::PlatformError& error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {
/// Whole seconds, truncated toward zero, as an integer text.
std::string wholeSeconds(double seconds) {
    // Infinity and NaN are handled first because converting them to an integer is undefined. NaN
    // fails both comparisons and so ends as "nan".
    if (!std::isfinite(seconds)) return seconds > 0 ? "inf" : (seconds < 0 ? "-inf" : "nan");
    // 119.9 gives "119" and -0.5 gives "0".
    return std::to_string(static_cast<long long>(std::trunc(seconds)));
}
}  // namespace

// Builds the text from the fields that the factory for this kind filled, so a new kind needs both
// a factory and a case here.
std::string DownloadError::description() const {
    switch (kind_) {
        case Kind::rateLimited:
            return "Hugging Face rate limit encountered: " + text_;
        case Kind::downloadFailed:
            return "Failed to download " + path_ + ": " + platform::describe(underlying_);
        case Kind::modelNotFound:
            return "Model file not found: " + path_;
        case Kind::htmlErrorResponse:
            return "HuggingFace returned HTML instead of JSON for " + path_ + " (rate limit or server issue): " +
                   text_;
        case Kind::invalidArtifact:
            return "Downloaded artifact for " + path_ + " is invalid (" + text_ + "); refusing to cache it.";
        case Kind::stalled:
            return "Download of " + path_ + " stalled (no meaningful progress for " + wholeSeconds(window_) +
                   "s); cancelled for retry.";
        case Kind::networkDisabled:
            return "Ostrelline offline mode: " + text_ + " blocked";
        case Kind::modelMissing: {
            std::string joined;
            // The separator goes before each name but the first: "a" and "b" give "a, b", and an
            // empty list leaves nothing after the colon.
            for (std::size_t i = 0; i < missing_.size(); ++i) {
                if (i > 0) joined += ", ";
                joined += missing_[i];
            }
            return "Ostrelline offline mode: required models missing for " + path_ + ": " + joined;
        }
        case Kind::invalidResponse:
            return "Received an invalid response from Hugging Face.";
    }
    // Each case above returns, so this is reached only if kind_ holds a value outside the
    // enumeration.
    return "Download error";
}

// The status serves as the error code and is repeated in the text, so 404 ends in "(HTTP error
// 404.)". The apostrophe is spelled as its UTF-8 bytes.
platform::PlatformError httpStatusError(int statusCode) {
    // The text the platform gives an error object of a custom domain without user info.
    return platform::PlatformError("HTTP", statusCode,
                                   "The operation couldn\xE2\x80\x99t be completed. (HTTP error " +
                                       std::to_string(statusCode) + ".)");
}

const DownloadConfig& DownloadConfig::defaults() {
    // Built once on the first call, with thread-safe initialization, and shared by reference from
    // then on. The stall pair, 1,048,576 bytes in 120 seconds, works out to about 8.7 kB a second.
    static const DownloadConfig value(1800, 1'048'576, 120, 4);
    return value;
}

}  // namespace ostrelline
