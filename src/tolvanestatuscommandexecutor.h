#pragma once
// CTolvaneStatusCommandExecutor: the status command of the controller-queued
// mode: the status block, then an inventory report of its own from the
// controller's expanded update task queue and component repository.
#include <QList>
#include <QMap>
#include <QString>

#include "commandexecutor.h"
#include "hintent.h"

class CRISAdapter;

class CTolvaneStatusCommandExecutor : public CCommandExecutor
{
public:
    CTolvaneStatusCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, bool offlineEnvironment,
                                  bool serverSettings, CRISAdapter& adapter);
    ~CTolvaneStatusCommandExecutor() override;

    // Always 0: a collection that cannot be read yields an empty report.
    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    bool serverSettings() const { return m_serverSettings; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }

private:
    void getExpandedUpdateTask();
    void getExpandedComponentInfo();
    void printResultOnConsole();

    bool m_offlineEnvironment;
    bool m_serverSettings;
    CRISAdapter* mp_risAdapter;
    int m_queuedCount = 0;
    int m_agentUpdatableCount = 0;
    int m_controllerUpdatableCount = 0;
    int m_uefiUpdatableCount = 0;
    int m_rebootRequired = 0;
    QMap<QString, HSharedPtr> m_components; // summary by component file name
    QList<QString> m_queuedFileNames;       // queue order, duplicates kept
};
