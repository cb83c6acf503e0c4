// The process's one channel node and the REST lock's guard: leases of one
// process share one node and the last one gives it back, whichever way its
// scope ends; a lease that finds no node says so as its outcome; the guard
// gives the lock back when an exception passes.
#include "rest_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

#include "channellease.h"
#include "knal.h"

using resttest::RestTest;

namespace {

class ChannelLeaseTest : public RestTest
{
protected:
    // Adds up connected() over nodes 0 to 3, so 1 means that the live leases share a single node
    // and 2 would mean that one had opened its own.
    int connectedNodes() const
    {
        int n = 0;
        for (int node = 0; node < 4; ++node)
            n += emu->connected(node);
        return n;
    }
};

TEST_F(ChannelLeaseTest, LeasesShareOneNodeAndTheLastGivesItBack)
{
    {
        CChannelLease first;
        ASSERT_TRUE(first.held());
        ASSERT_NE(first.channel(), nullptr);
        // Taken once the first lease is up: the second must leave this count as it is.
        const uint64_t opened = emu->connectionsAccepted();
        {
            // The audit trail's lease beside the client's, say.
            CChannelLease second;
            EXPECT_TRUE(second.held());
            EXPECT_EQ(second.channel(), first.channel());
            EXPECT_EQ(emu->connectionsAccepted(), opened) << "a second lease took a node of its own";
            EXPECT_EQ(CChannelLease::leases(), 2);
        }
        EXPECT_TRUE(first.held()) << "the second lease's end gave back the node the first holds";
        EXPECT_EQ(connectedNodes(), 1);
    }
    // The emulator's side is given up to kEventBoundMs to see the node released, while nodeHeld()
    // and leases() must be right at once.
    EXPECT_TRUE(emu->waitIdle(kavtest::kEventBoundMs)) << "the last lease kept its node";
    EXPECT_FALSE(CChannelLease::nodeHeld());
    EXPECT_EQ(CChannelLease::leases(), 0);
}

TEST_F(ChannelLeaseTest, AnExceptionThroughTheScopeGivesTheNodeBack)
{
    try {
        CChannelLease lease;
        ASSERT_TRUE(lease.held());
        // Unwinding runs the lease's destructor before the handler, so the checks after the try
        // block see the state with no lease alive.
        throw std::runtime_error("the call failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(emu->waitIdle(kavtest::kEventBoundMs)) << "the node outlived its lease";
    EXPECT_EQ(CChannelLease::leases(), 0);
}

TEST_F(ChannelLeaseTest, AFailedExchangeGivesTheNodeBackAndRenewTakesAnother)
{
    CChannelLease lease;
    ASSERT_TRUE(lease.held());
    // The count with one node opened; renew() must raise it by exactly one, so 1 here would give 2
    // at the end.
    const uint64_t opened = emu->connectionsAccepted();
    lease.dropIfFailed();
    EXPECT_TRUE(lease.held()) << "a node whose exchanges succeeded is kept";
    // Writing a failure status into the channel plays a failed exchange: the same dropIfFailed()
    // call that kept the node a moment ago now gives it up, and channel() turns null.
    lease.channel()->lastStatus = KNAL_EPROTO;
    lease.dropIfFailed();
    EXPECT_FALSE(lease.held());
    EXPECT_EQ(lease.channel(), nullptr);
    EXPECT_TRUE(emu->waitIdle(kavtest::kEventBoundMs));
    EXPECT_EQ(lease.renew(), CChannelLease::Outcome::Held);
    EXPECT_TRUE(lease.held());
    EXPECT_EQ(emu->connectionsAccepted(), opened + 1);
}

TEST_F(ChannelLeaseTest, ANodeNotHadIsTheOutcome)
{
    struct Case
    {
        const char* what;
        keloemu::NodeMode mode;
        CChannelLease::Outcome outcome;
    } cases[] = {
        {"every node taken", keloemu::NodeMode::Busy, CChannelLease::Outcome::NoNodeFree},
        {"every node refused", keloemu::NodeMode::Denied, CChannelLease::Outcome::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int n = 0; n < 4; ++n)
            emu->setNodeMode(n, c.mode);
        {
            CChannelLease lease;
            EXPECT_EQ(lease.outcome(), c.outcome);
            EXPECT_FALSE(lease.held());
            EXPECT_EQ(lease.channel(), nullptr);
        }
        for (int n = 0; n < 4; ++n)
            emu->setNodeMode(n, keloemu::NodeMode::Open);
        // The lease that got no node has ended; a new one must start afresh, with no NoNodeFree or
        // Refused left over in the process.
        CChannelLease lease;
        EXPECT_TRUE(lease.held()) << "a node freed since is taken";
    }
}

TEST_F(ChannelLeaseTest, TheRestLockGuardGivesTheLockBackWhenAnExceptionPasses)
{
    const QByteArray path = QFile::encodeName(CRISAdapter::restLockPath());
    const auto takenElsewhere = [&] {
        // Another open file description, as another process has.
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
        // LOCK_NB makes the call return at once instead of waiting for the guard. The result is
        // true when this second description could take the lock, so false is expected while the
        // guard lives and true after it.
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        // The close above also drops a lock just taken, so a probe leaves nothing held for the
        // next one.
        return free;
    };
    try {
        const CRISAdapter::RestLock lock(adapter());
        ASSERT_TRUE(lock.held());
        EXPECT_FALSE(takenElsewhere());
        throw std::runtime_error("the call failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(takenElsewhere()) << "the lock stayed held after the exception";
}

} // namespace
