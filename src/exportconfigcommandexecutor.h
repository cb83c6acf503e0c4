#pragma once
// CExportConfigCommandExecutor: writes the agent's settings, read from its
// records on the controller, to a settings file and prints a summary of the
// user settings. A full export, and one taken on request while a self-update
// of the agent is flagged, also carries the internal settings and writes the
// system inventory beside the staging directory's content. Built for the
// EXPORTCONFIG command and, quiet, for the automatic settings backups.
#include <QString>

#include <optional>

#include "commandexecutor.h"

class CExportConfigCommandExecutor : public CCommandExecutor
{
public:
    CExportConfigCommandExecutor(bool autoMode, bool silent, bool backup, CRISInterface& recordsView,
                                 HIntentList parameters, bool full);
    ~CExportConfigCommandExecutor() override;

    // 0 when the settings file was written, 1 when it was not. A member the
    // records lack leaves its entry out, with a warning; one of another type
    // fails the run. A backup run that cannot read a record logs why and
    // writes nothing; an on-request run lets the records view's error
    // through. An on-request run due to write the inventory writes nothing
    // when the staging directory is refused; a backup run then writes the
    // settings file alone.
    RetCode execute() override;
    bool isCommandAllowed() override;

    // "<program folder>/UpdexaToolsConfiguration_dd-MM-yyyy_hh-mm-ss.dat".
    static QString formConfigFileName();
    QString formForceOptions();
    QString formOptionalComponents();
    void fillRebootOptions(QString& fileText, QString& summary);
    // 0 when the inventory file was written (only into a staging directory
    // of the agent's own), 1 otherwise.
    int exportSystemInventoryNS();

    // What the executor was built with.
    bool backup() const { return m_backup; }
    const HIntentList& parameters() const { return m_parameters; }
    bool full() const { return m_full; }
    // After a run that wrote no file: the file it meant to write and why it
    // did not. A quiet backup prints neither; the command it serves may.
    const QString& fileName() const { return m_fileName; }
    const QString& failure() const { return m_failure; }

private:
    enum class Kind { Text, Number, Flag };

    RetCode exportSettings(const QString& fileName);
    // The entry's value from the member of record ns, or none (with a
    // warning naming both) when the record lacks the member; throws for a
    // member of another type.
    std::optional<QString> entryValue(const QString& ns, const char* member, Kind kind, const char* entry);
    // Warns that entry is not written because record ns lacks member.
    void leftOut(const QString& entry, const QString& member, const QString& ns);
    // The agent's staging directory; empty when its record has none.
    QString stagingDirectory();

    bool m_backup;
    bool m_full;
    HIntentList m_parameters;
    QString m_fileName;
    QString m_failure;
};
