#include "channelfault.h"

#include "constants.h"

const char* const CChannelFault::NO_NODE_FREE = "The Kelo controller channel is busy, please retry the command later.";

CChannelFault CChannelFault::lockHeld(qint64 pid, Holder holder)
{
    CChannelFault f(LockHeld);
    f.m_pid = pid > 0 ? pid : 0;
    f.m_holder = f.m_pid ? holder : UnknownHolder;
    return f;
}

CChannelFault CChannelFault::channelFailed(int status)
{
    CChannelFault f(ChannelFailed);
    f.m_status = status;
    return f;
}

QString CChannelFault::text() const
{
    switch (m_kind) {
    case None: return QString();
    case NoNodeFree: return QLatin1String(NO_NODE_FREE);
    case LockHeld:
        switch (m_holder) {
        case ServiceHolder:
            return QStringLiteral("The Kelo controller channel lock is held by the KAV service (pid %1), please "
                                  "retry the command later.")
                .arg(m_pid);
        case CommandHolder:
            return QStringLiteral("The Kelo controller channel lock is held by another KAV command (pid %1), please "
                                  "retry the command later.")
                .arg(m_pid);
        case OtherHolder:
            return QStringLiteral("The Kelo controller channel lock is held by process %1, please retry the command "
                                  "later.")
                .arg(m_pid);
        case UnknownHolder: break;
        }
        return QStringLiteral("The Kelo controller channel lock is held by another process, please retry the command "
                              "later.");
    case LockUnusable:
        return QStringLiteral("KAV cannot use its Kelo controller channel lock file %1/%2; see the log for the reason.")
            .arg(QLatin1String(KavConst::EngineTmpDir), QLatin1String(KavConst::RestLockFile));
    case ChannelFailed:
        return QStringLiteral("Communication to Kelo failed: the Kelo controller channel failed with error %1.")
            .arg(m_status);
    }
    return QString();
}

CChannelFaultError::CChannelFaultError(const CChannelFault& fault)
    : std::runtime_error(fault.text().toStdString())
    , m_fault(fault)
{
}
