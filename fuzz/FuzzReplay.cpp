// The replay program: runs one fuzz target over its corpus (files, or
// directories of files), as libFuzzer does before it starts generating, and
// writes the seed corpora. A finding is a crash or an exception that is not
// the system's own error; the program then names the input and fails.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzRegistry.hpp"
#include "fuzz/FuzzSeeds.hpp"

namespace {

namespace fs = std::filesystem;

// Turns the command line into a sorted list of input files and feeds each one's bytes to the
// chosen target, stopping at the first failure. The path of the running input is kept in this
// global buffer, because a signal handler has no other way to learn it. Exit status 2 means a
// wrong command line, 1 a finding or nothing to replay, 0 success.
char currentInput[4096] = "";

// Runs inside a signal handler, where the heap or the streams may be in any state, so it uses
// write on a ready-made buffer instead of stdio.
void reportSignal(int signal) {
    const char prefix[] = "fuzz_replay: signal while running ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, currentInput, std::strlen(currentInput));
    (void)!::write(2, "\n", 1);
    // With the default action back, the raise ends the process with the original signal instead of
    // entering this handler again.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Roots that are neither directories nor regular files add nothing, and a file reached through two
// roots is kept twice.
std::vector<fs::path> inputsBelow(const std::vector<fs::path>& roots) {
    std::vector<fs::path> inputs;
    for (const auto& root : roots) {
        if (fs::is_directory(root)) {
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else if (fs::is_regular_file(root)) {
            inputs.push_back(root);
        }
    }
    // Directory iteration has no specified order; sorting makes runs repeatable.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

int usage() {
    std::cerr << "usage: fuzz_replay --list\n"
                 "       fuzz_replay --write-seeds <directory>\n"
                 "       fuzz_replay <target> <file or directory>...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return usage();
    const auto& targets = velmora::fuzz::targets();
    if (arguments[0] == "--list") {
        for (const auto& [name, body] : targets) std::cout << name << "\n";
        return 0;
    }
    if (arguments[0] == "--write-seeds") {
        if (arguments.size() != 2) return usage();
        velmora::fuzz::writeSeeds(arguments[1]);
        return 0;
    }
    const auto target = targets.find(arguments[0]);
    if (target == targets.end()) {
        std::cerr << "fuzz_replay: no target " << arguments[0] << "\n";
        return 2;
    }
    const auto inputs = inputsBelow(std::vector<fs::path>(arguments.begin() + 1, arguments.end()));
    if (inputs.empty()) {
        std::cerr << "fuzz_replay: no inputs for " << arguments[0] << "\n";
        return 1;
    }
    // SIGABRT is included because a failed expect ends in abort.
    for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, reportSignal);
    for (const auto& input : inputs) {
        // Must come before the target runs. A path longer than 4095 bytes is cut, but the buffer
        // stays terminated for strlen.
        std::snprintf(currentInput, sizeof currentInput, "%s", input.c_str());
        std::ifstream in(input, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        try {
            target->second(velmora::fuzz::Input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        } catch (const std::exception& error) {
            std::cerr << "fuzz_replay: " << input.string() << ": " << error.what() << "\n";
            return 1;
        } catch (...) {
            std::cerr << "fuzz_replay: " << input.string() << ": an exception of unknown type\n";
            return 1;
        }
    }
    std::cout << arguments[0] << ": " << inputs.size() << " inputs replayed\n";
    return 0;
}
