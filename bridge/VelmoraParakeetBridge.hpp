#pragma once

#include <string>
#include <vector>

#include "bridge/BridgeProtocol.hpp"
#include "bridge/ParakeetRuntime.hpp"

namespace velmora::bridge {

/// The process entry: one command from the command line, or JSON-lines
/// requests from standard input in serve mode. Every answer is one JSON
/// line on standard output.
struct VelmoraParakeetBridge {
    /// Runs the bridge with the arguments after the program name; returns
    /// the exit status.
    static int main(const std::vector<std::string>& arguments);

    /// Performs one request and writes exactly one reply line. Throws only
    /// when even the failure reply cannot be written.
    static void respond(const BridgeRequest& request, ParakeetRuntime& runtime);

    /// One reply: the encoded envelope in one write, then a line feed in a
    /// second write, straight to the standard output descriptor.
    static void writeJSON(const BridgeEnvelope& envelope);

    /// Writes `error` as a failure reply: a `BridgeFailure` unchanged,
    /// anything else with `defaultCategory` and its description.
    static void writeFailure(const std::exception& error, const std::string& defaultCategory);
};

}  // namespace velmora::bridge
