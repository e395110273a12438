#ifndef UPDATER_HTTP_REQUEST_H
#define UPDATER_HTTP_REQUEST_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>

// One reply of the update server: the URL asked for, the HTTP status and the
// whole body.
class HTTPResponse {
   public:
    explicit HTTPResponse(const std::string& request_url) : request(request_url) {}

    const char* get_request() const { return request.c_str(); }
    // The body as zero-terminated text; the caller may cut it up in place.
    char* get_response() { return &response[0]; }
    const std::string& body() const { return response; }
    long get_status() const { return status; }
    void set_status(long code) { status = code; }
    // Keeps the bytes, or hands them to the sink when there is one (the
    // body is then not held); false when the sink stops the transfer.
    bool process(const char* bytes, size_t count) {
        received += count;
        if (sink) return sink(bytes, count);
        response.append(bytes, count);
        return true;
    }
    size_t bytes_received() const { return received; }
    std::function<bool(const char*, size_t)> sink;

   private:
    std::string request;
    long status = 0;
    std::string response;
    size_t received = 0;
};

// Blocking GET over libcurl's easy interface, one handle per request.
class HTTPRequest {
   public:
    using Query = std::map<std::string, std::string>;

    // Transport failures (resolution, connection, TLS, stall, receive) throw
    // HTTPFailure (a std::runtime_error with libcurl's text and the
    // operator's reason); an HTTP error status does not.
    // With `secret_body` the receive trace never shows the bytes received.
    // A body longer than `max_body` is stopped as soon as it passes it (an
    // HTTPFailure that says so); no more than that is ever held.
    static HTTPResponse GET(const char* base_url, const Query& query, bool secret_body = false,
                            size_t max_body = kReplyBytes);
    // The same, with the body handed to `sink` as it arrives instead of
    // kept (a false from it stops the transfer: not a failure of its own).
    static HTTPResponse GET(const char* base_url, const Query& query,
                            const std::function<bool(const char*, size_t)>& sink, size_t max_body);
    // The bound of a reply that carries no firmware: lines of builds, a
    // token, a few numbers.
    static constexpr size_t kReplyBytes = 1u << 20;

    // base?k1=v1&k2=v2& (keys in byte order), or the base alone for no pairs.
    static std::string BuildURL(const char* base_url, const Query& query);

    // Limits that keep a stalled server from hanging the tool. There is no
    // overall time cap: a BIRD file may be large and the line slow, but a
    // transfer slower than 1 KiB/s for half a minute is no download (the
    // largest sound build would take a day).
    struct Limits {
        long connect_timeout_s = 30;
        long low_speed_bytes_per_s = 1024;  // abort when slower than this ...
        long low_speed_time_s = 30;         // ... for this long
    };
    static Limits limits;

    // CA bundle named by the environment (CURL_CA_BUNDLE, then SSL_CERT_FILE),
    // empty for the system's trust store. SSL_CERT_DIR names a directory.
    static std::string CABundleFromEnvironment();
    static std::string CADirectoryFromEnvironment();
};

#endif
