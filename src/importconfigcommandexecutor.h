#pragma once
// CImportConfigCommandExecutor: the settings import: reads the settings file
// named by its "FILENAME" parameter and applies it through the set executor;
// with "importeverything", or while a self-update of the agent is flagged, it
// also brings back the system inventory that the export left in the staging
// directory. Every road that imports a settings file (command line, provider
// restore and migration, deploy finish) runs this executor.
#include <QHash>
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CImportConfigCommandExecutor : public CCommandExecutor
{
public:
    CImportConfigCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, HIntentList parameters,
                                 QSharedPointer<CCommandExecutor> set, bool importEverything, bool offlineEnvironment);
    ~CImportConfigCommandExecutor() override;

    // The set executor's result; 1 when refused or the file is missing or bad.
    RetCode execute() override;
    // The request-state gate; prints its own refusal.
    bool isCommandAllowed() override;

    // The settings file's parameter records with this executor's checks.
    bool readConfigFileContents(QString fileName, HIntentList& parameters);
    bool isConfigParameterNameValid(QString name, int& id);
    bool isConfigParameterValueValid(int id, QString value);
    // False on success, true on failure: the inventory JSON of the staging
    // directory, without its type and identity members, in out.
    bool importSystemInventoryNS(CHIntent& out);

    // The value check of both settings imports: the set command's rules,
    // else its special rule for internal settings (allowed during a
    // self-update); a check that would normalise the value works on a copy.
    static bool checkSettingValue(CRISInterface& records, int id, const QString& value, bool quiet);
    // Why the import would refuse the file as it reads it (a file the agent
    // does not own, an unknown name, a value its checks refuse); empty when
    // the file reads.
    static QString refusalOf(CRISInterface& records, const QString& fileName);
    // Hands the settings to the set executor, runs it and prints the outcome
    // through printer; the set executor's result. With everyValue, a file
    // without a setting, or a setting of it left unset, fails the import
    // (what was set stays set).
    static RetCode applySettings(CCommandExecutor& printer, CCommandExecutor* set, const HIntentList& settings,
                                 const QString& fileName, bool everyValue);

    // What the executor was built with.
    const HIntentList& parameters() const { return m_parameters; }
    const QSharedPointer<CCommandExecutor>& setExecutor() const { return m_set; }
    bool importEverything() const { return m_importEverything; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }

private:
    void importSystemInventory();

    CRISInterface& m_records;
    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_set;
    bool m_importEverything;
    bool m_offlineEnvironment;
    QHash<QString, int> m_userParams;
    QHash<QString, int> m_internalParams;
};
