// The file layer under the BIRD reader, settings files and packet logs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "aFile.h"
#include "tests_support.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// aFile_Close takes the address of the pointer so that it can clear it; here that is the deleter's
// own copy. unique_ptr does not call the deleter for null, so a failed open needs no special case.
struct FileCloser {
    void operator()(aFile* f) const { aFile_Close(&f); }
};
using FilePtr = std::unique_ptr<aFile, FileCloser>;

TEST(aFile, OpenModesAndWhatEachAllows) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    char buffer[16];
    size_t n = 0;

    EXPECT_EQ(aFile_Open(path.c_str(), aFileModeRead), nullptr);  // missing
    // The number 3 is not a valid mode, and it is refused before the question of a missing file
    // matters to the caller: both give null.
    EXPECT_EQ(aFile_Open(path.c_str(), 3), nullptr);
    EXPECT_EQ(aFile_Open("", aFileModeWrite), nullptr);
    EXPECT_EQ(aFile_Open(nullptr, aFileModeWrite), nullptr);
    EXPECT_EQ(aFile_Open(std::string(4097, 'a').c_str(), aFileModeWrite), nullptr);

    {
        // The block closes the file at its end, so everything written has reached the disk before
        // readFile looks at it.
        FilePtr w(aFile_Open(path.c_str(), aFileModeWrite));
        ASSERT_TRUE(w);
        EXPECT_EQ(aFile_Write(w.get(), "hello\n", 6, &n), aErrNone);
        EXPECT_EQ(n, 6u);
        // Reading from a file opened for writing is a mode error, kept apart from the parameter
        // error that null data gives below.
        EXPECT_EQ(aFile_Read(w.get(), buffer, 1, &n), aErrMode);
        EXPECT_EQ(aFile_ReadLine(w.get(), buffer, sizeof(buffer), &n), aErrMode);
        EXPECT_EQ(aFile_Printf(w.get(), "%d-%s\n", 42, "x"), aErrNone);
        EXPECT_EQ(aFile_Write(w.get(), nullptr, 1, &n), aErrParam);
    }
    EXPECT_EQ(readFile(path), "hello\n42-x\n");

    {
        FilePtr a(aFile_Open(path.c_str(), aFileModeAppend));
        ASSERT_TRUE(a);
        // Starts at 99 so that the value checked next must come from the call.
        size_t position = 99;
        EXPECT_EQ(aFile_GetPosition(a.get(), &position), aErrNone);
        // An append starts at the end even before the first write: 6 bytes of "hello\n" and 5 of
        // "42-x\n" make 11.
        EXPECT_EQ(position, 11u);
        EXPECT_EQ(aFile_Write(a.get(), "end", 3, nullptr), aErrNone);
        EXPECT_EQ(aFile_SetUnbuffered(a.get()), aErrNone);
    }
    EXPECT_EQ(readFile(path), "hello\n42-x\nend");

    FilePtr r(aFile_Open(path.c_str(), aFileModeRead));
    ASSERT_TRUE(r);
    EXPECT_EQ(aFile_Write(r.get(), "x", 1, &n), aErrMode);
    EXPECT_EQ(aFile_Printf(r.get(), "x"), aErrMode);
    EXPECT_EQ(aFile_SetUnbuffered(r.get()), aErrMode);
    EXPECT_EQ(aFile_Read(r.get(), buffer, sizeof(buffer), &n), aErrNone);  // short read is fine
    // Asked for 16 bytes, the call delivers the 14 there are (11 and "end") and still succeeds.
    // End of file is reported only by the next read, which gets nothing, so callers must go by the
    // count.
    EXPECT_EQ(n, 14u);
    EXPECT_EQ(aFile_Read(r.get(), buffer, sizeof(buffer), &n), aErrEOF);
    EXPECT_EQ(n, 0u);
    // Asking for zero bytes succeeds even at the end of the file.
    EXPECT_EQ(aFile_Read(r.get(), buffer, 0, &n), aErrNone);
}

TEST(aFile, ReadLineKeepsNewlinesAndReportsLongLines) {
    TempDir dir;
    const std::string path = dir.file("lines.txt");
    // The buffer of 8 holds 7 characters and the terminator. "abcdef\n" is exactly 7 and fits,
    // while "abcdefg\n" is 8 and is one too long.
    writeFile(path, "abcdef\nabcdefg\nlast");
    FilePtr f(aFile_Open(path.c_str(), aFileModeRead));
    char buffer[8];
    size_t length = 99;

    EXPECT_EQ(aFile_ReadLine(f.get(), buffer, sizeof(buffer), &length), aErrNone);
    EXPECT_STREQ(buffer, "abcdef\n");
    EXPECT_EQ(length, 7u);
    // A long line is delivered in pieces: the first 7 characters come with aErrOverrun, and the
    // next call continues where this one stopped.
    EXPECT_EQ(aFile_ReadLine(f.get(), buffer, sizeof(buffer), &length), aErrOverrun);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(aFile_ReadLine(f.get(), buffer, sizeof(buffer), &length), aErrNone);
    EXPECT_STREQ(buffer, "\n");  // the rest of the long line
    // A last line without a newline is an ordinary success; the end is reported by the call after
    // it.
    EXPECT_EQ(aFile_ReadLine(f.get(), buffer, sizeof(buffer), &length), aErrNone);
    EXPECT_STREQ(buffer, "last");
    EXPECT_EQ(aFile_ReadLine(f.get(), buffer, sizeof(buffer), &length), aErrEOF);
    // At the end the buffer and the length are both reset, so text of the previous line cannot be
    // taken for a new one.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(length, 0u);
    // A size of 1 has room for the terminator only, so no call could make progress.
    EXPECT_EQ(aFile_ReadLine(f.get(), buffer, 1, &length), aErrParam);
}

TEST(aFile, SeekStaysInsideTheFile) {
    TempDir dir;
    const std::string path = dir.file("seek.bin");
    writeFile(path, "0123456789");
    FilePtr f(aFile_Open(path.c_str(), aFileModeRead));
    size_t size = 0, position = 0;
    char c;

    EXPECT_EQ(aFile_GetSize(f.get(), &size), aErrNone);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(aFile_GetSize(f.get(), nullptr), aErrParam);

    // Each step starts from the position the previous one left, so their order matters. Origin 0
    // counts from the start, 1 from the current position and 2 from the end. A refused seek leaves
    // the position alone: at 10, an offset of 1 from the end would be 11, which is outside, and
    // the position stays 10. The end itself is allowed.
    struct Step {
        int32_t offset;
        int origin;
        aErr code;
        size_t position;
    } steps[] = {
        {4, 0, aErrNone, 4},   {2, 1, aErrNone, 6},   {-6, 1, aErrNone, 0},
        {-1, 1, aErrRange, 0}, {0, 2, aErrNone, 10},  {1, 2, aErrRange, 10},
        {-10, 2, aErrNone, 0}, {11, 0, aErrRange, 0}, {10, 0, aErrNone, 10},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(aFile_Seek(f.get(), s.offset, s.origin), s.code) << s.offset << "/" << s.origin;
        EXPECT_EQ(aFile_GetPosition(f.get(), &position), aErrNone);
        EXPECT_EQ(position, s.position) << s.offset << "/" << s.origin;
    }
    EXPECT_EQ(aFile_Seek(f.get(), 3, 0), aErrNone);
    // Shows that reading starts at the position that was set, not just that the position is
    // reported.
    EXPECT_EQ(aFile_Read(f.get(), &c, 1, nullptr), aErrNone);
    EXPECT_EQ(c, '3');
}

TEST(aFile, ExistsDeleteAndClosedHandles) {
    TempDir dir;
    const std::string path = dir.file("gone.txt");
    writeFile(path, "x");
    EXPECT_TRUE(aFile_Exists(path.c_str()));
    EXPECT_FALSE(aFile_Exists(dir.path().c_str()));  // a directory is not a file
    EXPECT_FALSE(aFile_Exists(nullptr));

    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
    EXPECT_FALSE(aFile_Exists(path.c_str()));
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
    // An overlong path has its own code, so it is not mistaken for a file that is missing.
    EXPECT_EQ(aFile_Delete(std::string(5000, 'a').c_str()), aErrFileNameLength);
    EXPECT_EQ(aFile_Delete(dir.path().c_str()), aErrIO);  // a directory

    // Held as a plain pointer because the check is on what closing does to it: it becomes null,
    // and a second close is then refused instead of releasing the file twice.
    aFile* f = aFile_Open(dir.file("c.txt").c_str(), aFileModeWrite);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(aFile_Close(&f), aErrParam);
    EXPECT_EQ(aFile_Close(nullptr), aErrParam);
    char buffer[4];
    EXPECT_EQ(aFile_Read(nullptr, buffer, 4, nullptr), aErrParam);
    EXPECT_EQ(aFile_Seek(nullptr, 0, 0), aErrParam);
}

TEST(aFile, DeniedDeleteIsAPermissionError) {
    // Root is not held back by permission bits, so the delete would succeed.
    if (geteuid() == 0) GTEST_SKIP() << "root may delete from any directory";
    TempDir dir;
    const std::string path = dir.file("locked.txt");
    writeFile(path, "x");
    // Removing a name needs write permission on its directory, not on the file; 0500 takes that
    // away. The mode is restored below so that the directory can be emptied again.
    chmod(dir.path().c_str(), 0500);
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrPermission);
    chmod(dir.path().c_str(), 0700);
}

}  // namespace

// A link in place of the file is refused, a regular file is opened; the
// mode must be one of the three.
TEST(aFile, OpenNoFollowRefusesALink) {
    TempDir dir;
    writeFile(dir.file("real"), "text");
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    FilePtr real(aFile_OpenNoFollow(dir.file("real").c_str(), aFileModeRead));
    EXPECT_NE(real, nullptr);
    // Cleared so that the ELOOP checked below must come from the refused open.
    errno = 0;
    EXPECT_EQ(aFile_OpenNoFollow(dir.file("link").c_str(), aFileModeRead), nullptr);
    EXPECT_EQ(errno, ELOOP);
    // Opening for writing is the dangerous case, as following the link would empty the file behind
    // it. The text read next shows that it did not.
    EXPECT_EQ(aFile_OpenNoFollow(dir.file("link").c_str(), aFileModeWrite), nullptr);
    EXPECT_EQ(readFile(dir.file("real")), "text");
    EXPECT_EQ(aFile_OpenNoFollow(dir.file("real").c_str(), 7), nullptr);
}

// Each temporary file has a name of its own in the pattern asked for, is
// new and readable by others (0644), and counts as abandoned only once
// its writer has closed it; a link is never taken for one.
TEST(aFile, TemporaryFilesAreNewAndLockedWhileOpen) {
    TempDir dir;
    // A fixed mask makes the expected 0644 independent of the environment the test is started in.
    const mode_t saved_umask = umask(022);
    char first[aFILE_MAX_PATH + 1], second[aFILE_MAX_PATH + 1];
    FilePtr a(
        aFile_CreateTemporary(dir.path().c_str(), ".1300.bird.", ".part", first, sizeof(first)));
    FilePtr b(
        aFile_CreateTemporary(dir.path().c_str(), ".1300.bird.", ".part", second, sizeof(second)));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STRNE(first, second);
    const std::string name(first);
    const std::string stem = dir.path() + "/.1300.bird.";
    // Between the prefix and the five characters of ".part" stand 12 more, which make the name
    // unique.
    ASSERT_EQ(name.size(), stem.size() + 12 + 5);
    EXPECT_EQ(name.compare(0, stem.size(), stem), 0);
    EXPECT_EQ(name.substr(name.size() - 5), ".part");
    struct stat st;
    ASSERT_EQ(stat(first, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    umask(saved_umask);

    EXPECT_FALSE(aFile_RemoveAbandoned(first)) << "held by its writer";
    EXPECT_TRUE(aFile_Exists(first));
    // Closing ends the writer's hold, and the same call that was refused above now removes the
    // file.
    a.reset();
    EXPECT_TRUE(aFile_RemoveAbandoned(first));
    EXPECT_FALSE(aFile_Exists(first));
    ASSERT_EQ(symlink(second, dir.file(".link.part").c_str()), 0);
    EXPECT_FALSE(aFile_RemoveAbandoned(dir.file(".link.part").c_str()));
    EXPECT_TRUE(aFile_Exists(second)) << "a link is not followed";
    EXPECT_FALSE(aFile_RemoveAbandoned(dir.file("absent").c_str()));

    // Eight bytes cannot hold the directory and the name, and the failure is reported through
    // errno instead of a shortened path.
    char tiny[8];
    errno = 0;
    EXPECT_EQ(aFile_CreateTemporary(dir.path().c_str(), ".x.", ".part", tiny, sizeof(tiny)),
              nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(
        aFile_CreateTemporary(dir.file("no/such").c_str(), ".x.", ".part", first, sizeof(first)),
        nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// A clean-up of leftovers running beside a writer (two downloads of one
// build at once) never takes the writer's new file: a check for the lock
// apart from the removal let a file created between the two vanish (about
// once in 2000 creations).
TEST(aFile, CleanUpBesideAWriterNeverRemovesItsNewFile) {
    TempDir dir;
    std::atomic<bool> writing{true};
    // Lists the directory again and again and tries to remove each entry whose name starts with
    // ".x.", so many attempts fall just after a creation.
    std::thread cleaner([&] {
        while (writing) {
            DIR* listing = opendir(dir.path().c_str());
            if (!listing) return;
            while (const dirent* entry = readdir(listing))
                if (std::string(entry->d_name).rfind(".x.", 0) == 0)
                    aFile_RemoveAbandoned(dir.file(entry->d_name).c_str());
            closedir(listing);
        }
    });
    int lost = 0;
    int made = 0;
    // Ends after 40000 files or 20 seconds, whichever comes first, so a slow disk shortens the run
    // instead of stalling it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (; made < 40000 && std::chrono::steady_clock::now() < deadline; ++made) {
        char path[aFILE_MAX_PATH + 1];
        FilePtr file(aFile_CreateTemporary(dir.path().c_str(), ".x.", ".part", path, sizeof(path)));
        if (!file) {
            ADD_FAILURE() << "create: " << strerror(errno);
            // Leaves the loop but not the test: the thread still has to be stopped and joined,
            // since destroying a joinable std::thread ends the program.
            break;
        }
        // The file is still open at this point, so the cleaner must not have removed it.
        if (!aFile_Exists(path)) ++lost;
        // Removed by the writer itself while still open, so the directory stays small and each
        // round tests a new file.
        unlink(path);
    }
    // Must come before the join, as the cleaner loops until it sees this.
    writing = false;
    cleaner.join();
    EXPECT_EQ(lost, 0) << "of " << made << " new files";
}
