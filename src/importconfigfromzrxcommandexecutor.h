#pragma once
// CImportConfigFromZRXCommandExecutor: imports the agent's settings file found in the
// baseline bundle image through the set executor.
//
// First form: it reads settings files like the settings import, keeps what
// the factory hands it and refuses to run, with a clear message and a failure
// result, until the bundle import itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CImportConfigFromZRXCommandExecutor : public CCommandExecutor
{
public:
    CImportConfigFromZRXCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter, CRISInterface& recordsView,
                                        HIntentList parameters, QSharedPointer<CCommandExecutor> set);
    ~CImportConfigFromZRXCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // The settings file's parameter records (see CSettingsFile::read).
    bool readConfigFileContents(QString fileName, HIntentList& parameters);

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const HIntentList& parameters() const { return m_parameters; }
    const QSharedPointer<CCommandExecutor>& setExecutor() const { return m_set; }

private:
    CRISAdapter* mp_risAdapter;
    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_set;
};
