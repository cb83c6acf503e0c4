#pragma once
// CRecoverCommandExecutor: brings a stage or an install that was cut short
// (the request still says Staging or Installing while no agent process works
// on it) to a defined request state; a self-update whose update manager left
// its install details is finished by the deploy-finish executor.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CRecoverCommandExecutor : public CCommandExecutor
{
public:
    CRecoverCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter,
                            QSharedPointer<CCommandExecutor> deployFinish, bool offlineEnvironment);
    ~CRecoverCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& deployFinishExecutor() const { return m_deployFinish; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    RetCode recoverStaging();
    RetCode recoverInstalling(bool selfUpdate, const QString& stagingDir);
    // True when a deploy recorded its update manager and did not see it end.
    bool deployRecordedUpdateManager();
    // The state write of a closed stage or install; 0 on success.
    RetCode closeWith(const QString& state, RetCode code, const QList<RetCode>& additional);

    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_deployFinish;
    bool m_offlineEnvironment;
};
