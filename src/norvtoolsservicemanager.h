#pragma once
// CNorvToolsServiceManager: install, uninstall, start, stop and status of the
// agent's system service. The bool operations return false on success and
// true on failure. The factory builds one implementation per group of
// executors and shares it among them, so a start or stop requested by one of
// them is seen by the status queries of the others.
#include <QString>

class CNorvToolsServiceManager
{
public:
    // Results of getServiceStatus; callers compare against these values.
    enum ServiceStatus {
        ServiceStatusRunning = 8,
        ServiceStatusStopped = 9,
        ServiceStatusNotRegistered = 10,
        ServiceStatusStartRequested = 12,
        ServiceStatusStopRequested = 13,
    };

    virtual int getServiceStatus() = 0;
    virtual bool startService() = 0;
    virtual bool stopService() = 0;
    virtual bool installService(QString serviceArgument) = 0;
    virtual bool unInstallService() = 0;
    // Why the last installService failed, as one line for the user; empty
    // when it succeeded or the implementation cannot tell.
    virtual QString installFailure() const { return QString(); }
    virtual ~CNorvToolsServiceManager() = default;
};
