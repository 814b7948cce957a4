#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/foundation/Cancellation.hpp"

namespace velmora::bridge {

/// What the fetcher knows of the console it runs in.
struct FetchConsole {
    /// The terminal's width in columns now, when standard error is a
    /// terminal (progress is then one line redrawn in place); empty otherwise.
    std::function<int()> terminalColumns;
    /// Cancelled when the user stops the run (Ctrl-C): the transfer stops
    /// and the run ends with `stoppedStatus`.
    platform::CancellationToken stop;
};

/// The exit status of a run the user stopped, as a shell gives for SIGINT.
inline constexpr int stoppedStatus = 130;

/// The model fetcher `VelmoraFetchModels`: brings one variant's model
/// directory from the hub into the place the bridge looks, the one thing of
/// the project that downloads, and only when a user runs it.
///
///   VelmoraFetchModels [unified|v2|v3] [--to DIR] [--repo OWNER/NAME] [--force]
///
/// Without a variant it takes the bridge's (`VELMORA_PARAKEET_VARIANT`, the
/// bundle's variant file, "unified"); without `--to` the directory the
/// bridge's `status` names (`VELMORA_PARAKEET_MODEL_DIR` when set). It lists
/// the variant's hub repository (`REGISTRY_URL`, `HF_TOKEN` as for the hub
/// code; `--repo` for another repository holding the same files), fetches
/// exactly the entries the bridge needs below `<directory>/.downloading/`
/// (resuming what an earlier run left there), checks every file's size and
/// the SHA-256 the listing gives, and moves the entries into place only when
/// all are there. While it writes there it holds the folder's lock
/// (`DownloadLock.hpp`), so the bridge tells a fetch at work from one that
/// was stopped. A complete directory is left alone unless `--force`.
///
/// The plan and the result go to `out`; progress and the one line of a
/// failure to `err`. Returns the exit status: 0 done (or nothing to do), 1
/// failed, 2 a usage error, `stoppedStatus` stopped by the user (what came in
/// stays for the next run, and `err` says so).
int runModelFetch(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                  const FetchConsole& console);

}  // namespace velmora::bridge
