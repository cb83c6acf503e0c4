// The executor base: user messages and the status operations.
#include "commandexecutor.h"

#include <stdexcept>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "risadapter.h"
#include "risinterface.h"

namespace {

const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kInventory = QLatin1String(KavConst::NORVTOOLS_SYSTEM_INVENTORY_NS);
const int kAdditionalRecords = 10;

HSharedPtr messageRecord(const QString& id)
{
    HSharedPtr record(new CHIntent());
    record->amm(QStringLiteral("MessageID"), id);
    return record;
}

bool needsDependencyReport(const QString& state, bool activatedExempt)
{
    for (const char* word : {"InstallFailed", "InstalledPendingReboot", "ActivateFailed"}) {
        if (state.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    }
    return !activatedExempt && state.compare(QLatin1String("Activated"), Qt::CaseInsensitive) == 0;
}

} // namespace

CCommandExecutor::CCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView)
    : m_isAutoMode(autoMode)
    , m_isSilent(silent)
    , mp_risInterface(&recordsView)
{
    // The controller's message id is not cleared here: an error the controller
    // reported earlier in this run (its synchronisation, say) belongs to this
    // request. A command-line run is a process of its own, and the service
    // clears the id at the start of every tick.
}

CCommandExecutor::~CCommandExecutor() = default;

bool CCommandExecutor::isOneOf(const QString& word, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (word.compare(QLatin1String(w), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void CCommandExecutor::setParameterList(HIntentList parameters)
{
    Q_UNUSED(parameters)
}

bool CCommandExecutor::isCommandAllowed()
{
    throw std::runtime_error("isCommandAllowed() is not implemented");
}

bool CCommandExecutor::requestStateAllows(const QString& requestStatus, bool selfUpdate, bool busyAllowed)
{
    const auto is = [&requestStatus](const char* word) {
        return requestStatus.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    };
    if (is("Pending") || is("Activating") || !requestStatus.endsWith(QLatin1String("ing"), Qt::CaseInsensitive))
        return true;
    if (is("Installing") && selfUpdate)
        return true;
    return busyAllowed;
}

void CCommandExecutor::postEvent(const QString& text)
{
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postEventLog(text, 0, QString(), false, 3, 1);
}

void CCommandExecutor::printUserMessage(QString text, bool simplify, bool newline, MsgType type, int auditChannel)
{
    if (text.isEmpty())
        return;
    if (simplify)
        text = text.simplified();
    if (!m_isAutoMode && !m_isSilent)
        CGlobal::printOnConsole(text, newline);
    // A text not simplified is a block of the program's own lines (values in
    // it come escaped): the log keeps its lines as the console shows them.
    const int channel = type == MSG_INFO ? auditChannel : 0;
    const CLogger::LogType logType =
        type == MSG_ERROR ? CLogger::ERROR : type == MSG_WARNING ? CLogger::WARN : CLogger::INFO;
    if (type != MSG_INFO && type != MSG_ERROR && type != MSG_WARNING)
        return; // console only
    if (simplify)
        KAV_LOG_AT(logType, text, channel);
    else
        KAV_LOG_LINES_AT(logType, text, channel);
}

RetCode CCommandExecutor::mirrorToManager()
{
    const RetCode r = mp_risInterface->syncNorvToolstoOS(false, false);
    if (r == RC_StateChangedInServerSettings) {
        printUserMessage(QStringLiteral("Operation request was changed unexpectedly while processing previous request"),
                         true, true, MSG_ERROR, 0);
    } else if (r != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Failed to sync data from KAV namespace to QX namespace\n"));
    }
    return r;
}

RetCode CCommandExecutor::setStatusAndMessageID(const QString& state, RetCode code, QList<RetCode> additionalCodes,
                                                bool activatedWithoutDependencyReport,
                                                const QStringList& mainArguments,
                                                QList<QStringList> argumentLists, const QString& dakMessageId)
{
    Q_UNUSED(mainArguments) // the Settings record carries no arguments for "MessageID"
    KAV_LOG_INFO(QStringLiteral("retCode=%1").arg(static_cast<int>(code)));
    const QString messageId = convertRetCodeToMessageID(code);
    KAV_LOG_INFO(QStringLiteral("messageID=%1").arg(messageId));
    KAV_LOG_INFO(QStringLiteral("AdditionalMessageID count=%1").arg(additionalCodes.size()));

    mp_risInterface->clearAdditionalMessageIDNS(true);

    // A code without a message id (0, 1 and others) still records the state,
    // so a failure such as "StageFailed" reaches the controller; "MessageID"
    // is emptied rather than left naming an earlier result.
    const bool bareCode = messageId.isEmpty();
    if (bareCode && state.isEmpty())
        return code;

    RetCode written = mp_risInterface->setString(kSettings, QStringLiteral("MessageID"), messageId);
    if (written == RC_NoError)
        written = mp_risInterface->setString(kSettings, QStringLiteral("RequestStatus"), state);
    if (written != RC_NoError) {
        // The write's own code: a refused write never reads as the success
        // code the caller meant to record.
        KAV_LOG_INFO(QStringLiteral("Failed to set state & message\n"));
        return written;
    }
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("State successfully set to %1").arg(state), 7);
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("MessageID successfully set to %1").arg(messageId), 7);

    if (needsDependencyReport(state, activatedWithoutDependencyReport)
        && mp_risInterface->getBool(kInventory, QStringLiteral("HasFailedDependencies"))) {
        additionalCodes.append(RC_FailedDependencyComponent);
        QStringList names;
        for (const HSharedPtr& component :
             mp_risInterface->getHIntentList(kInventory, QStringLiteral("FailedDependencyComponents"))) {
            bool ok = false;
            const QString name = component ? component->gs(QStringLiteral("ComponentFileName"), ok) : QString();
            if (ok)
                names.append(name);
        }
        argumentLists.append(names.isEmpty() ? QStringList() : QStringList{names.join(QLatin1Char(','))});
    }

    if (!additionalCodes.isEmpty() || !dakMessageId.isEmpty()) {
        const HIntentList records = getAdditionalMessageIdsPtr(additionalCodes, argumentLists, dakMessageId);
        const RetCode rc =
            mp_risInterface->setHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"), records);
        KAV_LOG_INFO(QStringLiteral("RetCode for messageArgs for additional message id is %1")
                         .arg(convertRetCodeToMessageID(rc)));
    }

    if (state == QLatin1String("Staging")) {
        mp_risInterface->setString(kSettings, QStringLiteral("InstallOrStageOccurredViaMode"),
                                   convertRetCodeToMessageID(m_isAutoMode ? RC_StagedInAutoMode
                                                                          : RC_StagedInOnDemandMode));
    } else if (state == QLatin1String("Installing") || state == QLatin1String("Activated")) {
        mp_risInterface->setString(kSettings, QStringLiteral("InstallOrStageOccurredViaMode"),
                                   convertRetCodeToMessageID(m_isAutoMode ? RC_DeployedInAutoMode
                                                                          : RC_DeployedInOnDemandMode));
    }

    const RetCode mirrored = mirrorToManager();
    // For a code without a message id the caller's code stays the answer
    // (a failure must not turn into success); a failed mirror still shows.
    if (bareCode)
        return mirrored != RC_NoError ? mirrored : code;
    return mirrored;
}

HIntentList CCommandExecutor::getAdditionalMessageIdsPtr(const QList<RetCode>& codes,
                                                         const QList<QStringList>& argumentLists,
                                                         const QString& dakMessageId)
{
    HIntentList records;
    int used = 0;
    if (!CRISAdapter::Kelomsgid.isEmpty()) {
        records.append(messageRecord(CRISAdapter::Kelomsgid));
        ++used;
    }
    if (!dakMessageId.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("DAKadditionalMessageID = %1").arg(dakMessageId));
        records.append(messageRecord(dakMessageId));
        ++used;
    }
    for (int p = 0; p < kAdditionalRecords - used; ++p) {
        if (p >= codes.size()) {
            records.append(messageRecord(QString()));
            continue;
        }
        QString id;
        CGlobal::getRedfishMessageID(codes.at(p), id);
        KAV_LOG_INFO(QStringLiteral("additionalMessageID = %1").arg(id));
        HSharedPtr record = messageRecord(id);
        if (p < argumentLists.size() && !argumentLists.at(p).isEmpty())
            record->amm(QStringLiteral("MessageArgs"), argumentLists.at(p));
        records.append(record);
    }
    return records;
}

RetCode CCommandExecutor::setAdditionalMessageID(const QList<RetCode>& codes)
{
    if (codes.isEmpty())
        return RC_Failure;
    const HIntentList records = getAdditionalMessageIdsPtr(codes, QList<QStringList>(), QString());
    if (mp_risInterface->setHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"), records) != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Failed to set additional message\n"));
        return RC_Failure;
    }
    return mirrorToManager();
}

void CCommandExecutor::setGranularMessage(RetCode progressCode, const QString& argumentText, bool split)
{
    KAV_LOG_INFO(QStringLiteral("Clearing previous Additional Message ID's from KAV Settings \n"));
    mp_risInterface->clearAdditionalMessageIDNS(false);
    QString id;
    CGlobal::getRedfishMessageID(progressCode, id);
    const RetCode rc = mp_risInterface->SetAdditionalMessageID(id, argumentText, split);
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("Granular status update  is : %1").arg(id), 7);
    if (!argumentText.isEmpty())
        KAV_LOG_AT(CLogger::INFO, QStringLiteral("Granular status Args are : %1").arg(argumentText), 7);
    if (rc != RC_NoError)
        KAV_LOG_INFO(QStringLiteral("Unable to set granular message \n"));
}
