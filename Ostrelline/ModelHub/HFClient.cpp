// What every hub request shares: session, offline switch, token and response checks.
#include "Ostrelline/ModelHub/HFClient.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {
// Holds the state that hub requests have in common and the helpers that read their responses. The
// session is built on first use under a mutex and then handed out as a shared pointer, while the
// offline switch is an atomic that can be read without that lock. The switch blocks nothing by
// itself: callers have to test it before they send. The response helpers keep no state and work on
// headers or on the first bytes of a body.
std::atomic<bool> offline{false};
std::mutex sessionMutex;
std::shared_ptr<platform::http::Session> sharedSession;

std::string_view firstBytes(std::string_view data) { return data.substr(0, 512); }

std::string_view asText(const std::vector<std::uint8_t>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}
}  // namespace

std::shared_ptr<platform::http::Session> HFClient::session() {
    // Held while the session is built, so that two first callers cannot each make one. The proxy
    // settings are read only at that moment; later changes have no effect on an existing session.
    std::lock_guard lock(sessionMutex);
    if (!sharedSession) {
        platform::http::SessionConfiguration configuration;
        if (auto proxies = ModelRegistry::configureProxySettings()) {
            configuration.httpsProxy = proxies->https;
            configuration.httpProxy = proxies->http;
        }
        sharedSession = std::make_shared<platform::http::Session>(configuration);
    }
    return sharedSession;
}

void HFClient::resetSessionForTesting() {
    std::lock_guard lock(sessionMutex);
    // Drops only this reference: callers that still hold the old session keep it alive and go on
    // using it.
    sharedSession.reset();
}

bool HFClient::offlineMode() { return offline; }

void HFClient::setOfflineMode(bool value) { offline = value; }

std::optional<std::string> HFClient::huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

void HFClient::authorize(platform::http::Request& request) {
    auto token = huggingFaceToken();
    if (!token) return;
    auto target = platform::http::URL::parse(request.url);
    auto hub = platform::http::URL::parse(ModelRegistry::baseURL());
    // The token goes only to the hub's own origin. A URL on another host, or one that cannot be
    // parsed, is sent without it, and no error is raised.
    if (!target || !hub || target->origin().empty() || target->origin() != hub->origin()) return;
    request.setValue("Bearer " + *token, "Authorization");
}

std::optional<std::string> HFClient::nextPageURL(const platform::http::Response& response) {
    auto header = response.value("Link");
    if (!header) return std::nullopt;
    std::string_view remainder = *header;
    // Each round handles one link. For <A>; rel="prev", <B>; rel="next" the first round finds
    // "prev" and moves past the comma, and the second returns B. The closing bracket is looked for
    // before the comma, so a comma inside a target does not split it.
    while (!remainder.empty()) {
        const auto open = remainder.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = remainder.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view target = remainder.substr(open + 1, close - open - 1);
        const auto comma = remainder.find(',', close + 1);
        const std::string parameters = platform::text::lowercased(
            remainder.substr(close + 1, comma == std::string_view::npos ? std::string_view::npos : comma - close - 1));
        if (const auto rel = parameters.find("rel="); rel != std::string::npos) {
            std::string value = parameters.substr(rel + 4);
            value = value.substr(0, value.find(';'));
            value = platform::text::trimmingWhitespaceAndNewlines(value);
            while (!value.empty() && value.front() == '"') value.erase(0, 1);
            while (!value.empty() && value.back() == '"') value.pop_back();
            // One rel value may hold several relations, as in rel="next last", so each word is
            // compared. The parameters were lower-cased above, so "Next" matches too.
            for (const auto& relation : platform::text::split(value, " ")) {
                if (relation == "next") {
                    if (!platform::http::URL::parse(target)) return std::nullopt;
                    return std::string(target);
                }
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        remainder = remainder.substr(comma + 1);
    }
    return std::nullopt;
}

bool HFClient::looksLikeHTML(std::string_view data) {
    const std::string text = platform::text::lowercased(
        platform::text::trimmingWhitespaceAndNewlines(platform::text::validUTF8(firstBytes(data))));
    return text.starts_with("<!doctype html") || text.starts_with("<html") || text.starts_with("<?xml");
}

bool HFClient::looksLikeHTML(const std::vector<std::uint8_t>& data) { return looksLikeHTML(asText(data)); }

void HFClient::validateJSONResponse(const std::vector<std::uint8_t>& data, const std::string& path) {
    const std::string_view head = firstBytes(asText(data));
    std::string trimmed;
    if (platform::text::isValidUTF8(head)) {
        trimmed = platform::text::trimmingWhitespaceAndNewlines(head);
        auto snippet = [&] {
            const auto boundaries = platform::text::graphemeBoundaries(trimmed);
            // Cuts at a grapheme boundary, not at a byte count, so the snippet in the error does
            // not end in the middle of a character.
            return boundaries.size() > 101 ? trimmed.substr(0, boundaries[100]) : trimmed;
        };
        // No JSON text can begin with "<", so this catches markup of any kind, not just the three
        // openings looksLikeHTML knows.
        if (trimmed.starts_with("<")) throw DownloadError::htmlErrorResponse(path, snippet());
        if (looksLikeHTML(asText(data))) throw DownloadError::htmlErrorResponse(path, snippet());
        return;
    }
    // Reached when the first 512 bytes are not valid UTF-8, which also happens when the cut falls
    // inside a multi-byte character of a sound body. Such data is refused only if it looks like
    // HTML, and then without a snippet.
    if (looksLikeHTML(asText(data))) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> HFClient::retryAfter(const platform::http::Response& response) {
    auto header = response.value("Retry-After");
    if (!header) return std::nullopt;
    // The number form is tried first: "120" gives 120.0, while "-5" and NaN give 0.
    if (auto seconds = platform::numbers::parseDouble(*header)) {
        if (std::isnan(*seconds) || *seconds < 0) return 0.0;
        return *seconds;
    }
    if (auto date = platform::http::parseHTTPDate(*header)) {
        // A date 30 seconds ahead gives about 30; one already past gives 0, which means retry
        // without waiting. A header in neither form counts as absent.
        const double seconds = std::chrono::duration<double>(*date - std::chrono::system_clock::now()).count();
        return std::max(seconds, 0.0);
    }
    return std::nullopt;
}

}  // namespace ostrelline
