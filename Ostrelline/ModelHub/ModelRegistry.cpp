// Hub addresses: base URL, repository overrides and proxies.
#include "Ostrelline/ModelHub/ModelRegistry.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

std::mutex settingsMutex;
std::optional<std::string> customBaseURL;
std::map<std::string, std::string> overrides;

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

std::string checked(std::string joined) {
    if (!platform::http::URL::parse(joined)) throw ModelRegistry::Error::invalidURL(std::move(joined));
    return joined;
}

/// The value with any user name and password of a "scheme://user:pass@host" form removed.
std::string withoutCredentials(std::string_view value) {
    const auto schemeEnd = value.find("://");
    const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const auto authorityEnd = value.find_first_of("/?#", authorityStart);
    const std::string_view authority = value.substr(authorityStart, authorityEnd == std::string_view::npos
                                                                        ? std::string_view::npos
                                                                        : authorityEnd - authorityStart);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(value);
    return std::string(value.substr(0, authorityStart)) + "***@" + std::string(value.substr(authorityStart + at + 1));
}

}  // namespace

std::string ModelRegistry::baseURL() {
    {
        std::lock_guard lock(settingsMutex);
        if (customBaseURL) return *customBaseURL;
    }
    if (const char* value = std::getenv("REGISTRY_URL")) return value;
    if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
    return std::string(defaultBaseURL);
}

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(settingsMutex);
    customBaseURL = std::move(url);
}

std::map<std::string, std::string> ModelRegistry::repoOverrides() {
    std::lock_guard lock(settingsMutex);
    return overrides;
}

void ModelRegistry::setRepoOverrides(std::map<std::string, std::string> newOverrides) {
    std::lock_guard lock(settingsMutex);
    overrides = std::move(newOverrides);
}

void ModelRegistry::resetForTesting() {
    std::lock_guard lock(settingsMutex);
    customBaseURL.reset();
    overrides.clear();
}

std::string ModelRegistry::resolveModel(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/" + mapRepoPath(repo) + "/resolve/main/" + std::string(path));
}

std::string ModelRegistry::apiModels(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/api/models/" + mapRepoPath(repo) + "/" + std::string(path));
}

std::string ModelRegistry::apiDatasets(std::string_view dataset, std::string_view path) {
    return checked(baseURL() + "/api/datasets/" + std::string(dataset) + "/" + std::string(path));
}

std::string ModelRegistry::resolveDataset(std::string_view dataset, std::string_view path) {
    return checked(baseURL() + "/datasets/" + std::string(dataset) + "/resolve/main/" + std::string(path));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view dataset) {
    return baseURL() + "/datasets/" + std::string(dataset) + "/resolve/main";
}

std::string ModelRegistry::mapRepoPath(std::string_view repo) {
    const auto current = repoOverrides();
    if (current.empty()) return std::string(repo);
    std::vector<std::pair<std::string, std::string>> keys(current.begin(), current.end());
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return platform::text::graphemeCount(a.first) > platform::text::graphemeCount(b.first);
    });
    for (const auto& [key, value] : keys) {
        if (repo == key) return value;
        if (repo.size() > key.size() && repo.substr(0, key.size()) == key && repo[key.size()] == '/') {
            return value + std::string(repo.substr(key.size()));
        }
    }
    return std::string(repo);
}

std::optional<ModelRegistry::ProxySettings> ModelRegistry::configureProxySettings() {
    ProxySettings settings;
    if (const char* value = std::getenv("https_proxy")) settings.https = parseProxyURL(value, "HTTPS");
    if (const char* value = std::getenv("http_proxy")) settings.http = parseProxyURL(value, "HTTP");
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

std::optional<platform::http::Proxy> ModelRegistry::parseProxyURL(std::string_view value, std::string_view type) {
    auto url = platform::http::URL::parse(value);
    if (!url || !url->host() || url->host()->empty() || !url->port()) {
        logger().warning("Invalid " + std::string(type) + " proxy URL: " + withoutCredentials(value));
        return std::nullopt;
    }
    if (type != "HTTPS" && type != "HTTP") return std::nullopt;
    platform::http::Proxy proxy{*url->host(), *url->port()};
    logger().info("Configured " + std::string(type) + " proxy: " + proxy.host + ":" + std::to_string(proxy.port));
    return proxy;
}

}  // namespace ostrelline
