// Updater operations on the local store alone: its listings, digests and
// signatures, and the paths of stored builds. Nothing here reaches the
// update server, so a program without its client links this.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BuildDigest.h"
#include "Log.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "path.h"

// The constructor's runtime_error becomes a null return, so each caller tests the pointer before
// using it. The error goes to the display passed in, not to the member, which lets
// _update_firmware have it counted by its own CountingDisplay.
std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& directory,
                                                           const char* name) {
    try {
        return std::make_unique<UpdaterStore>(directory);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "%s: no store: %s\n", name, e.what());
        // The text goes through "%s" so that a percent sign in it, say from a directory name, is
        // not read as a format.
        display.message(UpdaterDisplayInterface::ERROR, "%s", e.what());
        return nullptr;
    }
}

std::string Updater::_stored_path(uint32_t serial, const std::string& name) const {
    return BuildPath(storage_dir, UpdaterStore::SerialName(serial), name);
}

// Maps each stored build's name to its version text, empty when none could be read. If `files` is
// given, it receives the paths under the same keys; entries it already holds are kept. Without a
// store the result is empty and `files` is untouched.
BuildMap Updater::Get_BuildListLocal(uint32_t serial, BuildMap* files) {
    BuildMap builds;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storage_dir, "Get_BuildListLocal");
    if (!store) return builds;

    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        // "120.bird" gives the key "120". A name without ".bird" is kept whole, because find then
        // returns npos and substr takes everything.
        const std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        if (item.IsValid()) {
            const std::string path = item.base + "/" + item.name;
            if (BirdFile::VerifyFile(path.c_str(), true)) {
                try {
                    version = BirdFile(path.c_str(), true).GetVersion();
                } catch (const std::runtime_error& e) {
                    // A damaged file is listed without a version.
                    Log::log(DEBUG_Updater, "Could NOT load birdfile: %s - %s\n", path.c_str(),
                             e.what());
                }
                if (!version.empty())
                    Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: %s\n",
                             path.c_str(), version.c_str());
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        // Reached for invalid and unreadable items too, so they are listed with an empty version.
        // emplace keeps the first entry when two items share a key.
        builds.emplace(key, version);
        if (files) files->emplace(key, item.Path());
    }
    return builds;
}

// Unlike Get_BuildListLocal, this leaves out items that are not plain files or whose name yields
// build 0, so a listed build may have no digest entry here.
std::map<std::string, DigestCheck> Updater::Get_BuildDigestsLocal(uint32_t serial) {
    std::map<std::string, DigestCheck> digests;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storage_dir, "Get_BuildDigestsLocal");
    if (!store) return digests;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        if (item.type != STORE_ITEM_FILE || UpdaterStore::BuildOfFile(item.name.c_str()) == 0)
            continue;
        const std::string key = item.name.substr(0, item.name.find(".bird"));
        digests.emplace(key, BuildDigest::Check(item.Path()));
    }
    return digests;
}

// A path given by the caller wins, and serial and file_name are then ignored. Only an empty path
// leads into the store, and whether the file exists is left to the caller.
std::string Updater::_file_name(const std::string& bird_path, uint32_t serial,
                                const std::string& file_name) const {
    return bird_path.empty() ? _stored_path(serial, file_name) : bird_path;
}

// Checks each stored build against signing.keys. A file that fails VerifyFile or cannot be loaded
// gets no entry at all, so callers must treat a missing key as "not checked" rather than as a
// verdict.
std::map<std::string, BirdSignature::Verdict> Updater::Get_BuildSignaturesLocal(uint32_t serial) {
    std::map<std::string, BirdSignature::Verdict> signatures;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storage_dir, "Get_BuildSignaturesLocal");
    if (!store) return signatures;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        if (item.type != STORE_ITEM_FILE || UpdaterStore::BuildOfFile(item.name.c_str()) == 0)
            continue;
        const std::string path = item.Path();
        if (!BirdFile::VerifyFile(path.c_str())) continue;
        // The try sits inside the loop so that one damaged file costs only its own entry and the
        // remaining builds are still checked.
        try {
            const BirdFile file(path.c_str());
            signatures.emplace(item.name.substr(0, item.name.find(".bird")),
                               BirdSignature::Check(file, signing.keys));
        } catch (const std::runtime_error& e) {
            Log::log(DEBUG_Updater, "Could NOT load birdfile: %s - %s\n", path.c_str(), e.what());
        }
    }
    return signatures;
}
