#pragma once
// CStageCommandExecutor: the stage command and the staging step of the deploy
// executors: mounts the baseline image, copies and verifies the update manager and the
// components into the staging directory and runs the inventory; in the queued-update
// mode it only clears the staging directory.
//
// execute() runs four stretches: the gate, record resets, the Staging state
// and the image mount; the update manager's own files; the components, the
// update manager's stage run and the inventory; then the dismount (or the
// offline log upload) and the optional log gathering.
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

#include "commandexecutor.h"

class CISOMounter;
class CNORVDAKAdapter;
class CRISAdapter;
class CSecurityUtility;

class CStageCommandExecutor : public CCommandExecutor
{
public:
    CStageCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter, CRISInterface& recordsView,
                          QSharedPointer<CCommandExecutor> clearStaging, QSharedPointer<CSecurityUtility> security,
                          bool offlineEnvironment, bool queuedUpdateMode);
    ~CStageCommandExecutor() override;

    RetCode execute() override;
    // Mode word against the environment, the request state ("Pending",
    // "Staged", "Scheduled") and no running update manager. Prints the
    // reason of a refusal and changes no record.
    bool isCommandAllowed() override;

    // Writes a stage outcome into the Settings record (state, message id of
    // the code, additional message ids with their arguments, the update
    // manager's own id), then prints the message. A waiting schedule turns
    // the state into "Scheduled"; a failed stage with failed dependencies
    // carries 108. additionalCode RC_NoAdditionalMessage means none. The
    // answer is the code, or the failing write's code (nothing printed).
    RetCode updateRequestStatus(const QString& state, const QString& message, RetCode code,
                                bool activatedWithoutDependencyReport, RetCode additionalCode,
                                const QStringList& additionalArguments, const QString& dakMessageId);

    // --- the agent's own package ---
    // True when the version text is above the agent's own (2.4.0).
    static bool isHigherVersion(const QString& version);
    // For a file name holding "kav" (any case): sets isAgentPackage and
    // answers whether that package may be installed. Other names: false,
    // the flag untouched.
    static bool isSelfUpdateAllowed(const QString& folder, const QString& fileName, bool& isAgentPackage);
    // The agent's package among component records ("filename"): its name
    // into fileName when found, and whether it may be installed.
    static bool getSelfUpdateDetails(const HIntentList& components, const QString& folder, QString& fileName);
    // Not available: answers false and fills nothing.
    static bool getCompNameAndVersion(const QString& fileName, QString& name, QString& version);

    // --- free space (true when there is room, or the free space cannot be read) ---
    static bool checkFreeSpaceNorvdak(const QString& sourceDir, const QStringList& names, const QString& measuredPath,
                                      quint64& requiredBytes);
    static bool checkFreeSpaceComp(const QString& componentsDir, const QStringList& fileNames,
                                   const QString& measuredPath, quint64& requiredBytes);
    // The decisions on a known free figure: twice the files plus the update
    // manager's margin, and twice the components.
    static bool roomForNorvdak(quint64 availableBytes, quint64 filesBytes, quint64& requiredBytes);
    static bool roomForComponents(quint64 availableBytes, quint64 componentsBytes, quint64& requiredBytes);

    // --- the update manager's files ---
    // The lists the stage road passes, for the debranded or the branded build.
    static QStringList dakFileNames(bool debranded);
    static QStringList restToolFileNames(bool debranded);
    static QStringList remainingFileNames();
    // 0 when done; 1 when the update manager's files were not copied; the
    // outcome written for a failed REST tool copy.
    RetCode copyRequiredFiles(const QString& sourceDir, const QString& stagingDir, bool debranded,
                              const QStringList& dakFiles, const QStringList& restToolFiles);
    // 0 when done; 1 when the remaining files were not copied; the outcome
    // written for a failed channel driver copy.
    RetCode copyRemainingFiles(const QString& sourceDir, const QString& stagingDir, bool debranded,
                               const QStringList& remainingFiles);
    // Copies the components' ".compsig" files; true when done or when there are none.
    static bool copyCompsigFiles(const QString& componentsDir, const QString& targetDir, const QStringList& fileNames);

    // Set by the stage road from the update manager's stage run.
    void setFailedDependencies(bool failed, const HIntentList& components);
    bool hasFailedDependencies() const { return m_failedDependency; }
    const HIntentList& failedDependencyComponents() const { return m_failedDependencyComponents; }

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const QSharedPointer<CCommandExecutor>& clearStagingExecutor() const { return m_clearStaging; }
    const QSharedPointer<CSecurityUtility>& security() const { return m_security; }
    bool offlineEnvironment() const { return m_offlineEnvironment; }
    bool queuedUpdateMode() const { return m_queuedUpdateMode; }

    // --- components: candidates, self-discovery and the applicable set ---
    // The self-discovery packages of the bundle's baseline database (read on
    // a private read-only connection) reconciled with the packages folder.
    // True when the list could not be read.
    bool getSelfDiscoveryComponentList(QStringList& list, QString databasePath, QString packagesDir);
    RetCode downloadComponents(QString packagesDir, QString stagingDir, HIntentList& components,
                               QStringList& names, bool directDeploy, bool debranded, bool& noComponents);
    // 0 when every staged package the update manager did not name is gone, 1 otherwise.
    RetCode removeInApplicableComponents(QString stagingDir, HIntentList& components);
    // 0, 1 for too little space (nothing copied), 44 for a failed copy.
    RetCode copyApplicableComponents(HIntentList components, QString stagingDir, QString sourceDir,
                                     QString ownPackage);
    // True when there is room for the named packages or the free space cannot be read.
    bool checkFreeSpaceNorvdakComp(QString sourceDir, HIntentList components, QString stagingDir);

private:
    // The values one stage run hands from stretch to stretch.
    struct Run
    {
        Run();
        ~Run();
        QString imageUrl;    // UriBaseline as stored: only the mount sees it
        QString maskedUrl;   // every message, log and argument
        QString mountPoint;  // the image's files
        QString packagesDir;
        QString stagingDir;  // as the agent record names it
        QString stagingPath; // the same folder on this host
        QString sourceDir;
        bool debranded = false;
        bool selfDiscovery = false;
        QStringList selfDiscoveryList;
        bool stageReached = false;
        std::unique_ptr<CISOMounter> mounter;
        std::unique_ptr<CNORVDAKAdapter> dak;
    };

    RetCode runStage(Run& run);
    void resetRebootOptions();
    RetCode mountImage(Run& run);
    RetCode stageUpdateManager(Run& run);
    RetCode updateManagerCopyFailed();
    RetCode stageComponents(Run& run);
    RetCode runUpdateManagerStage(Run& run, HIntentList& components, bool directDeploy, bool& selfUpdate,
                                  QString& agentPackage);
    RetCode storeInventory(Run& run, RetCode result);
    void removeSelfDiscoveryFiles(const Run& run);
    RetCode componentSignatureFailed(bool writeFirst);
    void clearAfterSignatureFailure(const char* what);
    void closeImage(Run& run, RetCode result);
    RetCode finish(Run* run, RetCode result);

    CRISAdapter* mp_risAdapter;
    bool m_offlineEnvironment;
    bool m_queuedUpdateMode;
    bool m_failedDependency = false;
    HIntentList m_failedDependencyComponents;
    QSharedPointer<CCommandExecutor> m_clearStaging;
    QSharedPointer<CSecurityUtility> m_security;
};
