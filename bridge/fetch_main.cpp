// VelmoraFetchModels: fetches a Parakeet variant's model directory from the hub (see bridge/ModelFetch.hpp).
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ModelFetch.hpp"
#include "bridge/ParakeetModelLocator.hpp"

int main(int argc, char** argv) {
    if (argc > 0 && argv[0]) velmora::bridge::setExecutableArgument(argv[0]);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

    velmora::bridge::FetchConsole console;
    if (::isatty(STDERR_FILENO) == 1) {
        console.terminalColumns = [] {
            winsize size{};
            return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? static_cast<int>(size.ws_col) : 0;
        };
    }
    // Ctrl-C (and a termination) stops the fetch, which then says what it
    // kept; a second one ends the process at once. The signals are blocked
    // before any other thread starts, so only the waiting thread takes them;
    // one the process was started ignoring (a background job) stays ignored.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&stops, number);
    }
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops, stop = console.stop] {
        bool stopping = false;
        for (;;) {
            int received = 0;
            if (sigwait(&stops, &received) != 0) continue;
            if (stopping) ::_exit(128 + received);
            stopping = true;
            stop.cancel();
        }
    }).detach();

    return velmora::bridge::runModelFetch(arguments, std::cout, std::cerr, console);
}
