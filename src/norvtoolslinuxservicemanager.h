#pragma once
// CNorvToolsLinuxServiceManager: the Linux implementation of the service
// manager. It keeps the records view and whether this object requested a
// start or a stop.
//
// First form: the status is read from the installed init script and the pid
// file; installing, removing, starting and stopping the service are not built
// yet and report failure (true) with a clear log line.
#include "norvtoolsservicemanager.h"

class CRISInterface;

class CNorvToolsLinuxServiceManager : public CNorvToolsServiceManager
{
public:
    explicit CNorvToolsLinuxServiceManager(CRISInterface& recordsView);

    int getServiceStatus() override;
    bool startService() override;
    bool stopService() override;
    bool installService(QString serviceArgument) override;
    bool unInstallService() override;
    ~CNorvToolsLinuxServiceManager() override;
    // True when the systemd variant applies; the host this build targets uses
    // the init script.
    virtual bool checkLinuxOSVersion();

    CRISInterface& recordsView() const { return m_risInterface; }
    bool startRequested() const { return m_startRequested; }
    bool stopRequested() const { return m_stopRequested; }

private:
    CRISInterface& m_risInterface;
    bool m_startRequested;
    bool m_stopRequested;
};
