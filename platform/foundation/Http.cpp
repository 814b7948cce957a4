// The HTTP transport of the system over libcurl.
#include "platform/foundation/Http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>

#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Uuid.hpp"

namespace platform::http {

// MARK: URL

namespace {

// Parses URLs and HTTP dates and runs HTTP requests over libcurl, on the thread that calls run().
// A Session hands out tasks that share its State: the configuration, the curl share handle and the
// invalidation flag. run() loops over hops; perform() makes one request with its own curl handles,
// whose callbacks feed the delegate through a Transfer. Redirects are followed by run(), not by
// libcurl, so that it can count them and drop credentials when the origin changes. data() and
// download() are run() with a delegate that fills memory or a file.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also finds the terminating zero of the set, so without the second test a NUL byte would
// count as a delimiter.
bool isSubDelim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }
bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

std::string lowercasedASCII(std::string_view s) {
    std::string out(s);
    // The cast matters because tolower is undefined for negative values, which bytes above 0x7F
    // become where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

/// Every character is allowed by `allowed` or is a well-formed percent escape.
template <typename Allowed>
bool validComponent(std::string_view s, Allowed allowed) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the text: for "%4" i + 2 is 2, equal to the size, and
            // the text is rejected, while "%41" passes.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits is
// copied as it stands.
std::string percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

// Cuts the text from the outside in: fragment, query, scheme, authority, and what is left is the
// path. A missing part is no error, so relative references parse too, and run() has to check host
// and scheme itself. A character not allowed in its part fails the whole parse.
std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    URL url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // Fragment and query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (!validComponent(fragment, [](char c) { return isPathChar(c) || c == '/' || c == '?'; })) {
            return std::nullopt;
        }
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    // With the query gone before the authority is read, a "/", ":" or "@" inside it cannot be
    // taken for a separator.
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (!validComponent(query, [](char c) { return isPathChar(c) || c == '/' || c == '?'; })) {
            return std::nullopt;
        }
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }

    // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
    if (!rest.empty() && isAlpha(rest[0])) {
        std::size_t i = 1;
        while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' ||
                                   rest[i] == '.')) {
            ++i;
        }
        // Without the colon the letters just read belong to the path, so rest is left uncut.
        if (i < rest.size() && rest[i] == ':') {
            url.scheme_ = std::string(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
    }

    // Authority.
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        const std::size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        // The slash stays in rest, so a path after an authority begins with "/".
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // The split is at the last "@". An earlier unescaped one then falls into the user info,
        // where the character check rejects it.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            if (!validComponent(userInfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
                return std::nullopt;
            }
            const auto colon = userInfo.find(':');
            // Without a colon this takes the whole user info and the password stays unset. "a:b:c"
            // gives the user "a" and the password "b:c".
            url.user_ = percentDecoded(userInfo.substr(0, colon));
            if (colon != std::string_view::npos) url.password_ = percentDecoded(userInfo.substr(colon + 1));
            authority = authority.substr(at + 1);
        }
        std::string_view hostPart = authority;
        std::string_view portPart;
        bool hasPort = false;
        // Colons inside the brackets belong to the address, so a port is looked for only after the
        // closing one. host_ keeps the literal without its brackets.
        if (!authority.empty() && authority[0] == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view literal = authority.substr(1, close - 1);
            if (literal.empty() || !std::all_of(literal.begin(), literal.end(), [](char c) {
                    return isHex(c) || c == ':' || c == '.';
                })) {
                return std::nullopt;
            }
            url.host_ = std::string(literal);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portPart = after.substr(1);
            }
        } else {
            // "name:8080" splits into "name" and "8080". A further colon would remain in hostPart,
            // where the character check refuses it.
            if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
                hostPart = authority.substr(0, colon);
                portPart = authority.substr(colon + 1);
                hasPort = true;
            }
            if (!validComponent(hostPart, [](char c) { return isUnreserved(c) || isSubDelim(c); })) {
                return std::nullopt;
            }
            url.host_ = percentDecoded(hostPart);
        }
        // A colon with nothing after it is accepted and leaves port_ unset.
        if (hasPort && !portPart.empty()) {
            // The limit of five digits keeps stoi in range; 70000 gets past it and is stopped by
            // the comparison below.
            if (portPart.size() > 5 || !std::all_of(portPart.begin(), portPart.end(), isDigit)) return std::nullopt;
            const int port = std::stoi(std::string(portPart));
            if (port > 65535) return std::nullopt;
            url.port_ = port;
        }
    }

    if (!validComponent(rest, [](char c) { return isPathChar(c) || c == '/'; })) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

// path_ is stored still escaped and decoded on request, because decoding loses a distinction:
// "a%2Fb" and "a/b" both come out as "a/b".
std::string URL::path() const { return percentDecoded(path_); }

// Normalised text meant for comparison: case is folded and the default port filled in, so HTTP
// with host Example and no port equals http with host example and port 80. Other schemes without a
// port get -1. Without a scheme or host the result is empty.
std::string URL::origin() const {
    if (scheme_.empty() || !host_) return {};
    const std::string scheme = lowercasedASCII(scheme_);
    int port = port_.value_or(scheme == "https" ? 443 : (scheme == "http" ? 80 : -1));
    return scheme + "://" + lowercasedASCII(*host_) + ":" + std::to_string(port);
}

// Expects an unescaped path. A "%" is itself escaped, so encoding twice changes the text: "a b"
// gives "a%20b", and a second pass gives "a%2520b". Slashes stay as separators.
std::string percentEncodePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (isPathChar(c) || c == '/') {
            out.push_back(c);
        } else {
            // Unsigned, because a negative char would shift to a negative index into hex. The byte
            // 0xC3 gives the indexes 12 and 3, so "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        }
    }
    return out;
}

// MARK: HTTP dates

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
    static constexpr std::array<std::string_view, 7> days{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    static constexpr std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
    // Folding the case once lets the day, month and zone names be compared with lowercase tables.
    const std::string s = lowercasedASCII(text);
    std::size_t i = 0;
    // Consumes the character only on a match; i is the reading position that this and number()
    // share.
    auto expect = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    // Reads at most maxDigits digits. Further digits stay unread and make the next expect() fail,
    // so a five-digit year is refused.
    auto number = [&](std::size_t minDigits, std::size_t maxDigits) -> std::optional<int> {
        std::size_t start = i;
        while (i < s.size() && isDigit(s[i]) && i - start < maxDigits) ++i;
        if (i - start < minDigits) return std::nullopt;
        return std::stoi(s.substr(start, i - start));
    };
    // The accepted form starts with a three-letter weekday and a comma, as in "Sun, 06 Nov 1994
    // 08:49:37 GMT". The weekday is not compared with the date.
    if (s.size() < 3 || std::find(days.begin(), days.end(), std::string_view(s).substr(0, 3)) == days.end()) {
        return std::nullopt;
    }
    i = 3;
    if (!expect(',') || !expect(' ')) return std::nullopt;
    auto day = number(1, 2);
    if (!day || !expect(' ')) return std::nullopt;
    // Near the end of the text the piece is shorter than three characters and matches no month, so
    // the step of three below stays inside the text.
    auto month = std::find(months.begin(), months.end(), std::string_view(s).substr(i, 3));
    if (month == months.end()) return std::nullopt;
    i += 3;
    if (!expect(' ')) return std::nullopt;
    auto year = number(4, 4);
    if (!year || !expect(' ')) return std::nullopt;
    auto hour = number(2, 2);
    if (!hour || !expect(':')) return std::nullopt;
    auto minute = number(2, 2);
    if (!minute || !expect(':')) return std::nullopt;
    auto second = number(2, 2);
    if (!second || !expect(' ')) return std::nullopt;
    std::string_view zone = std::string_view(s).substr(i);
    int offsetSeconds = 0;
    if (zone.substr(0, 3) == "gmt" || zone.substr(0, 3) == "utc") {
        std::string_view offset = zone.substr(3);
        if (!offset.empty()) {
            // A zone may carry an offset: "GMT+01:30" gives 1 * 3600 + 30 * 60 = 5400 seconds.
            // Minutes may be left out, as in "GMT+1".
            const int sign = offset[0] == '+' ? 1 : (offset[0] == '-' ? -1 : 0);
            if (sign == 0) return std::nullopt;
            offset = offset.substr(1);
            const auto colon = offset.find(':');
            std::string_view hours = offset.substr(0, colon);
            std::string_view minutes = colon == std::string_view::npos ? std::string_view{} : offset.substr(colon + 1);
            if (hours.empty() || hours.size() > 2 || !std::all_of(hours.begin(), hours.end(), isDigit) ||
                minutes.size() > 2 || !std::all_of(minutes.begin(), minutes.end(), isDigit)) {
                return std::nullopt;
            }
            offsetSeconds =
                sign * (std::stoi(std::string(hours)) * 3600 + (minutes.empty() ? 0 : std::stoi(std::string(minutes)) * 60));
        }
    } else {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so November 1994 becomes 94 and 10.
    tm.tm_year = *year - 1900;
    tm.tm_mon = static_cast<int>(month - months.begin());
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC, where mktime would apply the local zone. The offset is then
    // subtracted: 08:00 at GMT+01:30 is 06:30 UTC.
    const std::time_t utc = timegm(&tm);
    return std::chrono::system_clock::from_time_t(utc - offsetSeconds);
}

// MARK: Header fields

namespace {
bool sameName(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}
}  // namespace

// Repeated fields are joined in their stored order with ", ". No match gives nullopt, which
// differs from a field that is present with an empty value.
std::optional<std::string> HeaderFields::value(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& [field, value] : fields_) {
        if (!sameName(field, name)) continue;
        if (joined) {
            *joined += ", " + value;
        } else {
            joined = value;
        }
    }
    return joined;
}

// Drops all fields of that name, whatever their case, and appends the new one, which therefore
// moves to the end.
void HeaderFields::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void HeaderFields::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HeaderFields::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

// MARK: Errors

namespace {

// Chooses the text by code and records the URL as the failing one. The detail shows up only with
// urlUnknown, as in "An unknown error occurred. (task already run)"; for other codes it is
// dropped.
PlatformError urlError(long code, const std::string& url, const std::string& detail = {}) {
    std::string text;
    switch (code) {
        case PlatformError::urlCancelled: text = "cancelled"; break;
        case PlatformError::urlBadURL: text = "bad URL"; break;
        case PlatformError::urlTimedOut: text = "The request timed out."; break;
        case PlatformError::urlUnsupportedURL: text = "unsupported URL"; break;
        case PlatformError::urlCannotFindHost: text = "A server with the specified hostname could not be found."; break;
        case PlatformError::urlCannotConnectToHost: text = "Could not connect to the server."; break;
        case PlatformError::urlNetworkConnectionLost: text = "The network connection was lost."; break;
        case PlatformError::urlHTTPTooManyRedirects: text = "too many HTTP redirects"; break;
        case PlatformError::urlBadServerResponse: text = "bad server response"; break;
        case PlatformError::urlCannotDecodeRawData: text = "cannot decode raw data"; break;
        case PlatformError::urlSecureConnectionFailed:
            text = "An SSL error has occurred and a secure connection to the server cannot be made.";
            break;
        case -1202: text = "The certificate for this server is invalid."; break;
        case PlatformError::urlCannotCreateFile: text = "cannot create file"; break;
        case PlatformError::urlCannotWriteToFile: text = "cannot write file"; break;
        default: text = "An unknown error occurred."; break;
    }
    if (!detail.empty() && code == PlatformError::urlUnknown) text += " (" + detail + ")";
    return PlatformError::url(code, text, url);
}

// Folds libcurl's results into the platform's codes; results not listed become urlUnknown.
// Certificate failures share -1202, which has no name in URLCode but has its own text in
// urlError().
long urlCodeFor(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL: return PlatformError::urlUnsupportedURL;
        case CURLE_URL_MALFORMAT: return PlatformError::urlBadURL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return PlatformError::urlCannotFindHost;
        case CURLE_COULDNT_CONNECT: return PlatformError::urlCannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT: return PlatformError::urlTimedOut;
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return PlatformError::urlNetworkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS: return PlatformError::urlHTTPTooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_RANGE_ERROR: return PlatformError::urlBadServerResponse;
        case CURLE_BAD_CONTENT_ENCODING: return PlatformError::urlCannotDecodeRawData;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return PlatformError::urlSecureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return -1202;
        // perform() normally throws by the abort reason before it looks at curl's result, so this
        // covers an abort without a recorded reason.
        case CURLE_ABORTED_BY_CALLBACK: return PlatformError::urlCancelled;
        default: return PlatformError::urlUnknown;
    }
}

// Called from the State constructor, ahead of the other curl calls. Threads arriving together wait
// until the one initialisation is finished.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string proxyString(const Proxy& proxy) {
    // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart
    // from the one before the port.
    const bool ipv6 = proxy.host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

}  // namespace

// MARK: Session

struct Session::State {
    SessionConfiguration configuration;
    CURLSH* share = nullptr;
    // One mutex for each kind of data curl can lock; lock() and unlock() use curl's own number for
    // the kind as the index.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Read by perform() at the start of each hop.
    std::atomic<bool> invalidated{false};

    explicit State(SessionConfiguration config) : configuration(std::move(config)) {
        initialiseCurl();
        share = curl_share_init();
        // The lock functions and their user pointer are installed before any data is marked as
        // shared.
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
        // curl keeps this raw pointer, so a State must stay at its address; the Session and its
        // tasks hold it through a shared_ptr.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    // The share may go only when no easy handle uses it. Tasks keep the State alive, and perform()
    // destroys its handle before it returns. The locks still exist here, as members outlive the
    // destructor's body.
    ~State() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<State*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

namespace {

using Clock = std::chrono::steady_clock;

/// One transfer over curl: the request, followed through redirects.
class CurlDataTask final : public DataTask {
public:
    CurlDataTask(std::shared_ptr<Session::State> session, Request request)
        : session_(std::move(session)), request_(std::move(request)) {}

    // May come from another thread. The flag is set before the wake-up, so a loop roused from its
    // poll finds it set. Before run() there is no multi handle, and the flag alone makes perform()
    // refuse to start.
    void cancel() override {
        cancelled_ = true;
        // Held during the wake-up so that perform() cannot withdraw and destroy the multi handle
        // in the middle of it.
        std::lock_guard lock(multiMutex_);
        if (multi_) curl_multi_wakeup(multi_);
    }

    bool isCancelled() const override { return cancelled_; }

    Response run(StreamDelegate& delegate) override {
        // A task runs once; exchange lets just one of several callers through, even if they arrive
        // together.
        if (ran_.exchange(true)) throw urlError(PlatformError::urlUnknown, request_.url, "task already run");
        auto parsed = URL::parse(request_.url);
        // parse() accepts relative references, which have no host and cannot be requested.
        if (!parsed || !parsed->host()) throw urlError(PlatformError::urlBadURL, request_.url);
        const std::string scheme = lowercasedASCII(parsed->scheme());
        if (scheme != "http" && scheme != "https") throw urlError(PlatformError::urlUnsupportedURL, request_.url);

        std::string url = request_.url;
        std::string origin = parsed->origin();
        // A working copy that lives across the hops: headers removed on the way stay removed, and
        // request_ keeps its own.
        HeaderFields headers = request_.headers;
        for (int hop = 0;; ++hop) {
            Hop result = perform(url, headers, delegate);
            if (!result.redirectTo) return std::move(result.response);
            // hop counts the redirects already followed. With a maximum of 2, hops 0 and 1 may
            // redirect and a redirect answered to hop 2 throws, so at most three requests are
            // made.
            if (hop >= session_->configuration.maximumRedirects) {
                throw urlError(PlatformError::urlHTTPTooManyRedirects, url);
            }
            auto target = URL::parse(*result.redirectTo);
            if (!target || !target->host()) throw urlError(PlatformError::urlBadServerResponse, url);
            const std::string targetScheme = lowercasedASCII(target->scheme());
            if (targetScheme != "http" && targetScheme != "https") {
                throw urlError(PlatformError::urlUnsupportedURL, *result.redirectTo);
            }
            // A change of scheme, host or port counts as a new origin. Returning to the first
            // origin later does not bring the removed headers back.
            if (target->origin() != origin) {
                // Credentials meant for one origin never travel to another.
                headers.remove("Authorization");
                headers.remove("Cookie");
                origin = target->origin();
            }
            url = *result.redirectTo;
        }
    }

private:
    // The outcome of one request: when redirectTo is set, response holds nothing of use.
    struct Hop {
        Response response;
        std::optional<std::string> redirectTo;
    };

    // Why a transfer was stopped from this side. The callbacks can only tell curl to stop, so the
    // reason is kept here for perform() to turn into an exception.
    enum class Abort { none, cancelled, timedOut, delegateCancelled, delegateFailed };

    /// The per-hop state the curl callbacks share.
    struct Transfer {
        CurlDataTask* task;
        StreamDelegate* delegate;
        std::string url;
        // Renewed by header and body data, not by connecting or sending, so those phases count as
        // idle time.
        Clock::time_point lastActivity;
        std::chrono::nanoseconds idleLimit;
        int status = 0;
        // Fields of the header block being read; emptied at each status line, so those of an
        // interim response do not leak into the final one.
        std::vector<std::pair<std::string, std::string>> fields;
        bool inBlock = false;
        // Set once the final header block is complete. From then on body data goes to the delegate
        // and later header lines are ignored as trailers.
        bool finalDelivered = false;
        bool isRedirect = false;
        Response response;
        Abort abort = Abort::none;
        // Exceptions must not pass through libcurl's C code, so the delegate's is parked here and
        // rethrown by perform().
        std::exception_ptr delegateError;
    };

    // curl calls this once for each header line. The buffer is not zero-terminated, hence the
    // explicit length. Returning anything but that length makes curl fail the transfer.
    static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        t.lastActivity = Clock::now();
        if (t.finalDelivered) return length;  // trailers
        std::string_view line(buffer, length);
        // A status line opens a new block, and several may arrive in one transfer, such as a 100
        // before the final 200. In "HTTP/1.1 404 Not Found" the three characters after the first
        // space give 404; an unreadable code leaves 0.
        if (line.substr(0, 5) == "HTTP/") {
            const auto space = line.find(' ');
            t.status = 0;
            if (space != std::string_view::npos) {
                std::string_view code = line.substr(space + 1, 3);
                if (code.size() == 3 && std::all_of(code.begin(), code.end(), isDigit)) {
                    t.status = std::stoi(std::string(code));
                }
            }
            t.fields.clear();
            t.inBlock = true;
            return length;
        }
        if (!t.inBlock) return length;
        // The blank line ends the block, and only here is it known what kind of response it was.
        if (trimmed(line).empty()) {
            t.inBlock = false;
            if (t.status >= 100 && t.status < 200) return length;  // interim response
            const bool redirectStatus =
                t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
            HeaderFields headers;
            for (auto& [name, value] : t.fields) headers.add(std::move(name), std::move(value));
            t.fields.clear();
            // A redirect status without a Location is delivered as an ordinary response, since
            // there is nowhere to go.
            if (redirectStatus && headers.value("Location")) {
                t.isRedirect = true;
                return length;
            }
            t.response.url = t.url;
            t.response.statusCode = t.status;
            t.response.expectedContentLength = -1;
            if (auto contentLength = headers.value("Content-Length")) {
                const std::string_view digits = trimmed(*contentLength);
                // At most 18 digits, which fit a long long, so stoll cannot overflow. Two fields
                // joined as "5, 5" fail the digit test and leave the length at -1, unknown.
                if (!digits.empty() && digits.size() < 19 && std::all_of(digits.begin(), digits.end(), isDigit)) {
                    t.response.expectedContentLength = std::stoll(std::string(digits));
                }
            }
            t.response.headers = std::move(headers);
            // Set before the delegate is called, since the header part is over whatever it
            // answers.
            t.finalDelivered = true;
            try {
                if (t.delegate->didReceiveResponse(t.response) == StreamDelegate::Disposition::cancel) {
                    t.abort = Abort::delegateCancelled;
                    return 0;
                }
            } catch (...) {
                t.delegateError = std::current_exception();
                t.abort = Abort::delegateFailed;
                return 0;
            }
            return length;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !t.fields.empty()) {
            // An obsolete folded continuation line.
            t.fields.back().second += " " + std::string(trimmed(line));
            return length;
        }
        // Splits at the first colon, so the value may contain more of them. A line without one is
        // skipped.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t.fields.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
        }
        return length;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        t.lastActivity = Clock::now();
        if (!t.finalDelivered) return length;  // a redirect's or an interim response's body
        try {
            // The pointer is good only during this call, so a delegate that wants the bytes must
            // copy them.
            t.delegate->didReceiveData(reinterpret_cast<const std::uint8_t*>(data), length);
        } catch (...) {
            t.delegateError = std::current_exception();
            t.abort = Abort::delegateFailed;
            return 0;
        }
        return length;
    }

    /// The transfer-progress callback: cancellation and the idle time-out.
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& t = *static_cast<Transfer*>(user);
        // A non-zero result makes curl stop. A reason already recorded is left alone, so the first
        // one decides the exception.
        if (t.abort != Abort::none) return 1;
        if (t.task->cancelled_ || platform::isCancelled()) {
            t.abort = Abort::cancelled;
            return 1;
        }
        // Limits the silence between data, not the whole duration: with a limit of 60 seconds, a
        // piece every 50 seconds keeps a transfer alive indefinitely.
        if (Clock::now() - t.lastActivity > t.idleLimit) {
            t.abort = Abort::timedOut;
            return 1;
        }
        return 0;
    }

    // Makes a single request and waits for its end. Returns either the final response or a
    // redirect target, and throws for the rest. The idle limit starts afresh with each call.
    Hop perform(const std::string& url, const HeaderFields& headers, StreamDelegate& delegate) {
        if (session_->invalidated) throw urlError(PlatformError::urlCancelled, url);
        if (cancelled_ || platform::isCancelled()) throw urlError(PlatformError::urlCancelled, url);

        // Declared before the curl handles so that it is destroyed after them; the callbacks hold
        // a pointer to it.
        Transfer t;
        t.task = this;
        t.delegate = &delegate;
        t.url = url;
        t.lastActivity = Clock::now();
        // Zero, negative and NaN intervals fail the comparison and fall back to 60 seconds.
        const double timeout = request_.timeoutInterval > 0 ? request_.timeoutInterval : 60.0;
        t.idleLimit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout));

        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
        std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
        if (!easy || !multi) throw urlError(PlatformError::urlUnknown, url, "cannot create a transfer");

        curl_slist* list = nullptr;
        for (const auto& [name, value] : headers.all()) {
            // "Name;" sends a header with an empty value; "Name:" would remove it.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list, &curl_slist_free_all);

        // The proxy follows the scheme of this hop's URL, so a redirect from http to https can
        // change it.
        const bool https = lowercasedASCII(url.substr(0, 6)) == "https:";
        const auto& proxy = https ? session_->configuration.httpsProxy : session_->configuration.httpProxy;
        const std::string proxyText = proxy ? proxyString(*proxy) : std::string();
        char errorBuffer[CURL_ERROR_SIZE] = {0};

        CURL* h = easy.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // curl only reports the target, and run() makes the next request. Following it here would
        // bypass the redirect limit and the removal of credentials.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for time-outs, which does not suit a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, session_->share);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
        curl_easy_setopt(h, CURLOPT_USERAGENT, "Ostrelline/1.0");
        // Proxies come from the configuration alone: an empty proxy string and
        // an empty exclusion list switch off libcurl's environment reading.
        curl_easy_setopt(h, CURLOPT_PROXY, proxyText.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        // Otherwise the proxy's own answer to a CONNECT, such as a 200, would reach onHeader() and
        // be delivered as the final response.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlDataTask::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlDataTask::onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        // Progress calls are off by default, and without them onProgress() would not run.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlDataTask::onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);

        curl_multi_add_handle(multi.get(), h);
        {
            // From here on cancel() can reach the multi handle and cut a poll short.
            std::lock_guard lock(multiMutex_);
            multi_ = multi.get();
        }
        // Registered once multi_ is set, so a cancelled token can wake the poll. The callback
        // captures this task, so it is released before the function returns.
        auto wake = platform::currentCancellationToken().onCancel([this] { cancel(); });

        int running = 1;
        // At least 1 ms, because a poll time of 0 would make the loop spin. The interval also
        // bounds how late a cancellation without a wake-up, or an idle time-out, is noticed.
        const int pollMs = static_cast<int>(std::max<long long>(1, session_->configuration.pollInterval.count()));
        while (running > 0) {
            curl_multi_perform(multi.get(), &running);
            // Tested before the cancellation check so that a transfer which has just finished is
            // not reported as cancelled.
            if (running == 0 || t.abort != Abort::none) break;
            // Backstop for phases in which libcurl makes no progress call.
            if (cancelled_ || platform::isCancelled()) {
                t.abort = Abort::cancelled;
                break;
            }
            if (Clock::now() - t.lastActivity > t.idleLimit) {
                t.abort = Abort::timedOut;
                break;
            }
            curl_multi_poll(multi.get(), nullptr, 0, pollMs, nullptr);
        }
        // Stays CURLE_OK when the loop was left early, as no completion message exists then; the
        // abort reason is therefore examined first.
        CURLcode result = CURLE_OK;
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        // Released without holding multiMutex_, because the callback runs cancel(), which takes
        // that mutex itself.
        wake.reset();
        {
            std::lock_guard lock(multiMutex_);
            // Withdrawn under the lock before the handle is destroyed, so a later cancel() finds
            // null and only sets the flag.
            multi_ = nullptr;
        }
        curl_multi_remove_handle(multi.get(), h);

        // Comes before the check of result: a stop from a callback also shows up there, as a
        // general write or abort error that hides the cause.
        switch (t.abort) {
            case Abort::none: break;
            case Abort::cancelled:
            case Abort::delegateCancelled: throw urlError(PlatformError::urlCancelled, url);
            case Abort::timedOut: throw urlError(PlatformError::urlTimedOut, url);
            case Abort::delegateFailed: std::rethrow_exception(t.delegateError);
        }
        if (result != CURLE_OK) throw urlError(urlCodeFor(result), url, errorBuffer[0] ? errorBuffer : curl_easy_strerror(result));

        Hop hop;
        if (t.isRedirect) {
            char* target = nullptr;
            // curl resolves a relative Location against the current URL and gives the absolute
            // target. It owns the text, which is copied below before the easy handle goes away.
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
            if (!target) throw urlError(PlatformError::urlBadServerResponse, url);
            hop.redirectTo = std::string(target);
            return hop;
        }
        // curl was satisfied but no final header block arrived, for instance only interim
        // responses.
        if (!t.finalDelivered) throw urlError(PlatformError::urlBadServerResponse, url);
        hop.response = std::move(t.response);
        return hop;
    }

    std::shared_ptr<Session::State> session_;
    Request request_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> ran_{false};
    // Guards multi_, which perform() sets and clears while cancel() may read it from another
    // thread.
    std::mutex multiMutex_;
    CURLM* multi_ = nullptr;
};

/// Collects the body in memory.
class BufferDelegate final : public StreamDelegate {
public:
    Disposition didReceiveResponse(const Response&) override { return Disposition::allow; }
    void didReceiveData(const std::uint8_t* data, std::size_t size) override { body.insert(body.end(), data, data + size); }
    std::vector<std::uint8_t> body;
};

/// Writes the body into a file.
class FileDelegate final : public StreamDelegate {
public:
    // The open may fail and leave file_ null; isOpen() must be checked before data is written or
    // close() is called.
    explicit FileDelegate(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {}
    ~FileDelegate() override {
        // Reached with an open file when the transfer threw before close().
        if (file_) std::fclose(file_);
    }
    bool isOpen() const { return file_ != nullptr; }
    Disposition didReceiveResponse(const Response&) override { return Disposition::allow; }
    void didReceiveData(const std::uint8_t* data, std::size_t size) override {
        // onBody() catches this and stops the transfer, and perform() rethrows it to the caller of
        // run().
        if (std::fwrite(data, 1, size, file_) != size) throw PlatformError::url(PlatformError::urlCannotWriteToFile, "cannot write file");
    }
    // Closing writes out what stdio still buffers, so a full disk may show only here and the
    // result must be checked. file_ is cleared even on failure, because the stream is gone either
    // way and the destructor must not close it again.
    bool close() {
        const bool ok = std::fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }

private:
    std::FILE* file_;
};

}  // namespace

Session::Session(SessionConfiguration configuration) : state_(std::make_shared<State>(std::move(configuration))) {}

Session::~Session() = default;

const SessionConfiguration& Session::configuration() const { return state_->configuration; }

// Nothing is sent until run(). The task shares state_, so it may outlive the Session.
std::shared_ptr<DataTask> Session::dataTask(Request request) {
    return std::make_shared<CurlDataTask>(state_, std::move(request));
}

// Blocks until the body is complete. The HTTP status is not judged: a 404 returns normally with
// its body, and the caller must look at statusCode.
std::pair<std::vector<std::uint8_t>, Response> Session::data(const Request& request) {
    BufferDelegate delegate;
    Response response = dataTask(request)->run(delegate);
    return {std::move(delegate.body), std::move(response)};
}

// Streams the body to a randomly named temporary file, which belongs to the caller on success. As
// in data(), an error status is no failure, so the file may hold an error page.
std::pair<std::filesystem::path, Response> Session::download(const Request& request) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("download-" + platform::UUID::random().uuidString() + ".tmp");
    try {
        FileDelegate delegate(path);
        if (!delegate.isOpen()) throw urlError(PlatformError::urlCannotCreateFile, request.url);
        Response response = dataTask(request)->run(delegate);
        // Closed by hand before returning, so that a failed last write becomes an error instead of
        // a short file.
        if (!delegate.close()) throw urlError(PlatformError::urlCannotWriteToFile, request.url);
        return {path, std::move(response)};
    } catch (...) {
        std::error_code ignored;
        // The delegate was destroyed on leaving the try block, so the file is already closed. The
        // error code overload keeps a failed removal from replacing the original exception.
        std::filesystem::remove(path, ignored);
        throw;
    }
}

// A hop already under way is not interrupted; one that starts afterwards throws urlCancelled.
void Session::finishTasksAndInvalidate() { state_->invalidated = true; }

}  // namespace platform::http
