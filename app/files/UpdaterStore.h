#ifndef UPDATER_UPDATERSTORE_H
#define UPDATER_UPDATERSTORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BuildDigest.h"
#include "KeyValueStore.h"
#include "aError.h"
#include "path.h"

typedef enum {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NONE = 2,
} store_item_t;

// One entry of the store: a device directory, or a file or directory
// inside one, with the settings kept in (base)/(name)/.settings.
class UpdaterStoreItem {
   public:
    UpdaterStoreItem() = default;
    UpdaterStoreItem(const std::string& base, const std::string& name, store_item_t type);

    bool IsValid() const { return !base.empty() && !name.empty(); }
    std::string Path() const { return BuildPath(base, name); }

    // Writes (base)/(name)/(file). aErrNotFound for null bytes or a file
    // that cannot be created; aErrIO when not every byte was written.
    aErr WriteFile(const char* file, const uint8_t* bytes, size_t count);
    // Removes the temporary files of runs that were killed while writing
    // (none that a live run holds); the number removed.
    int RemoveLeftovers() const;
    // Never follows a link in place of the file.
    // Throws "Invalid bird <path>" when the header check fails, or
    // "Failed to load bird data" from the BirdFile.
    BirdFile ReadBirdFile(const char* file);
    // True when (base)/(name) holds an entry whose name contains `file`.
    bool FileExists(const char* file);
    // (base)/(name)/(file) against its digest file "(file).sha256".
    DigestCheck CheckDigest(const char* file) const;

    std::string base;
    std::string name;
    store_item_t type = STORE_ITEM_NONE;
    KeyValueStore settings;
};

// The local firmware store: a base directory with one directory per device
// (named by the serial number as 8 upper-case hex digits).
class UpdaterStore {
   public:
    // Ensures the base directory; throws std::runtime_error when it cannot,
    // or when a directory of the store belongs to another user or others
    // can write to it (the message says which and what to do).
    explicit UpdaterStore(const std::string& base);

    const char* BasePath() const { return base_path.c_str(); }

    UpdaterStoreItem AddDevice(uint32_t serial);
    UpdaterStoreItem AddDevice(const std::string& name);
    // The first entry of the base directory whose name contains `name`.
    bool FindDevice(const std::string& name, UpdaterStoreItem* item);
    bool FindDevice(uint32_t serial, UpdaterStoreItem* item);
    // Appends every entry of the device's directory except dot files and
    // digest files (BuildDigest::IsDigestFile).
    bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items);

    // Throws std::runtime_error, as the constructor does, when the entry's
    // directory is one another user may write to.
    static void CheckEntry(const UpdaterStoreItem& entry);

    static std::string SerialName(uint32_t serial);
    // The build a store file name stands for: "N.bird" with N decimal
    // digits only. Anything else (a path given with -f, "2000_test.bird")
    // names no build: 0.
    static uint32_t BuildOfFile(const char* name);
    // The highest build N of the device entry's "N.bird" files that carry
    // a BIRD header; 0 when it holds none (an entry left empty or partial
    // by a failed download counts as no entry).
    static uint32_t NewestBuild(const UpdaterStoreItem& entry);

   private:
    std::string base_path;
};

#endif
