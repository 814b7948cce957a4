// Raw DEFLATE compression and decompression over zlib.
#include "platform/foundation/Compression.hpp"

#include <zlib.h>

#include <array>
#include <limits>

namespace platform::compression {

namespace {

/// One zlib stream over raw DEFLATE data (no header, no checksum), ended when
/// it goes out of scope.
class RawStream {
public:
    explicit RawStream(bool inflating) : inflating_(inflating) {
        const int status = inflating ? inflateInit2(&stream_, -MAX_WBITS)
                                     : deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                                                    Z_DEFAULT_STRATEGY);
        if (status != Z_OK) {
            throw CompressionError(inflating ? "cannot start the decompressor" : "cannot start the compressor");
        }
    }
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;
    ~RawStream() { inflating_ ? inflateEnd(&stream_) : deflateEnd(&stream_); }

    /// Runs the stream over the whole of `input` to the stream's end and
    /// returns what it wrote.
    std::string run(std::string_view input) {
        // zlib counts input in 32 bits; a larger input would be cut silently.
        if (input.size() > std::numeric_limits<uInt>::max()) throw CompressionError("input too large");
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        std::string output;
        std::array<char, 65536> buffer;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream_.avail_out = static_cast<uInt>(buffer.size());
            status = inflating_ ? inflate(&stream_, Z_NO_FLUSH) : deflate(&stream_, Z_FINISH);
            if (status != Z_OK && status != Z_STREAM_END) throw CompressionError(failure(status));
            output.append(buffer.data(), buffer.size() - stream_.avail_out);
            // All input taken and room left, yet no end: the stream stops short.
            if (status == Z_OK && stream_.avail_in == 0 && stream_.avail_out != 0) {
                throw CompressionError("truncated stream");
            }
        }
        if (stream_.avail_in != 0) throw CompressionError("data after the end of the stream");
        return output;
    }

private:
    std::string failure(int status) const {
        if (!inflating_) return "compression failed";
        if (stream_.msg) return stream_.msg;
        return status == Z_BUF_ERROR ? "truncated stream" : "zlib error " + std::to_string(status);
    }

    const bool inflating_;
    z_stream stream_{};
};

}  // namespace

std::string inflateRaw(std::string_view compressed) { return RawStream(true).run(compressed); }

std::string deflateRaw(std::string_view data) { return RawStream(false).run(data); }

}  // namespace platform::compression
