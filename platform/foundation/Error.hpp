#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {

/// Base of every error type of the system. Each error enumeration of a
/// component is one class derived from this, with a `Kind` and its payload;
/// `description()` is the human-readable text and `what()` returns the same.
class Error : public std::exception {
public:
    ~Error() override = default;
    virtual std::string description() const = 0;
    const char* what() const noexcept override;

protected:
    Error() = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;

private:
    mutable std::string whatCache_;
};

/// Stands for the platform's own errors (file system, network, decoding):
/// a domain, a code, user info (with the file path where one applies),
/// a description and an optional underlying error.
class PlatformError : public Error {
public:
    /// Well-known domains.
    static constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
    static constexpr const char* posixDomain = "NSPOSIXErrorDomain";
    static constexpr const char* urlDomain = "NSURLErrorDomain";

    /// URL error codes as the platform numbers them.
    enum URLCode : long {
        urlUnknown = -1,
        urlCancelled = -999,
        urlBadURL = -1000,
        urlTimedOut = -1001,
        urlUnsupportedURL = -1002,
        urlCannotFindHost = -1003,
        urlCannotConnectToHost = -1004,
        urlNetworkConnectionLost = -1005,
        urlDNSLookupFailed = -1006,
        urlHTTPTooManyRedirects = -1007,
        urlResourceUnavailable = -1008,
        urlNotConnectedToInternet = -1009,
        urlBadServerResponse = -1011,
        urlUserAuthenticationRequired = -1013,
        urlZeroByteResource = -1014,
        urlCannotDecodeRawData = -1015,
        urlCannotDecodeContentData = -1016,
        urlCannotParseResponse = -1017,
        urlSecureConnectionFailed = -1200,
        urlCannotCreateFile = -3000,
        urlCannotWriteToFile = -3003,
        urlDownloadDecodingFailed = -3006,
    };

    /// File error codes (NSCocoaErrorDomain) used by file operations.
    enum FileCode : long {
        fileNoSuchFile = 4,
        fileReadUnknown = 256,
        fileReadNoSuchFile = 260,
        fileReadCorruptFile = 259,
        fileReadInapplicableStringEncoding = 261,
        fileWriteUnknown = 512,
        fileWriteOutOfSpace = 640,
        fileWriteFileExists = 516,
        fileReadNoPermission = 257,
        fileWriteNoPermission = 513,
    };

    PlatformError(std::string domain, long code, std::string description,
                  std::map<std::string, std::string> userInfo = {},
                  std::shared_ptr<const PlatformError> underlying = nullptr);

    /// An error of the POSIX domain from `errno`, naming the path.
    static PlatformError posix(int errnoValue, const std::string& path = {});
    /// A URL-domain error with the platform's code.
    static PlatformError url(long code, std::string description, std::string failingURL = {});

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const std::map<std::string, std::string>& userInfo() const { return userInfo_; }
    /// The "NSFilePath" user-info entry, when present.
    std::optional<std::string> filePath() const;
    const std::shared_ptr<const PlatformError>& underlying() const { return underlying_; }
    std::string description() const override { return description_; }

    bool isURLError() const { return domain_ == urlDomain; }

private:
    std::string domain_;
    long code_;
    std::string description_;
    std::map<std::string, std::string> userInfo_;
    std::shared_ptr<const PlatformError> underlying_;
};

/// The one cancellation error of the system.
class CancellationError : public Error {
public:
    std::string description() const override { return "The operation was cancelled."; }
};

/// The description of any exception: `Error::description()`, else `what()`.
std::string describe(const std::exception& error);
/// The description of a stored exception (empty pointer gives "").
std::string describe(const std::exception_ptr& error);

}  // namespace platform
