// Raw DEFLATE decompression over zlib.
#include "platform/foundation/Compression.hpp"

#include <zlib.h>

#include <array>

namespace platform::compression {

std::string inflateRaw(std::string_view compressed) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw CompressionError("cannot start the decompressor");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string output;
    std::array<char, 65536> buffer;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            const std::string message = stream.msg ? stream.msg
                                        : status == Z_BUF_ERROR ? "truncated stream"
                                                                : "zlib error " + std::to_string(status);
            inflateEnd(&stream);
            throw CompressionError(message);
        }
        output.append(buffer.data(), buffer.size() - stream.avail_out);
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            inflateEnd(&stream);
            throw CompressionError("truncated stream");
        }
    }
    const bool trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (trailing) throw CompressionError("data after the end of the stream");
    return output;
}

std::string deflateRaw(std::string_view data) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw CompressionError("cannot start the compressor");
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string output;
    std::array<char, 65536> buffer;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = deflate(&stream, Z_FINISH);
        if (status == Z_STREAM_ERROR) {
            deflateEnd(&stream);
            throw CompressionError("compression failed");
        }
        output.append(buffer.data(), buffer.size() - stream.avail_out);
    }
    deflateEnd(&stream);
    return output;
}

}  // namespace platform::compression
