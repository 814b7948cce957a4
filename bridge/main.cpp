// The entry point of VelmoraParakeetBridge.
#include <string>
#include <vector>

#include "bridge/ParakeetModelLocator.hpp"
#include "bridge/VelmoraParakeetBridge.hpp"

// Records argv[0] before the bridge runs, since the executable's path is derived from it, then
// returns the bridge's exit status.
int main(int argc, char** argv) {
    if (argc > 0 && argv[0]) velmora::bridge::setExecutableArgument(argv[0]);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return velmora::bridge::VelmoraParakeetBridge::main(arguments);
}
