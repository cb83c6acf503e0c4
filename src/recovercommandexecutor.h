#pragma once
// CRecoverCommandExecutor: recovers from a stage or install that was interrupted.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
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

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& deployFinishExecutor() const { return m_deployFinish; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    CRISAdapter* mp_risAdapter;
    QSharedPointer<CCommandExecutor> m_deployFinish;
    bool m_offlineEnvironment;
};
