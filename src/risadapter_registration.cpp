// The agent's registration as a provider of the controller: the provider
// POST, the three initial records, the message registries and schemas, the
// failure road with its recovery file, and the deregistration.
#include "risadapter.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "constants.h"
#include "global.h"
#include "internalcommandruns.h"
#include "logger.h"
#include "norvtoolsapplication.h"
#include "norvtoolsns.h"
#include "norvtoolssettingsns.h"
#include "redfishlib.h"
#include "registrationlock.h"
#include "stagingdirectory.h"
#include "sysroot.h"
#include "tasksettingsns.h"

namespace {

const int kStageOwnRecord = 5;
const int kStageSettings = 4;
const int kStageTaskSettings = 2;
const int kStageSchemasOnly = 1;

// A controller whose REST service falters can answer 404 for a while; the
// agent's own record is read once more after this pause before a missing
// record is believed.
const int kConfirmPauseMs = 30000;
// Another process's registration holds the registration lock for its
// confirmation pause and a few dozen calls; one that keeps it far longer is
// stuck, and the wait ends.
const qint64 kRegistrationWaitMs = 120000;
const qint64 kRegistrationWaitFloorMs = 30000;

// The own record's 404 is not taken as lost records: the command or the
// tick fails with the reason and nothing is written.
[[noreturn]] void refuseAsUnreadable(const QString& record, const QString& why)
{
    throw CRISAdapter::RecordUnreadable(QStringLiteral("The agent's record %1 on Kelo answered 404, but %2; it is taken "
                                                       "as unreadable, not missing, and nothing is written over the "
                                                       "agent's records. Retry later.")
                                            .arg(record, why)
                                            .toStdString());
}

// The initial staging directory, made private so that the first stage finds
// it fit; a folder that fails the check is only reported here, the stage
// command refuses it.
QString initialStagingDirectory()
{
    const QString dir = QLatin1String(KavConst::EngineTmpDir) + QLatin1Char('/')
        + QLatin1String(KavConst::StagingDirName);
    QString reason;
    if (!CGlobal::makePrivateDir(CSysRoot::path(dir)) || !CStagingDirectory::check(dir, &reason))
        KAV_LOG_WARN(QStringLiteral("The staging directory %1 is not fit for staging: %2")
                         .arg(dir, reason.isEmpty() ? QStringLiteral("it cannot be created") : reason));
    return dir;
}

} // namespace

QString CRISAdapter::dataFilePath(const QString& relative) const
{
    return QDir(m_appdir).absoluteFilePath(relative);
}

RetCode CRISAdapter::getHIntentFromJSONFile(const QString& path, CHIntent& record)
{
    QString text;
    if (!CGlobal::readFromFile(text, path))
        return RC_Failure;
    HSharedPtr parsed = CHIntent::toHIntentFromJson(text);
    if (!parsed)
        return RC_Failure;
    record = *parsed;
    return RC_NoError;
}

RetCode CRISAdapter::initializeNORVKAVNS(bool overwrite)
{
    if (!overwrite && m_providerregistered) {
        initMsgCtgAndSchema();
        return RC_NoError;
    }
    // Taken before the lock is waited for: what the own record's read saw.
    const qint64 seen = m_registrationsSeen;
    // One process registers at a time; the others wait for it and then read
    // what it registered.
    CRegistrationLock lock(std::max(CSysRoot::scaledMs(kRegistrationWaitMs), kRegistrationWaitFloorMs),
                           [this] { releaseChannel(); }, [] { return CNORVTOOLSApplication::serviceTerminated(); });
    refuseUnlessTaken(lock, overwrite);
    if (overwrite) {
        KAV_LOG_INFO(QStringLiteral("Overwriting KAV registration"));
    } else {
        if (registeredElsewhere(lock, seen))
            return RC_NoError;
        confirmRecordsMissing();
    }
    KAV_LOG_INFO(QStringLiteral("KAV is not registered in KELO. Registering as a provider"));
    if (registerNorvToolsNS() != RC_NoError)
        KeloversionAndUDCcheckMessaging();
    KAV_LOG_INFO(QStringLiteral("KELO registration successful"));

    // A registration that a read started must not reset live settings: a
    // record the controller still holds is kept.
    const auto initialWanted = [this, overwrite](const QString& name, const char* shown) {
        if (overwrite || recordAbsent(name))
            return true;
        KAV_LOG_INFO(QStringLiteral("The controller holds the %1 record; it is kept").arg(QLatin1String(shown)));
        return false;
    };
    CNorvToolsNS own;
    if (initialWanted(QString(), "own")) {
        if (initNorvToolsNS(own) != RC_NoError) {
            KAV_LOG_ERROR(QStringLiteral("Failed to PUT values to %1 page").arg(QLatin1String(KavConst::NORVKAV_JSON)));
            registrationFailed(kStageOwnRecord);
        }
        // The controller now holds initial values, not the settings an
        // installing backup waiting beside it saved.
        if (!overwrite) {
            CInternalCommandRuns::noteInitialRecords();
            m_recordsReplaced = true;
        }
    }
    CNorvToolsSettingsNS settings;
    if (initialWanted(QStringLiteral("settings"), "Settings") && initNorvToolsSettingsNS(settings) != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Failed to PUT values to %1/%2 page")
                          .arg(QLatin1String(KavConst::NORVKAV_JSON), QStringLiteral("Settings")));
        registrationFailed(kStageSettings);
    }
    CTaskSettingsNS taskSettings;
    if (initialWanted(QStringLiteral("tasksettings"), "tasksettings")
        && initNorvToolsTasksettingsNS(taskSettings) != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Failed to PUT values to %1/%2 page")
                          .arg(QLatin1String(KavConst::NORVKAV_JSON), QStringLiteral("tasksettings")));
        registrationFailed(kStageTaskSettings);
    }
    if (registerMessageCatalog() != RC_NoError)
        KAV_LOG_WARN(QStringLiteral("Failed to PUT values to %1 registries").arg(m_registryenuri));
    if (registerSchemas() != RC_NoError)
        KAV_LOG_WARN(QStringLiteral("Failed to PUT values to %1 schemas").arg(m_kavschemaenuri));
    m_providerregistered = true;
    lock.noteRegistration();
    KAV_LOG_INFO(QStringLiteral("Namespace path=%1\n").arg(m_norvkavuri));
    initMsgCtgAndSchema();
    return RC_NoError;
}

void CRISAdapter::refuseUnlessTaken(const CRegistrationLock& lock, bool overwrite) const
{
    const QString record = recordUri(QString());
    switch (lock.outcome()) {
    case CRegistrationLock::Taken: return;
    case CRegistrationLock::Stopped:
        if (!overwrite)
            refuseAsUnreadable(record, QStringLiteral("the service was asked to stop before that was confirmed"));
        throw RecordUnreadable("The service was asked to stop while another KAV process was registering the agent "
                               "with Kelo; nothing is registered.");
    case CRegistrationLock::TimedOut:
        KAV_LOG_ERROR(QStringLiteral("%1 was not released by another process within %2 ms")
                          .arg(CRegistrationLock::path())
                          .arg(lock.waitedMs()));
        if (!overwrite)
            throw RecordUnreadable(QStringLiteral("The agent's record %1 on Kelo answered 404 while another KAV "
                                                  "process was registering the agent, and that registration did not "
                                                  "end within %2 ms; nothing is registered or written over the "
                                                  "agent's records. Retry later.")
                                       .arg(record)
                                       .arg(lock.waitedMs())
                                       .toStdString());
        throw RecordUnreadable(QStringLiteral("Another KAV process is registering the agent with Kelo and did not end "
                                              "within %1 ms; nothing is registered. Retry later.")
                                   .arg(lock.waitedMs())
                                   .toStdString());
    case CRegistrationLock::Unusable: break;
    }
    KAV_LOG_ERROR(QStringLiteral("Lock file %1 refused: %2").arg(CRegistrationLock::path(), lock.problem()));
    throw RecordUnreadable(QStringLiteral("The registration lock %1 cannot be used (%2); nothing is registered or "
                                          "written over the agent's records.")
                               .arg(CRegistrationLock::path(), lock.problem())
                               .toStdString());
}

bool CRISAdapter::registeredElsewhere(const CRegistrationLock& lock, qint64 seen)
{
    if (seen >= 0 && lock.registrations() == seen)
        return false;
    const QString record = recordUri(QString());
    KAV_LOG_INFO(QStringLiteral("Another KAV process registered the agent with Kelo after the agent's record %1 "
                                "answered 404; reading it again")
                     .arg(record));
    HSharedPtr scratch;
    const RetCode again = readOwnRecord(scratch);
    if (again != RC_NoError && again != kNoContent)
        return false;
    KAV_LOG_INFO(QStringLiteral("The agent's record %1 answers: the other KAV process registered it, and it is read "
                                "as that process left it")
                     .arg(record));
    return true;
}

bool CRISAdapter::registeredSince(qint64 seen)
{
    const CRegistrationLock lock(std::max(CSysRoot::scaledMs(kRegistrationWaitMs), kRegistrationWaitFloorMs),
                                 [this] { releaseChannel(); }, [] { return CNORVTOOLSApplication::serviceTerminated(); });
    return lock.outcome() == CRegistrationLock::Taken && (seen < 0 || lock.registrations() != seen);
}

void CRISAdapter::confirmRecordsMissing()
{
    const QString record = recordUri(QString());
    const auto refuse = [&record](const QString& why) { refuseAsUnreadable(record, why); };
    // Nothing is registered or written after a stop request of the service:
    // a stop ends the pause, and a service that is stopping takes no record
    // as missing.
    const auto refuseOnStop = [&refuse] {
        if (CNORVTOOLSApplication::serviceTerminated())
            refuse(QStringLiteral("the service was asked to stop before that was confirmed"));
    };
    refuseOnStop();
    QString providerUri;
    QString namespaceLink;
    QString providerType;
    QString serverSettingsLink;
    const RetCode walk = getRISLinksForNorvToolsAndOSSettings(providerUri, namespaceLink, providerType,
                                                              serverSettingsLink);
    if (walk != RC_NoError)
        refuse(QStringLiteral("the controller's providers could not be read (%1)").arg(static_cast<int>(walk)));
    if (providerUri.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("The agent's provider entry is not among the providers of Kelo: its records are "
                                    "missing"));
        refuseOnStop();
        return;
    }
    const long long pause = CSysRoot::scaledMs(kConfirmPauseMs);
    KAV_LOG_INFO(QStringLiteral("The agent's record %1 answered 404 while its provider entry %2 is registered; "
                                "reading it again in %3 ms")
                     .arg(record, providerUri)
                     .arg(pause));
    CNORVTOOLSApplication::waitUnlessStopped(kConfirmPauseMs);
    refuseOnStop();
    HSharedPtr scratch;
    const RetCode again = readOwnRecord(scratch);
    refuseOnStop();
    if (again == kNotFound) {
        KAV_LOG_INFO(QStringLiteral("The agent's record %1 still answers 404 after the pause: its records are missing")
                         .arg(record));
        return;
    }
    refuse(again == RC_NoError
               ? QStringLiteral("its provider entry is registered and the record answered again after a pause")
               : QStringLiteral("its provider entry is registered and the record could not be read after a pause (%1)")
                     .arg(static_cast<int>(again)));
}

void CRISAdapter::registrationFailed(int stage)
{
    KAV_LOG_INFO(QStringLiteral("Failed to create one of the KAV pages, trying to deregister KAV provider"));
    if (deregisterNorvToolsNS() == RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("KAV provider deregistered successfully"));
        throw std::runtime_error("Internal error occurred while KAV provider registration, KAV provider "
                                 "deregistered successfully");
    }
    KAV_LOG_ERROR(QStringLiteral("Failed to deregister the external provider KAV"));
    CHIntent sequence;
    sequence.amm(QLatin1String(KavConst::REGSEQ_TAG), static_cast<long long>(stage));
    const QString path = dataFilePath(QLatin1String(KavConst::REGISTRY_SEQUENCE));
    if (CGlobal::writeToFile(sequence.toJsonFromHIntent(), path))
        KAV_LOG_ERROR(QStringLiteral("Recovery file %1 is created").arg(path));
    else
        KAV_LOG_ERROR(QStringLiteral("Recovery file %1 creation failed").arg(path));
    throw std::runtime_error("Internal error occurred while KAV provider registration, but not able to deregister "
                             "KAV provider");
}

RetCode CRISAdapter::registerNorvToolsNS()
{
    // A missing description still posts: the controller answers for it.
    CHIntent description;
    getHIntentFromJSONFile(dataFilePath(m_providerfile), description);
    QByteArray response;
    return performRIScalls(QLatin1String(KavConst::REST_POST), m_provideruri, response, description);
}

RetCode CRISAdapter::initNorvToolsNS(CNorvToolsNS& record)
{
    const QString path = dataFilePath(QLatin1String(KavConst::NORVKAV_JSON));
    if (getHIntentFromJSONFile(path, record) != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Failed to read initial values from %1").arg(path));
        return RC_Failure;
    }
    record.removeMember(QStringLiteral("StagingDirectory"));
    record.removeMember(QStringLiteral("ServiceVersion"));
    record.amm(QStringLiteral("StagingDirectory"), initialStagingDirectory());
    record.amm(QStringLiteral("ServiceVersion"), QLatin1String(KavConst::ServiceVersion));
    return putNorvToolsNS(record);
}

RetCode CRISAdapter::initNorvToolsSettingsNS(CNorvToolsSettingsNS& record)
{
    const QString path = dataFilePath(m_settingsfile);
    if (getHIntentFromJSONFile(path, record) != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Failed to read initial values from %1").arg(path));
        return RC_Failure;
    }
    return putNorvToolsSettingsNS(record);
}

RetCode CRISAdapter::initNorvToolsTasksettingsNS(CTaskSettingsNS& record)
{
    const QString path = dataFilePath(QLatin1String(KavConst::NORVKAV_TASKSETTINGS_JSON));
    if (getHIntentFromJSONFile(path, record) != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Failed to read initial values from %1").arg(path));
        return RC_Failure;
    }
    return putNorvToolsTasksettingsNS(record);
}

RetCode CRISAdapter::uploadFile(const QString& file, const QStringList& uris)
{
    char* data = nullptr;
    int length = 0;
    const int read = CGlobal::readFromZipFile(dataFilePath(file), &data, length);
    if (read != 0)
        return static_cast<RetCode>(read);
    RetCode rc = RC_NoError;
    for (const QString& uri : uris) {
        QByteArray response;
        rc = performRIScallsForGZip(QLatin1String(KavConst::REST_PUT), uri, response, data, length);
        if (rc != RC_NoError) {
            KAV_LOG_INFO(QStringLiteral("Failed to register schema for %1").arg(uri));
            break;
        }
    }
    std::free(data);
    return rc;
}

RetCode CRISAdapter::registerMessageCatalog()
{
    const RetCode rc = uploadFile(m_registryenfile, {m_registryenuri});
    return rc != RC_NoError ? rc : uploadFile(m_registryjpfile, {m_registryjpuri});
}

RetCode CRISAdapter::registerSchemas()
{
    const QString files[] = {m_kavschemafile, m_kavsettingsschemafile, m_kavtasksettingsschemafile,
                             m_kavinventoryschemafile};
    const QStringList uris[] = {{m_kavschemajpuri, m_kavschemaenuri},
                                {m_kavsettingsschemajpuri, m_kavsettingsschemaenuri},
                                {m_kavtasksettingsschemajpuri, m_kavtasksettingsschemaenuri},
                                {m_kavinventoryschemajpuri, m_kavinventoryschemaenuri}};
    for (int i = 0; i < 4; ++i) {
        const RetCode rc = uploadFile(files[i], uris[i]);
        if (rc != RC_NoError)
            return rc;
    }
    return RC_NoError;
}

RetCode CRISAdapter::performRIScallsForGZip(const QString& verb, const QString& uri, QByteArray& response,
                                            const char* data, int length)
{
    Q_UNUSED(response)
    KAV_LOG_INFO(QStringLiteral("Performing %1 onto %2").arg(verb, uri));
    const Access access = lockedRedfishLib();
    if (!access)
        return RC_Failure;
    return access.lib->executeUpdateGZip(uri, data, length, m_isryn10);
}

void CRISAdapter::initMsgCtgAndSchema()
{
    const QString path = dataFilePath(QLatin1String(KavConst::REGISTRY_SEQUENCE));
    if (!QFileInfo::exists(path))
        return;
    KAV_LOG_INFO(
        QStringLiteral("KAV recovery file %1 exists attempting to recover message catalogue and schema files").arg(path));
    CHIntent sequence;
    if (getHIntentFromJSONFile(path, sequence) != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Failed to read from file %1").arg(QLatin1String(KavConst::REGISTRY_SEQUENCE)));
        return;
    }
    bool ok = false;
    const long long stage = sequence.gll(QLatin1String(KavConst::REGSEQ_TAG), ok);
    if (!ok || stage != kStageSchemasOnly) {
        if (registerMessageCatalog() != RC_NoError) {
            KAV_LOG_ERROR(QStringLiteral("KAV Message Catalog registration failed"));
            return;
        }
    }
    if (registerSchemas() != RC_NoError)
        KAV_LOG_WARN(QStringLiteral("Failed to PUT values to %1 schemas").arg(m_kavschemaenuri));
    KAV_LOG_INFO(QStringLiteral("KAV Message Catalog or schema registration is success during recovery attempt"));
    if (!CGlobal::deleteFile(path))
        KAV_LOG_ERROR(QStringLiteral("Failed to delete file %1").arg(path));
}

RetCode CRISAdapter::deregisterNorvToolsNS()
{
    QString providerUri;
    QString namespaceLink;
    QString providerType;
    QString serverSettingsLink;
    getRISLinksForNorvToolsAndOSSettings(providerUri, namespaceLink, providerType, serverSettingsLink);
    // Without the agent's entry there is nothing to delete: a DELETE of an
    // empty URI would reach the controller's root.
    if (providerUri.isEmpty()) {
        KAV_LOG_ERROR(QStringLiteral("The agent's provider entry was not found"));
        return RC_Failure;
    }
    QByteArray response;
    return performRIScalls(QLatin1String(KavConst::REST_DELETE), providerUri, response, CHIntent());
}
