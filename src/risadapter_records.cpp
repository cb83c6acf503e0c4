// The agent's records on the controller: whole-record reads and writes by
// record name, single-member PATCHes and the walk over the providers.
#include "risadapter.h"

#include "constants.h"
#include "kelotaskqueuens.h"
#include "global.h"
#include "logger.h"
#include "norvtoolsns.h"
#include "norvtoolssettingsns.h"
#include "norvtoolssysteminventoryns.h"
#include "operatingsystemsettingsns.h"
#include "qxtasksettingsns.h"
#include "recordcheck.h"
#include "registrationlock.h"
#include "tasksettingsns.h"

namespace {

const QString kServerSettings = QStringLiteral("norvserversettings");
const QString kSettings = QStringLiteral("settings");
const QString kTaskSettings = QStringLiteral("tasksettings");
const QString kInventory = QStringLiteral("systeminventory");
const QString kFirmwareSettings = QLatin1String(KavConst::OS_FWSETTINGS_NS);
const QString kQxTaskSettings = QLatin1String(KavConst::OS_QXTASKSETTINGS_NS);

// A validated read: the record is taken only when it passes its check; the
// caller sees 0, 19 or 1.
template <typename Record>
RetCode validatedRead(CRISAdapter& adapter, const QString& name, Record& out, const QString& failure)
{
    Record read;
    RetCode rc = adapter.get(name, read);
    if (rc == RC_NoError) {
        QString reason;
        if (read.isValid(&reason)) {
            out = read;
            return RC_NoError;
        }
        // The controller answered: the record, not the channel, is at fault.
        adapter.noteRecordRefusal(KavRecordCheck::refusal(adapter.recordUri(name), reason));
        rc = RC_Failure;
    } else if (rc != CRISAdapter::kNoContent) {
        rc = RC_Failure;
    }
    KAV_LOG_INFO(failure);
    return rc;
}

template <typename Record>
RetCode validatedPut(CRISAdapter& adapter, Record& record, const QString& name, const QString& failure)
{
    if (!record.isValid()) {
        KAV_LOG_INFO(failure);
        return RC_Failure;
    }
    return adapter.putPatch(&record, name, QLatin1String(KavConst::REST_PUT));
}

} // namespace

QString CRISAdapter::recordUri(const QString& name, const QString& subName) const
{
    QString uri;
    if (name == kServerSettings) {
        if (subName.isEmpty())
            uri = m_serversettingsuri;
        else if (subName.compare(kQxTaskSettings, Qt::CaseInsensitive) == 0)
            uri = m_serversettingsuri.isEmpty() ? QString() : m_serversettingsuri + kTaskSettings + QLatin1Char('/');
        else
            uri = m_serversettingsuri.isEmpty() ? QString() : m_serversettingsuri + subName + QLatin1Char('/');
    } else if (name == QLatin1String(KavConst::KELO_TASK_QUEUE)) {
        uri = QLatin1String(KavConst::UPDATETASKQUEUE_URI);
    } else if (name.isEmpty()) {
        uri = m_norvkavuri;
    } else if (!m_norvkavuri.isEmpty()) {
        uri = m_norvkavuri + name + QLatin1Char('/');
    }
    return uri;
}

RetCode CRISAdapter::get(const QString& name, CHIntent& out, const QString& subName)
{
    m_recordRefusal.clear();
    const QString uri = recordUri(name, subName);
    if (uri.isEmpty())
        return RC_Failure;
    HSharedPtr parsed;
    const bool agentRecord = name != kServerSettings;
    // Counted before the read: a registration by another process that ends
    // after it began may have written what the read did not find.
    const qint64 seen = agentRecord && !name.isEmpty() ? CRegistrationLock::registrationsNow() : 0;
    RetCode rc = name.isEmpty() ? readOwnRecord(parsed) : funcRISGet(uri, parsed);
    QString answer = m_lastAnswer;
    // The agent's records (and the queue) exist only once the agent is a
    // provider; the manager's server settings are not ours to create. Only a
    // missing own record says the agent is not registered: another record's
    // 404 (a queue answering at another letter case, one lost record) leaves
    // the live records alone, unless another process was registering the
    // agent meanwhile (its records are written one after the other).
    if (rc == kNotFound && agentRecord && (name.isEmpty() || ownRecordMissing())) {
        initializeNORVKAVNS(false);
        rc = funcRISGet(uri, parsed);
        answer = m_lastAnswer;
    } else if (rc == kNotFound && agentRecord && registeredSince(seen)) {
        KAV_LOG_INFO(QStringLiteral("Another KAV process registered the agent with Kelo while %1 was read; reading it "
                                    "again")
                         .arg(uri));
        rc = funcRISGet(uri, parsed);
        answer = m_lastAnswer;
    }
    if (rc == RC_NoError && parsed)
        out = *parsed;
    else if (!answer.isEmpty())
        m_recordRefusal = KavRecordCheck::refusal(uri, answer);
    return rc;
}

bool CRISAdapter::ownRecordMissing()
{
    HSharedPtr scratch;
    return readOwnRecord(scratch) == kNotFound;
}

RetCode CRISAdapter::readOwnRecord(HSharedPtr& out)
{
    m_registrationsSeen = CRegistrationLock::registrationsNow();
    m_expectedStatus = 404;
    const RetCode rc = funcRISGet(m_norvkavuri, out);
    m_expectedStatus = 0;
    return rc;
}

RetCode CRISAdapter::probeOwnRecord()
{
    HSharedPtr scratch;
    return readOwnRecord(scratch);
}

bool CRISAdapter::recordAbsent(const QString& name)
{
    HSharedPtr scratch;
    const RetCode rc = funcRISGet(recordUri(name), scratch);
    return rc == kNotFound || rc == kNoContent;
}

RetCode CRISAdapter::putPatch(CHIntent* record, const QString& name, const QString& verb, const QString& subName)
{
    const QString uri = recordUri(name, subName);
    if (!record || uri.isEmpty())
        return RC_Failure;
    QByteArray response;
    return performRIScalls(verb, uri, response, *record);
}

bool CRISAdapter::copySingleMemberFromHIntent(CHIntent& from, CHIntent& to, const QString& member, MemberType kind)
{
    bool ok = false;
    switch (kind) {
    case MT_Bool: to.amm(member, from.gb(member, ok)); break;
    case MT_Integer: to.amm(member, from.gi(member, ok)); break;
    case MT_Double: to.amm(member, from.gd(member, ok)); break;
    case MT_String: to.amm(member, from.gs(member, ok)); break;
    case MT_LongLong: to.amm(member, static_cast<long long>(from.gll(member, ok))); break;
    case MT_HIntent: to.amm(member, from.gh(member, ok), true); break;
    case MT_HIntentList: to.amm(member, from.ghl(member, ok), true); break;
    default: return false;
    }
    return ok;
}

// --- reads ---

RetCode CRISAdapter::getNorvToolsNS(CNorvToolsNS& out)
{
    return validatedRead(*this, QString(), out, QStringLiteral("Failed to get data from kav name space"));
}

RetCode CRISAdapter::getNorvToolsSettingsNS(CNorvToolsSettingsNS& out)
{
    return validatedRead(*this, kSettings, out, QStringLiteral("Failed to get data from kav settings name space"));
}

RetCode CRISAdapter::getTaskSettingsNS(CTaskSettingsNS& out)
{
    return validatedRead(*this, kTaskSettings, out,
                         QStringLiteral("Failed to get data from kav tasksettings name space"));
}

RetCode CRISAdapter::getNorvToolsSystemInventoryNS(CNorvToolsSystemInventoryNS& out)
{
    KAV_LOG_INFO(QStringLiteral("Reading from SystemInventory RIS"));
    return get(kInventory, out);
}

RetCode CRISAdapter::getOperatingSystemSettingsNS(COperatingSystemSettingsNS& out)
{
    return get(kServerSettings, out, kFirmwareSettings);
}

RetCode CRISAdapter::getQXTaskSettingsNS(CQXTaskSettingsNS& out)
{
    return get(kServerSettings, out, kQxTaskSettings);
}

RetCode CRISAdapter::getKELOTaskQueueNS(CKELOTaskQueueNS& out)
{
    CKELOTaskQueueNS read;
    const RetCode rc = get(QLatin1String(KavConst::KELO_TASK_QUEUE), read);
    if (rc == RC_NoError)
        out = read;
    else
        KAV_LOG_INFO(QStringLiteral("Failed to get data from kelo task queue name space"));
    return rc;
}

// --- writes ---

RetCode CRISAdapter::putNorvToolsNS(CNorvToolsNS& record)
{
    return validatedPut(*this, record, QString(), QStringLiteral("Failed to put into norvkav name space"));
}

RetCode CRISAdapter::putNorvToolsSettingsNS(CNorvToolsSettingsNS& record)
{
    return validatedPut(*this, record, kSettings, QStringLiteral("Failed to put into kav settings name space"));
}

RetCode CRISAdapter::putNorvToolsTasksettingsNS(CTaskSettingsNS& record)
{
    return validatedPut(*this, record, kTaskSettings, QStringLiteral("Failed to put into kav tasksettings name space"));
}

RetCode CRISAdapter::putTaskSettingsNS(CTaskSettingsNS& record)
{
    return putNorvToolsTasksettingsNS(record);
}

RetCode CRISAdapter::putNorvToolsSystemInventoryNS(CNorvToolsSystemInventoryNS& record)
{
    return putPatch(&record, kInventory, QLatin1String(KavConst::REST_PUT));
}

RetCode CRISAdapter::initNorvToolsSystemInventoryNS(CNorvToolsSystemInventoryNS& record)
{
    return putNorvToolsSystemInventoryNS(record);
}

RetCode CRISAdapter::patchQXTaskSettingsNS(CQXTaskSettingsNS& record)
{
    return putPatch(&record, kServerSettings, QLatin1String(KavConst::REST_PATCH), kQxTaskSettings);
}

RetCode CRISAdapter::patchMember(CHIntent& record, const QString& name, const QString& subName, const QString& member,
                                 MemberType kind)
{
    CHIntent body;
    if (!copySingleMemberFromHIntent(record, body, member, kind))
        return RC_Failure;
    return putPatch(&body, name, QLatin1String(KavConst::REST_PATCH), subName);
}

RetCode CRISAdapter::patchNorvToolsNS(CHIntent& record, const QString& member, MemberType kind)
{
    return patchMember(record, QString(), QString(), member, kind);
}

RetCode CRISAdapter::patchNorvToolsSettingsNS(CHIntent& record, const QString& member, MemberType kind)
{
    return patchMember(record, kSettings, QString(), member, kind);
}

RetCode CRISAdapter::patchTaskSettingsNS(CHIntent& record, const QString& member, MemberType kind)
{
    return patchMember(record, kTaskSettings, QString(), member, kind);
}

RetCode CRISAdapter::patchOperatingSystemSettingsNS(CHIntent& record, const QString& member, MemberType kind)
{
    return patchMember(record, kServerSettings, kFirmwareSettings, member, kind);
}

// --- providers ---

RetCode CRISAdapter::getRISLinksForNorvToolsAndOSSettings(QString& providerUri, QString& namespaceLink,
                                                          QString& providerType, QString& serverSettingsLink)
{
    HSharedPtr collection;
    RetCode rc = funcRISGet(m_provideruri, collection);
    if (rc != RC_NoError)
        return rc;
    bool ok = false;
    const HIntentList members = collection->ghl(QLatin1String(KavConst::MEMBERS_TAG), ok);
    bool agentFound = false;
    bool serverSettingsFound = false;
    for (const HSharedPtr& member : members) {
        bool idOk = false;
        const QString id = member ? member->gs(QLatin1String(KavConst::ODATA_ID), idOk) : QString();
        if (!idOk)
            continue;
        HSharedPtr provider;
        rc = funcRISGet(id, provider);
        if (rc != RC_NoError)
            return rc;
        bool listed = false;
        for (const HSharedPtr& resource : provider->ghl(QStringLiteral("Resources"), listed)) {
            bool hrefOk = false;
            const QString href = resource ? resource->gs(QStringLiteral("href"), hrefOk) : QString();
            if (!hrefOk)
                continue;
            if (href.endsWith(QLatin1String(KavConst::NORVTOOLS_URI_END_REDFISH), Qt::CaseInsensitive)) {
                bool typeOk = false;
                const QString type = resource->gs(QLatin1String(KavConst::TYPE_TAG), typeOk);
                if (typeOk) {
                    providerType = type;
                    namespaceLink = href;
                    providerUri = id;
                    agentFound = true;
                }
                break;
            }
            if (href.endsWith(QLatin1String(KavConst::OS_SETTINGS_URI_END_REDFISH), Qt::CaseInsensitive)) {
                serverSettingsLink = href;
                serverSettingsFound = true;
                break;
            }
        }
        if (agentFound && serverSettingsFound)
            return RC_NoError;
    }
    return RC_NoError;
}

bool CRISAdapter::doesNORVKAVNameSpaceExists()
{
    CNorvToolsNS scratch;
    return get(QString(), scratch) == RC_NoError;
}
