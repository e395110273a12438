#ifndef UPDATER_UPDATE_SERVER_REQUEST_H
#define UPDATER_UPDATE_SERVER_REQUEST_H

#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "BirdReplyReader.h"
#include "BuildVersions.h"

// The requests of the update server's one endpoint. Each performs one GET,
// checks the reply and fills the caller's variables; none throws. The last
// argument is the base URL, null for default_url.
class UpdateServerRequest {
   public:
    static const char* const default_url;
    static const char* const delimiters;

    // The largest reply a sound build can come in: the largest BIRD file
    // the tool loads inflates to BirdFile::kMaxInflated, deflate adds at
    // most a few bytes per 16 KiB to data it cannot shrink (1 MiB covers
    // it and the header), base64 makes 4 characters of every 3 bytes, and
    // 4 KiB cover the "ok" line and line ends. About 86 MiB.
    static constexpr size_t kBirdReplyBytes =
        (BirdFile::kMaxInflated + (1u << 20) + 2) / 3 * 4 + 4096;

    static bool ping(const char* url);
    static bool QueryBuild(uint32_t serial, std::string& build, std::string& firmware_id,
                           const char* url);
    static bool GetBuild(uint32_t serial, const std::string& firmware_id, const std::string& build,
                         std::string& base64_bird, const char* url, bool no_cal);
    // GetBuild with the BIRD file decoded and handed to `output` as it
    // arrives, never held whole. `answered` is false when the request
    // failed (LastFailure says why); the state tells what the BIRD line was.
    static BirdReplyReader::State StreamBuild(uint32_t serial, const std::string& firmware_id,
                                              const std::string& build, const char* url,
                                              bool no_cal, const BirdReplyReader::Output& output,
                                              bool& answered);
    static bool GetBuildList(uint32_t serial, BuildMap& builds, const char* url);
    static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial, uint32_t* build,
                                const char* url);
    static bool GetDeviceJWT(uint32_t serial, std::string& token, const char* url);

    static BuildList SortBuildsByVersion(const BuildMap& builds) {
        return ::SortBuildsByVersion(builds);
    }
    static std::vector<std::string> SplitTessaroidVersion(const std::string& version) {
        return ::SplitTessaroidVersion(version);
    }

    // Why the calling thread's last request that failed in transport, HTTP
    // status or reply grammar did so ("connection refused"); empty after one
    // that passed.
    static std::string LastFailure();
    // "<failed>: <why>" when the last failure has a reason, else `failed`.
    static std::string WithReason(const std::string& failed);
    // "Server request failed for URL: <why>" for the operator.
    static std::string FailureText(const char* url);

    // "%08X%%20%08X%%20%08X%%20%08X" of the four words: 41 characters.
    static std::string FingerprintText(const uint32_t* fingerprint);
    // Percent-encodes everything but RFC 3986 unreserved characters.
    static std::string Encode(const std::string& value);
};

#endif
