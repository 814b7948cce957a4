// The window geometries of the Parakeet EOU streaming engine, at 16 kHz.
#include "Ostrelline/Streaming/StreamingChunkSize.hpp"

namespace ostrelline {

namespace {
// Holds one row of window figures per chunk size and answers each accessor by indexing the table
// with the enum value.
struct Geometry {
    int chunkSamples, durationMs, shiftSamples, melFrames, validOutputLen, preCacheSize;
    const char* modelSubdirectory;
};

// Rows must stay in the order of `StreamingChunkSize::Case`, as the index is not checked. Windows
// overlap by `chunkSamples - shiftSamples`: 10080 - 5120 = 4960 samples in the second row, none in
// the third.
constexpr Geometry kGeometries[] = {
    {2560, 160, 1280, 17, 2, 16, "160ms"},
    {10080, 630, 5120, 64, 4, 9, "320ms"},
    {20480, 1280, 20480, 129, 16, 16, "1280ms"},
};

const Geometry& geometry(StreamingChunkSize::Case value) { return kGeometries[value]; }
}  // namespace

int StreamingChunkSize::chunkSamples() const { return geometry(value_).chunkSamples; }
int StreamingChunkSize::durationMs() const { return geometry(value_).durationMs; }
int StreamingChunkSize::shiftSamples() const { return geometry(value_).shiftSamples; }
int StreamingChunkSize::melFrames() const { return geometry(value_).melFrames; }
int StreamingChunkSize::validOutputLen() const { return geometry(value_).validOutputLen; }
int StreamingChunkSize::preCacheSize() const { return geometry(value_).preCacheSize; }
std::string StreamingChunkSize::modelSubdirectory() const { return geometry(value_).modelSubdirectory; }

}  // namespace ostrelline
