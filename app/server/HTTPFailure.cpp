/*
 * Turns a libcurl result into one short phrase for the operator. Codes with a known meaning get
 * their own wording, mostly with libcurl's detail in brackets; the others fall back to libcurl's
 * standard text.
 */
#include "HTTPFailure.h"

#include <curl/curl.h>

#include <cstring>

namespace {

// Leaves the brackets out when there is no detail.
std::string sWithDetail(const char* what, const std::string& detail) {
    return detail.empty() ? std::string(what) : std::string(what) + " (" + detail + ")";
}

}  // namespace

std::string HTTPFailureReason(int code, long os_errno, const std::string& detail, long timeout_s,
                              const std::string& url) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_COULDNT_CONNECT:
            // The system error is more exact than libcurl's text, so detail is used only when
            // os_errno is 0.
            if (os_errno == ECONNREFUSED) return "connection refused";
            if (os_errno != 0) return std::string("cannot connect: ") + strerror(os_errno);
            return sWithDetail("cannot connect", detail);
        case CURLE_COULDNT_RESOLVE_HOST:
            return sWithDetail("host name not found", detail);
        case CURLE_OPERATION_TIMEDOUT:
            // The caller picks the number: sPerform passes the connect limit if no connection
            // stood, otherwise the low-speed time.
            return "no answer within the time-out (" + std::to_string(timeout_s) + " s)";
        case CURLE_PEER_FAILED_VERIFICATION:
            return sWithDetail("certificate not trusted", detail);
        case CURLE_SSL_CACERT_BADFILE:
            return sWithDetail("the certificate authorities named cannot be read", detail);
        case CURLE_SSL_CONNECT_ERROR:
            // OpenSSL's word for a first reply that is no TLS record, as
            // when a plain HTTP server answers the handshake.
            if (detail.find("wrong version number") != std::string::npos &&
                url.rfind("https://", 0) == 0)
                return "the server does not speak TLS: use http://" + url.substr(8);
            return sWithDetail("secure connection failed", detail);
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
            return "the connection closed without an answer";
        default:
            return sWithDetail(curl_easy_strerror(static_cast<CURLcode>(code)), detail);
    }
}
