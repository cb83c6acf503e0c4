#pragma once
// CImportConfigCommandExecutor: the settings import: reads the settings file named by
// its "FILENAME" parameter and applies it through the set executor.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CImportConfigCommandExecutor : public CCommandExecutor
{
public:
    CImportConfigCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, HIntentList parameters,
                                 QSharedPointer<CCommandExecutor> set, bool importEverything, bool offlineEnvironment);
    ~CImportConfigCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const HIntentList& parameters() const { return m_parameters; }
    const QSharedPointer<CCommandExecutor>& setExecutor() const { return m_set; }
    bool importEverything() const { return m_importEverything; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_set;
    bool m_importEverything;
    bool m_offlineEnvironment;
};
