#pragma once
// CSetCommandExecutor: the set command: writes the given settings into the agent's
// records, runs the register or deregister executor on a mode change and the export
// executor to refresh the settings backup.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CSetCommandExecutor : public CCommandExecutor
{
public:
    CSetCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, HIntentList parameters,
                        QSharedPointer<CCommandExecutor> registerService, QSharedPointer<CCommandExecutor> deregister,
                        QSharedPointer<CCommandExecutor> exportConfig, QString programPath, bool import);
    ~CSetCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const HIntentList& parameters() const { return m_parameters; }
    const QSharedPointer<CCommandExecutor>& registerServiceExecutor() const { return m_registerService; }
    const QSharedPointer<CCommandExecutor>& deregisterExecutor() const { return m_deregister; }
    const QSharedPointer<CCommandExecutor>& exportConfigExecutor() const { return m_exportConfig; }
    const QString& programPath() const { return m_programPath; }
    bool isImport() const { return m_import; }

private:
    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_registerService;
    QSharedPointer<CCommandExecutor> m_deregister;
    QSharedPointer<CCommandExecutor> m_exportConfig;
    QString m_programPath;
    bool m_import;
};
