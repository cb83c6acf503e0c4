#pragma once
// CChannelLease: the agent process's one controller channel node.
//
// The controller offers few channel nodes, and an agent process uses one at
// a time: the Redfish client, the controller commands beside it and the
// audit trail all exchange over the one channel kept here. A lease holds
// that channel's node. Leases of one process share it: while any lease
// lives the node stays held, and the last lease to go gives it back.
// Nothing else in the agent opens a channel.
//
//     CChannelLease lease;              // the node held already, or one taken
//     if (lease.held())
//         Kelo::GetSecurityState(lease.channel());
//     lease.dropIfFailed();             // a failed exchange: start afresh
#include <QtGlobal>

#include <mutex>

#include "channelfault.h"

namespace KNAL {
class Channel;
}

class CChannelLease
{
public:
    // What taking the node came to.
    enum class Outcome {
        Held,       // the node is held
        NoNodeFree, // no node became free within the channel's retries
        NoDriver,   // the host has no channel driver
        Refused,    // the controller refused the channel
        Failed,     // the channel failed (its preparation, I/O, memory)
    };

    // Holds the process's node: the one some lease holds already, or one
    // taken within the channel's own retries, taken again while waitMs has
    // not passed (at least one try; none for kJoinOnly).
    explicit CChannelLease(qint64 waitMs = 0);
    static constexpr qint64 kJoinOnly = -1;
    // The last lease of the process gives the node back.
    ~CChannelLease();
    CChannelLease(const CChannelLease&) = delete;
    CChannelLease& operator=(const CChannelLease&) = delete;

    // Takes the node again where it was given back since (dropIfFailed, or
    // the channel found broken), within the same bounds as the constructor.
    Outcome renew(qint64 waitMs = 0);
    Outcome outcome() const { return m_outcome; }
    // What the outcome keeps a call from: none when the node is held, and
    // none without a driver or when the controller refused the channel (the
    // calls themselves answer those).
    CChannelFault fault() const;
    bool held() const { return m_outcome == Outcome::Held && nodeHeld(); }
    // The channel while its node is held, else null.
    KNAL::Channel* channel() const;
    // After an exchange on the node failed, which may leave the channel out
    // of step with the controller: the node is given back, and the next
    // lease or renew() takes a fresh one.
    void dropIfFailed();

    // Closes the process's channel now, whatever leases hold it: a new
    // Redfish client, or one whose transport was reset, starts on a fresh
    // channel, as the channel of its own it had before did. Leases take a
    // fresh node when renewed.
    static void giveBack();
    // The process's channel, lent to the Redfish client. It holds a node only
    // while a lease does.
    static KNAL::Channel& processChannel();
    // The process's channel holds a usable node.
    static bool nodeHeld();
    // What the process's channel came to when it last tried for a node (a
    // login opens one), without trying again; none when it holds one or has
    // not tried.
    static CChannelFault standingFault();
    // Leases alive in this process.
    static int leases();
    // Serialises the use of the process's channel by threads of the process
    // with its opening and closing.
    static std::recursive_mutex& mutex();

    // Marks, while it lives, that the process holds "kelorest.lock" (the
    // lock's guard holds one): other processes wait on the lock meanwhile,
    // so no user of the channel may wait for a node then. Users that would
    // take one join the node held (kJoinOnly) or keep their work for the
    // lock's release (afterRestLock).
    class RestLockHeld
    {
    public:
        RestLockHeld();
        // The last mark to go runs the work kept for the release.
        ~RestLockHeld();
        RestLockHeld(const RestLockHeld&) = delete;
        RestLockHeld& operator=(const RestLockHeld&) = delete;
    };
    static bool restLockHeld();
    // Runs `work` once the process gives "kelorest.lock" back (one piece of
    // work is kept: a second call before the release replaces it). True
    // when nothing was kept before.
    static bool afterRestLock(void (*work)());

    // Keeps the channel module up for a user that is lent the process's
    // channel and may open it itself (the Redfish client's transport, which
    // holds this before its client); at its end the channel is closed unless
    // a lease holds it. Every opening of the channel thus happens under a
    // module reference that outlives it.
    class ModuleUse
    {
    public:
        ModuleUse();
        ~ModuleUse();
        ModuleUse(const ModuleUse&) = delete;
        ModuleUse& operator=(const ModuleUse&) = delete;
    };

private:
    static Outcome take(qint64 waitMs);

    Outcome m_outcome = Outcome::NoNodeFree;
    int m_status = 0;
};
