// One-shot asset fetches into place or into memory.
#include "Ostrelline/ModelHub/AssetDownloader.hpp"

#include <fstream>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "platform/foundation/Uuid.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// Both ends count, so 200 and 299 pass while 304 or 404 fails.
bool succeeded(const platform::http::Response& response) {
    return response.statusCode >= 200 && response.statusCode <= 299;
}

// Runs the body and hands back its result; a filesystem_error leaves as whatever fileSystemError
// makes of it, and other exceptions pass through unchanged.
template <typename Body>
auto fileSystemCall(Body body) {
    try {
        return body();
    } catch (const fs::filesystem_error& error) {
        throw fileSystemError(error);
    }
}

}  // namespace

// The temporary file shares the destination's folder, so the rename stays on one file system and a
// reader never meets a half-written asset. The random UUID keeps two writers of the same asset
// apart: model.bin is first written as .model.bin.<uuid>.
const AssetDownloader::DataWriter AssetDownloader::defaultDataWriter = [](const std::vector<std::uint8_t>& data,
                                                                          const fs::path& destination) {
    const fs::path temporary =
        destination.parent_path() / ("." + destination.filename().string() + "." + platform::UUID::random().uuidString());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Closing flushes the last buffered bytes, so the test has to follow it; a failed open or
        // write also shows up there.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw platform::PlatformError::posix(EIO, temporary.string());
        }
    }
    std::error_code error;
    fs::rename(temporary, destination, error);
    if (error) {
        // A second error code keeps a failed cleanup from overwriting the rename error that is
        // thrown next.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw platform::PlatformError::posix(error.value(), destination.string());
    }
};

const AssetDownloader::FileMover AssetDownloader::defaultFileMover = [](const fs::path& temporary,
                                                                        const fs::path& destination) {
    fileSystemCall([&] {
        // symlink_status looks at a link itself, so even a dangling link is cleared. The copy
        // below needs the path free, because copy_file refuses an existing target by default.
        if (fs::symlink_status(destination).type() != fs::file_type::not_found) fs::remove_all(destination);
        try {
            fs::rename(temporary, destination);
        } catch (const fs::filesystem_error& error) {
            // A rename cannot cross file systems, so only that failure falls back to copy and
            // delete; others go on to fileSystemCall for conversion.
            if (error.code() != std::errc::cross_device_link) throw;
            fs::copy_file(temporary, destination);
            fs::remove(temporary);
        }
        return 0;
    });
};

fs::path AssetDownloader::ensure(const Descriptor& descriptor, platform::http::Session& session,
                                 const AppLogger& logger) {
    const fs::path& destination = descriptor.destinationURL;
    std::error_code error;
    // Tested before offline mode, so an asset already on disk is still returned without a network.
    if (descriptor.skipIfExists && fs::symlink_status(destination, error).type() != fs::file_type::not_found) {
        return destination;
    }
    // Refusing before the folders are created leaves the disk untouched.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("ensure(" + descriptor.description + ")");
    fileSystemCall([&] { return fs::create_directories(destination.parent_path()); });
    logger.info("Downloading " + descriptor.description + "\xE2\x80\xA6");
    const platform::http::Request request(descriptor.remoteURL);
    if (descriptor.transferMode.kind() == TransferMode::Kind::data) {
        auto [data, response] = session.data(request);
        // Checked before the writer runs, so the body of an error page never reaches the
        // destination.
        if (!succeeded(response)) throw Error::invalidResponse(descriptor.description, response.statusCode);
        descriptor.transferMode.writer()(data, destination);
    } else {
        auto [temporary, response] = session.download(request);
        if (!succeeded(response)) {
            // A failed status can still leave a downloaded body behind, which is dropped here.
            fs::remove(temporary, error);
            throw Error::invalidResponse(descriptor.description, response.statusCode);
        }
        // The mover comes from the descriptor and may throw anything, so the temporary file is
        // removed and the original exception rethrown.
        try {
            descriptor.transferMode.mover()(temporary, destination);
        } catch (...) {
            fs::remove(temporary, error);
            throw;
        }
        fs::remove(temporary, error);  // nothing left when the mover moved it
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::vector<std::uint8_t> AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                                     platform::http::Session& session, const AppLogger& logger) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchData(" + description + ")");
    logger.debug("Fetching " + description + " from " + url);
    auto [data, response] = session.data(platform::http::Request(url));
    if (!succeeded(response)) throw Error::invalidResponse(description, response.statusCode);
    // A structured binding is not moved implicitly on return, so std::move avoids copying the
    // whole buffer.
    return std::move(data);
}

}  // namespace ostrelline
