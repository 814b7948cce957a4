// The model fetcher: one variant's model directory from the hub into the place the bridge looks.
#include "bridge/ModelFetch.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/FileDownloader.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/HFTreeLister.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "bridge/DownloadLock.hpp"
#include "bridge/FetchProgress.hpp"
#include "bridge/ParakeetModelLocator.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Sha256.hpp"

namespace velmora::bridge {

namespace fs = std::filesystem;

namespace {

// Carries out the command-line fetch: it parses the arguments, resolves a variant to a hub
// repository and a target directory, and downloads the entries that variant needs. Files gather in
// a locked staging folder inside the target and are checked there; the target's own entries are
// replaced only at the end. Failures travel as exceptions up to runModelFetch, which turns them
// into one line of text and an exit status. The ModelFetch object lives outside the try block
// there, so the handler can still ask it to clean up and to say which bytes were kept.
constexpr const char* toolName = "fetch-models";
constexpr const char* usageText = "usage: fetch-models [unified|v2|v3] [--to DIR] [--repo OWNER/NAME] [--force]";

/// A failure told to the user as it stands.
class FetchFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A mistake on the command line, answered with the usage text and status 2. Its handler does no
// cleaning up, so it has to be thrown before prepareStaging writes to the disk.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An empty optional means the user did not say: run then takes requestedVariantName(), the
// locator's storage location and the catalogue's own repository.
struct Options {
    std::optional<std::string> variant;
    std::optional<fs::path> to;
    std::optional<std::string> repo;
    bool force = false;
    bool help = false;
};

// Reads the arguments from left to right. A repeated option replaces its earlier value, but a
// second variant is refused. Parsing goes on after --help, so an unknown option behind it is still
// an error.
Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Takes both spellings: --to=DIR gives the part behind the sign, and --to DIR takes the
        // next argument and moves i past it, so that the loop does not read DIR as a variant.
        auto value = [&](const std::string& name) -> std::string {
            if (argument.size() > name.size() && argument.compare(0, name.size() + 1, name + "=") == 0) {
                return argument.substr(name.size() + 1);
            }
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) throw UsageError(name + " needs a value");
            return arguments[++i];
        };
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--force") {
            options.force = true;
        } else if (argument == "--to" || argument.starts_with("--to=")) {
            options.to = value("--to");
        } else if (argument == "--repo" || argument.starts_with("--repo=")) {
            options.repo = value("--repo");
        } else if (argument.starts_with("-")) {
            throw UsageError("unknown option " + argument);
        } else if (options.variant) {
            throw UsageError("one variant at most (" + *options.variant + " and " + argument + ")");
        } else {
            options.variant = argument;
        }
    }
    return options;
}

/// "OWNER/NAME": two non-empty segments of letters, digits, '-', '_' and '.'.
bool isRepositoryName(const std::string& name) {
    const auto slash = name.find('/');
    // Exactly one slash is accepted: a/b passes, while a and a/b/c do not.
    if (slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) return false;
    for (const std::string& segment : {name.substr(0, slash), name.substr(slash + 1)}) {
        // Dots are allowed within a segment, but a segment that is only . or .. would act as a
        // step in a path.
        if (segment.empty() || segment == "." || segment == "..") return false;
        for (char c : segment) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_' || c == '.';
            if (!allowed) return false;
        }
    }
    return true;
}

ostrelline::Repo repositoryOf(ParakeetVariant variant) {
    switch (variant) {
        case ParakeetVariant::unified: return ostrelline::Repo::parakeetUnified;
        case ParakeetVariant::v2: return ostrelline::Repo::parakeetV2;
        case ParakeetVariant::v3: return ostrelline::Repo::parakeetV3;
    }
    // Reached only by a value outside the cases above; the function has to return something there.
    return ostrelline::Repo::parakeetUnified;
}

/// What `--help` prints: what the tool fetches, from where, to where, and its exit statuses.
std::string helpText(const std::string& variantName) {
    std::string text = std::string(usageText) + "\n\n" +
        "Fetches the models the speech bridge (scripts/run) runs from the model hub:\n"
        "the compiled model directories (.mlmodelc) and the vocabulary of one\n"
        "Parakeet variant, exactly the entries the bridge needs, each file checked\n"
        "against the size and the SHA-256 the hub lists.\n"
        "\n"
        "  unified|v2|v3      the variant; without one the bridge's:\n"
        "                     VELMORA_PARAKEET_VARIANT, else unified\n"
        "  --to DIR           into DIR instead of the bridge's storage location\n"
        "                     (the bridge finds it with VELMORA_PARAKEET_MODEL_DIR=DIR)\n"
        "  --repo OWNER/NAME  the same files from another repository (a mirror)\n"
        "  --force            fetch a complete directory again\n"
        "  -h, --help         this text\n"
        "\n"
        "Variants and the repositories they come from:\n";
    for (const auto variant : {ParakeetVariant::unified, ParakeetVariant::v2, ParakeetVariant::v3}) {
        std::string name = rawValue(variant);
        // Pads the name to nine characters so that the repositories line up. A longer name would
        // be cut here.
        name.resize(9, ' ');
        text += "  " + name + ostrelline::ModelRegistry::mapRepoPath(repositoryOf(variant).remotePath()) + "\n";
    }
    text +=
        "\n"
        "Where to: the storage location, the storageLocation that `scripts/run status`\n"
        "names: VELMORA_PARAKEET_MODEL_DIR when set, else the variant's folder below\n"
        "$XDG_DATA_HOME/Velmora/Models/Parakeet (~/.local/share/Velmora/Models/Parakeet\n"
        "when XDG_DATA_HOME is unset), or ./.runtime/parakeet/<variant> when that exists.\n";
    // An unknown variant name only drops this paragraph, so the help can be read even when the
    // variant on the command line or in the environment is wrong.
    if (const auto variant = parseParakeetVariant(variantName)) {
        text += "For " + variantName + " here that is\n  " + ParakeetModelLocator{*variant}.status().storageLocation + "\n";
    }
    text += "\n"
            "Environment:\n"
            "  REGISTRY_URL  the model hub, now " + ostrelline::ModelRegistry::baseURL() + "\n"
            "  HF_TOKEN      a token the hub is sent, for private or gated repositories\n"
            "\n"
            "Files come in below the directory's .downloading folder and move into place\n"
            "when all are there and checked; meanwhile `scripts/run status` says preparing.\n"
            "A run that stops (Ctrl-C, a broken connection, a failure) keeps what came in,\n"
            "and the same command run again resumes it.\n"
            "\n"
            "Exit status: 0 fetched, or nothing to fetch; 1 failed (one line on standard\n"
            "error says why); 2 a wrong command line; 130 stopped (Ctrl-C).\n";
    return text;
}

// Gives -1 when the size cannot be read. The sums in run and resumableBytes raise that to 0 before
// adding, and verify sees it as a size that differs from the listed one.
std::int64_t sizeOnDisk(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// Looks at the entry itself and does not follow a link, so a link that points nowhere still counts
// as there. An entry whose status cannot be read counts as absent.
bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

/// The hub's answer to a listing page, told as a failure; nothing for a success.
std::optional<std::string> listingFailure(const platform::http::Response& response, const std::string& repository,
                                          bool firstPage) {
    const int status = response.statusCode;
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status == 429 || status == 503) return std::nullopt;  // the lister's rate-limit error
    const std::string hub = ostrelline::ModelRegistry::baseURL();
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    const auto errorCode = response.value("X-Error-Code");
    // The hub can answer in this way for a repository that is missing as well as for one the
    // caller may not see. The error code in the header picks the text that names both
    // possibilities; without it the refusal is about the token.
    if (status == 401 || status == 403) {
        if (errorCode && *errorCode == "RepoNotFound") {
            return "no repository " + repository + " on " + hub + code +
                   "; if it is private, set HF_TOKEN to a token that can read it";
        }
        return hub + " refused access to " + repository + code +
               (ostrelline::HFClient::huggingFaceToken() ? ": HF_TOKEN is not a token that can read it"
                                                         : ": set HF_TOKEN to a token that can read it");
    }
    // Only the first page can say that the repository is missing. Once a page has come back the
    // repository exists, so a later 404 gets the general text below.
    if (status == 404 && firstPage) return "no repository " + repository + " on " + hub + code;
    return hub + " answered the listing of " + repository + code;
}

/// Turns what went wrong into the one line the user reads.
std::string explain(const std::exception_ptr& failure, const std::string& repository, const fs::path& target) {
    const std::string hub = ostrelline::ModelRegistry::baseURL();
    // Gives nothing for an error that is not about a URL, so that the caller can go on to read it
    // as a file error.
    auto urlFailure = [&](const platform::PlatformError& error) -> std::optional<std::string> {
        if (!error.isURLError()) return std::nullopt;
        using E = platform::PlatformError;
        switch (error.code()) {
            case E::urlCannotFindHost:
            case E::urlDNSLookupFailed:
                return "cannot reach " + hub + ": the host name is not known (no network?): " + error.description();
            case E::urlCannotConnectToHost:
                return "cannot reach " + hub + ": the connection was refused: " + error.description();
            case E::urlNotConnectedToInternet: return "cannot reach " + hub + ": no network: " + error.description();
            case E::urlTimedOut: return hub + " did not answer in time: " + error.description();
            case E::urlNetworkConnectionLost:
                return "the connection to " + hub + " broke off (run again to resume): " + error.description();
            case E::urlSecureConnectionFailed:
            case -1202: return "no secure connection to " + hub + ": " + error.description();
            default: return "cannot fetch from " + hub + ": " + error.description();
        }
    };
    auto fileFailure = [&](int code, const std::string& description) {
        // A full disk and a used-up quota mean the same to the user, so both name the target
        // instead of the file that happened to be written.
        if (code == ENOSPC || code == EDQUOT) return "no space left on the disk that holds " + target.string();
        return description;
    };
    try {
        // Throwing the failure again lets the handlers sort it by type. Their order matters:
        // FetchFailure and filesystem_error are standard exceptions too, so the general handler
        // has to come after them or their own texts would be lost.
        std::rethrow_exception(failure);
    } catch (const FetchFailure& error) {
        return error.what();
    } catch (const ostrelline::DownloadError& error) {
        using Kind = ostrelline::DownloadError::Kind;
        // A failed download wraps its cause. The cause is read as an HTTP status, then as a URL
        // error, then as a POSIX error; what fits none of them falls through to the download
        // error's own description.
        if (error.kind() == Kind::downloadFailed) {
            if (auto underlying = error.underlyingPlatformError()) {
                if (underlying->domain() == "HTTP") {
                    const long status = underlying->code();
                    const std::string code = " (HTTP " + std::to_string(status) + ")";
                    if (status == 404) return repository + " on " + hub + " has no file " + error.path() + code;
                    if (status == 401 || status == 403) {
                        return hub + " refused access to " + error.path() + " of " + repository + code +
                               ": set HF_TOKEN to a token that can read it";
                    }
                    return hub + " answered " + error.path() + " of " + repository + code;
                }
                if (auto text = urlFailure(*underlying)) return *text;
                if (underlying->domain() == platform::PlatformError::posixDomain) {
                    return fileFailure(static_cast<int>(underlying->code()), underlying->description());
                }
            }
        }
        if (error.kind() == Kind::htmlErrorResponse || error.kind() == Kind::invalidResponse) {
            return hub + " answered with something that is not a hub listing (is REGISTRY_URL a model hub?): " +
                   error.description();
        }
        return error.description();
    } catch (const platform::PlatformError& error) {
        if (auto text = urlFailure(error)) return *text;
        if (error.domain() == platform::PlatformError::posixDomain) {
            return fileFailure(static_cast<int>(error.code()), error.description());
        }
        return error.description();
    } catch (const fs::filesystem_error& error) {
        // On a POSIX system the code of a filesystem_error is an errno value, so it can go through
        // the same test for a full disk.
        return fileFailure(error.code().value(), error.what());
    } catch (const std::exception& error) {
        return platform::describe(error);
    } catch (...) {
        return "an unknown failure";
    }
}

/// One run of the fetcher.
class ModelFetch {
public:
    // Only references are kept, the console's included, so all three arguments have to outlive
    // this object.
    ModelFetch(std::ostream& out, std::ostream& err, const FetchConsole& console)
        : out_(out), err_(err), console_(console) {}
    // Closing the descriptor lets the lock go after a failed run. The lock file itself stays
    // beside the kept bytes, and a lock file without a holder is what holdsInterruptedDownload
    // recognises.
    ~ModelFetch() {
        if (lock_ >= 0) ::close(lock_);
    }
    // A copy would close the same descriptor a second time and could hit a file opened since.
    ModelFetch(const ModelFetch&) = delete;
    ModelFetch& operator=(const ModelFetch&) = delete;

    // Works in a fixed order: settle the names and paths, stop if the target is complete, lock the
    // staging folder, list the files, check the space, fetch, install. It returns 0 when the
    // models are there; other outcomes leave as exceptions. Nothing is written to the disk before
    // prepareStaging, which is why the usage errors come first.
    int run(const Options& options) {
        const std::string variantName = options.variant.value_or(requestedVariantName());
        const auto variant = parseParakeetVariant(variantName);
        if (!variant) throw UsageError("unknown variant '" + variantName + "'; use unified, v2 or v3");
        const ParakeetModelLocator locator{*variant};
        const ostrelline::Repo repo = repositoryOf(*variant);
        if (options.repo) {
            if (!isRepositoryName(*options.repo)) throw UsageError("--repo takes OWNER/NAME, not " + *options.repo);
            // Has to come before mapRepoPath below, which then gives the replacement's name for
            // repository_. remote_ keeps the catalogue's name, which the lister and the downloader
            // are given.
            ostrelline::ModelRegistry::setRepoOverrides({{repo.remotePath(), *options.repo}});
        }
        remote_ = repo.remotePath();
        repository_ = ostrelline::ModelRegistry::mapRepoPath(remote_);
        if (options.to) {
            std::error_code error;
            // An absolute path keeps the messages clear and can be compared with the locator's
            // directory at the end of the run. If the working directory cannot be read, the path
            // is used as it was typed.
            target_ = fs::absolute(*options.to, error).lexically_normal();
            if (error) target_ = *options.to;
        } else {
            target_ = fs::path(locator.status().storageLocation);
        }
        // A trailing slash leaves an empty file name: /data/m/ becomes /data/m. The two do not
        // compare equal as paths, so the check against the locator's directory would fail without
        // this step.
        if (target_.has_filename() == false && target_.has_parent_path()) target_ = target_.parent_path();
        staging_ = target_ / downloadFolderName;
        const std::string what = "the " + rawValue(*variant) + " models (" + modelIdentifier(*variant) + ")";

        if (!options.force && locator.isComplete(target_)) {
            out_ << target_.string() << " already holds " << what
                 << "; nothing to fetch (--force fetches them again)\n";
            return 0;
        }

        // The folder is written, and locked, before the hub is asked: an
        // unwritable place or another fetch at work is told at once.
        prepareStaging(options.force);
        const std::vector<std::string>& entries = requiredAssets(*variant);
        const std::vector<ostrelline::RemoteFile> files = list(entries);

        std::int64_t total = 0;
        std::int64_t present = 0;
        for (const auto& file : files) {
            // A negative size adds nothing to the total, and verify does not compare such a size
            // either.
            total += std::max<std::int64_t>(file.size, 0);
            // With --force the staging folder has just been emptied down to its lock file, so
            // nothing counts as present.
            present += std::max<std::int64_t>(bytesAlreadyHere(file), 0);
        }
        out_ << "Fetching " << what << "\nfrom " << repository_ << " on " << ostrelline::ModelRegistry::baseURL()
             << "\ninto " << target_.string() << ": " << files.size() << (files.size() == 1 ? " file, " : " files, ")
             << byteCount(total);
        if (present > 0) out_ << " (" << byteCount(present) << " of it fetched before)";
        out_ << "\n";
        for (const auto& entry : entries) {
            std::int64_t bytes = 0;
            std::size_t count = 0;
            for (const auto& file : files) {
                if (belongsTo(file.path, entry)) {
                    bytes += std::max<std::int64_t>(file.size, 0);
                    ++count;
                }
            }
            out_ << "  " << entry << (entry.ends_with(".mlmodelc") ? "/" : "") << "  " << byteCount(bytes);
            // The count is left out for an entry that is a single file, such as a vocabulary.
            if (count > 1) out_ << " in " << count << " files";
            out_ << "\n";
        }
        out_.flush();
        // Only the bytes still to come need room: with 600 MB in total and 200 MB here already,
        // 400 MB must be free.
        requireSpace(total - present);

        FetchProgress progress(err_, console_.terminalColumns, total);
        try {
            for (const auto& file : files) {
                // Looks for a stop between files, so that one which is already here and needs no
                // transfer does not delay it.
                platform::checkCancellation();
                fetch(file, progress);
            }
            // The last look before install, which makes none of its own. Without it a stop that
            // came during the last file would go unnoticed, and the entries would still be moved.
            platform::checkCancellation();
        } catch (...) {
            progress.finish();  // the failure's line starts a line of its own
            throw;
        }
        progress.finish();

        install(entries, files);
        out_ << "Done: " << what << " are in " << target_.string() << "\n";
        const auto found = locator.resolvedDirectory();
        // The files being in place does not mean that the bridge takes them: the locator may
        // settle on another directory or on none. Its answer is therefore asked for after the
        // install and compared with the target.
        if (!found || fs::path(*found) != target_) {
            out_ << "The bridge " << (found ? "takes " + found->string() + " first" : "does not look there")
                 << "; set VELMORA_PARAKEET_MODEL_DIR=" << target_.string() << " to use this one\n";
        }
        // The bridge goes by the requested name, so a variant chosen only on the command line
        // would not be the one it runs.
        if (variantName != requestedVariantName()) {
            out_ << "The bridge runs them with VELMORA_PARAKEET_VARIANT=" << variantName << "\n";
        }
        return 0;
    }

    /// After a failure or a stop: takes away what nothing can resume, and
    /// returns the bytes kept for the next run.
    std::int64_t abandon() {
        // Nothing is touched when the run ended before it had a staging folder, or when the folder
        // belongs to another run. The flag is also set for a folder left by an earlier run, so
        // that run's bytes are counted and kept as well.
        if (staging_.empty() || !stagingCreated_) return 0;
        const std::int64_t kept = resumableBytes();
        // A single resumable byte keeps the whole folder; otherwise it goes, lock file included.
        if (kept > 0) return kept;
        std::error_code error;
        fs::remove_all(staging_, error);
        if (targetCreated_) fs::remove(target_, error);  // only when empty
        return 0;
    }

    const std::string& repository() const { return repository_; }
    const fs::path& target() const { return target_; }
    const fs::path& staging() const { return staging_; }

private:
    static bool belongsTo(const std::string& path, const std::string& entry) {
        // The slash keeps out neighbours that only share a beginning: the entry a.mlmodelc takes
        // a.mlmodelc/x but not a.mlmodelc2/x.
        return path == entry || path.starts_with(entry + "/");
    }

    /// The files of the entries, with their SHA-256 where the listing gives one.
    std::vector<ostrelline::RemoteFile> list(const std::vector<std::string>& entries) {
        std::vector<std::string> patterns;
        for (const auto& entry : entries) patterns.push_back(entry + "/");
        const auto fetchPage = ostrelline::HFTreeLister::fetch(ostrelline::HFClient::session());
        bool firstPage = true;
        // Wraps the page fetch so that each page passes through here before the lister reads it.
        // The status is checked first, which gives the user a text that names the repository; then
        // the checksums are taken from the raw body.
        const auto recordingFetch = [&](const std::string& url) {
            auto page = fetchPage(url);
            if (auto failure = listingFailure(page.second, repository_, firstPage)) throw FetchFailure(*failure);
            firstPage = false;
            recordChecksums(page.first);
            return page;
        };
        std::vector<ostrelline::RemoteFile> files;
        // The include rule narrows the listing, and the loop then keeps only the files that belong
        // to a required entry.
        for (auto& file : ostrelline::HFTreeLister::listTree(
                 remote_, "", ostrelline::ModelHub::repoIncludeRule(std::nullopt, patterns), recordingFetch)) {
            for (const auto& entry : entries) {
                if (belongsTo(file.path, entry)) {
                    files.push_back(std::move(file));
                    // Needed as well as quick: the file has been moved from, and another round
                    // would compare a path that is no longer there.
                    break;
                }
            }
        }
        for (const auto& entry : entries) {
            // An entry without a single listed file ends the run here, before anything is
            // downloaded. Otherwise the gap would show only in install, when there is nothing to
            // rename.
            const bool listed = std::any_of(files.begin(), files.end(),
                                            [&](const auto& file) { return belongsTo(file.path, entry); });
            if (!listed) {
                throw FetchFailure(repository_ + " on " + ostrelline::ModelRegistry::baseURL() + " has no " + entry +
                                   (entry.ends_with(".mlmodelc") ? "/" : ""));
            }
        }
        return files;
    }

    // Collects SHA-256 digests from one page of the listing into checksums_. Entries without an
    // lfs object, or of another shape, are passed over, and verify then has only their size to go
    // by.
    void recordChecksums(const std::vector<std::uint8_t>& body) {
        try {
            const auto page = platform::json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
            if (!page.is_array()) return;
            for (const auto& entry : page) {
                if (!entry.is_object()) continue;
                const auto path = entry.find("path");
                const auto lfs = entry.find("lfs");
                if (path == entry.end() || !path->is_string() || lfs == entry.end() || !lfs->is_object()) continue;
                const auto oid = lfs->find("oid");
                if (oid == lfs->end() || !oid->is_string()) continue;
                std::string digest = oid->get<std::string>();
                if (digest.starts_with("sha256:")) digest.erase(0, 7);
                // verify compares the digests as plain text, so only the form that is expected
                // there is stored: 64 lower-case hex digits. Anything else is left out and not
                // reported as a mismatch later.
                if (digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos) {
                    checksums_[path->get<std::string>()] = digest;
                }
            }
        } catch (const std::exception&) {
            // The lister reports a page it cannot read.
        }
    }

    void prepareStaging(bool force) {
        // Has to be noted before create_directories, which makes the target along with the staging
        // folder. abandon uses it to decide whether the target may be removed.
        if (!entryExists(target_)) targetCreated_ = true;
        if (entryExists(staging_) && !fs::is_directory(staging_)) {
            throw FetchFailure(target_.string() + " is being prepared by another program (" + downloadFolderName +
                               " is there and is not a folder); remove it when nothing writes there");
        }
        std::error_code error;
        fs::create_directories(staging_, error);
        if (error) {
            if (deniesWriting(error.value())) throw unwritable(error.value());
            throw fs::filesystem_error("cannot create the folder", staging_, error);
        }
        // Set before the lock is tried, so that a failure to lock still lets abandon take the
        // folder away. When another process holds the lock the flag is cleared again, because the
        // folder is then that process's to keep.
        stagingCreated_ = true;
        try {
            lock_ = lockDownloadFolder(staging_);
        } catch (const platform::PlatformError& failure) {
            const int code = static_cast<int>(failure.code());
            if (failure.domain() == platform::PlatformError::posixDomain && deniesWriting(code)) throw unwritable(code);
            throw;
        }
        if (lock_ < 0) {
            stagingCreated_ = false;  // another run's
            throw FetchFailure("another fetch is writing " + target_.string());
        }
        // The folder is emptied only once the lock is held, so a fetch at work does not lose its
        // files. The lock file is spared: if it were removed, another run could create a new one
        // under the same name and lock that.
        if (force) {
            for (const auto& item : fs::directory_iterator(staging_)) {
                if (item.path().filename() != downloadLockName) fs::remove_all(item.path());
            }
        }
    }

    static bool deniesWriting(int code) { return code == EACCES || code == EPERM || code == EROFS; }

    /// The target cannot be written: which folder, why, what to do.
    FetchFailure unwritable(int code) const {
        fs::path folder = staging_;
        // Climbs to the nearest folder that exists, as that is the one refusing. For
        // /a/b/.downloading with only /a there, the message names /a. The last condition ends the
        // climb at the root, which is its own parent.
        while (!entryExists(folder) && folder.has_parent_path() && folder.parent_path() != folder) {
            folder = folder.parent_path();
        }
        std::string reason = std::error_code(code, std::generic_category()).message();
        // The system's text begins with a capital, but here it stands in the middle of a sentence.
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        std::string text = folder.string() + " cannot be written (" + reason + ")";
        // Added only when the refusing folder lies above the target, where the link between the
        // two is not obvious.
        if (folder != target_ && folder != staging_) text += ", so " + target_.string() + " cannot be made";
        return FetchFailure(text + "; fetch into a directory you can write with --to DIR, "
                                   "then run the bridge with VELMORA_PARAKEET_MODEL_DIR=DIR");
    }

    /// The bytes in the staging folder that the next run takes up: complete
    /// files, and partial ones with the validator the transfer resumes by.
    std::int64_t resumableBytes() const {
        std::int64_t bytes = 0;
        std::error_code error;
        // A walk that meets an error ends there, and the bytes counted up to that point are
        // returned.
        for (auto it = fs::recursive_directory_iterator(staging_, error); !error && it != fs::end(it);
             it.increment(error)) {
            const fs::path& path = it->path();
            const std::string name = path.filename().string();
            if (!it->is_regular_file(error) || name == downloadLockName || name.ends_with(".partial.etag")) continue;
            // A partial file without its .etag companion cannot be resumed, so it does not count.
            // bytesAlreadyHere applies the same rule, and the two have to agree, or the bytes
            // promised after a stop would differ from those the next run finds.
            if (name.ends_with(".partial") && !entryExists(fs::path(path.string() + ".etag"))) continue;
            bytes += std::max<std::int64_t>(sizeOnDisk(path), 0);
        }
        return bytes;
    }

    /// Bytes of a file that an earlier run left in the staging folder.
    std::int64_t bytesAlreadyHere(const ostrelline::RemoteFile& file) const {
        const fs::path destination = staging_ / file.path;
        // The finished name comes first: a file under it is taken as whole, and a .partial beside
        // it is not looked at.
        if (entryExists(destination)) return sizeOnDisk(destination);
        const fs::path partial = destination.string() + ".partial";
        if (entryExists(fs::path(partial.string() + ".etag"))) return sizeOnDisk(partial);
        return 0;
    }

    void requireSpace(std::int64_t needed) const {
        struct statvfs info {};
        // When the file system cannot be asked, the check is skipped and the fetch goes on; a full
        // disk then shows up as a write error, which explain puts into words.
        if (needed <= 0 || ::statvfs(staging_.c_str(), &info) != 0) return;
        // f_bavail counts the blocks open to ordinary users, without the system's reserve, in
        // units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
        const auto available = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
        if (available < needed) {
            throw FetchFailure("not enough space for the models: " + byteCount(needed) + " to fetch, " +
                               byteCount(available) + " free on the disk that holds " + target_.string());
        }
    }

    void fetch(const ostrelline::RemoteFile& file, FetchProgress& progress) {
        const fs::path destination = staging_ / file.path;
        // Has to be asked before the download, because afterwards the file is there in either
        // case. For a file that is present, 0 is passed as the resumed bytes and endFile reports
        // it as here already.
        const bool present = entryExists(destination);
        progress.beginFile(file.path, file.size, present ? 0 : bytesAlreadyHere(file));
        ostrelline::FileDownloader::ensure(file, remote_, destination, staging_,
                                           ostrelline::DownloadConfig::defaults(), std::nullopt,
                                           [&progress](std::int64_t bytes, std::int64_t) { progress.bytes(bytes); });
        // Files left by an earlier run are checked as well, so damage since then is found before
        // the install. endFile follows only after the check, so a file that fails it is not
        // reported as done.
        verify(file, destination);
        progress.endFile(!present);
    }

    // Compares the size first, which is cheap, and reads the whole file for its digest only when
    // the size fits. A file that fails is removed before the exception leaves, because the next
    // run would otherwise find it under its finished name and take it as present.
    void verify(const ostrelline::RemoteFile& file, const fs::path& destination) const {
        const std::int64_t size = sizeOnDisk(destination);
        if (file.size >= 0 && size != file.size) {
            fs::remove(destination);
            throw FetchFailure(file.path + " of " + repository_ + " has " + std::to_string(size) + " bytes, not the " +
                               std::to_string(file.size) + " the hub lists; removed it, run again to fetch it anew");
        }
        const auto expected = checksums_.find(file.path);
        // Without a listed digest the size is the only check.
        if (expected == checksums_.end()) return;
        const std::string actual = platform::Sha256::hexDigestOfFile(destination);
        if (actual != expected->second) {
            fs::remove(destination);
            throw FetchFailure("checksum mismatch for " + file.path + " of " + repository_ + ": the hub lists sha256 " +
                               expected->second + ", the file has " + actual + "; removed it, run again to fetch it anew");
        }
    }

    /// Moves the complete entries into place; the directory is complete for
    /// the bridge only once the staging folder has gone, last.
    void install(const std::vector<std::string>& entries, const std::vector<ostrelline::RemoteFile>& files) {
        // Files outside the listing, for example leftovers of a run that saw another listing,
        // would be moved into the model directories together with the wanted ones. They are
        // cleared out first, and only the lock file is spared besides the listed files.
        std::set<fs::path> wanted{staging_ / downloadLockName};
        for (const auto& file : files) wanted.insert(staging_ / file.path);
        std::vector<fs::path> strays;
        for (const auto& item : fs::recursive_directory_iterator(staging_)) {
            // The strays are gathered first and removed after the walk, so that the folder does
            // not change under the iterator.
            if (!item.is_directory() && !wanted.count(item.path())) strays.push_back(item.path());
        }
        for (const auto& stray : strays) fs::remove(stray);
        for (const auto& entry : entries) {
            // A rename cannot replace a directory that has something in it, so the old entry goes
            // first. If the run ends between the two steps the entry is missing, but the staging
            // folder is still there and keeps the bridge from loading the directory.
            if (entryExists(target_ / entry)) fs::remove_all(target_ / entry);
            // Staging lies inside the target, so this is normally a move within one file system
            // and copies no data.
            fs::rename(staging_ / entry, target_ / entry);
        }
        // The folder goes while its lock is still held: the bridge never sees
        // it without one, as if the fetch had been stopped.
        fs::remove_all(staging_);
        ::close(lock_);
        // Keeps the destructor from closing the same descriptor number again.
        lock_ = -1;
    }

    std::ostream& out_;
    std::ostream& err_;
    const FetchConsole& console_;
    /// The catalogue's repository, and the one it maps to (`--repo`).
    std::string remote_;
    std::string repository_;
    fs::path target_;
    fs::path staging_;
    // True only when the target was not there at the start; a directory that existed before the
    // run is not removed by abandon, even if it is empty.
    bool targetCreated_ = false;
    bool stagingCreated_ = false;
    // The descriptor that holds the staging folder's lock, or -1 while this run holds none.
    int lock_ = -1;
    // Digests by path within the repository, filled while the pages are listed and read when each
    // file is verified.
    std::map<std::string, std::string> checksums_;
};

}  // namespace

// Maps the outcome to an exit status: what run returns or 0 for the help, 2 for a wrong command
// line, stoppedStatus after a stop and 1 for other failures. No exception of the run itself is
// passed on to the caller.
int runModelFetch(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                  const FetchConsole& console) {
    // This tool tells its failures in its own words; the log keeps the runtime's.
    ostrelline::AppLogger::setEchoesToStandardError(false);
    ModelFetch fetch(out, err, console);
    try {
        const Options options = parseOptions(arguments);
        if (options.help) {
            out << helpText(options.variant.value_or(requestedVariantName()));
            return 0;
        }
        // Made only after the help has been dealt with, and kept alive until run has returned, so
        // the stop signal covers the whole run.
        const platform::CancellationScope scope(console.stop);
        return fetch.run(options);
    } catch (const UsageError& error) {
        err << toolName << ": " << error.what() << " (" << usageText << ")\n";
        return 2;
    } catch (...) {
        // The exception is saved before the clean-up, which comes first because the message
        // depends on how many bytes it kept.
        const std::exception_ptr failure = std::current_exception();
        const std::int64_t kept = fetch.abandon();
        // The stop signal decides, not the type of the exception: a stop can surface as a broken
        // transfer or another error, and the user should still read that the run was stopped.
        if (console.stop.isCancelled()) {
            err << toolName << ": stopped; ";
            if (kept > 0) {
                err << "the " << byteCount(kept) << " fetched so far stay in " << fetch.staging().string()
                    << ": run the same command again to resume\n";
            } else {
                err << "nothing had come in, nothing is left behind\n";
            }
            err.flush();
            return stoppedStatus;
        }
        err << toolName << ": " << explain(failure, fetch.repository(), fetch.target()) << "\n";
        err.flush();
        return 1;
    }
}

}  // namespace velmora::bridge
