// The REST adapter's virtual media (slot walk, insert, eject, state) and the
// component download from the controller's repository.
#include "risadapter.h"

#include "constants.h"
#include "global.h"
#include "logger.h"

namespace {

const RetCode kBadRequest = static_cast<RetCode>(20);
const RetCode kNoFreeConnection = static_cast<RetCode>(28);
const RetCode kWalkBadRequest = static_cast<RetCode>(29);

QString memberText(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    const QString text = record ? record->gs(QLatin1String(name), ok) : QString();
    return ok ? text : QString();
}

// "Members" as a list, also when the controller gives a single object.
HIntentList membersOf(const HSharedPtr& collection)
{
    if (!collection)
        return HIntentList();
    const QString members = QLatin1String(KavConst::MEMBERS_TAG);
    collection->changeBasicToList(members);
    bool ok = false;
    const HIntentList list = collection->ghl(members, ok);
    return ok ? list : HIntentList();
}

// The walk with the log lines every virtual-media operation writes.
RetCode findSlot(CRISAdapter& adapter, QString& path, const QString& mediaType, const char* failureText)
{
    const RetCode walk = adapter.getVirtualMediaPath(path, mediaType);
    KAV_LOG_INFO(QStringLiteral("Virtual Media path:%1").arg(walk == RC_NoError ? path : QString()));
    if (walk != RC_NoError)
        KAV_LOG_INFO(QLatin1String(failureText));
    return walk;
}

} // namespace

RetCode CRISAdapter::getVirtualMediaPath(QString& path, const QString& mediaType)
{
    return getVirtualMediaPathRedfish(path, mediaType);
}

RetCode CRISAdapter::getVirtualMediaPathRedfish(QString& path, const QString& mediaType)
{
    // One slot per medium: a slot found for one type never serves another.
    const QString key = mediaType.toLower();
    const auto cached = m_virtualmediaslots.constFind(key);
    if (cached != m_virtualmediaslots.constEnd()) {
        path = cached.value();
        return RC_NoError;
    }
    HSharedPtr managers;
    RetCode last = funcRISGet(m_manageruri, managers);
    if (last != RC_NoError)
        return last;
    QString found;
    for (const HSharedPtr& manager : membersOf(managers)) {
        const QString managerUri = memberText(manager, KavConst::ODATA_ID);
        if (managerUri.isEmpty())
            continue;
        HSharedPtr managerRecord;
        if ((last = funcRISGet(managerUri, managerRecord)) != RC_NoError)
            continue;
        bool ok = false;
        const HSharedPtr link = managerRecord->gh(QLatin1String(KavConst::VIRTUAL_MEDIA), ok);
        const QString collectionUri = memberText(link, KavConst::ODATA_ID);
        HSharedPtr collection;
        if ((last = funcRISGet(collectionUri, collection)) != RC_NoError)
            continue;
        for (const HSharedPtr& slot : membersOf(collection)) {
            const QString slotUri = memberText(slot, KavConst::ODATA_ID);
            if (slotUri.isEmpty())
                continue;
            HSharedPtr slotRecord;
            if ((last = funcRISGet(slotUri, slotRecord)) != RC_NoError)
                continue;
            const QStringList types = slotRecord->gsl(QLatin1String(KavConst::MEDIA_TYPES), ok);
            if (ok && types.contains(mediaType, Qt::CaseInsensitive)) {
                found = memberText(slotRecord, KavConst::ODATA_ID);
                if (found.isEmpty())
                    found = slotUri;
                break;
            }
        }
        if (!found.isEmpty())
            break;
    }
    if (found.isEmpty())
        return last != RC_NoError ? last : RC_Failure;
    m_virtualmediaslots.insert(key, found);
    path = found;
    return RC_NoError;
}

RetCode CRISAdapter::mountISOViaKELO(const QString& imageUrl, const QString& mediaType)
{
    QString path;
    const RetCode walk = findSlot(*this, path, mediaType, "Not able to retreive the virtual media path");
    if (walk != RC_NoError)
        return walk == kBadRequest ? kWalkBadRequest : RC_Failure;
    CHIntent body;
    body.amm(QStringLiteral("Image"), imageUrl);
    if (mediaType.compare(QLatin1String("DVD"), Qt::CaseInsensitive) == 0) {
        HSharedPtr maker(new CHIntent(m_oemkey));
        maker->amm(QStringLiteral("BootOnNextServerReset"), false);
        HSharedPtr oem(new CHIntent(QStringLiteral("Oem")));
        oem->amm(m_oemkey, maker, true);
        body.amm(QStringLiteral("Oem"), oem, true);
    }
    QByteArray response;
    RetCode rc = performRIScalls(QLatin1String(KavConst::REST_PATCH), path, response, body);
    if (rc == kBadRequest) {
        const int nul = response.indexOf('\0');
        const QString text = QString::fromUtf8(nul < 0 ? response : response.left(nul));
        if (text.contains(QLatin1String("Maximum number of connections are already established"), Qt::CaseInsensitive))
            rc = kNoFreeConnection;
    }
    return rc;
}

RetCode CRISAdapter::disMountISO(const QString& mediaType)
{
    QString path;
    if (findSlot(*this, path, mediaType, "Not able to retreive the virtual media path") != RC_NoError)
        return RC_Failure;
    // The object store reads JSON null as the text "null" and writes that
    // text back as null: the body is {"Image": null} again.
    HSharedPtr body = CHIntent::toHIntentFromJson(QStringLiteral("{\"Image\": null}"));
    if (!body) {
        KAV_LOG_INFO(QStringLiteral("json hintent is null"));
        return RC_Failure;
    }
    QByteArray response;
    const RetCode rc = performRIScalls(QLatin1String(KavConst::REST_PATCH), path, response, *body);
    KAV_LOG_INFO(QStringLiteral("ret:%1").arg(static_cast<int>(rc)));
    return rc;
}

bool CRISAdapter::isMediaMounted(const QString& mediaType)
{
    QString path;
    if (findSlot(*this, path, mediaType, "Unable to get Virtual Media path") != RC_NoError)
        return false;
    HSharedPtr slot;
    const RetCode rc = funcRISGet(path, slot);
    if (rc != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("GET REST call error code = %1 for %2").arg(static_cast<int>(rc)).arg(path));
        return false;
    }
    bool ok = false;
    const bool inserted = slot->gb(QLatin1String(KavConst::MEDIA_INSERTED), ok) && ok;
    KAV_LOG_INFO(QStringLiteral("Kelo Virtual media is mounted :%1").arg(QLatin1String(inserted ? "YES" : "NO")));
    return inserted;
}

RetCode CRISAdapter::executeDownloadCommand(const QString& fileName, const QString& destination, bool mock)
{
    Q_UNUSED(mock)
    KAV_LOG_INFO(QStringLiteral("Performing component download from %1 to path %2").arg(fileName, destination));
    QByteArray response;
    return runRedfishLib(QLatin1String(KavConst::REST_DOWNLOADCOMP), fileName, response, destination);
}
