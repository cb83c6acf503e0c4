#pragma once
// CRegisterCommandExecutor: installs the system service and starts it through the
// start executor.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
// A null service manager throws std::runtime_error.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CNorvToolsServiceManager;
class CRISAdapter;

class CRegisterCommandExecutor : public CCommandExecutor
{
public:
    CRegisterCommandExecutor(bool autoMode, bool silent, QSharedPointer<CNorvToolsServiceManager> serviceManager,
                             QSharedPointer<CCommandExecutor> start, QString programPath, CRISAdapter& adapter,
                             CRISInterface& recordsView, bool checkRegistered, bool noStart);
    ~CRegisterCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CNorvToolsServiceManager>& serviceManager() const { return m_serviceManager; }
    const QSharedPointer<CCommandExecutor>& startExecutor() const { return m_start; }
    const QString& programPath() const { return m_programPath; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    bool checkRegistered() const { return m_checkRegistered; }
    bool noStart() const { return m_noStart; }

private:
    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    QSharedPointer<CCommandExecutor> m_start;
    QString m_programPath;
    CRISAdapter* mp_risAdapter;
    bool m_checkRegistered;
    bool m_noStart;
};
