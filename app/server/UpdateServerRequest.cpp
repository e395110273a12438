#include "UpdateServerRequest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "BirdReplyReader.h"
#include "HTTPFailure.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "ServerUrl.h"
#include "TerminalText.h"

const char* const UpdateServerRequest::default_url = UPDATER_DEFAULT_SERVER_URL;
const char* const UpdateServerRequest::delimiters = "\n";

namespace {

std::string sSerialText(uint32_t serial) {
    char text[9];
    // Pads to eight digits, so 0x1A2B becomes "00001A2B"; the ninth byte holds the terminator.
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// Lines split at LF; empty lines are skipped.
std::vector<std::string> sLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        // Skipped lines take no index: "ok\n\nx" gives "ok" and "x". A CR before the LF stays in
        // the line, so readers of a line have to deal with it.
        if (end > start) lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Per thread: devices updated at once each ask the server on their own
// thread, and each must be told why its own request failed.
thread_local std::string s_failure;

void sSetFailure(std::string reason) {
    s_failure = std::move(reason);
}

// The start of a refusal line, printable and short enough for one message.
std::string sShownLine(const std::string& line) {
    return TerminalText(line.substr(0, 60));
}

// Performs the request and applies the checks every reply shares. On
// success `lines` holds the body's lines, the "ok" line first. With
// `secret` the body never reaches the trace (it carries a token).
// With a `reader` the body goes to it as it arrives and `lines` holds its
// first line alone.
bool sRequest(const char* operation, const char* url, const HTTPRequest::Query& query,
              std::vector<std::string>& lines, bool secret = false,
              size_t max_body = HTTPRequest::kReplyBytes, BirdReplyReader* reader = nullptr) {
    const char* base = url ? url : UpdateServerRequest::default_url;
    sSetFailure({});
    try {
        HTTPResponse response = reader ? HTTPRequest::GET(
                                             base, query,
                                             [reader](const char* bytes, size_t count) {
                                                 return reader->Take(bytes, count);
                                             },
                                             max_body)
                                       : HTTPRequest::GET(base, query, secret, max_body);
        const char* body = secret ? "(withheld)" : response.get_response();
        const long status = response.get_status();
        if (status >= 300 && status < 400) {
            sSetFailure("the server redirected the request (HTTP status " + std::to_string(status) +
                        "), which is not followed");
            Log::log(DEBUG_ServerComm, "%s ==> [%d] redirect not followed\n", operation,
                     static_cast<int>(status));
            return false;
        }
        if (status != 200) {
            sSetFailure("the server answered with HTTP status " + std::to_string(status));
            if (strcmp(operation, "ping") == 0)
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                         static_cast<int>(response.get_status()), body);
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", operation,
                         static_cast<int>(response.get_status()), body);
            return false;
        }
        if (!reader)
            lines = sLines(response.body());
        else if (reader->FirstLineComplete())
            lines = {reader->FirstLine()};
        else
            lines.clear();
        if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
            if (lines.empty() || secret)
                sSetFailure("the server refused the request");
            else
                sSetFailure("the server refused the request: " + sShownLine(lines[0]));
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", operation,
                     response.get_request());
            return false;
        }
        return true;
    } catch (const HTTPFailure& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", operation, e.what());
        sSetFailure(e.reason());
        return false;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", operation, e.what());
        sSetFailure(e.what());
        return false;
    }
}

std::string sCutAtLineEnd(const std::string& text) {
    // With no CR or LF, find_first_of gives npos and substr returns the whole text.
    return text.substr(0, text.find_first_of("\r\n"));
}

// The whole text (but trailing blanks) read as an unsigned number that fits
// 32 bits, with strtoul's base rules.
bool sParseNumber(const std::string& text, int base, uint32_t& value) {
    const char* start = text.c_str();
    while (*start == ' ' || *start == '\t') ++start;
    // strtoul accepts a sign and negates the result in unsigned arithmetic, so "-1" would come
    // back as a huge number instead of an error.
    if (*start == '-' || *start == '+' || *start == '\0') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    const unsigned long number = strtoul(start, &end, base);
    // Where unsigned long has 64 bits, a value such as 0x100000000 raises no ERANGE, so the 32-bit
    // limit is checked separately.
    if (end == start || errno == ERANGE || number > 0xFFFFFFFFul) return false;
    // In base 16, "1F\r" is read as 31, while "1F x" is refused. The caller's value is written
    // only once the whole text has passed.
    for (; *end; ++end)
        if (*end != ' ' && *end != '\t' && *end != '\r') return false;
    value = static_cast<uint32_t>(number);
    return true;
}

// Decimal digits only, a number that fits 32 bits.
bool sIsBuildNumber(const std::string& text) {
    uint32_t value = 0;
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
           sParseNumber(text, 10, value);
}

HTTPRequest::Query sBirdQuery(uint32_t serial, const std::string& firmware_id,
                              const std::string& build, bool no_cal) {
    return {{"bld", UpdateServerRequest::Encode(build)},
            {"fw", UpdateServerRequest::Encode(firmware_id)},
            {"no_cal", no_cal ? "true" : "false"},
            {"op", "bird"},
            {"sn", sSerialText(serial)}};
}

}  // namespace

std::string UpdateServerRequest::LastFailure() {
    return s_failure;
}

std::string UpdateServerRequest::WithReason(const std::string& failed) {
    return s_failure.empty() ? failed : failed + ": " + s_failure;
}

std::string UpdateServerRequest::FailureText(const char* url) {
    const std::string reason = LastFailure();
    std::string text = "Server request failed for ";
    text += url ? url : default_url;
    if (!reason.empty()) text += ": " + reason;
    return text;
}

std::string UpdateServerRequest::FingerprintText(const uint32_t* fingerprint) {
    char text[48];
    // Takes exactly four words and needs a non-null pointer. The separators are already
    // percent-encoded, so the result must not go through Encode, which would turn "%20" into
    // "%2520". Its length is 4 * 8 + 3 * 3 = 41 characters, which fits the buffer.
    snprintf(text, sizeof(text), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    return text;
}

std::string UpdateServerRequest::Encode(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up. "a b" becomes "a%20b",
    // and UTF-8 text is encoded byte by byte.
    for (const unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

bool UpdateServerRequest::ping(const char* url) {
    std::vector<std::string> lines;
    // Any reply that passes the shared checks counts; the lines themselves are dropped.
    return sRequest("ping", url, {{"op", "hi"}, {"rv", "2"}}, lines);
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware_id,
                                     const char* url) {
    std::vector<std::string> lines;
    if (!sRequest("QueryBuild", url, {{"op", "qu"}, {"sn", sSerialText(serial)}}, lines))
        return false;
    // A short reply is still a success: an output whose line is absent keeps the value the caller
    // passed in.
    if (lines.size() > 1) build = lines[1];
    if (lines.size() > 2) firmware_id = sCutAtLineEnd(lines[2]);
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmware_id,
                                   const std::string& build, std::string& base64_bird,
                                   const char* url, bool no_cal) {
    std::vector<std::string> lines;
    if (!sRequest("GetBuild", url, sBirdQuery(serial, firmware_id, build, no_cal), lines, false,
                  kBirdReplyBytes))
        return false;
    base64_bird.clear();
    if (lines.size() > 1) base64_bird = std::move(lines[1]);
    return true;
}

BirdReplyReader::State UpdateServerRequest::StreamBuild(
    uint32_t serial, const std::string& firmware_id, const std::string& build, const char* url,
    bool no_cal, const BirdReplyReader::Output& output, bool& answered) {
    std::vector<std::string> lines;
    BirdReplyReader reader(output);
    answered = sRequest("GetBuild", url, sBirdQuery(serial, firmware_id, build, no_cal), lines,
                        false, kBirdReplyBytes, &reader);
    return reader.Finish();
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url) {
    static const char* const operation = "GetBuildList";
    builds.clear();
    std::vector<std::string> lines;
    if (!sRequest(operation, url, {{"op", "builds"}, {"sn", sSerialText(serial)}}, lines))
        return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.size() < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", operation, line.c_str());
        // Pieces between ";", CR and LF, as strtok yields them (no empty pieces).
        std::vector<std::string> pieces;
        size_t start = 0;
        while (pieces.size() < 2 && start < line.size()) {
            const size_t begin = line.find_first_not_of(";\r\n", start);
            if (begin == std::string::npos) break;
            const size_t end = line.find_first_of(";\r\n", begin);
            pieces.push_back(line.substr(begin, end == std::string::npos ? end : end - begin));
            start = end == std::string::npos ? line.size() : end;
        }
        // A build is a decimal number; any other text (a path, a word) is
        // no build and is not listed.
        if (pieces.empty() || !sIsBuildNumber(pieces[0])) {
            Log::log(DEBUG_ServerComm, "%s skips an entry that names no build\n", operation);
            continue;
        }
        const std::string version = pieces.size() > 1 ? pieces[1] : std::string();
        builds.emplace(pieces[0], version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", operation, pieces[0].c_str(),
                 version.c_str());
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial,
                                          uint32_t* build, const char* url) {
    static const char* const operation = "GetRecoveryInfo";
    if (!fingerprint || !serial || !build) return false;
    std::vector<std::string> lines;
    const HTTPRequest::Query query = {
        {"brief", "true"}, {"fp", FingerprintText(fingerprint)}, {"op", "fix"}};
    if (!sRequest(operation, url, query, lines)) return false;

    const std::string line2 = lines.size() > 1 ? lines[1] : std::string();
    const std::string line3 = lines.size() > 2 ? lines[2] : std::string();
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", operation, lines[0].c_str(),
             line2.c_str(), line3.c_str());
    // Both lines are needed: a recovery with serial 0 or a made-up build
    // would fetch the wrong image.
    uint32_t serial_value = 0;
    uint32_t build_value = 0;
    // The serial is read as hex with or without "0x". Base 0 lets the prefix decide for the build:
    // "2000" and "0x7D0" are both 2000, but a leading zero means octal, so "010" is 8. Both go
    // into locals first, so the caller's values change together or not at all.
    if (lines.size() < 3 || !sParseNumber(line2, 16, serial_value) || serial_value == 0 ||
        !sParseNumber(line3, 0, build_value)) {
        Log::log(DEBUG_ServerComm, "%s: incomplete reply\n", operation);
        // The request itself succeeded and left no reason, so one has to be set here.
        sSetFailure("the reply lacks the serial number or the build");
        return false;
    }
    *serial = serial_value;
    *build = build_value;
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
    static const char* const operation = "GetDeviceJWT";
    std::vector<std::string> lines;
    const HTTPRequest::Query query = {
        {"json", "false"}, {"op", "ent_jwt"}, {"sn", sSerialText(serial)}};
    // The final true marks the reply as secret, which keeps the body out of the receive trace and
    // out of failure messages.
    if (!sRequest(operation, url, query, lines, true)) return false;
    // Set before the checks below: each of them fails for the same reason.
    sSetFailure("the reply holds no token");
    if (lines.size() < 2 || lines[1].size() < 3) return false;
    // The entry is the token itself: trace its size, never its text.
    Log::log(DEBUG_ServerComm, "%s processing entry: [%zu characters]\n", operation,
             lines[1].size());

    // Removes the CR of a CRLF reply, which would otherwise become part of the last piece.
    const std::string entry = sCutAtLineEnd(lines[1]);
    const size_t dot1 = entry.find('.');
    if (dot1 == std::string::npos) return false;
    const size_t dot2 = entry.find('.', dot1 + 1);
    if (dot2 == std::string::npos) return false;
    const std::string part1 = entry.substr(0, dot1);
    const std::string part2 = entry.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string part3 = entry.substr(dot2 + 1);
    // The token must have three pieces of at least two characters: "ab.cd.ef" passes and
    // "a.bcd.ef" does not. The third piece runs to the end of the entry, further dots included.
    // The caller's token stays unchanged until this check has passed.
    if (part1.size() < 2 || part2.size() < 2 || part3.size() < 2) return false;
    token = part1 + "." + part2 + "." + part3;
    // Withdraws the reason set in advance above, so that LastFailure is empty after a success.
    sSetFailure({});
    return true;
}
