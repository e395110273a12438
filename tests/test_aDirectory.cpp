// Directory helpers used to lay out the store and to build paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "aDirectory.h"
#include "tests_support.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// The result is copied into a string before the local buffer goes away. Pieces must fit the 64
// bytes, or the check inside fails.
std::string join(const char* a, const char* b) {
    char buffer[64];
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), a, b), aErrNone);
    return buffer;
}

// Exactly one slash ends up between two pieces, whether the first ends with one, the second starts
// with one, or neither does.
TEST(aDirectory, BuildPathSeparators) {
    EXPECT_EQ(join("dir/", "file"), "dir/file");
    EXPECT_EQ(join("dir", "file"), "dir/file");
    EXPECT_EQ(join("dir", "/file"), "dir/file");
    EXPECT_EQ(join("/", "etc"), "/etc");

    char buffer[64];
    // The argument list ends at a null pointer. The cast matters: a bare 0 may be passed as an
    // int, which is not a valid end mark for variadic pointer arguments.
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), "/home", "me", ".quorvane/", "updater",
                                   static_cast<const char*>(nullptr)),
              aErrNone);
    EXPECT_STREQ(buffer, "/home/me/.quorvane/updater");
}

TEST(aDirectory, BuildPathLimits) {
    char buffer[10];
    // first piece of size - 1 characters or more
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), "123456789", "a"), aErrOverrun);
    // "1234/5678" has 9 characters and would fill all 10 bytes with its terminator, yet it is
    // refused. The longest accepted result is size - 2 characters, as "1234/567" with 8 shows.
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), "1234", "5678"), aErrOverrun);
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), "1234", "567"), aErrNone);
    EXPECT_STREQ(buffer, "1234/567");
    EXPECT_EQ(aDirectory_JoinPath(nullptr, 10, "a", "b"), aErrParam);
    // the buffer may not be one of the pieces
    strcpy(buffer, "abc");
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), buffer, "d"), aErrParam);

    char wide[256];
    // One-letter pieces keep the result far below 256 bytes, so only the number of pieces can
    // cause the error.
    const char* p = "x";
    EXPECT_EQ(aDirectory_BuildPath(wide, sizeof(wide), p, p, p, p, p, p, p, p, p, p,
                                   static_cast<const char*>(nullptr)),
              aErrNone);  // first + 9
    EXPECT_EQ(aDirectory_BuildPath(wide, sizeof(wide), p, p, p, p, p, p, p, p, p, p, p,
                                   static_cast<const char*>(nullptr)),
              aErrParam);  // first + 10
}

TEST(aDirectory, EnsureCreatesEveryMissingParent) {
    TempDir dir;
    // Relative paths are resolved against the working directory, so it is moved into the temporary
    // one first.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(aDirectory_Ensure("a/b/c", 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists("a"));
    EXPECT_TRUE(aDirectory_Exists("a/b"));
    EXPECT_TRUE(aDirectory_Exists("a/b/c"));
    struct stat st;
    ASSERT_EQ(stat("a/b", &st), 0);
    // The write bits of group and others are masked out on both sides, so those two bits cannot
    // decide the result. 0755 has neither and stays as it is.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
    EXPECT_EQ(aDirectory_Ensure("a/b/c", 0755), aErrNone);  // existing is fine
    // Doubled and trailing slashes count as one separator and do not produce empty names.
    EXPECT_EQ(aDirectory_Ensure((dir.path() + "/x//y/").c_str(), 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists((dir.path() + "/x/y").c_str()));

    writeFile(dir.file("plain"), "x");
    // A plain file in the way gives the same code whether it is a parent or the last piece.
    EXPECT_EQ(aDirectory_Ensure((dir.path() + "/plain/sub").c_str(), 0755), aErrPermission);
    EXPECT_EQ(aDirectory_Ensure(dir.file("plain").c_str(), 0755), aErrPermission);
    // The working directory belongs to the whole process, so it is moved out of the temporary
    // directory before the test ends.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(aDirectory, ListVisitsEveryEntryUntilTheCallbackStops) {
    TempDir dir;
    writeFile(dir.file("one.bird"), "12345");
    aDirectory_Ensure(dir.file("sub").c_str(), 0755);

    // What the callback collects. The limit counts down by one per entry and ends the listing when
    // it reaches zero.
    struct Seen {
        std::set<std::string> names;
        std::set<std::string> dirs;
        uint32_t birdSize = 0;
        int limit = 100;
    } seen;
    // The lambda captures nothing, so it converts to a plain function pointer; its state travels
    // through the context argument.
    auto collect = [](const aDirectoryListData* entry, void* context) {
        auto* s = static_cast<Seen*>(context);
        const std::string path = entry->path;
        // Entries carry a full path, so the name is what follows the last slash.
        const std::string name = path.substr(path.rfind('/') + 1);
        s->names.insert(name);
        if (entry->isDirectory) s->dirs.insert(name);
        if (name == "one.bird") s->birdSize = entry->size;
        // With limit 100 the first call leaves 99 and goes on; with limit 1 it leaves 0 and stops
        // after one entry.
        return --s->limit > 0;
    };
    EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &seen), aErrNone);
    // "." and ".." are reported as well, as directories. A callback that descends into directories
    // must skip them or it never ends.
    EXPECT_EQ(seen.names, (std::set<std::string>{".", "..", "one.bird", "sub"}));
    EXPECT_EQ(seen.dirs, (std::set<std::string>{".", "..", "sub"}));
    EXPECT_EQ(seen.birdSize, 5u);

    Seen first;
    first.limit = 1;
    // Stopping early is a success, not an error.
    EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &first), aErrNone);
    EXPECT_EQ(first.names.size(), 1u);

    EXPECT_EQ(aDirectory_List(dir.file("missing").c_str(), collect, &seen), aErrNotFound);
}

TEST(aDirectory, DeleteAndDeleteTree) {
    TempDir dir;
    const std::string tree = dir.file("t");
    aDirectory_Ensure((tree + "/a/b").c_str(), 0755);
    writeFile(tree + "/a/b/f", "x");
    writeFile(tree + "/g", "y");
    // Delete removes only an empty directory, so the tree is still there for DeleteTree.
    EXPECT_EQ(aDirectory_Delete(tree.c_str()), aErrUnknown);  // not empty
    EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists(tree.c_str()));
    // A tree that no longer exists is an error, so deleting twice does not succeed twice.
    EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrUnknown);

    aDirectory_Ensure(tree.c_str(), 0755);
    EXPECT_EQ(aDirectory_Delete(tree.c_str()), aErrNone);
}

TEST(aDirectory, ProcessPaths) {
    char buffer[4096];
    EXPECT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof(buffer)), aErrNone);
    EXPECT_NE(std::string(buffer).find("test_aDirectory"), std::string::npos);
    char small[5];
    // A buffer that is too small gives a cut path and still reports success: 4 characters and the
    // terminator in 5 bytes. Callers cannot detect the cut from the code.
    EXPECT_EQ(aDirectory_ExecutableFilePath(small, sizeof(small)), aErrNone);
    EXPECT_EQ(strlen(small), 4u);

    EXPECT_EQ(aDirectory_CWD(buffer, sizeof(buffer)), aErrNone);
    EXPECT_EQ(buffer[0], '/');
    // The working directory call, in contrast, refuses a buffer with room for the terminator only.
    EXPECT_EQ(aDirectory_CWD(small, 1), aErrParam);

    EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof(buffer)), aErrNone);
    EXPECT_EQ(buffer[0], '/');
    EXPECT_EQ(aDirectory_GetHomeDirectory(small, sizeof(small)), aErrNone);
    // At most 4, not exactly 4, because a home directory may be as short as "/".
    EXPECT_LE(strlen(small), 4u);
}

}  // namespace
