#include "channellease.h"

#include <QElapsedTimer>

#include <atomic>

#include "knal.h"

namespace {

int s_leases = 0;
std::atomic<int> s_restLocks{0};
std::atomic<void (*)()> s_afterRestLock{nullptr};
const CHANNELPURPOSE kStatusPurpose = 8;

CChannelLease::Outcome outcomeOf(int status)
{
    switch (status) {
    case KNAL_OK: return CChannelLease::Outcome::Held;
    // The driver's answer when every node it tried was taken.
    case KNAL_ENOENT: return CChannelLease::Outcome::NoNodeFree;
    case KNAL_ENODEV: return CChannelLease::Outcome::NoDriver;
    case KNAL_EACCES: return CChannelLease::Outcome::Refused;
    default: return CChannelLease::Outcome::Failed;
    }
}

CChannelFault faultOf(CChannelLease::Outcome outcome, int status)
{
    switch (outcome) {
    case CChannelLease::Outcome::NoNodeFree: return CChannelFault::noNodeFree();
    case CChannelLease::Outcome::Failed: return CChannelFault::channelFailed(status);
    default: return CChannelFault();
    }
}

} // namespace

std::recursive_mutex& CChannelLease::mutex()
{
    static std::recursive_mutex m;
    return m;
}

KNAL::Channel& CChannelLease::processChannel()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    // Made once and kept for the process: the Redfish client keeps a pointer
    // to it. It is opened only under a module reference of a lease or a
    // ModuleUse, and closed before the last of those ends, so that the end of
    // the module never frees it under its users.
    static KNAL::Channel* channel = [] {
        // The wrapper makes a record at once: one of a purpose that is never
        // secure asks the controller nothing, and is closed again here.
        auto* made = new KNAL::Channel(kStatusPurpose);
        made->Close();
        return made;
    }();
    return *channel;
}

bool CChannelLease::nodeHeld()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    const KNAL::Channel& c = processChannel();
    return c.handle && KnalNeedsReset(c.handle) == 0;
}

CChannelFault CChannelLease::standingFault()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    const KNAL::Channel& c = processChannel();
    if (!c.handle || KnalGetChannelNumber(c.handle) >= 0 || c.lastStatus == KNAL_OK)
        return CChannelFault();
    return faultOf(outcomeOf(c.lastStatus), c.lastStatus);
}

int CChannelLease::leases()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return s_leases;
}

CChannelLease::Outcome CChannelLease::take(qint64 waitMs)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    KNAL::Channel& c = processChannel();
    QElapsedTimer waited;
    waited.start();
    int prepared = 0;
    for (;;) {
        if (nodeHeld())
            return Outcome::Held;
        if (waitMs < 0)
            return c.handle && c.lastStatus != KNAL_OK ? outcomeOf(c.lastStatus) : Outcome::Failed;
        if (!c.handle) {
            c.lastStatus = KnalCreateSpecial(&c.handle, 0);
            c.owned = c.handle != nullptr;
        }
        // Opens and prepares the driver channel, with the channel's own
        // retries while every node is taken.
        if (c.handle)
            c.lastStatus = KnalReset(c.handle);
        if (nodeHeld())
            return Outcome::Held;
        // A node was had but its preparation failed: prepared once more, as
        // an exchange's reset and retry would.
        if (c.lastStatus != KNAL_ENOENT && c.lastStatus != KNAL_ENODEV && c.lastStatus != KNAL_EACCES && ++prepared < 2)
            continue;
        const Outcome why = outcomeOf(c.lastStatus == KNAL_OK ? KNAL_EPIPE : c.lastStatus);
        if (why != Outcome::NoNodeFree || waited.elapsed() >= waitMs)
            return why;
    }
}

CChannelLease::CChannelLease(qint64 waitMs)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    KnalInitialize(nullptr);
    ++s_leases;
    m_outcome = take(waitMs);
    m_status = processChannel().lastStatus;
}

CChannelFault CChannelLease::fault() const
{
    return faultOf(m_outcome, m_status);
}

CChannelLease::~CChannelLease()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    if (--s_leases == 0)
        processChannel().Close();
    KnalTerminate();
}

CChannelLease::ModuleUse::ModuleUse()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    KnalInitialize(nullptr);
}

CChannelLease::ModuleUse::~ModuleUse()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    if (s_leases == 0)
        processChannel().Close();
    KnalTerminate();
}

CChannelLease::Outcome CChannelLease::renew(qint64 waitMs)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    m_outcome = take(waitMs);
    m_status = processChannel().lastStatus;
    return m_outcome;
}

KNAL::Channel* CChannelLease::channel() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return held() ? &processChannel() : nullptr;
}

void CChannelLease::giveBack()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    processChannel().Close();
}

void CChannelLease::dropIfFailed()
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    KNAL::Channel& c = processChannel();
    if (c.handle && c.lastStatus != KNAL_OK)
        c.Close();
}

CChannelLease::RestLockHeld::RestLockHeld()
{
    ++s_restLocks;
}

CChannelLease::RestLockHeld::~RestLockHeld()
{
    if (--s_restLocks > 0)
        return;
    // Outside every lock of this type: the work may take a node now.
    if (void (*work)() = s_afterRestLock.exchange(nullptr))
        work();
}

bool CChannelLease::restLockHeld()
{
    return s_restLocks.load() > 0;
}

bool CChannelLease::afterRestLock(void (*work)())
{
    return s_afterRestLock.exchange(work) == nullptr;
}
