#pragma once
// CRISAdapter: the agent's access to the controller's Redfish service.
//
// First form: the controller transport is not part of this build yet. The
// agent's records (namespaces) are kept in an in-memory store inside the
// adapter, reached through the generic record read and write (get, putPatch)
// and the record operations built on them; everything that needs a real
// controller exchange answers a failure RetCode and never pretends success.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>

#include "hintent.h"
#include "retcode.h"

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
    // executor base clears it when a new request's executors are built.
    static QString Kelomsgid;

    CRISAdapter(const QString& appDir, bool offlineFeatures, bool ryn10);
    ~CRISAdapter();
    CRISAdapter(const CRISAdapter&) = delete;
    CRISAdapter& operator=(const CRISAdapter&) = delete;

    bool isRyn10OrHigher() const { return m_isryn10; }

    // --- controller transport (not in this build: failures) ---
    RetCode runRedfishLib(const QString& verb, const QString& target, QByteArray& response,
                          const QString& body);
    RetCode performRIScalls(const QString& verb, const QString& target, QByteArray& response,
                            CHIntent payload);
    RetCode executeRawGetCommand(const QString& uri, HSharedPtr& out);
    RetCode executeRawPatchCommand(HSharedPtr record, const QString& uri, bool unused);
    RetCode executeRawPutCommand(HSharedPtr record, const QString& uri, bool unused);
    RetCode deleteSession();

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

    // --- controller facts, provider and credentials (not in this build) ---
    bool isKELOAccessible();
    RetCode getKeloFirmwareVersion(int& generation, float& version);
    RetCode readKeloCredentials();
    // Kept in memory for this process only.
    void setKeloCredentials(const QString& user, const QString& password);
    void getKeloCredentials(QString& user, QString& password) const;
    // 0 when a TPM is present and enabled.
    int tpmCheck();
    RetCode getSecurityStatus(QString& state);
    RetCode saveKeloCredentials(const QString& user, const QString& password);
    bool doesNORVKAVNameSpaceExists();
    RetCode deregisterNorvToolsNS();
    RetCode initNorvToolsNS(CHIntent& record);
    RetCode initNorvToolsSettingsNS(CHIntent& record);

private:
    // Test and demo builds: KAV_RECORDS_FILE names a JSON file that holds the
    // store between runs (read before each access, rewritten after each write).
    void loadRecordsFile();
    RetCode saveRecordsFile();
    static QString storeKey(const QString& name, const QString& subName);
    RetCode patchMember(CHIntent& record, const QString& name, const QString& subName,
                        const QString& member, MemberType kind);

    QString m_appdir;
    [[maybe_unused]] bool m_offlinefeatures; // kept for the offline road, not read yet
    bool m_isryn10;
    QString m_kelousername;
    QString m_kelopassword;
    QHash<QString, HSharedPtr> m_store; // stands in for the controller's records
    // The controller client, made on first use; it answers the controller
    // facts that are asked of it directly.
    std::unique_ptr<CRedfishLib> m_redfishlib;
};
