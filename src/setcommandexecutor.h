#pragma once
// CSetCommandExecutor: the set command, and the settings engine of the two
// settings imports. Each parameter passes the state gate and the value
// check, then its handler writes it into a copy of its record; once all are
// handled the changed records are written back whole (Settings, then the
// agent record), and the run finishes what the settings ask for: a new
// baseline request, the service step of a mode change, the removal of the
// previous staging directory, and the settings backup.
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
    void setParameterList(HIntentList parameters) override;

    using CCommandExecutor::isCommandAllowed;
    // The state gate of one setting; prints its own refusal.
    bool isCommandAllowed(int id, QString value);
    // The second value check (the baseline URI rule for id 10).
    bool isArgumentsValueValid(int id, QString value);
    // The mode-change rules; prints its own refusal.
    bool isModeChangeAllowed(QString newMode);

    // --- handlers: true when they wrote into their copy ---
    bool setPollingInterval(int value, CHIntent& record, QString& buffer);
    bool setStageRetryCount(int value, CHIntent& record, QString& buffer);
    bool setMode(QString value, CHIntent& agentRecord, QString& buffer, bool& registerRequested,
                 bool& deregisterRequested);
    bool setStagingDirectory(QString oldDirectory, QString newDirectory, CHIntent& agentRecord, QString& buffer,
                             bool& removeOldStaging);
    bool setUriBaseline(QString value, CHIntent& settingsRecord, QString& buffer, bool& baselinePending,
                        bool afterQueuedSwitch);
    bool setRebootOptions(QString action, QString message, int delaySeconds, CHIntent& settingsRecord,
                          QString& buffer);
    bool setInstallationOptions(QString value, CHIntent& settingsRecord, QString& buffer);
    bool setOptionalComponents(QString value, CHIntent& settingsRecord, QString& buffer);
    bool setIgnoreWarnings(QString value, CHIntent& settingsRecord, QString& buffer);
    bool setSaveLogs(QString value, CHIntent& settingsRecord, QString& buffer);
    bool setTpmByPassFlag(QString value, CHIntent& settingsRecord, QString& buffer);
    bool setRebootAllowed(QString value, CHIntent& settingsRecord, QString& buffer);
    bool setEnableKeloQueuedUpdates(QString value, CHIntent& settingsRecord, QString& buffer);
    bool setInstallStageOccuredMode(QString value, CHIntent& settingsRecord);
    bool setDirectDeploy(QString value, CHIntent& settingsRecord);
    bool setRequestStatus(QString value, CHIntent& settingsRecord);
    bool setBaselineVersion(QString value, CHIntent& settingsRecord);
    bool setOperationRequestor(QString value, CHIntent& agentRecord);
    bool setIsSelfUpdate(QString value, CHIntent& agentRecord);
    bool setSelfUpdateStatus(QString value, CHIntent& agentRecord);
    bool setKAVCompName(QString value, CHIntent& agentRecord);
    bool setNORVDAKPID(QString value, CHIntent& agentRecord);
    bool setAutoVerify(QString value, CHIntent& agentRecord);

    // What the executor was built with.
    const HIntentList& parameters() const { return m_parameterList; }
    const QSharedPointer<CCommandExecutor>& registerServiceExecutor() const { return m_registerExecutor; }
    const QSharedPointer<CCommandExecutor>& deregisterExecutor() const { return m_deregisterExecutor; }
    const QSharedPointer<CCommandExecutor>& exportConfigExecutor() const { return m_exportExecutor; }
    const QString& programPath() const { return m_programPath; }
    bool isImport() const { return m_fromImport; }
    // What the last run left unset: 0 when every setting of its list was
    // set (or already held its value); else the code of a setting refused or
    // not applied, with its reason printed. The internal settings that are
    // refused without a word do not count.
    RetCode lastRunRefusal() const { return m_lastRunRefusal; }

private:
    // The yes/no scheme of IGNOREWARNINGS, SAVELOGS and TPMBYPASSFLAG.
    bool setYesNo(const QString& value, CHIntent& record, const char* member, QString& buffer);
    // REBOOTALLOWED and ENABLEKELOQUEUEDUPDATES: on for "true", off otherwise.
    bool setSwitch(const QString& value, CHIntent& record, const char* member, const char* label, QString& buffer);
    // The flag scheme of FORCE and OPTIONALCOMPONENTS.
    bool setFlags(const QString& value, CHIntent& record, bool force, QString& buffer);

    HIntentList m_parameterList;
    QSharedPointer<CCommandExecutor> m_registerExecutor;
    QSharedPointer<CCommandExecutor> m_deregisterExecutor;
    QSharedPointer<CCommandExecutor> m_exportExecutor;
    QString m_programPath;
    bool m_fromImport;
    bool m_selfUpdateRequested = false;
    RetCode m_lastRunRefusal = RC_NoError;
};
