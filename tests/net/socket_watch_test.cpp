#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_watch.h"
#include "support/coro_test.h"

namespace {

// A connected pair of local stream sockets: `mine` is watched, `theirs` writes to it.
struct SocketPair {
    int mine = -1;
    int theirs = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        mine = fds[0];
        theirs = fds[1];
    }
    ~SocketPair() {
        for (int fd : {mine, theirs})
            if (fd >= 0)
                ::close(fd);
    }
    void send() const { ASSERT_EQ(::write(theirs, "x", 1), 1); }
    void drain() const {
        char buf[64];
        while (::read(mine, buf, sizeof buf) > 0) {
        }
    }
};

} // namespace

TEST(SocketWatch, ManySocketsEachGetTheirOwnEvents) {
    constexpr int kCount = 40;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<SocketWatch>> watches;
    std::vector<int> reads(kCount), writes(kCount);
    for (int i = 0; i < kCount; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        const SocketPair* p = pairs.back().get();
        watches.push_back(std::make_unique<SocketWatch>(
            p->mine, [&reads, p, i] { ++reads[i], p->drain(); }, [&writes, i] { ++writes[i]; }));
    }
    processEvents(50);
    EXPECT_EQ(reads, std::vector<int>(kCount, 0)); // nothing to read, writing not watched
    EXPECT_EQ(writes, std::vector<int>(kCount, 0));

    for (int i = 1; i < kCount; i += 2)
        pairs[i]->send();
    watches[4]->setWriteEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return reads[kCount - 1] == 1 && writes[4] > 0; }));
    watches[4]->setWriteEnabled(false);
    processEvents(50);
    const int writesOfFour = writes[4];
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(reads[i], i % 2) << i; // read once each: the handler drained the socket
        if (i != 4) {
            EXPECT_EQ(writes[i], 0) << i;
        }
    }
    processEvents(50);
    EXPECT_EQ(writes[4], writesOfFour); // disabled again

    // A hang-up counts as readable.
    ::close(std::exchange(pairs[0]->theirs, -1));
    ASSERT_TRUE(waitUntil([&] { return reads[0] > 0; }));
}

TEST(SocketWatch, AHandlerMayDestroyItsWatchAndNothingIsCalledAfterwards) {
    SocketPair pair;
    std::unique_ptr<SocketWatch> watch;
    int reads = 0, writes = 0;
    watch = std::make_unique<SocketWatch>(
        pair.mine, [&] { ++reads, watch.reset(); }, [&] { ++writes; });
    watch->setWriteEnabled(true);
    pair.send(); // readable and writable in the same round: reading comes first
    ASSERT_TRUE(waitUntil([&] { return reads > 0; }));
    processEvents(50);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(writes, 0);

    // A socket number freed by a library's own close and taken by a new socket: the old watch,
    // told so, leaves the new socket's watch alone.
    SocketPair first;
    int firstReads = 0;
    auto old = std::make_unique<SocketWatch>(
        first.mine, [&] { ++firstReads; }, [] {});
    const int number = first.mine;
    ::close(std::exchange(first.mine, -1));
    SocketPair second;
    ASSERT_EQ(second.mine, number); // the lowest free number again
    int secondReads = 0;
    SocketWatch fresh(
        second.mine, [&] { ++secondReads, second.drain(); }, [] {});
    old->socketClosed();
    old.reset();
    second.send();
    ASSERT_TRUE(waitUntil([&] { return secondReads == 1; }));
    EXPECT_EQ(firstReads, 0);
}
