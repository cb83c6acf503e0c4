#pragma once
// CHighSecurityOfflineDeployCommandExecutor: in the offline environment, takes
// the components that the install set "installset.json" on an attached virtual
// floppy lists, copies them from the offline boot image's packages folder into
// the fixed staging folder and logs each one with its parameters, waiting the
// set's time after it. It changes no record; it returns 0 when every listed
// component was deployed, 1 (having said why) otherwise.
#include <QList>
#include <QString>
#include <QStringList>

#include "commandexecutor.h"

struct InstallSetEntry
{
    QString fileName;
    QString executionParameters;
    int waitTimeSeconds = 0;
};

class CHighSecurityOfflineDeployCommandExecutor : public CCommandExecutor
{
public:
    CHighSecurityOfflineDeployCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                              bool offlineEnvironment);
    ~CHighSecurityOfflineDeployCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    static void getComponentListFromInstallSet(const QString& path, QList<InstallSetEntry>& entries);
    static void deployComponent(const QString& stagingFolder, const QString& fileName, const QStringList& parameters);

    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    bool m_offlineEnvironment;
};
