/*
 * Starts child processes with fork and execve, either left running on /dev/null or run to
 * completion over three pipes. Both entry points first build a Launch, which owns the path,
 * argument and environment strings, and then fork; the child rewires descriptors 0 to 2 and calls
 * exec. For a run to completion, one poll loop feeds the input and drains both outputs together,
 * so a full pipe on one stream does not hold up the others, and the child is reaped after the
 * loop.
 */
#include "tests/support/Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velmora::testing {

namespace {

/// This process's environment with the options' changes, as "NAME=value" entries.
std::vector<std::string> environmentFor(const ProcessOptions& options) {
    // Keyed by name, so a change replaces the inherited entry instead of adding a second one.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // Splits at the first '=', so a value may contain more of them: "A=b=c" gives the name A
        // and the value "b=c".
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : options.environment) {
        if (value) {
            env[key] = *value;
        } else {
            env.erase(key);
        }
    }
    std::vector<std::string> entries;
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    return entries;
}

/// What execve takes, made before forking.
struct Launch {
    // argv and envp point into the strings, so they are filled once both string vectors are
    // complete; growing those vectors later could leave stale pointers. The allocations happen
    // here because, after a fork from a process with several threads, the child may make only
    // async-signal-safe calls before execve.
    Launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
           const ProcessOptions& options)
        : path(executable.string()),
          cwd(options.workingDirectory ? options.workingDirectory->string() : std::string()),
          argvStrings{options.argv0.value_or(executable.string())},
          envStrings(environmentFor(options)) {
        argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
        for (auto& a : argvStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    /// In the child: into the working directory and on to the executable.
    /// The stop signals at their defaults, as a shell on a terminal starts
    /// a command, whatever this process inherited (a test run in the
    /// background ignores SIGINT).
    [[noreturn]] void exec() {
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::signal(number, SIG_DFL);
        // An empty cwd keeps the current directory. A failed chdir or execve ends with status 127,
        // and _exit skips the exit handlers and stdio buffers the child copied from its parent.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        // A relative path is resolved here, after the chdir, and so against the new working
        // directory; PATH is not searched.
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    std::string path;
    std::string cwd;
    std::vector<std::string> argvStrings;
    std::vector<std::string> envStrings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

}  // namespace

pid_t startProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                   const ProcessOptions& options) {
    Launch launch(executable, arguments, options);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) throw std::runtime_error("no /dev/null");
    // Opened before the fork, so a failure throws in the caller and not in the child.
    const int err = options.standardErrorFile
                        ? open(options.standardErrorFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                        : null;
    if (err < 0) throw std::runtime_error("cannot write " + options.standardErrorFile->string());
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copies dup2 makes are not close-on-exec, so they survive execve while the originals
        // close.
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        launch.exec();
    }
    // err may be the same descriptor as null, which must be closed just once.
    if (err != null) close(err);
    close(null);
    return pid;
}

ProcessResult runProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the new program: a child that still held in[1]
    // would never see the end of its own input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }

    Launch launch(executable, arguments, options);

    using Output = ProcessOptions::Output;
    // The reader goes before the child starts, so its first write fails.
    if (options.standardOutput == Output::goneReader) close(out[0]);
    const int fullDevice = options.standardOutput == Output::fullDevice ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    if (options.standardOutput == Output::fullDevice && fullDevice < 0) throw std::runtime_error("no /dev/full");

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        switch (options.standardOutput) {
            case Output::collected:
            case Output::goneReader: dup2(out[1], STDOUT_FILENO); break;
            case Output::fullDevice: dup2(fullDevice, STDOUT_FILENO); break;
            case Output::closed: close(STDOUT_FILENO); break;
        }
        dup2(err[1], STDERR_FILENO);
        launch.exec();
    }
    // The parent drops its copies of the child's ends. While it held out[1] or err[1], the reads
    // below would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (fullDevice >= 0) close(fullDevice);

    ProcessResult result;
    std::size_t inputOffset = 0;
    int inputFd = in[1];
    if (options.standardInput.empty()) {
        close(inputFd);
        inputFd = -1;
    } else {
        // poll reports room for some bytes, not for all that remain. A blocking write could stall
        // here while the child waits for its output to be read.
        fcntl(inputFd, F_SETFL, O_NONBLOCK);
    }
    // Only a collected output has a reader here; the others' pipes end now.
    bool outOpen = options.standardOutput != Output::goneReader, errOpen = true;
    if (options.standardOutput == Output::closed || options.standardOutput == Output::fullDevice) {
        close(out[0]);
        outOpen = false;
    }
    // With the signal ignored, writing to a child that has closed its input returns EPIPE instead
    // of killing this process.
    signal(SIGPIPE, SIG_IGN);
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {out[0], POLLIN, 0};
        if (errOpen) fds[n++] = {err[0], POLLIN, 0};
        if (inputFd >= 0) fds[n++] = {inputFd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inputFd) {
                // Sends what is left from inputOffset: if the pipe takes 65536 of 100000 bytes,
                // the next round offers the other 34464.
                const ssize_t w = write(inputFd, options.standardInput.data() + inputOffset,
                                        options.standardInput.size() - inputOffset);
                if (w > 0) inputOffset += static_cast<std::size_t>(w);
                // An error other than EAGAIN counts as everything sent, so the rest of the input
                // is dropped and the pipe closed.
                if (w < 0 && errno != EAGAIN) inputOffset = options.standardInput.size();
                if (inputOffset >= options.standardInput.size()) {
                    close(inputFd);
                    inputFd = -1;
                }
                continue;
            }
            char buffer[65536];
            // A hang-up sets revents too. The reads then return what is still in the pipe before a
            // 0 marks the end of the stream.
            const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            std::string& target = fds[i].fd == out[0] ? result.standardOutput : result.standardError;
            if (r > 0) {
                target.append(buffer, static_cast<std::size_t>(r));
            } else {
                if (fds[i].fd == out[0]) {
                    outOpen = false;
                } else {
                    errOpen = false;
                }
            }
        }
    }
    // Still open when both outputs ended before the child had taken all its input.
    if (inputFd >= 0) close(inputFd);
    if (options.standardOutput == Output::collected) close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1; one whose chdir or execve failed gives 127.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace velmora::testing
