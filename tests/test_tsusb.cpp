// USB device layer without a bus: family identification, argument checks
// and the kernel driver's node path (a pseudo-terminal stands in for the
// node, in a directory named by TESSAROID_DEVICE_DIR).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Tessaroid-C.h"
#include "aStreamUSB.h"
#include "tests_support.h"
#include "tsusb_driver.h"
#include "unix_streamusb.h"

namespace {

using testing_support::TempDir;
using Bytes = std::vector<uint8_t>;

// Each row sits on or next to an edge of the rule: 0x7FFF is the last product id accepted and
// 0x8000 the first refused. Vendor 0x24FE is one below the right one, and 0xFF24 has its two bytes
// swapped, which would catch a byte-order mistake.
TEST(TsusbIdentify, FamilyIsVendor24FFWithProductIdBelow8000) {
    struct Case {
        uint16_t vendor, product;
        bool member;
    };
    const Case cases[] = {
        {0x24FF, 0x0000, true},  {0x24FF, 0x000D, true},  {0x24FF, 0x7FFF, true},
        {0x24FF, 0x8000, false}, {0x24FF, 0x8001, false}, {0x24FF, 0xFFFF, false},
        {0x24FE, 0x000D, false}, {0xFF24, 0x000D, false}, {0x0000, 0x0000, false},
    };
    for (const Case& c : cases) {
        // The braces zero the rest of the descriptor, so the answer can depend only on the two ids
        // set below.
        libusb_device_descriptor d{};
        d.idVendor = c.vendor;
        d.idProduct = c.product;
        EXPECT_EQ(is_tessaroid_device(&d), c.member) << std::hex << c.vendor << ":" << c.product;
    }
    EXPECT_FALSE(is_tessaroid_device(nullptr));
}

TEST(TsusbArguments, BadArgumentsAndWrongStatesAreRefused) {
    // A non-null start value that is never dereferenced. It makes the null check below prove that
    // the call wrote the output even though it refused serial number 0.
    aStream* s = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateUSB(0, &s), aErrParam);
    EXPECT_EQ(s, nullptr) << "the output is nulled first";
    EXPECT_EQ(aStream_CreateUSB(0x1234, nullptr), aErrParam);

    uint8_t b = 0;
    EXPECT_EQ(tsusb_get_from_device(nullptr, &b), aErrParam);
    EXPECT_EQ(tsusb_write_to_device(nullptr, &b, 1), aErrParam);
    EXPECT_EQ(tsusb_open_tessaroid_device(nullptr, "00001234"), aErrParam);
    EXPECT_EQ(tsusb_close_tessaroid_device(nullptr), aErrParam);
    EXPECT_EQ(tsusb_get_state(nullptr), 0);
    // Destroy takes the address of the caller's pointer, so there are two null cases: a valid
    // address holding null, and no address at all.
    tsusb_device* none = nullptr;
    EXPECT_EQ(tsusb_destroy(&none), aErrParam);
    EXPECT_EQ(tsusb_destroy(nullptr), aErrParam);

    // A node-mode record that is not open: I/O is a mode error, closing is fine.
    tsusb_device* d = tsusb_create_usb(false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tsusb_get_state(d), kTsusbCreated);
    // The arguments are valid here, so the refusal comes from the state alone. The null buffer two
    // lines on gives aErrParam on the same unopened record, which shows that arguments are checked
    // before the mode.
    EXPECT_EQ(tsusb_get_from_device(d, &b), aErrMode);
    EXPECT_EQ(tsusb_write_to_device(d, &b, 1), aErrMode);
    EXPECT_EQ(tsusb_get_from_device(d, nullptr), aErrParam);
    EXPECT_EQ(tsusb_open_tessaroid_device(d, nullptr), aErrParam);
    EXPECT_EQ(tsusb_close_tessaroid_device(d), aErrNone);
    EXPECT_EQ(tsusb_destroy(&d), aErrNone);
    // A successful destroy also clears the caller's pointer, so no stale handle is left behind.
    EXPECT_EQ(d, nullptr);
}

// A directory of kernel-driver nodes for the test's lifetime.
class NodeDirectory : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* old = getenv(TSUSB_NODE_DIR_ENV);
        // The value is copied because the pointer from getenv may stop being valid once setenv
        // changes the same variable. hadOld_ keeps "unset" apart from "set but empty", which
        // saved_ alone cannot do.
        saved_ = old ? old : "";
        hadOld_ = old != nullptr;
        setenv(TSUSB_NODE_DIR_ENV, dir_.path().c_str(), 1);
    }
    void TearDown() override {
        // A test that closes the master itself must set master_ back to -1, or this would close
        // the same descriptor number a second time.
        if (master_ >= 0) close(master_);
        if (hadOld_)
            setenv(TSUSB_NODE_DIR_ENV, saved_.c_str(), 1);
        else
            unsetenv(TSUSB_NODE_DIR_ENV);
    }
    // A node for the serial number: a link to a raw pseudo-terminal whose
    // far end the test holds.
    void makeNode(const std::string& name) {
        // Call this at most once per test, since master_ holds a single descriptor. O_NOCTTY keeps
        // the terminal from becoming the controlling terminal of the test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        // grantpt and unlockpt have to come before the slave side is opened; a locked slave
        // refuses the open.
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        const std::string slave = ptsname(master_);
        const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // Without raw mode the line discipline would hold the reply back until a line end, and
        // would take bytes such as 0x17 as editing keys instead of data.
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        close(fd);
        ASSERT_EQ(symlink(slave.c_str(), dir_.file(name).c_str()), 0);
    }
    // Gives up after 300 waits of 10 ms, about three seconds, and returns whatever came until
    // then. A short result therefore means a timeout, an end of file or a read error, and the
    // caller's comparison reports it.
    Bytes readMaster(size_t n) {
        Bytes out;
        for (int polls = 0; out.size() < n && polls < 300; ++polls) {
            uint8_t buf[64];
            // select overwrites the set and may change the timeout, so both are built anew on each
            // pass.
            fd_set set;
            FD_ZERO(&set);
            FD_SET(master_, &set);
            timeval tv{0, 10000};
            if (select(master_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            const ssize_t got = read(master_, buf, sizeof buf);
            if (got <= 0) break;
            // The whole chunk is kept even when it goes past n. With n = 7 and nine bytes waiting,
            // nine come back, so surplus bytes make an equality check fail instead of going
            // unseen.
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    TempDir dir_;
    // -1 means no master is open, and TearDown then has nothing to close.
    int master_ = -1;
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(NodeDirectory, NodeNameCarriesEightHexDigits) {
    EXPECT_EQ(std::string(tsusb_node_directory()), dir_.path());
    // An empty regular file is enough here, because the check asks whether the name exists and not
    // whether a driver answers behind it.
    testing_support::writeFile(dir_.file("tessaroid.000012AB"), "");
    testing_support::writeFile(dir_.file("tessaroid.12CD"), "");
    // 0x12AB is padded to 000012AB and matches the first file. 0x12CD would need 000012CD, so the
    // short name 12CD is not found.
    EXPECT_TRUE(tsusb_is_kernel_driver_installed(0x12AB));
    EXPECT_FALSE(tsusb_is_kernel_driver_installed(0x12CD)) << "leading zeros are part of the name";
    EXPECT_FALSE(tsusb_is_kernel_driver_installed(0x40F5849A));
    unsetenv(TSUSB_NODE_DIR_ENV);
    // The same process saw the temporary directory a moment ago, so the variable is looked up on
    // each call and not remembered. TearDown puts the old value back afterwards.
    EXPECT_EQ(std::string(tsusb_node_directory()), "/dev");
}

TEST_F(NodeDirectory, StreamUsesTheNodeAndNeverLibusb) {
    makeNode("tessaroid.40F5849A");
    // The count is compared with its value before the call, not with zero, so holds taken
    // elsewhere in the process do not matter.
    const unsigned holders = Tessaroid_libusb_holders();
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &s), aErrNone);
    EXPECT_EQ(Tessaroid_libusb_holders(), holders) << "the node path took the libusb context";

    // Nothing waiting: not ready, and the read does not block.
    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);

    const Bytes request{0xAD, 0x00, 0x02, 0x03, 0x17, 0x01, 0x02};
    ASSERT_EQ(aStream_Write(s, request.data(), request.size()), aErrNone);
    EXPECT_EQ(readMaster(request.size()), request);

    const Bytes reply{0x02, 0x00, 0x02, 0x01, 0x17};
    // The cast matches the signed return type of write, where -1 means failure.
    ASSERT_EQ(write(master_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    Bytes got;
    // Reads one byte at a time and sleeps 1 ms whenever nothing is ready, for at most 1000 tries.
    // Another error ends the loop early, and the comparison below then shows how far the reply
    // got.
    for (int tries = 0; got.size() < reply.size() && tries < 1000; ++tries) {
        const aErr err = aStream_Read(s, &b, 1);
        if (err == aErrNone)
            got.push_back(b);
        else if (err != aErrNotReady)
            break;
        else
            usleep(1000);
    }
    EXPECT_EQ(got, reply);

    // The driver's end goes away: writes fail.
    close(master_);
    // Marks the descriptor as closed so that TearDown leaves it alone.
    master_ = -1;
    EXPECT_EQ(aStream_Write(s, request.data(), request.size()), aErrIO);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    EXPECT_EQ(s, nullptr);
}

TEST_F(NodeDirectory, NodeThatCannotBeOpenedIsAnIOError) {
    // A node that exists but cannot be opened: a socket (ENXIO).
    const std::string path = dir_.file("tessaroid.0000BEEF");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strcpy checks no bounds and sun_path is a small fixed array, so the length is checked first.
    // The strict comparison leaves room for the terminating zero.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing the socket does not remove the name that bind created, so the node stays in the
    // directory.
    close(fd);
    // Without this precondition the error below could come from somewhere other than opening the
    // node.
    ASSERT_TRUE(tsusb_is_kernel_driver_installed(0xBEEF));
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateUSB(0xBEEF, &s), aErrIO);
    EXPECT_EQ(s, nullptr);
}

TEST(TsusbContext, RetiredContextLivesUntilItsLastHolderLetsGo) {
    libusb_context* first = Tessaroid_libusb_hold();
    if (!first) GTEST_SKIP() << "libusb cannot start here (no USB file system)";
    // Subtracts the hold just taken, so base is the count the test must return to at the end.
    const unsigned base = Tessaroid_libusb_holders() - 1;
    libusb_context* again = Tessaroid_libusb_hold();
    EXPECT_EQ(again, first);
    Tessaroid_libusb_exit();
    // The two holds on first are still counted after the exit, and the hold on the fresh context
    // makes three: the count covers retired and current contexts together.
    EXPECT_EQ(Tessaroid_libusb_holders(), base + 2) << "exit dropped holds";
    libusb_context* fresh = Tessaroid_libusb_hold();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(Tessaroid_libusb_holders(), base + 3);
    // The retired context still works for its holders.
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(first, &list);
    EXPECT_GE(n, 0);
    if (n >= 0) libusb_free_device_list(list, 1);
    // Each hold is given back with the context it was taken on. first and again are the same
    // pointer but stand for two holds, so both releases are needed.
    Tessaroid_libusb_release(first);
    Tessaroid_libusb_release(again);
    Tessaroid_libusb_release(fresh);
    EXPECT_EQ(Tessaroid_libusb_holders(), base);
    Tessaroid_libusb_exit();
}

// The neutral refresh the update flows use retires the context the same
// way: a fresh one for the next request, the old one kept for its holder.
TEST(TsusbContext, RefreshStartsAFreshContextForTheNextRequest) {
    libusb_context* held = Tessaroid_libusb_hold();
    if (!held) GTEST_SKIP() << "libusb cannot start here (no USB file system)";
    const unsigned holders = Tessaroid_libusb_holders();
    EXPECT_EQ(aStream_RefreshUSB(), aErrNone);
    EXPECT_EQ(Tessaroid_libusb_holders(), holders) << "the refresh dropped a hold";
    libusb_context* fresh = Tessaroid_libusb_hold();
    ASSERT_NE(fresh, nullptr);
    // held has not been released yet, so its address cannot have been reused and different
    // pointers really mean different contexts.
    EXPECT_NE(fresh, held) << "the next request still gets the old context";
    Tessaroid_libusb_release(fresh);
    Tessaroid_libusb_release(held);
    Tessaroid_libusb_exit();
}

}  // namespace
