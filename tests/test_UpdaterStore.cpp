/*
 * Opens the updater's on-disk store in temporary directories and checks the returned items
 * together with the files left on disk. A store is opened on a base directory, AddDevice turns a
 * serial number into a subdirectory with a .settings file, and the item it returns then writes,
 * finds and parses files in that subdirectory. FindDevice and FindLocalBuilds go the other way and
 * turn directory entries back into items. The state lives in the directory tree, so two stores or
 * items on one path see each other's saved changes, and the cases that touch the disk start from a
 * fresh TempDir. A LogCapture has to exist before the call whose log text is checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "UpdaterStore.h"
#include "log_capture.h"
#include "tests_support.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Turns the constructor's failure into its message, so that a whole text can be compared. An
// exception of another type is not caught here and fails the calling test.
std::string errorOf(const std::string& base) {
    try {
        UpdaterStore store(base);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

// Sorted because a directory listing comes in no fixed order.
std::vector<std::string> names(const std::vector<UpdaterStoreItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(BuildPath, AlwaysAddsTheSeparator) {
    // A single part gets no separator. Between parts a slash is added without looking at what is
    // there, so "a/" and "b" give "a//b", which POSIX resolves like "a/b".
    EXPECT_EQ(BuildPath("a"), "a");
    EXPECT_EQ(BuildPath("a", "b"), "a/b");
    EXPECT_EQ(BuildPath("a/", "b", ".settings"), "a//b/.settings");
    EXPECT_EQ(BuildPath("a", "/b"), "a//b");
    EXPECT_EQ(PathLeaf("/x/y/z.bird"), "z.bird");
    EXPECT_EQ(PathParent("/x/y/z.bird"), "/x/y");
}

TEST(UpdaterStore, CreatesTheBaseDirectoryOrSaysWhyNot) {
    TempDir dir;
    // Neither "root" nor "updater" exists yet, so the store has to create both levels.
    const std::string base = dir.file("root/updater");
    LogCapture log(DEBUG_Updater);
    UpdaterStore store(base);
    EXPECT_STREQ(store.BasePath(), base.c_str());
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(log.contains("UpdaterStore: Created directory [" + base + "].\n"));
    // Opened while the first store is still alive: an existing directory is accepted and merely
    // logged.
    UpdaterStore again(base);
    EXPECT_TRUE(log.contains("UpdaterStore: [" + base + "] already exists.\n"));

    writeFile(dir.file("plain"), "x");
    EXPECT_EQ(errorOf(dir.file("plain")), "Cannot use the store directory " + dir.file("plain") +
                                              ": it exists and is not a directory");
    // Here a parent in the path is a regular file, so the creation itself fails, and the system's
    // error text ends the message. The case before fails later, on a path that exists but has the
    // wrong type.
    EXPECT_EQ(
        errorOf(dir.file("plain/updater")),
        "Cannot create the store directory " + dir.file("plain/updater") + ": Not a directory");
}

TEST(UpdaterStore, AddDeviceMakesTheDirectoryAndItsSettings) {
    TempDir dir;
    UpdaterStore store(dir.path());
    // The number becomes eight upper-case hex digits, padded with zeros: 0x1A2B gives "00001A2B".
    UpdaterStoreItem item = store.AddDevice(0x1A2B);
    EXPECT_EQ(item.base, dir.path());
    EXPECT_EQ(item.name, "00001A2B");
    EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    const std::string settings = dir.file("00001A2B/.settings");
    EXPECT_NE(readFile(settings).find("CREATED_TIME="), std::string::npos);

    item.settings.Add("LATEST_DOWNLOAD", "1300.bird");
    // Saved first, because the second item takes its settings from the file. An entry held only in
    // the first item's memory would be missing there.
    item.settings.Save();
    LogCapture log(DEBUG_Updater);
    UpdaterStoreItem second = store.AddDevice("00001A2B");
    EXPECT_TRUE(log.contains("UpdaterStore: [" + dir.file("00001A2B") + "] already exists.\n"));
    EXPECT_EQ(second.settings.Entries(), item.settings.Entries());
    // The number is taken from the leading digits, so "1300.bird" reads as 1300.
    EXPECT_EQ(second.settings.GetInt("LATEST_DOWNLOAD", 0), 1300);

    UpdaterStoreItem none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.type, STORE_ITEM_NONE);
    // A regular file occupies the name the device directory would need, and AddDevice throws
    // instead of returning an item.
    writeFile(dir.file("FFFFFFFF"), "");
    EXPECT_THROW(store.AddDevice(0xFFFFFFFF), std::runtime_error);
}

TEST(UpdaterStore, FindDeviceMatchesEntryNamesNotTheBasePath) {
    // The base directory's own path contains the serial text; only an entry
    // whose own name contains it may match.
    TempDir dir;
    const std::string base = dir.file("40F5849A");
    UpdaterStore store(base);
    // Gives the search an entry to reject, so the miss does not come from an empty directory.
    store.AddDevice(0x11111111);
    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0x40F5849A, &item));
    EXPECT_FALSE(item.IsValid());

    store.AddDevice(0x40F5849A);
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &item));
    EXPECT_EQ(item.name, "40F5849A");
    EXPECT_EQ(item.base, base);
    EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
    // The result pointer is optional: null asks only whether the device is there.
    EXPECT_TRUE(store.FindDevice(0x40F5849A, nullptr));
}

TEST(UpdaterStore, FindDeviceIsASubstringTestOnTheName) {
    TempDir dir;
    UpdaterStore store(dir.path());
    // Made with mkdir instead of AddDevice, so the directory starts without a .settings file.
    ASSERT_EQ(mkdir(dir.file("X00001A2BY").c_str(), 0755), 0);
    LogCapture log(DEBUG_Updater);
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0x1A2B, &item));
    EXPECT_EQ(item.name, "X00001A2BY");
    EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Found 00001A2B.\n"));
    EXPECT_TRUE(log.contains("_find_item([" + dir.file("X00001A2BY") + "], 1, "));
    // Settings of the found entry are created on the spot.
    EXPECT_NE(readFile(dir.file("X00001A2BY/.settings")).find("CREATED_TIME"), std::string::npos);

    EXPECT_FALSE(store.FindDevice(0xABCDEF01, &item));
    EXPECT_TRUE(log.contains("UpdaterStore: FindDevice Not Found ABCDEF01.\n"));

    // The constructor creates "later" and the next line removes it again. A base that can no
    // longer be listed counts as not found and does not throw.
    UpdaterStore gone(dir.file("later"));
    rmdir(dir.file("later").c_str());
    EXPECT_FALSE(gone.FindDevice(1, &item));
}

TEST(UpdaterStore, FindLocalBuildsListsEverythingButDotEntries) {
    TempDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0x1A2B);
    EXPECT_EQ(device.WriteFile("1200.bird", reinterpret_cast<const uint8_t*>("a"), 1), aErrNone);
    EXPECT_EQ(device.WriteFile("1300.bird", reinterpret_cast<const uint8_t*>("b"), 1), aErrNone);
    writeFile(dir.file("00001A2B/.hidden"), "");
    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x1A2B, items));
    EXPECT_EQ(names(items), (std::vector<std::string>{"1200.bird", "1300.bird"}));
    for (const auto& i : items) {
        EXPECT_EQ(i.base, dir.file("00001A2B"));
        EXPECT_EQ(i.type, STORE_ITEM_FILE);
        // A file has no settings of its own: only the two times in memory.
        EXPECT_NE(i.settings[KeyValueStore::KEY_CREATED_TIME], nullptr);
    }

    ASSERT_EQ(mkdir(dir.file("00001A2B/sub").c_str(), 0755), 0);
    // Emptied so that the count below covers this call alone: the two builds and "sub" make 3.
    items.clear();
    store.FindLocalBuilds(0x1A2B, items);
    ASSERT_EQ(items.size(), 3u);
    // Listing writes to the disk: a subdirectory that turns up gets its .settings file, just as a
    // found device does.
    EXPECT_NE(readFile(dir.file("00001A2B/sub/.settings")).find("CREATED_TIME"), std::string::npos);

    std::vector<UpdaterStoreItem> unknown;
    // The result is true for an unknown device too, so a caller must look at the list to learn
    // whether there are builds.
    EXPECT_TRUE(store.FindLocalBuilds(0x99, unknown));
    EXPECT_TRUE(unknown.empty());
}

TEST(UpdaterStoreItem, WriteFileAndFileExists) {
    TempDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(7);
    const uint8_t bytes[] = {1, 2, 3, 0, 5};
    EXPECT_EQ(device.WriteFile("5.bird", bytes, sizeof(bytes)), aErrNone);
    // The length is given explicitly because the fourth byte is zero, where a plain C string would
    // end.
    EXPECT_EQ(readFile(dir.file("00000007/5.bird")), std::string("\1\2\3\0\5", 5));
    EXPECT_EQ(device.WriteFile("5.bird", bytes, 2), aErrNone);  // truncates
    EXPECT_EQ(readFile(dir.file("00000007/5.bird")), std::string("\1\2", 2));
    // Null data is answered with the same code as a missing subdirectory, and the check of
    // "6.bird" below shows that no file was left behind.
    EXPECT_EQ(device.WriteFile("6.bird", nullptr, 2), aErrNotFound);
    EXPECT_EQ(device.WriteFile("no/dir.bird", bytes, 2), aErrNotFound);

    EXPECT_TRUE(device.FileExists("5.bird"));
    // The name is matched as a substring, so "5." is found in "5.bird". A true result does not
    // prove that a file of exactly this name exists.
    EXPECT_TRUE(device.FileExists("5."));
    EXPECT_FALSE(device.FileExists("6.bird"));
    // The device directory's own name is not an entry of it.
    EXPECT_FALSE(device.FileExists("00000007"));
}

TEST(UpdaterStoreItem, ReadBirdFile) {
    TempDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0x1A2B);
    birdwriter::FirmwareRecipe recipe;
    recipe.build = 1300;
    recipe.version = "2.12.2";
    const birdwriter::Bytes good = birdwriter::MakeFirmware(recipe).File();
    ASSERT_EQ(device.WriteFile("1300.bird", good.data(), good.size()), aErrNone);
    BirdFile bird = device.ReadBirdFile("1300.bird");
    EXPECT_EQ(bird.GetVersion(), "2.12.2");
    EXPECT_EQ(bird.path, dir.file("00001A2B/1300.bird"));

    const std::string bad = "not a bird file";
    device.WriteFile("1.bird", reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
    try {
        device.ReadBirdFile("1.bird");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid bird " + dir.file("00001A2B/1.bird"));
    }
    // The first 20 bytes of a good file get past the check that refuses plain text and fail later,
    // while loading. That message differs and carries no path.
    birdwriter::Bytes cut(good.begin(), good.begin() + 20);
    device.WriteFile("2.bird", cut.data(), cut.size());
    try {
        device.ReadBirdFile("2.bird");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load bird data");
    }
}

// Zero means "not a build". Only digits directly followed by ".bird" count; a directory in front,
// a blank or a further suffix is refused. 99999999999 exceeds the 32-bit maximum of 4294967295 and
// gives 0 instead of a wrapped number.
TEST(UpdaterStore, OnlyAStoreFileNameNamesABuild) {
    const struct {
        const char* name;
        uint32_t build;
    } cases[] = {
        {"1234.bird", 1234},
        {"7.bird", 7},
        {"2000_test.bird", 0},
        {"/tmp/x.bird", 0},
        {"/tmp/1234.bird", 0},
        {"1234.bird.part", 0},
        {".bird", 0},
        {"1234", 0},
        {"12a4.bird", 0},
        {" 12.bird", 0},
        {"99999999999.bird", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdaterStore::BuildOfFile(c.name), c.build) << c.name;
    EXPECT_EQ(UpdaterStore::BuildOfFile(nullptr), 0u);
}
