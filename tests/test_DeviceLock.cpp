// The lock that keeps a second updater off a device: between processes,
// between threads of one process, when its holder dies, and against what
// another user may plant where the lock file goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "DeviceLock.h"
#include "RecordingDisplay.h"
#include "tests_support.h"

namespace {

// Has hexadecimal letters in it, so the upper-case form expected in file names and messages is
// tested too.
constexpr uint32_t kSerial = 0x40F5849A;

// Gives each test a lock directory of its own by pointing the environment variable at a fresh
// temporary folder, so the tests cannot meet a lock taken elsewhere on the machine. The variable
// must be set before the first DeviceLock of a test is built.
class DeviceLockTest : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* before = getenv(DEVICE_LOCK_DIR_ENV);
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        saved = before ? before : "";
        setenv(DEVICE_LOCK_DIR_ENV, dir.path().c_str(), 1);
    }
    void TearDown() override { setenv(DEVICE_LOCK_DIR_ENV, saved.c_str(), 1); }
    // Has to spell the name exactly as DeviceLock does, or the planted files would lie where
    // nobody looks. The serial is padded to eight upper-case digits, so kSerial ends the name in
    // 40F5849A.lock.
    std::string lockFile(uint32_t serial = kSerial) const {
        char name[64];
        snprintf(name, sizeof name, "tessaroid-updater-%08X.lock", serial);
        return dir.file(name);
    }

    testing_support::TempDir dir;
    std::string saved;
};

// A child that takes the lock of `serial`, tells its state on the pipe and
// then waits to be killed (hold) or exits.
struct Child {
    // Stays -1 until fork succeeds. The destructor signals only positive values, since kill with
    // -1 would reach every process the user may signal.
    pid_t pid = -1;
    int out = -1;
    char state = 0;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Reaps the child, so no zombie outlives the test.
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

char sStateLetter(DeviceLock::State s) {
    return s == DeviceLock::State::Held ? 'H' : s == DeviceLock::State::Taken ? 'T' : 'U';
}

// Returns nothing because the ASSERT macros need a void function; results come back in `c`. The
// child sends one state letter and then the raw pid of the holder, and the parent reads them in
// that order. Both reads block, so on return the child has already tried the lock.
void sStartChild(Child& c, uint32_t serial, bool hold) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    c.pid = fork();
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
        close(p[0]);
        DeviceLock lock(serial);
        char letter = sStateLetter(lock.state());
        pid_t holder = lock.holder();
        if (write(p[1], &letter, 1) != 1 || write(p[1], &holder, sizeof holder) != sizeof holder)
            _exit(2);
        while (hold) pause();
        // Leaves without running destructors or exit handlers, so the copies of the test's objects
        // that fork made in the child do not clean up what the parent still uses.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of a
    // read that waits forever.
    close(p[1]);
    c.out = p[0];
    pid_t holder = 0;
    ASSERT_EQ(read(c.out, &c.state, 1), 1);
    ASSERT_EQ(read(c.out, &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
    // Callers that expect a refusal hold the lock in the test process itself, so the reported
    // holder must be this pid.
    if (c.state == 'T') {
        EXPECT_EQ(holder, getpid());
    }
}

TEST_F(DeviceLockTest, AnotherProcessIsRefusedAndToldWhoHoldsTheDevice) {
    {
        // Lives only to the end of the inner block; the child started after it must then find the
        // device free.
        DeviceLock held(kSerial);
        ASSERT_EQ(held.state(), DeviceLock::State::Held) << held.problem();
        Child same, other;
        sStartChild(same, kSerial, false);
        EXPECT_EQ(same.state, 'T') << "the holder's pid is checked in sStartChild";
        sStartChild(other, kSerial + 1, false);
        EXPECT_EQ(other.state, 'H') << "another device is free";
    }
    Child after;
    sStartChild(after, kSerial, false);
    EXPECT_EQ(after.state, 'H') << "released with its holder";
}

// Two objects in one process stand in for two threads. A plain POSIX record lock belongs to the
// process and would let the second one in.
TEST_F(DeviceLockTest, ThreadsOfOneProcessAreKeptApart) {
    auto first = std::make_unique<DeviceLock>(kSerial);
    ASSERT_EQ(first->state(), DeviceLock::State::Held);
    const DeviceLock second(kSerial);
    EXPECT_EQ(second.state(), DeviceLock::State::Taken);
    EXPECT_EQ(second.holder(), getpid());
    // Released while `second` still exists, which shows that a refused object keeps no claim on
    // the device.
    first.reset();
    EXPECT_EQ(DeviceLock(kSerial).state(), DeviceLock::State::Held);
}

TEST_F(DeviceLockTest, AKilledHolderLeavesTheDeviceFree) {
    Child holder;
    {
        // The child holds it until killed.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        holder.pid = fork();
        ASSERT_GE(holder.pid, 0);
        if (holder.pid == 0) {
            close(p[0]);
            DeviceLock lock(kSerial);
            const char letter = sStateLetter(lock.state());
            if (write(p[1], &letter, 1) != 1) _exit(2);
            // pause returns after a handled signal, so it is called again until SIGKILL ends the
            // process.
            for (;;) pause();
        }
        close(p[1]);
        holder.out = p[0];
        // Waits for the letter, so the parent cannot try the lock before the child has it.
        ASSERT_EQ(read(holder.out, &holder.state, 1), 1);
        ASSERT_EQ(holder.state, 'H');
    }
    {
        const DeviceLock refused(kSerial);
        EXPECT_EQ(refused.state(), DeviceLock::State::Taken);
        EXPECT_EQ(refused.holder(), holder.pid);
    }
    // SIGKILL lets no destructor run, so the lock must go free through the end of the process
    // alone.
    kill(holder.pid, SIGKILL);
    waitpid(holder.pid, nullptr, 0);
    // The child is already reaped; without this, ~Child would signal a pid that the system may
    // have given to another process.
    holder.pid = -1;
    EXPECT_EQ(DeviceLock(kSerial).state(), DeviceLock::State::Held);
}

TEST_F(DeviceLockTest, TheRefusalNamesTheDeviceAndTheHolder) {
    const DeviceLock held(kSerial);
    const DeviceLock refused(kSerial);
    RecordingDisplay display;
    EXPECT_TRUE(DeviceLockHeld(held, kSerial, display));
    EXPECT_FALSE(DeviceLockHeld(refused, kSerial, display));
    // One error after both calls: the granted lock reported nothing.
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0], "Device [40F5849A] is being updated by another updater (pid " +
                                     std::to_string(getpid()) + ")");
}

// What another user may leave where the lock file goes is never followed,
// opened into or waited on: the update is refused with the reason.
TEST_F(DeviceLockTest, NothingPlantedInPlaceOfTheLockFileIsUsed) {
    // The target of both links. Its four bytes and its mode are compared at the end, to show that
    // nothing was written or changed through a link.
    const std::string victim = dir.file("victim");
    { std::ofstream(victim) << "keep"; }
    const struct {
        const char* what;
        std::function<int(const std::string&)> plant;  // 0 when planted
    } plants[] = {
        {"symbolic link",
         [&](const std::string& at) { return symlink(victim.c_str(), at.c_str()); }},
        {"hard link", [&](const std::string& at) { return link(victim.c_str(), at.c_str()); }},
        {"FIFO", [](const std::string& at) { return mkfifo(at.c_str(), 0666); }},
        {"directory", [](const std::string& at) { return mkdir(at.c_str(), 0777); }},
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        const std::string at = lockFile();
        ASSERT_EQ(p.plant(at), 0);
        // Built anew for each plant. With the FIFO, an open that waited for a peer would hang the
        // test here.
        const DeviceLock lock(kSerial);
        EXPECT_EQ(lock.state(), DeviceLock::State::Unavailable);
        EXPECT_NE(lock.problem().find(at), std::string::npos) << lock.problem();
        RecordingDisplay display;
        EXPECT_FALSE(DeviceLockHeld(lock, kSerial, display));
        ASSERT_EQ(display.errors.size(), 1u);
        EXPECT_EQ(display.errors[0].rfind("Device [40F5849A] cannot be locked for the update: ", 0),
                  0u)
            << display.errors[0];
        // unlink removes the links and the FIFO but fails on a directory, which rmdir then takes,
        // so the next plant finds the place empty. The victim keeps its own name throughout.
        if (unlink(at.c_str()) != 0) rmdir(at.c_str());
    }
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~0022u) << "its mode was changed";
}

// A lock directory that others could empty, or a link in its place, is
// refused: a lock file removed under its holder keeps nobody out.
TEST_F(DeviceLockTest, ADirectoryThatOthersCouldEmptyIsRefused) {
    const std::string open = dir.file("open");
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // mkdir trims its mode by the umask, so chmod is needed to make the directory really writable
    // for everyone.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string sticky = dir.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    // The sticky bit lets only the owner of a file, the owner of the directory or root remove it,
    // so other users cannot pull the lock file away.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string linked = dir.file("linked");
    // Leads to the directory that is accepted under its own name, so the refusal can only come
    // from the link.
    ASSERT_EQ(symlink(sticky.c_str(), linked.c_str()), 0);
    const struct {
        const std::string& directory;
        DeviceLock::State expected;
    } cases[] = {
        {open, DeviceLock::State::Unavailable},
        {linked, DeviceLock::State::Unavailable},
        {sticky, DeviceLock::State::Held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        setenv(DEVICE_LOCK_DIR_ENV, c.directory.c_str(), 1);
        // The temporary is destroyed at the end of the statement, so no lock is carried into the
        // next case.
        EXPECT_EQ(DeviceLock(kSerial).state(), c.expected);
    }
}

}  // namespace
