#pragma once
// CConfigureCommandExecutor: the configure command. Offline only. The stage
// road copies the configuration floppy's keys and signatures into the
// signature folder; the run road fetches each requested Pending task's
// program from the controller's BLOB store, checks its signature against the
// floppy's keys, runs it with "python" and writes the outcome into the task
// settings.
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "commandexecutor.h"

class CRISAdapter;

class CConfigureCommandExecutor : public CCommandExecutor
{
public:
    enum OfflineStatus { Activated = 0, Running = 1, Failed = 2 };

    CConfigureCommandExecutor(bool autoMode, bool silent, HIntentList parameters, CRISInterface& recordsView,
                              CRISAdapter& adapter, bool offlineEnvironment, bool serverSettings);
    ~CConfigureCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    int configureAndUpdateTask(int index);
    int configureAndUpdateResults(HSharedPtr properties, int index);
    // False when the task list could not be written back.
    bool updateNorvToolsNSTaskResults(int index, const QString& messageId, OfflineStatus status);

    // --- task files and checks ---
    static QString getStagingDirectoryPath();
    static QString configureFolder();
    static QString signatureFolder();
    QString getFloppyUriPath();
    int mountVirtualMediaFloppy();
    QString mountAndFindMountedPath();
    int disMountVirtualMediaFloppy();
    bool copySignatureFiles(const QString& floppyPath);
    QString copyBinFileFromBlobToPath(const QString& key, const QString& folder);
    static int aggregateZipFiles(const QString& type, const QString& folder, const QStringList& files);
    static int validateSignature(const QString& folder, const QString& programFile);
    static QString mapExitCodeForConfigure(int exitCode, const QString& type);
    // A BLOB namespace or program file name: letters, digits, "_", "-", ".".
    static bool isPlainWord(const QString& word);

    // What the executor was built with.
    const HIntentList& parameters() const { return m_parameters; }
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    bool serverSettings() const { return m_serverSettings; }

private:
    int stageRoad();
    int runRoad();
    // 0 when the program file is in place in the folder.
    int fetchProgram(const QStringList& programPath, const QString& type, const QString& folder);
    QString taskSettingsNs() const;
    void userText(const QString& text);
    // Logs the text at ERROR and shows it: a failure the run ends with.
    void failureText(const QString& text);
    // Tells that the task-settings record the command reads holds no task
    // of the kind named (lack, may be empty), ending with tail; the manager's
    // record's own fault first, where its copy was refused.
    void tellTaskListLacks(const QString& lack, const QString& tail);

    HIntentList m_parameters;
    CRISAdapter* mp_risAdapter;
    bool m_offlineEnvironment;
    bool m_serverSettings;
    bool m_bios = false;
    bool m_localStorage = false;
    bool m_stage = false;
    HIntentList m_taskList;
    bool m_writeFailed = false;
};
