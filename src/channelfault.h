#pragma once
// Why a controller call found no way to the controller: every channel node
// taken, "kelorest.lock" kept by another process past its bound, the lock
// file unusable, or the channel itself failing. Each is told as what it is:
// only the first two pass by themselves and say to retry later.
#include <QString>
#include <QtGlobal>

#include <stdexcept>

class CChannelFault
{
public:
    enum Kind {
        None,
        NoNodeFree,    // no channel node became free within the channel's retries
        LockHeld,      // another process kept the REST lock past the bound
        LockUnusable,  // the REST lock file cannot be opened or locked
        ChannelFailed, // the channel failed (its preparation, I/O, memory, time-out)
    };
    // Who kept the REST lock, as far as can be told.
    enum Holder { UnknownHolder, ServiceHolder, CommandHolder, OtherHolder };

    CChannelFault() = default;
    static CChannelFault noNodeFree() { return CChannelFault(NoNodeFree); }
    // pid 0 when the holder is not known.
    static CChannelFault lockHeld(qint64 pid, Holder holder);
    static CChannelFault lockUnusable() { return CChannelFault(LockUnusable); }
    // status: the channel's errno-style code.
    static CChannelFault channelFailed(int status);

    Kind kind() const { return m_kind; }
    explicit operator bool() const { return m_kind != None; }
    // The condition passes by itself: a later try may get through.
    bool passes() const { return m_kind == NoNodeFree || m_kind == LockHeld; }
    int status() const { return m_status; }
    qint64 holderPid() const { return m_pid; }
    Holder holder() const { return m_holder; }
    // What the user is told (and the log with it).
    QString text() const;

    static const char* const NO_NODE_FREE;

private:
    explicit CChannelFault(Kind kind) : m_kind(kind) {}

    Kind m_kind = None;
    int m_status = 0;
    qint64 m_pid = 0;
    Holder m_holder = UnknownHolder;
};

// A controller read or write that the channel fault above kept from the
// controller; what() is the fault's text.
class CChannelFaultError : public std::runtime_error
{
public:
    explicit CChannelFaultError(const CChannelFault& fault);
    const CChannelFault& fault() const { return m_fault; }

private:
    CChannelFault m_fault;
};
