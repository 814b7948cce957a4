#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.hpp"
#include "platform/foundation/Http.hpp"

namespace ostrelline {

/// The one place where hub addresses are formed: the base URL (code, then
/// REGISTRY_URL, then MODEL_REGISTRY_URL, then the default hub), repository
/// overrides, and the proxies of the hub session.
struct ModelRegistry {
    class Error : public platform::Error {
    public:
        enum class Kind { invalidURL };
        static Error invalidURL(std::string joined) { return Error(std::move(joined)); }
        Kind kind() const { return Kind::invalidURL; }
        const std::string& url() const { return url_; }
        std::string description() const override { return "Invalid URL construction: " + url_; }

    private:
        explicit Error(std::string url) : url_(std::move(url)) {}
        std::string url_;
    };

    /// The proxies found in the environment, by the type of request they serve.
    struct ProxySettings {
        std::optional<platform::http::Proxy> https;
        std::optional<platform::http::Proxy> http;
        bool operator==(const ProxySettings&) const = default;
    };

    static constexpr std::string_view defaultBaseURL = "https://huggingface.co";

    /// The value last assigned, else REGISTRY_URL, else MODEL_REGISTRY_URL
    /// (set counts even when empty), else the default hub; read anew each time.
    static std::string baseURL();
    static void setBaseURL(std::string url);
    static std::map<std::string, std::string> repoOverrides();
    static void setRepoOverrides(std::map<std::string, std::string> overrides);

    /// base + "/" + mapped repository + "/resolve/main/" + path.
    static std::string resolveModel(std::string_view repo, std::string_view path);
    /// base + "/api/models/" + mapped repository + "/" + path.
    static std::string apiModels(std::string_view repo, std::string_view path);
    /// base + "/api/datasets/" + dataset + "/" + path.
    static std::string apiDatasets(std::string_view dataset, std::string_view path);
    /// base + "/datasets/" + dataset + "/resolve/main/" + path.
    static std::string resolveDataset(std::string_view dataset, std::string_view path);
    /// base + "/datasets/" + dataset + "/resolve/main" (not parsed, cannot fail).
    static std::string resolveDatasetBase(std::string_view dataset);
    /// The identifier after repository overrides (longest matching key first,
    /// whole leading path segments only).
    static std::string mapRepoPath(std::string_view repo);

    /// The lower-case `https_proxy` and `http_proxy` variables; nothing when
    /// neither yields a proxy. Read by the hub session when it is made.
    static std::optional<ProxySettings> configureProxySettings();
    /// One proxy value ("scheme://host:port", explicit port required) for the
    /// type "HTTPS" or "HTTP"; logs and returns nothing when it is unusable.
    static std::optional<platform::http::Proxy> parseProxyURL(std::string_view value, std::string_view type);

    /// Forgets an assigned base URL and the overrides (tests only).
    static void resetForTesting();
};

}  // namespace ostrelline
