// Random version 4 UUIDs.
#include "platform/foundation/Uuid.hpp"

#include <sys/random.h>

#include <random>

namespace platform {
namespace {

// Creates, reads and prints 16-byte UUIDs. random() fills the bytes from the kernel and then
// stamps the version and variant bits over them, so the stamping must stay last. parse() accepts
// just the 36-character dashed form, and uuidString() writes that form, so its output parses back
// to an equal value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
    UUID uuid;
    std::size_t filled = 0;
    while (filled < uuid.bytes.size()) {
        // The kernel may deliver fewer bytes than asked, hence the loop.
        ssize_t n = getrandom(uuid.bytes.data() + filled, uuid.bytes.size() - filled, 0);
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // After a failure the whole array is refilled, including bytes already received.
    if (filled < uuid.bytes.size()) {
        std::random_device device;
        for (auto& b : uuid.bytes) b = static_cast<std::uint8_t>(device());
    }
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        // Reading `i + 1` stays in range: the digit groups have even lengths, so the last pair
        // starts at 34.
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace platform
