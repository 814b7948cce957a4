#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/Error.hpp"

namespace platform::compression {

/// A stream the decompressor refuses; the description is zlib's message.
class CompressionError : public Error {
public:
    explicit CompressionError(std::string message) : message_(std::move(message)) {}
    std::string description() const override { return message_; }

private:
    std::string message_;
};

/// Decompresses a raw DEFLATE stream (RFC 1951: no header, no checksum), as
/// the platform's zlib decompression does. A damaged, truncated or trailing-
/// garbage stream throws `CompressionError`.
std::string inflateRaw(std::string_view compressed);
/// Compresses into a raw DEFLATE stream (best compression).
std::string deflateRaw(std::string_view data);

}  // namespace platform::compression
