#pragma once
// CRISAdapter: the agent's access to the controller's Redfish service.
//
// Every controller call goes through runRedfishLib: the controller client
// (made on first use from the credentials held in memory) first holds its
// channel node, then the cross-process lock "kelorest.lock" in the private
// working directory is taken for each of the call's attempts (up to three,
// 2000 ms apart). No process waits for a node while it holds the lock, and
// the wait for the lock is bounded. The
// adapter also keeps the stored controller credentials (key file and
// credentials record), answers the controller facts, and reaches the
// controller's virtual media and component repository.
//
// The agent's records (namespaces) live on the controller: whole-record
// reads and writes by record name, single-member PATCHes, and the provider
// registration that a missing record starts.
#include <QByteArray>
#include <QHash>
#include <QStringList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "channelfault.h"
#include "channellease.h"
#include "hintent.h"
#include "retcode.h"

class CCryptoInterface;
class CRedfishLib;
class CKELOTaskQueueNS;
class CNorvToolsNS;
class CNorvToolsSettingsNS;
class CNorvToolsSystemInventoryNS;
class COperatingSystemSettingsNS;
class CQXTaskSettingsNS;
class CRegistrationLock;
class CTaskSettingsNS;

class CRISAdapter
{
public:
    // Member kinds of a single-member PATCH.
    enum MemberType {
        MT_Bool = 0,
        MT_Integer = 1,
        MT_Double = 2,
        MT_String = 3,
        MT_LongLong = 4,
        MT_HIntent = 5,
        MT_HIntentList = 6,
    };

    // Operation words of the controller client.
    static const char* const REST_PUT;
    static const char* const REST_PATCH;

    // The "MessageId" of the controller's most recent error body. The
    // service clears it at each tick.
    static QString Kelomsgid;

    // The controller's answers for a record it does not hold, and for a read
    // it answered without content.
    static constexpr RetCode kNotFound = static_cast<RetCode>(71);
    static constexpr RetCode kNoContent = static_cast<RetCode>(19);

    // The agent's own record answered 404 but is not confirmed missing: it is
    // only unreadable for now, so the command or the service tick fails and a
    // later one may read it.
    class RecordUnreadable : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };
    // The host has no controller channel driver: no call can reach Kelo.
    class DriverMissing : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    CRISAdapter(const QString& appDir, bool offlineFeatures, bool ryn10);
    // Logs the controller client out: no session outlives the adapter.
    ~CRISAdapter();
    CRISAdapter(const CRISAdapter&) = delete;
    CRISAdapter& operator=(const CRISAdapter&) = delete;

    bool isRyn10OrHigher() const { return m_isryn10; }

    // --- cross-process lock ---
    void initNORVRESTLock();
    void uninitNORVRESTLock();
    // 0 once taken; 1 without a lock file, or when another process keeps it
    // beyond the bound (120 s on the time scale, never under 10 s).
    int lockNORVREST();
    int unlockNORVREST();
    // Holds "kelorest.lock" for one call: taken within the lock's bound,
    // given back when the guard goes, whichever way the call ends.
    class RestLock
    {
    public:
        explicit RestLock(CRISAdapter& adapter) : m_adapter(adapter), m_fault(adapter.takeNORVRESTLock())
        {
            if (held())
                m_marked.emplace();
        }
        ~RestLock()
        {
            if (held())
                m_adapter.unlockNORVREST();
        }
        RestLock(const RestLock&) = delete;
        RestLock& operator=(const RestLock&) = delete;
        bool held() const { return !m_fault && !m_givenBack; }
        // What kept the lock from this process when it is not held.
        const CChannelFault& fault() const { return m_fault; }
        // Gives the lock back for a while (a step that may wait for a node)
        // and takes it again within its bound; false when that failed.
        bool giveBackFor(const std::function<void()>& step)
        {
            if (held()) {
                m_adapter.unlockNORVREST();
                m_givenBack = true;
            }
            step();
            if (m_givenBack) {
                // Marked until the step is done: what was held back for the
                // lock's release goes over the channel the step mended.
                m_marked.reset();
                m_fault = m_adapter.takeNORVRESTLock();
                m_givenBack = false;
                if (held())
                    m_marked.emplace();
            }
            return held();
        }

    private:
        CRISAdapter& m_adapter;
        CChannelFault m_fault;
        bool m_givenBack = false;
        // Goes after the lock is given back.
        std::optional<CChannelLease::RestLockHeld> m_marked;
    };
    // The lock file's path: "kelorest.lock" in the engine working directory.
    static QString restLockPath();

    // --- controller transport ---
    RetCode runRedfishLib(const QString& verb, const QString& target, QByteArray& response,
                          const QString& body);
    RetCode performRIScalls(const QString& verb, const QString& target, QByteArray& response,
                            CHIntent payload);
    RetCode funcRISGet(const QString& uri, HSharedPtr& out, bool unused = false);
    RetCode executeRawGetCommand(const QString& uri, HSharedPtr& out);
    RetCode executeRawPatchCommand(HSharedPtr record, const QString& uri, bool unused);
    RetCode executeRawPutCommand(HSharedPtr record, const QString& uri, bool unused);
    RetCode deleteSession();
    // Gives the controller client's channel back (the login stays); the next
    // call opens a new channel.
    void releaseChannel();
    // Ends the controller client and its login session (the logout of a
    // run's end, while the run's log is still open); the next call makes a
    // new client.
    void endControllerSession() { dropRedfishLib(); }
    // What kept the last controller call from Kelo (no free channel node,
    // the lock kept by another process past its bound or unusable, a failed
    // channel); none when the call was made.
    const CChannelFault& channelFault() const { return m_channelFault; }
    // The message id of an error body ("error" → "@Message.ExtendedInfo"[0]
    // → "MessageId"), empty when the body holds none.
    static QString errorMessageId(const QByteArray& response);

    // --- records by lower-case record name ("" own record, "settings",
    // "tasksettings", "systeminventory", "updatetaskqueue",
    // "norvserversettings" with a sub-name) ---
    // The record's URI; empty when the table holds none.
    QString recordUri(const QString& name, const QString& subName = QString()) const;
    // GET into out (only on success). A 404 of the own record, or of any
    // other record but the server settings while the own record answers 404
    // too, registers the agent (initializeNORVKAVNS(false), which may throw)
    // and reads once more. Another record's 404 is read once more, too,
    // after a registration by another process that ended after the read
    // began (one still running is waited for).
    RetCode get(const QString& name, CHIntent& out, const QString& subName = QString());
    // Why the last whole-record read gave no usable record although the
    // controller answered: the record's URI and the member its check refused,
    // or what the controller answered; empty when no such refusal followed
    // the last get() (the channel failed or the login was refused).
    QString recordRefusal() const { return m_recordRefusal; }
    void noteRecordRefusal(const QString& text) { m_recordRefusal = text; }
    // The own record answers 404.
    bool ownRecordMissing();
    // The own record's GET without the registration a 404 starts: 0 (it is
    // there), 71 (missing), 19 (registered, no content) or another failure.
    RetCode probeOwnRecord();
    // GET of the own record, whose 404 (an agent the controller does not
    // know yet) is an answer, not an error to log.
    RetCode readOwnRecord(HSharedPtr& out);
    // The record (by name, no sub-name) answers 404 or 204: the controller
    // holds nothing of it that could be lost.
    bool recordAbsent(const QString& name);
    // Sends *record whole with verb (REST_PUT or REST_PATCH).
    RetCode putPatch(CHIntent* record, const QString& name, const QString& verb,
                     const QString& subName = QString());
    // Copies one member with its kind; false (the callers then send nothing)
    // when it is missing, not of that kind or the kind is unknown.
    static bool copySingleMemberFromHIntent(CHIntent& from, CHIntent& to, const QString& member,
                                            MemberType kind);

    // Validated reads: 0, 19 (no content) or 1; out untouched on failure.
    RetCode getNorvToolsNS(CNorvToolsNS& out);
    RetCode getNorvToolsSettingsNS(CNorvToolsSettingsNS& out);
    RetCode getTaskSettingsNS(CTaskSettingsNS& out);
    RetCode getNorvToolsSystemInventoryNS(CNorvToolsSystemInventoryNS& out);
    RetCode getOperatingSystemSettingsNS(COperatingSystemSettingsNS& out);
    RetCode getQXTaskSettingsNS(CQXTaskSettingsNS& out);
    RetCode getKELOTaskQueueNS(CKELOTaskQueueNS& out);
    // The four validated PUTs send nothing for a record that fails its check.
    RetCode putNorvToolsNS(CNorvToolsNS& record);
    RetCode putNorvToolsSettingsNS(CNorvToolsSettingsNS& record);
    RetCode putNorvToolsTasksettingsNS(CTaskSettingsNS& record);
    RetCode putTaskSettingsNS(CTaskSettingsNS& record);
    RetCode putNorvToolsSystemInventoryNS(CNorvToolsSystemInventoryNS& record);
    RetCode initNorvToolsSystemInventoryNS(CNorvToolsSystemInventoryNS& record);
    RetCode patchQXTaskSettingsNS(CQXTaskSettingsNS& record);
    // Single-member PATCHes: a body holding only that member.
    RetCode patchNorvToolsNS(CHIntent& record, const QString& member, MemberType kind);
    RetCode patchNorvToolsSettingsNS(CHIntent& record, const QString& member, MemberType kind);
    RetCode patchTaskSettingsNS(CHIntent& record, const QString& member, MemberType kind);
    RetCode patchOperatingSystemSettingsNS(CHIntent& record, const QString& member, MemberType kind);
    // The walk over the controller's providers; each output keeps its value
    // where nothing is found.
    RetCode getRISLinksForNorvToolsAndOSSettings(QString& providerUri, QString& namespaceLink,
                                                 QString& providerType, QString& serverSettingsLink);

    // --- provider registration ---
    // 0, or throws std::runtime_error with the reason. Without overwrite
    // the initial records go only where the controller holds none.
    // Without overwrite, the registration first makes sure that the own
    // record's 404 means lost records: the agent's provider entry is absent,
    // or the record still answers 404 after a pause; otherwise it throws
    // std::runtime_error with the reason and writes nothing.
    // One agent process registers at a time (the registration lock, waited
    // for within a bound with the channel node given back); one that finds
    // that another registered the agent since its read of the own record
    // began reads the record again and, when it answers, registers nothing.
    RetCode initializeNORVKAVNS(bool overwrite);
    // True once per registration that gave the own record its initial values
    // without overwrite (records the controller had lost); cleared by the call.
    bool recordsReplaced() const { return m_recordsReplaced; }
    bool takeRecordsReplaced()
    {
        const bool replaced = m_recordsReplaced;
        m_recordsReplaced = false;
        return replaced;
    }
    RetCode registerNorvToolsNS();
    RetCode initNorvToolsNS(CNorvToolsNS& record);
    RetCode initNorvToolsSettingsNS(CNorvToolsSettingsNS& record);
    RetCode initNorvToolsTasksettingsNS(CTaskSettingsNS& record);
    RetCode registerMessageCatalog();
    RetCode registerSchemas();
    void initMsgCtgAndSchema();
    RetCode performRIScallsForGZip(const QString& verb, const QString& uri, QByteArray& response, const char* data,
                                   int length);
    RetCode getHIntentFromJSONFile(const QString& path, CHIntent& record);
    RetCode deregisterNorvToolsNS();
    bool doesNORVKAVNameSpaceExists();
    bool isProviderRegistered() const { return m_providerregistered; }
    // A data file of the program's directory ("../schemas/...") as a path.
    QString dataFilePath(const QString& relative) const;

    // --- controller facts ---
    RetCode getKeloFirmwareVersion(int& generation, float& version);
    RetCode KeloversionAndUDCcheck();
    int tpmCheck();
    RetCode getSecurityStatus(QString& state);
    QString getKeloTime();
    bool isKELOAccessible();
    // Throws the likeliest cause of a refused first contact.
    [[noreturn]] void KeloversionAndUDCcheckMessaging();

    // --- stored controller credentials ---
    void setKeloCredentials(const QString& user, const QString& password);
    void getKeloCredentials(QString& user, QString& password) const;
    RetCode saveKeloCredentials(const QString& user, const QString& password);
    RetCode readKeloCredentials();
    // True when the pair held in memory logged in: the client holds the
    // session that pair's own login created.
    bool keloLoginAccepted();
    RetCode removeKeloCredentials();
    RetCode loadKeysAndCredentials(bool setCredentials);
    RetCode updateKeloCredentialsToDB(const QString& passphrase, const QString& user, const QString& password,
                                      int providerType);
    RetCode removeKeloCredentialsFromDB();
    QString keyFilePath() const { return m_keyfile; }

    // --- virtual media and component download ---
    RetCode getVirtualMediaPath(QString& path, const QString& mediaType);
    RetCode getVirtualMediaPathRedfish(QString& path, const QString& mediaType);
    RetCode mountISOViaKELO(const QString& imageUrl, const QString& mediaType);
    RetCode disMountISO(const QString& mediaType);
    bool isMediaMounted(const QString& mediaType);
    RetCode executeDownloadCommand(const QString& fileName, const QString& destination, bool mock);

private:
    RetCode patchMember(CHIntent& record, const QString& name, const QString& subName,
                        const QString& member, MemberType kind);
    // The failure road of a registration at a record step: deregister,
    // recovery file, then the exception.
    [[noreturn]] void registrationFailed(int stage);
    // Returns when the own record's 404 is confirmed (see initializeNORVKAVNS),
    // else throws RecordUnreadable with the reason.
    void confirmRecordsMissing();
    // Throws RecordUnreadable with the reason when the registration lock
    // was not taken.
    void refuseUnlessTaken(const CRegistrationLock& lock, bool overwrite) const;
    // Another process registered the agent since the own record's last read
    // began (seen: the registrations counted then), and the record answers
    // now: there is nothing to register.
    bool registeredElsewhere(const CRegistrationLock& lock, qint64 seen);
    // A registration by another process has ended since seen was counted
    // (one still running is waited for): a record's 404 may be out of date.
    bool registeredSince(qint64 seen);
    // Reads one data file whole and gzip-PUTs it to each URI in turn.
    RetCode uploadFile(const QString& file, const QStringList& uris);

    // What the controller's answer to a failed GET says of the record, as the
    // user is told it; empty when nothing was answered or the access was
    // refused (the diagnosis tells those).
    QString answerWithoutRecord(RetCode result) const;
    // The controller client, made from the in-memory credentials when none is ready.
    CRedfishLib* redfishLib();
    // What a controller exchange may use: the client with the process's
    // channel node held (and, for a call, the REST lock), or what kept it
    // from Kelo.
    // While the REST lock is held, the controller commands on the process's
    // channel leave the reset and verify after a failed exchange to this
    // guard, which runs it once the lock is given back: a reset may wait for
    // a node.
    class ResetsAfterLock
    {
    public:
        ResetsAfterLock();
        ~ResetsAfterLock();
        ResetsAfterLock(const ResetsAfterLock&) = delete;
        ResetsAfterLock& operator=(const ResetsAfterLock&) = delete;
    };
    struct Access
    {
        CRedfishLib* lib = nullptr;
        CChannelFault fault;
        // Declared before the lock, so that it goes after it.
        std::unique_ptr<ResetsAfterLock> resets;
        std::unique_ptr<RestLock> lock;
        explicit operator bool() const { return lib && !fault; }
    };
    // The client holding the process's channel node (the lease kept until
    // the channel is released or the client dropped).
    Access heldRedfishLib();
    // The same with the lock taken after the node (in this order): no
    // process waits for a node while it holds the lock.
    Access lockedRedfishLib();
    // Takes the lock within its bound; what stood in the way when it could
    // not (the holder named where it can be told).
    CChannelFault takeNORVRESTLock();
    void dropRedfishLib();
    // A new key object with a fresh pass phrase and AES key, and the AES key
    // protected by the pass phrase (the key file's text); null on failure.
    std::unique_ptr<CCryptoInterface> initializeKeys(QString& protectedKey);
    RetCode saveWithNewKeys(const QString& user, const QString& password);
    static HSharedPtr findCredentialsRecord();
    static QString scramble(const QString& text);
    static QString unscramble(const QString& scrambled);

    QString m_kelousername; // scrambled
    QString m_kelopassword; // scrambled
    QString m_appdir;
    // Slot URIs found by the virtual-media walk, by lower-case media type.
    QHash<QString, QString> m_virtualmediaslots;
    bool m_providerregistered = false;
    // The registrations counted by the registration lock as the own
    // record's last read began (-1: one was running, or unknown).
    qint64 m_registrationsSeen = 0;
    bool m_recordsReplaced = false;
    bool m_isryn10;
    QString m_norvkavuri;
    QString m_serversettingsuri;
    QString m_provideruri;
    QString m_manageruri;
    QString m_registryenuri;
    QString m_registryjpuri;
    QString m_kavschemaenuri;
    QString m_kavsettingsschemaenuri;
    QString m_kavtasksettingsschemaenuri;
    QString m_kavinventoryschemaenuri;
    QString m_kavschemajpuri;
    QString m_kavsettingsschemajpuri;
    QString m_kavtasksettingsschemajpuri;
    QString m_kavinventoryschemajpuri;
    QString m_datetimeuri;
    QString m_providerfile;
    QString m_registryenfile;
    QString m_registryjpfile;
    QString m_kavschemafile;
    QString m_kavsettingsschemafile;
    QString m_kavtasksettingsschemafile;
    QString m_kavinventoryschemafile;
    QString m_oemkey;
    [[maybe_unused]] bool m_offlinefeatures; // kept for the offline road, not read yet
    QString m_settingsfile;
    std::unique_ptr<CCryptoInterface> m_crypto;
    std::unique_ptr<CRedfishLib> m_redfishlib;
    bool m_redfishlibready = false;
    // The process's channel node, held from the first exchange until the
    // channel is released or the client dropped.
    std::unique_ptr<CChannelLease> m_lease;
    QString m_recordRefusal;
    // Why the last GET that the controller answered gave no record (its
    // status, or a body that is no JSON record); empty on success, and when
    // the channel failed or the access was refused.
    QString m_lastAnswer;
    // The last controller call found no channel driver on the host.
    bool m_channelDriverMissing = false;
    CChannelFault m_channelFault;
    // The HTTP status the current call takes as an answer (0: none).
    int m_expectedStatus = 0;
    QString m_keyfile;
    int m_lockfd = -1;
};
