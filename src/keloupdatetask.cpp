// Reading, writing back and downloading single items of the controller's
// update task queue.
#include "keloupdatetask.h"

#include <QStringList>

#include "global.h"
#include "logger.h"
#include "norvtoolsapplication.h"
#include "risadapter.h"

namespace {

const char* const kTaskStates[] = {"Unknown", "Pending", "InProgress", "Complete", "Expired", "Exception"};
const char* const kActivates[] = {"unknown", "Immediately", "AfterReboot", "AfterDeviceReset", "AfterHardPowerCycle"};
const char* const kCriticalities[] = {"unknown", "Optional", "Recommended", "Critical"};

const int kEntryAttempts = 5;
const int kEntryWaitMs = 5000;

// The index of the word (whole text, letter case ignored) among words[1..];
// 0 when none matches.
template <size_t N>
int wordIndex(const char* const (&words)[N], const QString& word)
{
    for (size_t i = 1; i < N; ++i)
        if (word.compare(QLatin1String(words[i]), Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    return 0;
}

template <size_t N>
QString indexWord(const char* const (&words)[N], int index)
{
    return QLatin1String(words[index > 0 && static_cast<size_t>(index) < N ? index : 0]);
}

// The source's text when present and not empty.
bool textOf(const CHIntent& source, const char* member, QString& text)
{
    bool ok = false;
    text = source.gs(QLatin1String(member), ok);
    return ok && !text.isEmpty();
}

void copyText(const CHIntent& source, const char* from, CHIntent& target, const char* to,
              const char* prefix = "")
{
    QString text;
    if (textOf(source, from, text))
        target.amm(QLatin1String(to), QLatin1String(prefix) + text);
}

// The member as a list of words: a single word becomes a one-element list.
QStringList wordList(CHIntent& source, const char* member)
{
    const QString name = QLatin1String(member);
    QString single;
    if (source.type(name) == QVariant::String) {
        if (!textOf(source, member, single))
            return QStringList();
        source.changeBasicToList(name);
    }
    bool ok = false;
    return source.gsl(name, ok);
}

} // namespace

CKELOUpdateTask::CKELOUpdateTask(CRISAdapter* adapter)
    : mp_risAdapter(adapter)
    , m_ownsAdapter(false)
{
    initialize();
}

CKELOUpdateTask::CKELOUpdateTask()
    : mp_risAdapter(nullptr)
    , m_ownsAdapter(true)
{
    initialize();
}

CKELOUpdateTask::~CKELOUpdateTask()
{
    if (m_ownsAdapter && mp_risAdapter) {
        delete mp_risAdapter;
        mp_risAdapter = nullptr;
    }
}

void CKELOUpdateTask::initialize() {}

RetCode CKELOUpdateTask::getUpdateTaskQueueItem(const QString& uri, HSharedPtr& record)
{
    record = HSharedPtr(new CHIntent());
    if (!mp_risAdapter)
        return RC_Failure;
    HSharedPtr raw;
    RetCode result = mp_risAdapter->executeRawGetCommand(uri, raw);
    if (result != RC_NoError || !raw)
        return result;
    KAV_LOG_DEBUG(QStringLiteral("Content of : %1").arg(uri));
    KAV_LOG_DEBUG(QStringLiteral("%1").arg(raw->toJsonFromHIntent()));

    CHIntent& item = *record;
    QString text;
    copyText(*raw, "@odata.id", item, "id", "T");
    copyText(*raw, "Name", item, "name");
    copyText(*raw, "Filename", item, "Filename");
    if (textOf(*raw, "State", text))
        item.amm(QStringLiteral("state"), static_cast<int>(getaTaskStateFromString(text)));
    const QStringList updatableBy = wordList(*raw, "UpdatableBy");
    if (!updatableBy.isEmpty())
        item.amm(QStringLiteral("updatableby"), updatableBy);
    copyText(*raw, "Command", item, "command");
    copyText(*raw, "@odata.id", item, "uri");
    copyText(*raw, "Created", item, "date");
    copyText(*raw, "StartAfter", item, "scheduledatetime");
    copyText(*raw, "ResultLog", item, "resultlog");
    bool ok = false;
    const HSharedPtr itemResult = raw->gh(QStringLiteral("Result"), ok);
    if (ok && itemResult)
        item.amm(QStringLiteral("result"), itemResult, false);
    copyText(*raw, "CurrentTime", item, "CurrentTime");
    copyText(*raw, "StartAfter", item, "StartAfter");
    copyText(*raw, "Expire", item, "Expire");
    // A Wait item's duration; the controller names it "WaitTimeInSeconds".
    const qlonglong wait = raw->gll(QStringLiteral("WaitTimeInSeconds"), ok);
    if (ok)
        item.amm(QStringLiteral("waittimeseconds"), wait);

    QString componentUri;
    if (!textOf(*raw, "Component", componentUri))
        return result;
    HSharedPtr component(new CHIntent());
    for (int attempt = 1; attempt <= kEntryAttempts; ++attempt) {
        result = getComponentData(componentUri, component);
        if (result == RC_NoError) {
            item.amm(QStringLiteral("component"), component, false);
            break;
        }
        // A stop of the service ends the retries; the item is then not acted on.
        if (!CNORVTOOLSApplication::waitUnlessStopped(kEntryWaitMs))
            break;
        KAV_LOG_ERROR(QStringLiteral("Component URI [%1] is unavailable, retry count %2, total waited time=%3\n")
                          .arg(componentUri)
                          .arg(attempt)
                          .arg(attempt * kEntryWaitMs / 1000));
    }
    return result;
}

RetCode CKELOUpdateTask::getComponentData(const QString& uri, HSharedPtr component)
{
    if (!mp_risAdapter || !component)
        return RC_Failure;
    HSharedPtr raw;
    const RetCode result = mp_risAdapter->executeRawGetCommand(uri, raw);
    if (result != RC_NoError || !raw)
        return result;

    CHIntent& entry = *component;
    QString text;
    bool ok = false;
    copyText(*raw, "@odata.id", entry, "id", "C");
    copyText(*raw, "Name", entry, "name");
    copyText(*raw, "Filename", entry, "filename");
    copyText(*raw, "Version", entry, "version");
    if (raw->type(QStringLiteral("Locked")) == QVariant::Bool)
        entry.amm(QStringLiteral("locked"), raw->gb(QStringLiteral("Locked"), ok));
    copyText(*raw, "ComponentType", entry, "componenttype");
    copyText(*raw, "ComponentUri", entry, "componenturi");
    if (textOf(*raw, "Activates", text))
        entry.amm(QStringLiteral("activates"), static_cast<int>(geteActivateFromString(text)));
    QStringList updatableBy = wordList(*raw, "UpdatableBy");
    for (QString& word : updatableBy) {
        if (word.compare(QLatin1String("Bmc"), Qt::CaseInsensitive) == 0)
            word = QStringLiteral("KELO");
        else if (word.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0)
            word = QStringLiteral("DAK/KAV");
    }
    if (!updatableBy.isEmpty())
        entry.amm(QStringLiteral("updatableby"), updatableBy);
    if (textOf(*raw, "Criticality", text))
        entry.amm(QStringLiteral("citicality"), static_cast<int>(getCriticalityFromString(text)));
    const qlonglong size = raw->gll(QStringLiteral("SizeBytes"), ok);
    if (ok)
        entry.amm(QStringLiteral("sizebytes"), static_cast<int>(size));
    copyText(*raw, "DeviceClass", entry, "deviceguid");
    const QStringList targets = wordList(*raw, "Targets");
    if (!targets.isEmpty())
        entry.amm(QStringLiteral("targetguids"), targets);
    entry.amm(QStringLiteral("executionparameters"),
              textOf(*raw, "ExecutionParameters", text) ? text : QStringLiteral(""));
    copyText(*raw, "Configuration", entry, "configuration");
    return result;
}

RetCode CKELOUpdateTask::updateUpdateTaskQUeueItem(const QString& uri, HSharedPtr payload)
{
    if (!mp_risAdapter)
        return RC_Failure;
    return mp_risAdapter->executeRawPatchCommand(payload, uri, false);
}

RetCode CKELOUpdateTask::downloadComponent(const QString& fileName, const QString& destination)
{
    if (fileName.isEmpty() || destination.isEmpty() || !mp_risAdapter)
        return RC_Failure;
    return mp_risAdapter->executeDownloadCommand(fileName, destination, false);
}

eTaskState CKELOUpdateTask::getaTaskStateFromString(const QString& word)
{
    return static_cast<eTaskState>(wordIndex(kTaskStates, word));
}

QString CKELOUpdateTask::getStringFromTaskState(eTaskState state)
{
    return indexWord(kTaskStates, state);
}

eActivates CKELOUpdateTask::geteActivateFromString(const QString& word)
{
    return static_cast<eActivates>(wordIndex(kActivates, word));
}

QString CKELOUpdateTask::getStringFromeActivates(eActivates activates)
{
    return indexWord(kActivates, activates);
}

eCriticality CKELOUpdateTask::getCriticalityFromString(const QString& word)
{
    return static_cast<eCriticality>(wordIndex(kCriticalities, word));
}

QString CKELOUpdateTask::getStringFromeCriticality(eCriticality criticality)
{
    return indexWord(kCriticalities, criticality);
}

RetCode CKELOUpdateTask::deleteUpdateTaskQueue()
{
    return RC_Failure;
}

RetCode CKELOUpdateTask::deleteUpdateTaskQueueItem()
{
    return RC_Failure;
}
