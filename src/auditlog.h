#pragma once
// CAuditLog: the agent's audit trail. Audit records go to the host's system
// log and, as one or more records, to the controller's logging service; the
// logger's audit channel buffers go to the logging service as installation
// records. On the controller the agent is one class, "KAV", with one feeder;
// each record is filed under one of seven code types, described to the
// controller with its fields before each record.
//
// One audit log exists per process (see installAuditLog); the logger reaches
// it through CAuditHook only.
#include <QObject>
#include <QString>
#include <QStringList>

#include "audithook.h"

class CAuditLog : public QObject, public IAuditSink
{
public:
    // Bit mask of targets.
    enum LogMode : unsigned {
        SystemLog = 1,
        Blackbox = 2,
        AllTargets = 3,
    };
    // Handed along with each record; callers pass 1 and it changes nothing.
    enum LogTo {
        DefaultDestination = 1,
    };
    enum CodeType {
        CT_ComponentInstallation = 1,
        CT_Information = 2,
        CT_Warning = 3,
        CT_Critical = 4,
        CT_OnDemand = 6,
        CT_Service = 7,
        CT_Installer = 8,
    };
    struct BbInitData
    {
        quint8 severity = 0;
        QString description;
        quint32 codeType = 0;
        bool registered = false;
    };
    struct NorvdakField
    {
        quint8 fieldType;
        quint32 fieldSize;
        const char* fieldName;
    };

    static const char* const BB_CLASS_NORVKAV; // "KAV"
    static const char* const LOG_NAME;         // "audit.log"
    static const int DESCRIPTOR_SIZE = 96;
    static const quint32 FEEDER_FLAGS = 0x2000000;
    static const int RECORD_SIZE = 976;

    CAuditLog();
    ~CAuditLog() override;
    CAuditLog(const CAuditLog&) = delete;
    CAuditLog& operator=(const CAuditLog&) = delete;

    // IAuditSink
    bool isReady() const override { return m_ready; }
    bool writeLogger(const QString& text, int channel) override;
    bool write(const QString& message, int code, const QString& detail, bool flag, int mode,
               int destination) override;

    bool writeToSystemLog(QString message, int code, int destination, QString detail, bool flag);
    bool writeInstallLog(QString message, int code, const QString& detail, bool flag);
    bool retryWriteToBlackbox(QString message, int code, const QString& detail, bool flag);
    bool writeToBlackbox(int code, QString text, QString identifier, bool suffixFlag, const QString& detail,
                         bool eventFlag);
    int logToBlackbox(int code, const QString& text, const QString& identifier, int part, int parts,
                      bool eventFlag);
    void registerCodeType(BbInitData* data);

    static BbInitData* generateBbInitData(int codeType);
    static int getFlagValue(int part, int parts);
    // The result suffix appended to a detail text ("" for codes without one).
    static QString resultSuffix(int code);
    // The texts of one record, cut so that each part's UTF-8 form holds at
    // most `maxBytes` bytes, never inside a character; an empty text is one
    // empty part.
    static QStringList cutUtf8(const QString& text, int maxBytes);

    // Where system-log lines go in seam builds with a root set ("" otherwise:
    // the real system log).
    static QString systemLogPath();

    int classNumber() const { return m_classNumber; }
    int feederHandle() const { return m_feederHandle; }
    const QString& currentIdentifier() const { return m_currentId; }

private:
    // The controller part only where a channel node was free (nodeFree).
    void checkPreReqs(bool nodeFree = true);
    void blackboxInit();
    bool initializeBlackboxLib();
    bool allocateClass();
    bool registerWithFeeder();
    int describeCode(BbInitData* data);
    bool describeFieldDescriptor(BbInitData* data);
    bool uploadFieldDescriptors(BbInitData* data, const NorvdakField* fields, int count);
    int uploadSingleFieldDescriptor(unsigned char* descriptor);
    int setNorvkavCode(BbInitData* data);
    void unregisterWithFeeder();
    void terminateBlackboxLib();
    void cleanup();
    void releaseRecords();
    void buildCodeDescriptor(const BbInitData* data, unsigned char* out) const;
    // An audit channel that found no node while the process holds
    // kelorest.lock stays in its buffer and is sent once the lock is given
    // back (logged once for each hold).
    static void holdBackUntilRestLockGiven(int channel);
    static void sendHeldBackChannels();

    unsigned m_targets = AllTargets;
    bool m_ready = false;
    BbInitData* m_pCriticalBbInitData = nullptr;    // 4
    BbInitData* m_pWarningBbInitData = nullptr;     // 3
    BbInitData* m_pInfoBbInitData = nullptr;        // 2
    BbInitData* m_pCompInstallBbInitData = nullptr; // 1
    BbInitData* m_pOnDemandBbInitData = nullptr;    // 6
    BbInitData* m_pServiceBbInitData = nullptr;     // 7
    BbInitData* m_pInstallerBbInitData = nullptr;   // 8
    QString m_currentId;
    int m_classNumber = 0;
    int m_feederHandle = 0;
    bool m_holdsLibrary = false; // one client initialisation held by this object
};

// Installs the agent's audit log factory (CAuditHook::setFactory): the first
// audit operation of the process then creates the one CAuditLog that every
// logger shares. The agent's main calls this once, early.
void installAuditLog();
