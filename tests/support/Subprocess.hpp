#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct ProcessResult {
    int exitStatus = -1;  // -1 when the process did not exit normally
    std::string standardOutput;
    std::string standardError;
};

struct ProcessOptions {
    /// Variables set (or, with nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::filesystem::path> workingDirectory;
    /// argv[0]; the executable's path when absent.
    std::optional<std::string> argv0;
    std::string standardInput;
    /// Where standard output goes: collected (the default), or somewhere a
    /// write fails: closed, the full device (/dev/full), or a pipe whose
    /// reader has gone.
    enum class Output { collected, closed, fullDevice, goneReader };
    Output standardOutput = Output::collected;
    /// For `startProcess`: a file that takes standard error (created or
    /// emptied) in place of /dev/null.
    std::optional<std::filesystem::path> standardErrorFile;
};

/// Runs an executable to completion, feeding standard input and collecting
/// both output streams.
ProcessResult runProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

/// Starts an executable and returns at once with its process id; its input
/// and output are /dev/null (`standardInput` and `standardOutput` are not
/// used), standard error too unless `standardErrorFile` is given. The caller waits for it (or kills it).
pid_t startProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                   const ProcessOptions& options = {});

}  // namespace velmora::testing
