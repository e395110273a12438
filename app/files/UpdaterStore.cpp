/*
 * Keeps firmware builds on disk as base/device/file and decides which directories may be used for
 * that. UpdaterStore creates or finds a device directory and hands out an UpdaterStoreItem,
 * through which files are then written, read, checked and cleaned up. Searches run as
 * aDirectory_List callbacks that get their query and result through a context pointer; a callback
 * returns true to go on and false to stop. A found entry is not yet an accepted one: FindDevice
 * reports it without throwing, so CheckEntry must be called before it is used.
 */
#include "UpdaterStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Log.h"
#include "NumberText.h"
#include "aDirectory.h"
#include "aFile.h"

namespace {

const mode_t kDirectoryMode = 0755;

// Query and answer of _find_item in one: name is the text to look for, found the result. item may
// stay null when only the yes or no matters, as in FileExists.
struct result_t {
    bool found = false;
    std::string name;
    UpdaterStoreItem* item = nullptr;
};

struct items_t {
    std::vector<UpdaterStoreItem>* items;
};

// A directory of the store must be one no other user can write to (as ssh
// asks of its own files): another user could plant a link there, or swap
// a file between its check and its use. Refused, not changed: the
// operator decides who may share it.
std::string _why_not_private(const std::string& path, const struct stat& st) {
    // Root's directories are accepted besides the user's own, since root can write everywhere
    // anyway. The effective user counts, as it is the one file access is judged by.
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return "Refusing the store directory " + path + ": it belongs to user " +
               std::to_string(st.st_uid) + ", not to this user or root";
    // Either write bit is enough to refuse. Mode 0775 & 0022 leaves 0020 and is refused; 0755
    // leaves 0 and passes. The sticky bit earns no exception, so 1777 is refused too.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // The mask drops the file type bits, leaving at most four octal digits, which fit the
        // buffer with their terminator.
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "Refusing the store directory " + path + ": other users can write to it (mode " +
               mode + "); remove their write permission (chmod go-w " + path + ")";
    }
    return std::string();
}

void _check_private(const std::string& path, const struct stat& st) {
    const std::string why = _why_not_private(path, st);
    if (!why.empty()) throw std::runtime_error(why);
}

// Uses stat, so a link to a directory is followed and the owner and mode of its target are judged.
// CheckEntry uses lstat and refuses the link itself.
void _ensure_directory(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const aErr err = aDirectory_Ensure(path.c_str(), kDirectoryMode);
        // Saved at once, because building the message or logging may change errno.
        const int error = errno;
        if (err != aErrNone)
            throw std::runtime_error("Cannot create the store directory " + path + ": " +
                                     strerror(error));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
        // Fills st for the check at the end: a directory just created has to pass the same test as
        // one that was there before.
        if (stat(path.c_str(), &st) != 0)
            throw std::runtime_error("Cannot create the store directory " + path + ": " +
                                     strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("Cannot use the store directory " + path +
                                 ": it exists and is not a directory");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
    _check_private(path, st);
}

// A file a run left behind when it was killed while writing: the hidden
// temporary names of a download, a digest and the settings.
bool _isLeftoverName(const std::string& leaf) {
    // The strict comparison asks for something before the suffix: ".a.part" is a leftover, while a
    // bare ".part" is not, and "a.part" fails for want of the leading dot.
    auto ends = [&leaf](const char* suffix) {
        const size_t n = strlen(suffix);
        return leaf.size() > n && leaf.compare(leaf.size() - n, n, suffix) == 0;
    };
    return leaf.size() > 1 && leaf[0] == '.' && (ends(".part") || ends(".tmp"));
}

bool _remove_leftover(const aDirectoryListData* entry, void* context) {
    const std::string full(entry->path);
    // The name is tested before aFile_RemoveAbandoned is called, because that call deletes: a
    // build or the settings file must not reach it.
    if (entry->isDirectory || !_isLeftoverName(PathLeaf(full))) return true;
    // Only what nobody is writing now: another run may be downloading.
    if (aFile_RemoveAbandoned(full.c_str())) {
        ++*static_cast<int*>(context);
        Log::log(DEBUG_Updater, "UpdaterStore: removed the leftover [%s].\n", full.c_str());
    }
    return true;
}

bool _isDotEntry(const std::string& name) {
    return name == "." || name == "..";
}

// Stops at the first entry whose own name contains the wanted text. Only
// the entry name is looked at: the directory holding the store may itself
// have the serial number in its path.
bool _find_item(const aDirectoryListData* entry, void* context) {
    result_t* result = static_cast<result_t*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             entry->isDirectory ? 1 : 0, static_cast<int>(entry->size), result->name.c_str());
    const std::string full(entry->path);
    const std::string leaf = PathLeaf(full);
    // "." and ".." are skipped first, or a wanted text containing just a dot would match them.
    if (_isDotEntry(leaf) || leaf.find(result->name) == std::string::npos) return true;
    result->found = true;
    if (result->item) {
        UpdaterStoreItem& item = *result->item;
        item.base = PathParent(full);
        item.name = leaf;
        item.type = entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
        // The settings of a directory others may write to are not touched:
        // the entry is refused (UpdaterStore::CheckEntry) before any use.
        struct stat st;
        // lstat does not follow links, so a link to a directory is not usable here, and neither is
        // a plain file.
        const bool usable = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                            _why_not_private(full, st).empty();
        // Assigned in both cases, so an item that is used again does not keep the settings of an
        // earlier entry.
        item.settings =
            usable ? KeyValueStore(
                         BuildPath(item.base, item.name, KeyValueStore::DEFAULT_FILENAME).c_str())
                   : KeyValueStore();
    }
    return false;
}

// Appends to the caller's vector without clearing it. The item constructor loads settings, so each
// entry kept here costs one such load.
bool _find_items(const aDirectoryListData* entry, void* context) {
    items_t* found = static_cast<items_t*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             entry->isDirectory ? 1 : 0, static_cast<int>(entry->size));
    const std::string full(entry->path);
    const std::string leaf = PathLeaf(full);
    // Drops "." and ".." along with the settings file and the hidden temporary names.
    if (leaf.empty() || leaf[0] == '.') return true;
    if (BuildDigest::IsDigestFile(leaf)) return true;  // a build's digest, not a build
    found->items->emplace_back(PathParent(full), leaf,
                               entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

}  // namespace

UpdaterStoreItem::UpdaterStoreItem(const std::string& item_base, const std::string& item_name,
                                   store_item_t item_type)
    : base(item_base), name(item_name), type(item_type) {
    settings.Load(BuildPath(base, name, KeyValueStore::DEFAULT_FILENAME).c_str());
}

aErr UpdaterStoreItem::WriteFile(const char* file, const uint8_t* bytes, size_t count) {
    if (!file || !bytes) return aErrNotFound;
    const std::string target = BuildPath(base, name, file);
    aFile* out = aFile_Open(target.c_str(), aFileModeWrite);
    if (!out) return aErrNotFound;
    aFile_SetUnbuffered(out);  // a failing write is reported here, not lost in close
    size_t written = 0;
    aErr err = aFile_Write(out, bytes, count, &written);
    aFile_Close(&out);
    // The count is compared as well, so a write that reports no error but falls short still fails.
    // An error already set is kept.
    if (err == aErrNone && written != count) err = aErrIO;
    return err;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file) {
    const std::string bird = BuildPath(base, name, file ? file : "");
    // Checked before loading so that the error names the path.
    if (!BirdFile::VerifyFile(bird.c_str(), true)) throw std::runtime_error("Invalid bird " + bird);
    return BirdFile(bird.c_str(), true);
}

int UpdaterStoreItem::RemoveLeftovers() const {
    int removed = 0;
    // Without the IsValid test an empty item would be dangerous: its Path() is a lone separator,
    // and the clean-up would run on the root directory.
    if (IsValid()) aDirectory_List(Path().c_str(), _remove_leftover, &removed);
    return removed;
}

bool UpdaterStoreItem::FileExists(const char* file) {
    if (!file) return false;
    result_t result;
    result.name = file;
    aDirectory_List(Path().c_str(), _find_item, &result);
    return result.found;
}

DigestCheck UpdaterStoreItem::CheckDigest(const char* file) const {
    return BuildDigest::Check(BuildPath(base, name, file ? file : ""));
}

UpdaterStore::UpdaterStore(const std::string& base) : base_path(base) {
    _ensure_directory(base_path);
}

// Meant for an entry from FindDevice, which may be a file, a link or a directory others can write
// to. The lstat makes a link fail the directory test even when it points to a good directory.
void UpdaterStore::CheckEntry(const UpdaterStoreItem& entry) {
    const std::string path = entry.Path();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("Cannot use the store directory " + path + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error("Cannot use the store directory " + path +
                                 ": it is not a directory");
    _check_private(path, st);
}

std::string UpdaterStore::SerialName(uint32_t serial) {
    // Eight digits and the terminator: 0x1A2B becomes "00001A2B". Width and case must stay fixed,
    // as FindDevice compares the text exactly.
    char name[9];
    snprintf(name, sizeof(name), "%08X", serial);
    return name;
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) {
    return AddDevice(SerialName(serial));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    // Must come before the item is built, since its constructor already reads settings from this
    // directory.
    _ensure_directory(BuildPath(base_path, name));
    return UpdaterStoreItem(base_path, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) {
    result_t result;
    result.name = name;
    result.item = item;
    aDirectory_List(base_path.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", name.c_str());
    return result.found;
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) {
    return FindDevice(SerialName(serial), item);
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    // An unknown device is no error: items stays as it was and the result is still true. Look at
    // the vector to learn whether there are builds.
    if (!FindDevice(serial, &device)) return true;
    items_t found{&items};
    aDirectory_List(device.Path().c_str(), _find_items, &found);
    return true;
}

uint32_t UpdaterStore::BuildOfFile(const char* name) {
    if (!name) return 0;
    static const char kSuffix[] = ".bird";
    const size_t suffix = sizeof(kSuffix) - 1;
    const size_t length = strlen(name);
    // The name must be longer than the suffix, so ".bird" gives 0. For "17.bird" the length is 7
    // and the suffix 5, so the loop checks the two characters "17" and the result is 17.
    if (length <= suffix || strcmp(name + length - suffix, kSuffix) != 0) return 0;
    for (size_t i = 0; i < length - suffix; ++i)
        if (name[i] < '0' || name[i] > '9') return 0;
    return LeadingNumber(name, 10);
}

uint32_t UpdaterStore::NewestBuild(const UpdaterStoreItem& entry) {
    if (!entry.IsValid()) return 0;
    std::vector<UpdaterStoreItem> files;
    items_t found{&files};
    aDirectory_List(entry.Path().c_str(), _find_items, &found);
    uint32_t newest = 0;
    for (const UpdaterStoreItem& file : files) {
        const uint32_t build = BuildOfFile(file.name.c_str());
        // The cheap tests come first, so a header is read only for a file that could raise the
        // result. With 12.bird, a 15.bird without a valid header and 9.bird, in that order, 12 is
        // taken, 15 fails and 9 is skipped: the result is 12.
        if (file.type != STORE_ITEM_FILE || build <= newest) continue;
        if (BirdFile::VerifyFile(file.Path().c_str(), true)) newest = build;
    }
    return newest;
}
