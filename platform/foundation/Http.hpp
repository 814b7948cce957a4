#pragma once

// The HTTP transport of the system (the stand-in for URL sessions), over
// libcurl. One layer, with these rules:
// - only http and https; redirects are followed here (at most
//   `SessionConfiguration::maximumRedirects`), and an "Authorization" header
//   never follows a redirect to another origin (scheme, host or port);
// - proxies come only from the session configuration; libcurl's own reading of
//   proxy environment variables is switched off;
// - a request's time-out is an idle time-out: the transfer fails with the
//   timed-out URL error when no byte arrives for that long;
// - each response's header block is collected, and the final response (not a
//   redirect, not an interim 1xx) is handed to the delegate as one
//   response-head event before any of its body;
// - cancellation (of the current task's token, or of the task itself) is
//   observed in the transfer-progress callback and ends the transfer with the
//   cancelled URL error (code -999).
// Transport failures are `platform::PlatformError` values of the URL domain
// with the platform's codes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

/// A URL reference as RFC 3986 writes it, absolute or relative. Parsing is
/// strict: spaces, control characters, non-ASCII bytes, characters outside the
/// URL grammar and malformed percent escapes are refused.
class URL {
public:
    static std::optional<URL> parse(std::string_view text);

    /// The text as given.
    const std::string& absoluteString() const { return text_; }
    /// Empty for a relative reference.
    const std::string& scheme() const { return scheme_; }
    /// Without brackets for IPv6 literals; absent without an authority.
    const std::optional<std::string>& host() const { return host_; }
    /// Present only when written explicitly.
    std::optional<int> port() const { return port_; }
    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    /// The path with percent escapes decoded.
    std::string path() const;
    /// The path as written.
    const std::string& encodedPath() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    /// Lower-cased scheme and host and the effective port
    /// ("https://host:443"); empty without scheme or host.
    std::string origin() const;

private:
    std::string text_;
    std::string scheme_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::optional<std::string> host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

/// Percent-encodes every byte outside the characters allowed in a URL path
/// (unreserved, sub-delimiters, ":", "@" and "/").
std::string percentEncodePath(std::string_view path);

/// Parses an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"; the zone GMT or UTC,
/// optionally with an offset such as "GMT+01:00").
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

/// Header fields in arrival order; names compare without regard to case.
class HeaderFields {
public:
    /// The value of the field, several fields of one name joined by ", ".
    std::optional<std::string> value(std::string_view name) const;
    /// Replaces every field of that name by one.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string url;
    HeaderFields headers;
    /// Idle time-out in seconds (the longest wait for any byte).
    double timeoutInterval = 60;

    Request() = default;
    explicit Request(std::string url, double timeoutInterval = 60)
        : url(std::move(url)), timeoutInterval(timeoutInterval) {}
    void setValue(std::string value, std::string_view field) { headers.set(field, std::move(value)); }
};

struct Response {
    /// The URL that answered (after redirects).
    std::string url;
    int statusCode = 0;
    HeaderFields headers;
    /// From "Content-Length"; -1 when unknown.
    std::int64_t expectedContentLength = -1;

    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
};

struct Proxy {
    std::string host;
    int port = 0;
    bool operator==(const Proxy&) const = default;
};

struct SessionConfiguration {
    /// The proxy of https requests (tunnelled through CONNECT), if any.
    std::optional<Proxy> httpsProxy;
    /// The proxy of plain http requests, if any.
    std::optional<Proxy> httpProxy;
    int maximumRedirects = 10;
    /// How often a running transfer wakes up to look at cancellation and
    /// time-outs when no data moves.
    std::chrono::milliseconds pollInterval{50};
};

/// Receives the events of one streaming transfer, on the thread that runs it.
class StreamDelegate {
public:
    enum class Disposition { allow, cancel };
    virtual ~StreamDelegate() = default;
    /// The final response's head, before any of its body. `cancel` ends the
    /// transfer with the cancelled URL error.
    virtual Disposition didReceiveResponse(const Response& response) = 0;
    /// One chunk of the final response's body.
    virtual void didReceiveData(const std::uint8_t* data, std::size_t size) = 0;
};

/// One transfer, run once. `cancel()` may be called from any thread.
class DataTask {
public:
    virtual ~DataTask() = default;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
    /// Runs the transfer on the calling thread (blocking) and returns the final
    /// response whatever its status; throws the URL error of a failure.
    virtual Response run(StreamDelegate& delegate) = 0;
};

/// A transport session: a configuration and a shared connection cache.
class Session {
public:
    explicit Session(SessionConfiguration configuration = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionConfiguration& configuration() const;

    std::shared_ptr<DataTask> dataTask(Request request);
    /// The whole body in memory.
    std::pair<std::vector<std::uint8_t>, Response> data(const Request& request);
    /// The body in a new temporary file that the caller owns (removed on failure).
    std::pair<std::filesystem::path, Response> download(const Request& request);

    /// Later tasks fail with the cancelled URL error.
    void finishTasksAndInvalidate();

    struct State;  // opaque

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::http
