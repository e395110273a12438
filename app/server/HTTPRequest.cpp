#include "HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "HTTPFailure.h"
#include "Log.h"

HTTPRequest::Limits HTTPRequest::limits;

namespace {

struct ReceiveContext {
    HTTPResponse* response;
    bool secret;
    size_t max_body;
    bool over = false;     // the body passed max_body and was stopped there
    bool stopped = false;  // the sink stopped the transfer
};

// curl_global_init is not thread-safe on every libcurl build; do it once.
void sGlobalInit() {
    static std::once_flag once;
    // Threads that arrive during the first call wait here until initialisation has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    // Runs on each way out of GET, including the throws.
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

const char* sEnv(const char* name) {
    const char* value = getenv(name);
    // A variable set to the empty string counts as unset.
    return value && *value ? value : nullptr;
}

}  // namespace

// The receive callback handed to libcurl: takes every byte.
static size_t _rcv_data(char* data, size_t size, size_t count, void* user) {
    auto* context = static_cast<ReceiveContext*>(user);
    const size_t bytes = size * count;
    const uint32_t identity = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context->response));
    // The chunk is not zero-terminated: never print past its length.
    if (context->secret) {
        Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [withheld]\n",
                 static_cast<int>(size), static_cast<int>(count), identity);
    } else {
        const int shown = static_cast<int>(std::min<size_t>(bytes, 100));
        Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%.*s]\n",
                 static_cast<int>(size), static_cast<int>(count), identity, shown, data);
    }
    // Stopped as soon as it passes the bound, before the bytes are kept: a
    // server cannot make the tool hold more than the largest sound reply.
    if (context->response->bytes_received() + bytes > context->max_body) {
        context->over = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    if (!context->response->process(data, bytes)) {
        context->stopped = true;
        return 0;
    }
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
    return bytes;
}

std::string HTTPRequest::BuildURL(const char* base_url, const Query& query) {
    std::string url = base_url ? base_url : "";
    if (!query.empty()) url += '?';
    for (const auto& [key, value] : query) {
        // Keys and values go in verbatim, so a caller must percent-encode anything reserved; an
        // "&" inside a value would start a new pair.
        url += key;
        url += '=';
        url += value;
        url += '&';
    }
    return url;
}

std::string HTTPRequest::CABundleFromEnvironment() {
    if (const char* bundle = sEnv("CURL_CA_BUNDLE")) return bundle;
    if (const char* file = sEnv("SSL_CERT_FILE")) return file;
    return {};
}

std::string HTTPRequest::CADirectoryFromEnvironment() {
    const char* dir = sEnv("SSL_CERT_DIR");
    return dir ? dir : "";
}

namespace {

HTTPResponse sPerform(const char* base_url, const HTTPRequest::Query& query, bool secret_body,
                      size_t max_body, const std::function<bool(const char*, size_t)>* sink) {
    const HTTPRequest::Limits& limits = HTTPRequest::limits;
    sGlobalInit();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    const std::string url = HTTPRequest::BuildURL(base_url, query);
    HTTPResponse response(url);
    if (sink) response.sink = *sink;
    if (!curl) throw std::runtime_error("Could not create curl instance");

    ReceiveContext context{&response, secret_body, max_body};
    CURL* handle = curl.get();
    const std::string ca_bundle = HTTPRequest::CABundleFromEnvironment();
    const std::string ca_dir = HTTPRequest::CADirectoryFromEnvironment();

    char detail[CURL_ERROR_SIZE] = "";
    CURLcode code = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYSTATUS, 0L);
    if (code == CURLE_OK && !ca_bundle.empty())
        code = curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle.c_str());
    if (code == CURLE_OK && !ca_dir.empty())
        code = curl_easy_setopt(handle, CURLOPT_CAPATH, ca_dir.c_str());
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_s);
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_s);
    // A declared length over the bound is refused before the body comes.
    if (code == CURLE_OK)
        code =
            curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
    // A redirect is reported, not followed: the server is the one named.
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Signals are no way to time out a request on a worker thread.
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);

    if (code == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", url.c_str());
        code = curl_easy_perform(handle);
    }
    // The sink's own stop is no failure of the transfer: its reader tells why.
    if (context.stopped && code == CURLE_WRITE_ERROR) code = CURLE_OK;
    long status = 0;
    if (code == CURLE_OK) code = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (context.over || code == CURLE_FILESIZE_EXCEEDED)
        throw HTTPFailure("reply too large", "the reply passed " + std::to_string(max_body) +
                                                 " bytes, more than any sound reply can be");
    if (code != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
        // A time-out before the connection stood is the connect limit's.
        curl_off_t connected_us = 0;
        curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected_us);
        // One that came after part of the body is a stalled transfer.
        if (code == CURLE_OPERATION_TIMEDOUT && connected_us != 0 && response.bytes_received() != 0)
            throw HTTPFailure(curl_easy_strerror(code),
                              "the transfer stalled: slower than " +
                                  std::to_string(limits.low_speed_bytes_per_s) + " bytes/s for " +
                                  std::to_string(limits.low_speed_time_s) + " s");
        const long timeout_s =
            connected_us == 0 ? limits.connect_timeout_s : limits.low_speed_time_s;
        throw HTTPFailure(curl_easy_strerror(code),
                          HTTPFailureReason(code, os_errno, detail, timeout_s, base_url));
    }

    response.set_status(status);
    return response;
}

}  // namespace

HTTPResponse HTTPRequest::GET(const char* base_url, const Query& query, bool secret_body,
                              size_t max_body) {
    return sPerform(base_url, query, secret_body, max_body, nullptr);
}

HTTPResponse HTTPRequest::GET(const char* base_url, const Query& query,
                              const std::function<bool(const char*, size_t)>& sink,
                              size_t max_body) {
    return sPerform(base_url, query, false, max_body, &sink);
}
