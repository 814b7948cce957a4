#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Http.hpp"

namespace ostrelline {

/// One asset fetched into place or into memory: no retries, no resuming, no
/// progress. Refused with `DownloadError::networkDisabled` in offline mode.
struct AssetDownloader {
    using DataWriter = std::function<void(const std::vector<std::uint8_t>& data, const std::filesystem::path& destination)>;
    using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    /// How the fetched content reaches the destination.
    class TransferMode {
    public:
        enum class Kind { data, file };
        /// Fetched into memory and handed to the writer.
        static TransferMode data(DataWriter writer) { return TransferMode(Kind::data, std::move(writer), {}); }
        /// Downloaded to a temporary file whose path is handed to the mover.
        static TransferMode file(FileMover mover) { return TransferMode(Kind::file, {}, std::move(mover)); }
        Kind kind() const { return kind_; }
        const DataWriter& writer() const { return writer_; }
        const FileMover& mover() const { return mover_; }

    private:
        TransferMode(Kind kind, DataWriter writer, FileMover mover)
            : kind_(kind), writer_(std::move(writer)), mover_(std::move(mover)) {}
        Kind kind_;
        DataWriter writer_;
        FileMover mover_;
    };

    struct Descriptor {
        /// Used in log lines and errors (the file name, for example).
        std::string description;
        std::string remoteURL;
        std::filesystem::path destinationURL;
        /// When something exists at the destination, nothing is fetched.
        bool skipIfExists;
        TransferMode transferMode;
    };

    class Error : public platform::Error {
    public:
        enum class Kind { invalidResponse };
        static Error invalidResponse(std::string description, int statusCode) {
            return Error(std::move(description), statusCode);
        }
        Kind kind() const { return Kind::invalidResponse; }
        const std::string& assetDescription() const { return description_; }
        int statusCode() const { return statusCode_; }
        std::string description() const override {
            return "Unexpected response (status " + std::to_string(statusCode_) + ") while downloading " + description_;
        }

    private:
        Error(std::string description, int statusCode) : description_(std::move(description)), statusCode_(statusCode) {}
        std::string description_;
        int statusCode_;
    };

    /// Writes the data to a temporary file beside the destination, then renames it into place.
    static const DataWriter defaultDataWriter;
    /// Deletes what stands at the destination, then moves the temporary file there.
    static const FileMover defaultFileMover;

    /// Returns the destination once the asset is in place.
    static std::filesystem::path ensure(const Descriptor& descriptor, platform::http::Session& session,
                                        const AppLogger& logger);
    static std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description,
                                               platform::http::Session& session, const AppLogger& logger);
};

}  // namespace ostrelline
