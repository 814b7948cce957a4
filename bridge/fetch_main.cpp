// VelmoraFetchModels: fetches a Parakeet variant's model directory from the hub (see bridge/ModelFetch.hpp).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "bridge/ModelFetch.hpp"
#include "bridge/ParakeetModelLocator.hpp"

int main(int argc, char** argv) {
    if (argc > 0 && argv[0]) velmora::bridge::setExecutableArgument(argv[0]);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return velmora::bridge::runModelFetch(arguments, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
