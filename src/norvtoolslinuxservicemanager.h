#pragma once
// CNorvToolsLinuxServiceManager: the Linux implementation of the service
// manager. It knows where the service's init script, unit file and program
// lie; the service's state comes from the installed script and the pid file
// only. Two installation variants, chosen on every call by
// checkLinuxOSVersion: the init script in "/etc/init.d/", or the systemd
// script and unit file enabled with systemctl.
#include <QString>

#include "norvtoolsservicemanager.h"

class CRISInterface;

class CNorvToolsLinuxServiceManager : public CNorvToolsServiceManager
{
public:
    explicit CNorvToolsLinuxServiceManager(CRISInterface& recordsView);

    int getServiceStatus() override;
    bool startService() override;
    bool stopService() override;
    // The argument is accepted and not used.
    bool installService(QString serviceArgument) override;
    bool unInstallService() override;
    QString installFailure() const override { return m_installFailure; }
    ~CNorvToolsLinuxServiceManager() override;
    // True when the systemd variant applies.
    virtual bool checkLinuxOSVersion();

    // The rule behind checkLinuxOSVersion: Red Hat Linux 7 or later, SUSE
    // Linux 15 or later (names exact, major version from the version text).
    static bool systemdVariantFor(const QString& osName, const QString& osVersion);

    CRISInterface& recordsView() const { return m_risInterface; }
    bool startRequested() const { return m_startRequested; }
    bool stopRequested() const { return m_stopRequested; }

private:
    // The pid of the running service from the pid file, or 0 when the file
    // is missing or names no live service (stale then holds what it names).
    static qint64 servicePid(QString& stale);
    bool installInitScript();
    bool installSystemdUnit();
    // Logs the cause of a failed install at the given level, keeps it for
    // installFailure, and returns true (the failure result).
    bool installFailed(bool error, const QString& cause);
    bool unInstallInitScript();
    bool unInstallSystemdUnit();

    CRISInterface& m_risInterface;
    bool m_startRequested;
    bool m_stopRequested;
    QString m_installFailure;
};
