#pragma once
// CImportConfigCommandExecutor: the settings import: reads the settings file
// named by its "FILENAME" parameter and applies it through the set executor;
// with "importeverything", or while a self-update of the agent is flagged, it
// also brings back the system inventory that the export left in the staging
// directory.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CImportConfigCommandExecutor : public CCommandExecutor
{
public:
    CImportConfigCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, HIntentList parameters,
                                 QSharedPointer<CCommandExecutor> set, bool importEverything, bool offlineEnvironment);
    ~CImportConfigCommandExecutor() override;

    // The set executor's result; 1 when the file cannot be read.
    RetCode execute() override;
    bool isCommandAllowed() override;

    // The settings file's parameter records (see CSettingsFile::read).
    bool readConfigFileContents(QString fileName, HIntentList& parameters);

    // What the executor was built with.
    const HIntentList& parameters() const { return m_parameters; }
    const QSharedPointer<CCommandExecutor>& setExecutor() const { return m_set; }
    bool importEverything() const { return m_importEverything; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    // Stores the exported inventory file as the system-inventory record.
    void importSystemInventory();

    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_set;
    bool m_importEverything;
    bool m_offlineEnvironment;
};
