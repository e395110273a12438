#ifndef UPDATER_HTTP_FAILURE_H
#define UPDATER_HTTP_FAILURE_H

#include <stdexcept>
#include <string>

// A request that got no HTTP reply. what() is libcurl's own text (for the
// trace); reason() says in an operator's words what failed: "connection
// refused", "certificate not trusted (...)", "no answer within 60 s".
class HTTPFailure : public std::runtime_error {
   public:
    HTTPFailure(const std::string& curl_text, std::string reason)
        : std::runtime_error(curl_text), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

   private:
    std::string reason_;
};

// The operator's text for a libcurl result: `code` is the CURLcode,
// `os_errno` the system error of the connection (0 when none) and `detail`
// libcurl's error buffer (may be empty); `timeout_s` the limit in force;
// `url` the request's address without its query, for a remedy that names it.
std::string HTTPFailureReason(int code, long os_errno, const std::string& detail, long timeout_s,
                              const std::string& url = std::string());

#endif
