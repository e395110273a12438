// Local message sockets: each message arrives whole and in order, a longer
// one than the buffer reports its size; a name has one listener, and
// nobody listening, a peer that has gone and a full socket are reported;
// a listener of another user is never connected to.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aLocalSocket.h"

namespace {

std::string sName(const char* what) {
    return "tessaroid-test-" + std::to_string(getpid()) + "-" + what;
}

// A listener and one connection to it, both ends.
struct Pair {
    explicit Pair(const char* what) {
        listener = aLocalSocket_Listen(sName(what).c_str());
        client = aLocalSocket_Connect(sName(what).c_str());
        server = aLocalSocket_Accept(listener);
    }
    ~Pair() {
        aLocalSocket_Close(&client);
        aLocalSocket_Close(&server);
        aLocalSocket_Close(&listener);
    }
    bool ok() const { return listener >= 0 && client >= 0 && server >= 0; }
    int listener = -1, client = -1, server = -1;
};

}  // namespace

TEST(LocalSocket, MessagesArriveWholeAndInOrder) {
    Pair p("order");
    ASSERT_TRUE(p.ok());
    uint8_t buffer[8];
    size_t size = 0;
    EXPECT_EQ(aLocalSocket_Receive(p.server, buffer, sizeof buffer, &size), aErrNotReady);
    bool ready[2] = {true, true};
    const int both[2] = {p.server, p.client};
    EXPECT_EQ(aLocalSocket_Poll(both, ready, 2, 0), aErrNotReady);

    const std::vector<std::vector<uint8_t>> sent = {{1}, {2, 3, 4}, {5, 6}};
    for (const auto& m : sent)
        ASSERT_EQ(aLocalSocket_Send(p.client, m.data(), m.size(), 0), aErrNone);
    ASSERT_EQ(aLocalSocket_Poll(both, ready, 2, 5000), aErrNone);
    EXPECT_TRUE(ready[0]);
    EXPECT_FALSE(ready[1]);
    for (const auto& m : sent) {
        ASSERT_EQ(aLocalSocket_Receive(p.server, buffer, sizeof buffer, &size), aErrNone);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), m);
    }
    EXPECT_EQ(aLocalSocket_Receive(p.server, buffer, sizeof buffer, &size), aErrNotReady);

    // A message longer than the buffer: its first bytes, and its whole size.
    const uint8_t longer[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    ASSERT_EQ(aLocalSocket_Send(p.server, longer, sizeof longer, 0), aErrNone);
    ASSERT_EQ(aLocalSocket_Poll(&p.client, ready, 1, 5000), aErrNone);
    ASSERT_EQ(aLocalSocket_Receive(p.client, buffer, sizeof buffer, &size), aErrNone);
    EXPECT_EQ(size, sizeof longer);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof buffer),
              std::vector<uint8_t>(longer, longer + sizeof buffer));
}

TEST(LocalSocket, ANameHasOneListenerAndNobodyThereIsReported) {
    const std::string name = sName("name");
    EXPECT_EQ(aLocalSocket_Connect(name.c_str()), -1);
    int listener = aLocalSocket_Listen(name.c_str());
    ASSERT_GE(listener, 0);
    EXPECT_EQ(aLocalSocket_Listen(name.c_str()), -1) << "a name taken twice";
    EXPECT_EQ(aLocalSocket_Accept(listener), -1) << "nobody connected";
    aLocalSocket_Close(&listener);
    EXPECT_EQ(listener, -1);
    EXPECT_EQ(aLocalSocket_Connect(name.c_str()), -1);
    // The name is free again once its listener has gone.
    listener = aLocalSocket_Listen(name.c_str());
    EXPECT_GE(listener, 0);
    aLocalSocket_Close(&listener);
    EXPECT_EQ(aLocalSocket_Listen(""), -1);
    EXPECT_EQ(aLocalSocket_Connect(nullptr), -1);
}

TEST(LocalSocket, APeerThatHasGoneOrHasNoRoomIsReported) {
    {
        Pair p("full");
        ASSERT_TRUE(p.ok());
        // Nobody reads: the socket fills, and a send then finds no room in
        // its time.
        const std::vector<uint8_t> batch(4096, 0x5A);
        aErr err = aErrNone;
        for (int i = 0; i < 100000 && err == aErrNone; ++i)
            err = aLocalSocket_Send(p.client, batch.data(), batch.size(), 0);
        EXPECT_EQ(err, aErrNotReady);
        EXPECT_EQ(aLocalSocket_Send(p.client, batch.data(), batch.size(), 20), aErrNotReady);
    }
    Pair p("gone");
    ASSERT_TRUE(p.ok());
    aLocalSocket_Close(&p.client);
    bool ready = false;
    ASSERT_EQ(aLocalSocket_Poll(&p.server, &ready, 1, 5000), aErrNone);
    EXPECT_TRUE(ready) << "a hang-up wakes the sleeper";
    uint8_t buffer[4];
    size_t size = 0;
    EXPECT_EQ(aLocalSocket_Receive(p.server, buffer, sizeof buffer, &size), aErrIO);
    EXPECT_EQ(aLocalSocket_Send(p.server, buffer, sizeof buffer, 0), aErrIO);
}

// Another user's program that took a server's name is not reached: its
// replies could be anything. Needs root to run the listener as nobody.
TEST(LocalSocket, AListenerOfAnotherUserIsNeverConnectedTo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const std::string name = sName("user");
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        close(hold[1]);
        const char ok =
            setgid(65534) == 0 && setuid(65534) == 0 && aLocalSocket_Listen(name.c_str()) >= 0
                ? 'y'
                : 'n';
        (void)!write(ready[1], &ok, 1);
        char end;
        (void)!read(hold[0], &end, 1);  // until the test lets go
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    if (ok == 'y') {
        int socket = aLocalSocket_Connect(name.c_str());
        EXPECT_EQ(socket, -1) << "connected to another user's listener";
        aLocalSocket_Close(&socket);
    }
    close(hold[1]);
    close(ready[0]);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(ok, 'y') << "the listener of another user could not be made";
    // This user's own listener under the same kind of name is reached.
    Pair own("own-user");
    EXPECT_TRUE(own.ok());
}
