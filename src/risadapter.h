#pragma once
// CRISAdapter: the agent's access to the controller's Redfish service.
//
// Every controller call goes through runRedfishLib: the cross-process lock
// "kelorest.lock" in the private working directory is held for all of a
// call's attempts (up to three, 2000 ms apart), and the controller client is
// made under it on first use from the credentials held in memory. The
// adapter also keeps the stored controller credentials (key file and
// credentials record), answers the controller facts, and reaches the
// controller's virtual media and component repository.
//
// The agent's records (namespaces) are still kept in an in-memory store
// inside the adapter, reached through the generic record read and write (get,
// putPatch) and the record operations built on them.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>

#include "hintent.h"
#include "retcode.h"

class CCryptoInterface;
class CRedfishLib;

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

    CRISAdapter(const QString& appDir, bool offlineFeatures, bool ryn10);
    // Logs the controller client out: no session outlives the adapter.
    ~CRISAdapter();
    CRISAdapter(const CRISAdapter&) = delete;
    CRISAdapter& operator=(const CRISAdapter&) = delete;

    bool isRyn10OrHigher() const { return m_isryn10; }

    // --- cross-process lock ---
    void initNORVRESTLock();
    void uninitNORVRESTLock();
    int lockNORVREST();
    int unlockNORVREST();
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
    // The message id of an error body ("error" → "@Message.ExtendedInfo"[0]
    // → "MessageId"), empty when the body holds none.
    static QString errorMessageId(const QByteArray& response);

    // --- whole records by lower-case record name ("" own record, "settings",
    // "systeminventory", "tasksettings", "norvserversettings" + sub-name) ---
    // Fills out on success; 19 when the store holds no such record.
    RetCode get(const QString& name, CHIntent& out, const QString& subName = QString());
    // REST_PUT replaces the whole record, REST_PATCH merges the given members.
    RetCode putPatch(CHIntent* record, const QString& name, const QString& verb,
                     const QString& subName = QString());
    static bool copySingleMemberFromHIntent(CHIntent& from, CHIntent& to, const QString& member,
                                            MemberType kind);

    RetCode getNorvToolsNS(CHIntent& out);
    RetCode getNorvToolsSettingsNS(CHIntent& out);
    RetCode getNorvToolsSystemInventoryNS(CHIntent& out);
    RetCode getOperatingSystemSettingsNS(CHIntent& out);
    RetCode putNorvToolsNS(CHIntent& record);
    RetCode putNorvToolsSettingsNS(CHIntent& record);
    RetCode putNorvToolsSystemInventoryNS(CHIntent& record);
    RetCode patchNorvToolsNS(CHIntent& record, const QString& member, MemberType kind);
    RetCode patchNorvToolsSettingsNS(CHIntent& record, const QString& member, MemberType kind);
    RetCode patchOperatingSystemSettingsNS(CHIntent& record, const QString& member, MemberType kind);
    bool doesNORVKAVNameSpaceExists();
    // Registers the agent as a provider (its entry in the providers record),
    // replacing an earlier entry when overwrite is set; throws
    // std::runtime_error when the registration cannot be stored.
    RetCode initializeNORVKAVNS(bool overwrite);
    RetCode deregisterNorvToolsNS();
    RetCode initNorvToolsNS(CHIntent& record);
    RetCode initNorvToolsSettingsNS(CHIntent& record);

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
    // Test and demo builds: KAV_RECORDS_FILE names a JSON file that holds the
    // store between runs (read before each access, rewritten after each write).
    void loadRecordsFile();
    RetCode saveRecordsFile();
    static QString storeKey(const QString& name, const QString& subName);
    RetCode patchMember(CHIntent& record, const QString& name, const QString& subName,
                        const QString& member, MemberType kind);

    // The controller client, made from the in-memory credentials when none is ready.
    CRedfishLib* redfishLib();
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
    bool m_isryn10;
    QString m_manageruri;
    QString m_datetimeuri;
    QString m_oemkey;
    [[maybe_unused]] bool m_offlinefeatures; // kept for the offline road, not read yet
    std::unique_ptr<CCryptoInterface> m_crypto;
    std::unique_ptr<CRedfishLib> m_redfishlib;
    bool m_redfishlibready = false;
    QString m_keyfile;
    int m_lockfd = -1;
    QHash<QString, HSharedPtr> m_store; // stands in for the controller's records
};
