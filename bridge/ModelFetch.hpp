#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace velmora::bridge {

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
/// all are there. A complete directory is left alone unless `--force`.
///
/// The plan and the result go to `out`; progress and the one line of a
/// failure to `err`, a line per file unless `errIsTerminal`. Returns the exit
/// status: 0 done (or nothing to do), 1 failed, 2 a usage error.
int runModelFetch(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                  bool errIsTerminal);

}  // namespace velmora::bridge
