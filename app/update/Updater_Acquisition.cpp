// Updater operations that obtain firmware and build information from the
// update server and the local store.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "BirdFile.h"
#include "BirdReplyReader.h"
#include "BuildDigest.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "NumberText.h"
#include "TemporaryFile.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aFile.h"
#include "path.h"

namespace {

// Downloads builds into a per-device folder and lists, checks and loads what is kept there. A
// download runs from the server's build information through the encoded reply, a hidden part file
// and its verification to a recorded digest and the final name, and each stage that fails ends it
// with the final file untouched. The local listings and load_bird find builds by that final name,
// the build number followed by .bird. Failures are mostly shown on the display and returned as 0,
// false or an empty result, but load_bird can also throw.
const char* const kSpinnerLabel = "Downloading";
// Sets how often the spinner turns, not how soon the end is noticed, since the wait returns once
// the result is there. A download of 250 ms gets a turn at 0, 100 and 200 ms and stops at 250.
constexpr auto kSpinnerSlice = std::chrono::milliseconds(100);

// The conversion the build lists use: a text that is no number counts as 0.
uint32_t sBuildNumber(const std::string& text) {
    uint32_t value = 0;
    if (!ReadLeadingNumber(text, 10, value)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return value;
}

}  // namespace

// The list is keyed by text, so each key is converted and compared as a number. A key that is no
// number converts to 0 and would match build 0, which Download_Firmware rules out before it calls
// this. A list that cannot be fetched counts as not valid.
bool Updater::_valid_build(uint32_t serial, uint32_t build, const char* url) {
    BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
    for (const auto& entry : builds)
        if (sBuildNumber(entry.first) == build) return true;
    return false;
}

bool Updater::_fetch_build(TemporaryFile& part, uint32_t serial, const std::string& firmware_id,
                           uint32_t build, bool no_cal, std::string* digest, uint64_t* length) {
    // The request runs on a worker; this thread only keeps the spinner
    // turning and waits on the future.
    std::promise<BirdReplyReader::State> result;
    std::future<BirdReplyReader::State> done = result.get_future();
    bool answered = false;
    std::string cause;  // the worker's reason: failures are kept per thread
    std::thread worker([this, serial, firmware_id, build_number = std::to_string(build), &part,
                        &answered, &cause, no_cal, &result] {
        BirdReplyReader::State state = BirdReplyReader::State::Empty;
        try {
            state = UpdateServerRequest::StreamBuild(
                serial, firmware_id, build_number, server_url.c_str(), no_cal,
                [&part](const uint8_t* bytes, size_t count) { return part.Write(bytes, count); },
                answered);
            if (!answered) cause = UpdateServerRequest::LastFailure();
        } catch (...) {
            answered = false;
        }
        result.set_value(state);
    });
    BirdReplyReader::State state = BirdReplyReader::State::Empty;
    try {
        display.update_spinner(true, kSpinnerLabel);
        while (done.wait_for(kSpinnerSlice) != std::future_status::ready)
            display.update_spinner(true, kSpinnerLabel);
        display.update_spinner(false, kSpinnerLabel);
        state = done.get();
    } catch (...) {
        worker.join();
        throw;
    }
    worker.join();
    if (state == BirdReplyReader::State::OutputFailed) {
        display.message(UpdaterDisplayInterface::ERROR, "%s", part.failure().c_str());
        return false;
    }
    if (!answered) {
        display.message(UpdaterDisplayInterface::ERROR, "%s",
                        cause.empty() ? "Download failed" : ("Download failed: " + cause).c_str());
        return false;
    }
    if (state == BirdReplyReader::State::Empty) {
        display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve a valid BIRD file");
        return false;
    }
    if (state != BirdReplyReader::State::Decoded) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Failed to retrieve a valid BIRD file: the reply does not decode");
        return false;
    }

    bool loadable = BirdFile::VerifyFile(part.path().c_str(), true);
    if (loadable) {
        try {
            BirdFile check(part.path().c_str(), true);
            *digest = check.sha256;
            struct stat st;
            if (stat(part.path().c_str(), &st) == 0) *length = static_cast<uint64_t>(st.st_size);
        } catch (const std::runtime_error&) {
            loadable = false;
        }
    }
    if (!loadable) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Build %u from the server is not a valid BIRD file", build);
        return false;
    }
    return true;
}

uint32_t Updater::_fetch_for_dry_run(uint32_t serial, const std::string& firmware_id,
                                     uint32_t build, bool no_cal) {
    // Outside the store: the dry run's checks read it, nothing keeps it.
    std::string directory;
    try {
        directory = std::filesystem::temp_directory_path().string();
    } catch (const std::filesystem::filesystem_error& e) {
        display.message(UpdaterDisplayInterface::ERROR, "No directory for a temporary file: %s",
                        e.what());
        return 0;
    }
    const std::string name = "updater-dry-run-" + UpdaterStore::SerialName(serial) + "-" +
                             std::to_string(build) + ".bird";
    auto part = std::make_shared<TemporaryFile>(BuildPath(directory, name), ".part");
    if (!part->ok()) {
        display.message(UpdaterDisplayInterface::ERROR, "%s", part->failure().c_str());
        return 0;
    }
    std::string digest;
    uint64_t length = 0;
    if (!_fetch_build(*part, serial, firmware_id, build, no_cal, &digest, &length)) return 0;
    fetched[serial] = FetchedBuild{build, part->path()};
    fetched_files.push_back(part);
    return build;
}

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& build_text,
                                    bool override_checks, bool no_cal) {
    uint32_t build = 0;
    if (!build_text.empty() && !ReadLeadingNumber(build_text, 10, build)) {
        display.message(UpdaterDisplayInterface::ERROR, "Build number '%s' must be an number",
                        build_text.c_str());
        return 0;
    }
    if (serial == 0) {
        display.message(UpdaterDisplayInterface::ERROR, "Serial Number must be non-zero");
        return 0;
    }
    const char* url = server_url.c_str();
    if (!UpdateServerRequest::ping(url)) {
        display.message(UpdaterDisplayInterface::ERROR, "%s",
                        UpdateServerRequest::FailureText(url).c_str());
        return 0;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storage_dir, "Download_Firmware");
    if (!store) return 0;

    UpdaterStoreItem item;
    try {
        // A dry run leaves the store as it is: no entry for a new device.
        if (!store->FindDevice(serial, &item) && !policy.dry_run) {
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
            item = store->AddDevice(serial);
        }
        if (item.IsValid()) UpdaterStore::CheckEntry(item);
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Could not create directory for storing BIRD file: %s", e.what());
        return 0;
    }

    if (!policy.dry_run) item.RemoveLeftovers();

    std::string newest;
    std::string firmware_id;
    if (!UpdateServerRequest::QueryBuild(serial, newest, firmware_id, url)) {
        display.message(UpdaterDisplayInterface::ERROR, "No build information for device");
        return 0;
    }
    if (build == 0) build = sBuildNumber(newest);
    if (build == 0) {
        // Build 0 stands for "none" to every caller: never store it.
        display.message(UpdaterDisplayInterface::ERROR, "No build information for device");
        return 0;
    }

    display.message(UpdaterDisplayInterface::INFO, "Retrieving build %u", build);
    if (override_checks) {
        display.message(UpdaterDisplayInterface::INFO,
                        "Override specified, skipping validation of build %u", build);
    } else {
        display.message(UpdaterDisplayInterface::INFO, "Validating build %u with server", build);
        if (!_valid_build(serial, build, url)) {
            display.message(UpdaterDisplayInterface::ERROR, "No valid build %u", build);
            return 0;
        }
        display.message(UpdaterDisplayInterface::INFO, "Build %u is valid", build);
    }

    // A stored copy that still has its digest is the build itself: no
    // second download. One that fails its digest is fetched again.
    const std::string build_number = std::to_string(build);
    const std::string stored_path = _stored_path(serial, build_number + ".bird");
    const bool stored = aFile_Exists(stored_path.c_str());
    if (stored && BuildDigest::Check(stored_path).state == DigestState::Matching) {
        display.message(UpdaterDisplayInterface::INFO, "Build %u of %08X is already stored", build,
                        serial);
        DownloadEvent kept{serial, build, stored_path, 0};
        kept.action = DownloadEvent::AlreadyStored;
        display.downloaded(kept);
        return build;
    }
    if (policy.dry_run) {
        display.message(UpdaterDisplayInterface::INFO, "Would download build %u of %08X%s", build,
                        serial, stored ? " again: the stored copy fails its digest check" : "");
        if (fetch_for_checks && _fetch_for_dry_run(serial, firmware_id, build, no_cal) == 0)
            return 0;
        DownloadEvent planned{serial, build, stored_path, 0};
        planned.action = DownloadEvent::WouldDownload;
        display.downloaded(planned);
        return build;
    }

    // The build goes straight into a new file beside its final name, as it
    // arrives (never held whole), to be checked and renamed: a failed
    // download never replaces a good file, a dot name keeps it out of the
    // build listing, and a name of its own keeps two downloads apart.
    const std::string file_name = build_number + ".bird";
    const std::string final_path = BuildPath(item.Path(), file_name);
    TemporaryFile part(final_path, ".part");
    if (!part.ok()) {
        display.message(UpdaterDisplayInterface::ERROR, "%s", part.failure().c_str());
        return 0;
    }
    std::string digest;  // of the bytes as received, read back from the file
    uint64_t length = 0;
    if (!_fetch_build(part, serial, firmware_id, build, no_cal, &digest, &length)) return 0;

    // The digest of the bytes as received takes its place before the file
    // does: a stop between the two leaves an older file beside a digest it
    // fails, which is refused rather than trusted.
    std::string failure;
    if (digest.empty() || BuildDigest::Record(final_path, digest, &failure) != aErrNone) {
        display.message(UpdaterDisplayInterface::ERROR, "%s",
                        failure.empty()
                            ? WriteFailure(BuildDigest::PathFor(final_path), EIO).c_str()
                            : failure.c_str());
        return 0;
    }
    if (!part.Commit()) {
        display.message(UpdaterDisplayInterface::ERROR, "%s", part.failure().c_str());
        return 0;
    }

    item.settings.Add("LATEST_DOWNLOAD", file_name);
    item.settings.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeText(time(nullptr)));
    if (!item.settings.Save())
        display.message(UpdaterDisplayInterface::ERROR, "%s", item.settings.Failure().c_str());
    display.downloaded(DownloadEvent{serial, build, final_path, length});
    return build;
}

// Serves a device known only by its fingerprint: the server supplies serial number and build, and
// the overload above does the rest, including the refusal of serial 0.
uint32_t Updater::Download_Firmware(Fingerprint fingerprint, const std::string& build_text,
                                    bool override_checks) {
    // Text that is no number counts as 0 here and is not reported as an error, so the build from
    // the recovery information is used.
    const uint32_t requested = sBuildNumber(build_text);
    uint32_t serial = 0;
    uint32_t build = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &serial, &build,
                                              server_url.c_str())) {
        display.message(UpdaterDisplayInterface::ERROR, "%s",
                        UpdateServerRequest::WithReason(
                            "Failed to retrieve recovery information from Quorvane update server")
                            .c_str());
        return 0;
    }
    if (requested != 0) build = requested;
    // A build of 0 is passed on as "0", which the other overload takes as a request for the newest
    // build.
    return Download_Firmware(serial, std::to_string(build), override_checks, false);
}

// An empty map can mean a failure or a device without builds; the overload with a bool result
// tells them apart.
BuildMap Updater::Get_BuildList(uint32_t serial) {
    BuildMap builds;
    Get_BuildList(serial, builds);
    return builds;
}

// The map is cleared on entry and again when the request fails, so old or partial entries never
// accompany a false result.
bool Updater::Get_BuildList(uint32_t serial, BuildMap& builds) {
    builds.clear();
    const char* url = server_url.c_str();
    if (!UpdateServerRequest::ping(url)) {
        display.message(UpdaterDisplayInterface::ERROR, "%s",
                        UpdateServerRequest::FailureText(url).c_str());
        return false;
    }
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) {
        display.message(UpdaterDisplayInterface::ERROR, "%s",
                        UpdateServerRequest::WithReason("Failed to retrieve builds for " +
                                                        UpdaterStore::SerialName(serial))
                            .c_str());
        builds.clear();
        return false;
    }
    return true;
}

std::string Updater::Get_JWT(uint32_t serial) {
    std::string token;
    const char* url = server_url.c_str();
    if (!UpdateServerRequest::ping(url)) {
        display.message(UpdaterDisplayInterface::ERROR, "%s",
                        UpdateServerRequest::FailureText(url).c_str());
    } else if (!UpdateServerRequest::GetDeviceJWT(serial, token, url)) {
        display.message(UpdaterDisplayInterface::ERROR, "%s",
                        UpdateServerRequest::WithReason("Failed to retrieve jwt for " +
                                                        UpdaterStore::SerialName(serial))
                            .c_str());
        // Drops whatever the failed request may have left, so an empty token is the sign of
        // failure for the caller.
        token.clear();
    }
    return token;
}

bool Updater::_vouch_for_build(UpdaterDisplayInterface& shown, const std::string& bird_path,
                               uint32_t serial, const std::string& file_name,
                               const BirdFile& loaded) const {
    return BuildDigest::VouchBeforeWrite(shown, _file_name(bird_path, serial, file_name),
                                         bird_path.empty(), &loaded.sha256, policy.dry_run);
}

// An explicit path wins over serial and build, and no download is tried for it. A store that
// cannot be opened gives an empty BirdFile, while a file that cannot be read throws, so callers
// must be ready for both.
BirdFile Updater::load_bird(const char* word, const std::string& path, uint32_t serial,
                            uint32_t build, bool download) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storage_dir, "load_bird");
    if (!store) return BirdFile();

    if (!path.empty()) {
        display.message(UpdaterDisplayInterface::INFO, "%s from Birdfile: %s", word, path.c_str());
        return BirdFile(path.c_str());
    }

    UpdaterStoreItem item = store->AddDevice(serial);
    display.message(UpdaterDisplayInterface::INFO, "%s firmware with build: %u", word, build);
    const std::string file_name = std::to_string(build) + ".bird";
    try {
        return item.ReadBirdFile(file_name.c_str());
    } catch (const std::runtime_error&) {
        // Without permission to download, the reader's own error is replaced by this general one.
        // With it, the failed read is simply the sign that the build has to be fetched.
        if (!download) throw std::runtime_error("Error reading birdfile");
    }
    display.message(UpdaterDisplayInterface::INFO, "Downloading firmware build %u", build);
    // The result is not examined, because the read that follows decides: if the build still cannot
    // be read, its exception goes to the caller. The download validates the build with the server,
    // as the override argument is false.
    Download_Firmware(serial, std::to_string(build), false, false);
    return item.ReadBirdFile(file_name.c_str());
}
