#pragma once
// CNORVDAKAdapter: the one gateway to the update manager. A command builds one
// per run, asks it for the version and file checks, starts one run (stage,
// install or verify), reads the combined report and drops it.
//
// The update manager's directory and the source path are paths as this file
// system sees them (already mapped through the platform seam by the caller).
#include <QList>
#include <QString>
#include <QStringList>

#include "hintent.h"
#include "retcode.h"

class CRISAdapter;
class CRISInterface;

class CNORVDAKAdapter
{
public:
    CNORVDAKAdapter(const QString& dakDir, const QString& sourcePath, CRISInterface& recordsView,
                    CRISAdapter& restAdapter, bool offline, bool debranded);
    ~CNORVDAKAdapter();
    CNORVDAKAdapter(const CNORVDAKAdapter&) = delete;
    CNORVDAKAdapter& operator=(const CNORVDAKAdapter&) = delete;

    // --- runs (run results: 2 success, 3 reboot needed, 4 up to date, 5 general
    // failure, 6 bad parameter, 7 a component failed, 1 any other failure) ---
    int install();
    int stage(HIntentList& components, bool& selfUpdateFound, QString& selfUpdateFile, int timeoutMs);
    // 0 nothing left to install, 73 components left, 5 report unreadable,
    // else the failing run result.
    int verify(HIntentList& components);
    bool getFailedDependencyCompFlag() const { return m_hasfaileddependencies; }
    QString convertToRISNodeStatus(int exitCode);
    int validateCommandResponse(int exitCode);
    int runNORVDAK(QStringList& args, int timeoutMs, const QString& standardInput, const QString& root);
    void getCommandArgList(QStringList& args, const QString& inputFile, const QString& runKind);
    void updateTPMFlag(QStringList& args, QString& input);

    // --- input file ---
    QString prepareInputFileContents(const QString& runKind);
    int createEncryptedInputFile(const QString& plain, const QString& path, QString& key);

    // --- version, files and paths ---
    RetCode checkNORVDAKVersion();
    bool checkNORVDAKVersionForHighSecurityMode();
    int compareNORVDAKFiles();
    int isZRXValid(const QString& folder);
    int readZRXVersion(QString& version);
    bool getBPXMLFile(const QString& folder, QString& path);
    bool getNorvdakDirPath(bool unused, QString& folder);
    // True when no database side file is left in the folder's tree.
    bool removeDbCacheFiles(const QString& folder);
    static bool isDAKDebranded(const QString& folder);
    static QString getDefaultDirectoryFilePath(bool debranded);
    static QString getPathToInstallDetailsXML(bool debranded);
    static int removeInstallDetailsXML(bool debranded);
    bool isDAK820OrHigher(const QString& version);
    bool isNORVDAKRunning();

    // --- combined report and inventory ---
    int readComponentsfromXML(HIntentList& components, bool& selfUpdateFound, QString& selfUpdateFile,
                              bool& noComponents, bool verifyMode);
    RetCode getInventoryResults(CHIntent& inventory);
    bool modifyListToInventoryRISFormat(HIntentList components, HIntentList& records,
                                        int& softwareAndDriverCount, int& firmwareCount, bool& rebootRequired);
    void removeKAVComponents(HIntentList& components);
    // One of the agent's own file names in other packagings, or an older
    // agent RPM package; never staged or installed by the update manager.
    static bool isKAVPackageFile(const QString& fileName);
    bool VerificationFailedCompCheck(bool& noComponents);
    int compareComponents(CHIntent& inventory, QStringList& exclusions);
    HIntentList getFailedDependencyCompList() const { return m_faileddependencies; }

    // --- deploy and activation results ---
    // The install-details report merged into the inventory record: the mapped
    // node code, or 1 when the report is missing or unreadable.
    int updateDeployResults(CHIntent& inventory);
    void updateComponentDetailsListFromInstallDetails(HIntentList& results, CHIntent& inventory);
    int updateExistingComponentDetailsList(HIntentList& results, CHIntent& inventory);
    // False when the record was updated (the caller writes it back).
    bool updateActivationResults(CHIntent& inventory, bool activateAll);
    // The update manager's error code for the local node, empty when none.
    static QString getMessageIDFromDAKExecutionDetailsXML();

    // --- the update manager's files on disk ---
    static bool gatherLogs(const QString& operationWord, bool preferStagedScript, bool moveToLogArchive,
                           const QString& dakDirectory, QString& archivePath, bool withAgentLogs,
                           bool withDebugLogDirectory);
    static int removeExecutionDetailsXMLs();

    const QString& dakVersion() const { return m_dakversion; }
    const QStringList& pendingComponents() const { return m_pendingcomponents; }
    const QStringList& expectedFiles() const { return m_expectedfiles; }

    // The update manager's files in folder pass their signature check (the
    // check the stage runs). Every launch of a program from such a folder
    // asks this first: the folder is named by the records, so what it holds
    // now is not what some earlier run checked.
    static bool filesVerified(const QString& folder);

private:
    // runNORVDAK; a deploy's run also records the update manager's process
    // id in "NORVDAKPID" while it runs.
    int launch(QStringList& args, int timeoutMs, const QString& standardInput, const QString& root, bool deploy);
    QString programPath() const;
    // The program about to be launched is one the signature check covers.
    bool launchVerified() const;
    // The update manager's directory and program may be used (reason logged otherwise).
    bool programUsable() const;
    // Prepares the input text and the encrypted file of a run; false when an
    // input value was refused (nothing may be started then).
    bool writeInputFile(const QString& runKind, const QString& fileName, QString& input, QString& key);

    QString m_sourcepath;
    QString m_dakdir;
    QString m_dakversion;
    QStringList m_pendingcomponents;
    CRISInterface& m_risinterface;
    CRISAdapter& m_risadapter;
    HIntentList m_needsinstall;
    HIntentList m_faileddependencies;
    HIntentList m_signaturefailed;
    bool m_hasfaileddependencies = false;
    bool m_hasomittedcomponents = false;
    bool m_offline;
    bool m_debranded;
    QStringList m_expectedfiles;
    // Set by prepareInputFileContents when a value cannot go into the file.
    bool m_inputRefused = false;
};
