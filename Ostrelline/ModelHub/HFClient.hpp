#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Http.hpp"

namespace ostrelline {

/// What every hub request shares: the one session (with the environment's
/// proxies), the offline switch, the access token and the response checks.
struct HFClient {
    /// The shared session, made on first use.
    static std::shared_ptr<platform::http::Session> session();
    /// Drops the shared session so that the next use makes a new one, reading
    /// the proxy variables again (tests only).
    static void resetSessionForTesting();

    /// The process-wide offline switch (false at start).
    static bool offlineMode();
    static void setOfflineMode(bool offline);

    /// HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, else HUGGINGFACEHUB_API_TOKEN (set
    /// counts even when empty); read on every call.
    static std::optional<std::string> huggingFaceToken();
    /// Adds "Authorization: Bearer <token>" when there is a token and the request
    /// goes to the configured hub's own origin (scheme, host and port).
    static void authorize(platform::http::Request& request);

    /// The target of the "Link" header's first link whose relation list holds "next".
    static std::optional<std::string> nextPageURL(const platform::http::Response& response);
    /// The first 512 bytes, trimmed and lower-cased, begin "<!doctype html", "<html" or "<?xml".
    static bool looksLikeHTML(std::string_view data);
    static bool looksLikeHTML(const std::vector<std::uint8_t>& data);
    /// Throws `DownloadError::htmlErrorResponse` when the data is a markup page.
    static void validateJSONResponse(const std::vector<std::uint8_t>& data, const std::string& path);
    /// The "Retry-After" header in seconds (a number or an HTTP date), never negative.
    static std::optional<double> retryAfter(const platform::http::Response& response);
};

}  // namespace ostrelline
