// The bridge's model variant and the search for its model directory.
#include "bridge/ParakeetModelLocator.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "bridge/DownloadLock.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora::bridge {

namespace fs = std::filesystem;

namespace {

// Guards `executableArgument`. It is held only while the string is stored or copied, so the PATH
// search and the path work in `executablePath` run outside the lock.
std::mutex argumentMutex;
std::optional<std::string> executableArgument;

// An environment value that is set and not empty.
std::optional<std::string> nonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty count the same, so `VELMORA_PARAKEET_MODEL_DIR=` leaves the normal search
    // order in force instead of naming an empty path.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

fs::path currentDirectory() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // The working directory can be unreadable, for instance after it was removed. The root then
    // stands in, so callers still get an absolute path and no exception.
    return ec ? fs::path("/") : cwd;
}

fs::path absoluteAgainstWorkingDirectory(const fs::path& path) {
    return path.is_absolute() ? path : currentDirectory() / path;
}

// "." and ".." removed lexically, no trailing separator; links are kept.
fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // Normalizing can leave a trailing separator: "/a/b/.." becomes "/a/", which the loop cuts to
    // "/a". The size check keeps the root "/" from becoming an empty path.
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

std::optional<fs::path> findOnPath(const std::string& name) {
    const char* pathVariable = std::getenv("PATH");
    if (!pathVariable) return std::nullopt;
    std::stringstream entries(pathVariable);
    std::string entry;
    while (std::getline(entries, entry, ':')) {
        // An empty PATH entry means the working directory, as in a shell. The first executable
        // match wins, so the order of entries decides.
        fs::path candidate = (entry.empty() ? currentDirectory() : fs::path(entry)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

bool entryExists(const fs::path& path) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still counts as an entry. A
    // lookup that fails counts as absent.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool isReadable(const fs::path& path) {
    std::error_code ec;
    // Links are followed here, so an asset may be a link to a file or directory elsewhere. For a
    // directory only its own read permission is tested, not what it contains.
    auto type = fs::status(path, ec).type();
    if (ec || (type != fs::file_type::regular && type != fs::file_type::directory)) return false;
    return ::access(path.c_str(), R_OK) == 0;
}

bool holdsDownloadingMarker(const fs::path& directory) { return entryExists(directory / downloadFolderName); }

}  // namespace

// These spellings are also the directory names the locator searches and the names
// `parseParakeetVariant` accepts, so changing one moves the place where that variant's models are
// looked for.
std::string rawValue(ParakeetVariant variant) {
    switch (variant) {
        case ParakeetVariant::unified: return "unified";
        case ParakeetVariant::v2: return "v2";
        case ParakeetVariant::v3: return "v3";
    }
    return "unified";
}

std::optional<ParakeetVariant> parseParakeetVariant(std::string_view name) {
    for (auto v : {ParakeetVariant::unified, ParakeetVariant::v2, ParakeetVariant::v3}) {
        // The match is exact: "v2" is found, while "V2" or " v2" gives an empty result.
        if (name == rawValue(v)) return v;
    }
    return std::nullopt;
}

std::string modelIdentifier(ParakeetVariant variant) {
    switch (variant) {
        case ParakeetVariant::unified: return "nvidia/parakeet-unified-en-0.6b";
        case ParakeetVariant::v2: return "nvidia/parakeet-tdt-0.6b-v2";
        case ParakeetVariant::v3: return "nvidia/parakeet-tdt-0.6b-v3";
    }
    return {};
}

std::string readyDetail(ParakeetVariant variant) {
    switch (variant) {
        case ParakeetVariant::unified: return "Parakeet Unified English, FP16 encoder, offline Core ML.";
        case ParakeetVariant::v2: return "Parakeet TDT v2 English, offline Core ML.";
        case ParakeetVariant::v3: return "Parakeet TDT v3, INT8 encoder, offline Core ML.";
    }
    return {};
}

// The lists are built once, on first use, and live until the program ends, so callers may keep the
// reference. `isComplete` requires each name in the list to be readable directly below the model
// directory.
const std::vector<std::string>& requiredAssets(ParakeetVariant variant) {
    namespace Unified = ostrelline::ModelNames::ParakeetUnified;
    static const std::vector<std::string> unified{
        std::string(Unified::offlineEncoderFp16File), std::string(Unified::decoderFile),
        std::string(Unified::jointDecisionFile), std::string(Unified::vocab)};
    // The TDT sets the bridge runs: the int8 encoder, files as the model set names them.
    static const auto tdt = [](ostrelline::AsrModelVersion version) {
        using namespace ostrelline::asr_model_version;
        // The encoder name is dereferenced unchecked, so a version added here must have one.
        return std::vector<std::string>{std::string(preprocessorFile(version)), std::string(*encoderFile(version)),
                                        std::string(decoderFile(version)), std::string(jointFile(version)),
                                        std::string(vocabularyFile(version))};
    };
    static const std::vector<std::string> v2 = tdt(ostrelline::AsrModelVersion::v2);
    static const std::vector<std::string> v3 = tdt(ostrelline::AsrModelVersion::v3);
    switch (variant) {
        case ParakeetVariant::unified: return unified;
        case ParakeetVariant::v2: return v2;
        case ParakeetVariant::v3: return v3;
    }
    return unified;
}

// Until this is called `executablePath` returns nothing, and the variant file and model directory
// inside the bundle are then left out of the search.
void setExecutableArgument(std::string argv0) {
    std::lock_guard lock(argumentMutex);
    executableArgument = std::move(argv0);
}

std::optional<fs::path> executablePath() {
    std::optional<std::string> argument;
    {
        std::lock_guard lock(argumentMutex);
        argument = executableArgument;
    }
    if (!argument || argument->empty()) return std::nullopt;
    fs::path path(*argument);
    if (argument->find('/') == std::string::npos) {
        // Started through PATH, as a shell would find it.
        if (auto found = findOnPath(*argument)) path = *found;
    }
    // A name not found on PATH, like a relative path with a slash, is taken against the working
    // directory at the time of this call, not at program start.
    return standardized(absoluteAgainstWorkingDirectory(path));
}

std::optional<fs::path> bundleContentsDirectory() {
    auto executable = executablePath();
    if (!executable) return std::nullopt;
    // Two levels up from the executable: "/X.app/Contents/MacOS/tool" gives "/X.app/Contents". The
    // step is lexical, so a link to the tool from outside the bundle does not lead into it.
    fs::path contents = executable->parent_path().parent_path();
    if (contents.filename() != "Contents") return std::nullopt;
    return contents;
}

std::string requestedVariantName() {
    // A set variable wins even when empty and is returned untrimmed. The name is not checked here;
    // `parseParakeetVariant` tells whether it is a known one.
    if (const char* value = std::getenv("VELMORA_PARAKEET_VARIANT")) return value;
    if (auto contents = bundleContentsDirectory()) {
        std::ifstream file(*contents / "Resources" / "Parakeet" / "variant.txt", std::ios::binary);
        if (file) {
            std::stringstream buffer;
            buffer << file.rdbuf();
            const std::string text = buffer.str();
            // A read error or text that is not UTF-8 falls through to "unified", as a missing file
            // does.
            if (!file.bad() && platform::text::isValidUTF8(text)) {
                return platform::text::trimmingWhitespaceAndNewlines(text);
            }
        }
    }
    return "unified";
}

fs::path ParakeetModelLocator::preferredDirectory() const {
    if (auto dir = nonEmptyEnvironment("VELMORA_PARAKEET_MODEL_DIR")) {
        // With the working directory "/work", the value "models/" becomes "/work/models".
        return standardized(absoluteAgainstWorkingDirectory(*dir));
    }
    return platform::paths::applicationSupportDirectory() / "Velmora" / "Models" / "Parakeet" / rawValue(variant);
}

std::vector<fs::path> ParakeetModelLocator::searchDirectories() const {
    // The override is exclusive: when it is set, neither the bundle nor the working directory is
    // searched, even if the named directory is incomplete.
    if (nonEmptyEnvironment("VELMORA_PARAKEET_MODEL_DIR")) return {preferredDirectory()};
    std::vector<fs::path> directories;
    if (auto contents = bundleContentsDirectory()) {
        directories.push_back(*contents / "Resources" / "Parakeet" / rawValue(variant));
    }
    directories.push_back(currentDirectory() / ".runtime" / "parakeet" / rawValue(variant));
    directories.push_back(preferredDirectory());
    return directories;
}

std::optional<fs::path> ParakeetModelLocator::resolvedDirectory() const {
    for (const auto& directory : searchDirectories()) {
        // The first complete directory wins, so an incomplete copy in the bundle does not hide a
        // complete one later in the list.
        if (isComplete(directory)) return directory;
    }
    return std::nullopt;
}

bool ParakeetModelLocator::isComplete(const fs::path& directory) const {
    // The marker outweighs the assets: while the download folder exists the directory is
    // incomplete, even if all the assets are already readable.
    if (holdsDownloadingMarker(directory)) return false;
    for (const auto& asset : requiredAssets(variant)) {
        if (!isReadable(directory / asset)) return false;
    }
    return true;
}

ModelStatus ParakeetModelLocator::status() const {
    const auto resolved = resolvedDirectory();
    fs::path shown;
    if (resolved) {
        shown = *resolved;
    } else {
        const auto candidates = searchDirectories();
        // With no complete directory, the first candidate that exists is shown, even if it holds
        // only part of the assets. If none exists, the preferred directory stays.
        shown = preferredDirectory();
        for (const auto& candidate : candidates) {
            std::error_code ec;
            if (fs::exists(candidate, ec)) {
                shown = candidate;
                break;
            }
        }
    }

    ModelStatus status;
    status.modelID = modelIdentifier(variant);
    status.storageLocation = shown.string();
    if (nonEmptyEnvironment("VELMORA_DEBUG_TRANSCRIPT")) {
        // Debug mode reports ready whether or not a model was found, so this test comes before the
        // others. The model ID and location above are still the real ones.
        status.state = ModelState::ready;
        status.detail = "Debug transcript mode is active through VELMORA_DEBUG_TRANSCRIPT.";
    } else if (holdsDownloadingMarker(shown)) {
        // A resolved directory was found without the marker moments before, so this branch
        // normally describes an incomplete one. It must precede the `resolved` test, or a download
        // under way would be reported as not installed.
        status.state = ModelState::preparing;
        // The fetcher's lock tells a fetch at work from one that was stopped.
        status.detail = holdsInterruptedDownload(shown)
                            ? "Parakeet model assets are an interrupted download; run scripts/fetch-models to finish it."
                            : "Parakeet model assets are currently being prepared.";
    } else if (!resolved) {
        status.state = ModelState::notInstalled;
        status.detail = "Parakeet assets are missing. Prepare the local runtime assets or reinstall the app.";
    } else {
        status.state = ModelState::ready;
        status.detail = readyDetail(variant);
    }
    return status;
}

}  // namespace velmora::bridge
