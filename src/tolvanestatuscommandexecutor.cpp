// CTolvaneStatusCommandExecutor: the status block and the inventory report of
// the controller-queued mode.
#include "tolvanestatuscommandexecutor.h"

#include <QSet>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "report.h"
#include "risadapter.h"

namespace {

const QString kRule(20, QLatin1Char('-'));

// The members of an expanded collection; none when it could not be read or
// announces no members. read tells whether it announced a count at all.
HIntentList membersOf(CRISAdapter& adapter, const char* uri, const char* countLine, bool* read = nullptr)
{
    HSharedPtr collection(new CHIntent());
    adapter.executeRawGetCommand(QLatin1String(uri), collection);
    bool ok = false;
    const int count = collection ? collection->gi(QLatin1String(KavConst::MembersCount), ok) : -1;
    if (read)
        *read = count >= 0;
    if (count <= 0)
        return HIntentList();
    KAV_LOG_INFO(QLatin1String(countLine) + QString::number(count));
    return collection->ghl(QLatin1String(KavConst::MEMBERS_TAG), ok);
}

QString text(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    return record ? record->gs(member, ok) : QString();
}

} // namespace

CTolvaneStatusCommandExecutor::CTolvaneStatusCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                             bool offlineEnvironment, bool serverSettings,
                                                             CRISAdapter& adapter)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_offlineEnvironment(offlineEnvironment)
    , m_serverSettings(serverSettings)
    , mp_risAdapter(&adapter)
{ }

CTolvaneStatusCommandExecutor::~CTolvaneStatusCommandExecutor() = default;

bool CTolvaneStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

RetCode CTolvaneStatusCommandExecutor::execute()
{
    CNorvToolsReport report(*mp_risInterface, *mp_risAdapter, QString(), false);
    report.printResults(m_offlineEnvironment);
    getExpandedUpdateTask();
    getExpandedComponentInfo();
    printResultOnConsole();
    return RC_NoError;
}

void CTolvaneStatusCommandExecutor::getExpandedUpdateTask()
{
    KAV_LOG_INFO(QStringLiteral("In CTolvaneStatusCommandExecutor::getExpandedUpdateTask()"));
    const HIntentList members = membersOf(*mp_risAdapter, KavConst::EXPANDED_KELO_TASK_QUEUE_QUERY,
                                          "Number of entries in the task queue is ");
    for (const HSharedPtr& member : members) {
        if (!member || text(member, QStringLiteral("Command")).compare(QLatin1String("ApplyUpdate"), Qt::CaseInsensitive) != 0)
            continue;
        ++m_queuedCount;
        HSharedPtr summary(new CHIntent());
        const QString fileName = text(member, QStringLiteral("Filename"));
        m_queuedFileNames.append(fileName);
        KAV_LOG_INFO(QStringLiteral("Component name is %1").arg(fileName));
        summary->amm(QStringLiteral("State"), text(member, QStringLiteral("State")));
        // The controller may send a single word instead of a list.
        member->changeBasicToList(QStringLiteral("UpdatableBy"));
        bool ok = false;
        const QStringList updatableBy = member->gsl(QStringLiteral("UpdatableBy"), ok);
        summary->amm(QStringLiteral("UpdatableBy"), updatableBy.join(QLatin1Char(',')));
        if (updatableBy.contains(QStringLiteral("RuntimeAgent")))
            ++m_agentUpdatableCount;
        if (updatableBy.contains(QStringLiteral("Uefi")))
            ++m_uefiUpdatableCount;
        if (updatableBy.contains(QStringLiteral("Bmc")))
            ++m_controllerUpdatableCount;
        summary->amm(QStringLiteral("Name"), text(member, QStringLiteral("Name")));
        m_components.insert(fileName, summary);
    }
}

void CTolvaneStatusCommandExecutor::getExpandedComponentInfo()
{
    KAV_LOG_INFO(QStringLiteral("In CTolvaneStatusCommandExecutor::getExpandedComponentInfo()"));
    bool read = false;
    const HIntentList members = membersOf(*mp_risAdapter, KavConst::EXPANDED_KELO_COMPONENT_QUEUE_QUERY,
                                          "Number of entries in the component repository is ", &read);
    QSet<QString> listed;
    for (const HSharedPtr& member : members) {
        const QString fileName = text(member, QStringLiteral("Filename"));
        KAV_LOG_INFO(QStringLiteral("Component name is %1").arg(fileName));
        const auto found = m_components.find(fileName);
        if (found == m_components.end()) {
            // The repository may hold more than the queue asks for.
            KAV_LOG_INFO(QStringLiteral("Component repository entry %1: no update queue item names it")
                             .arg(fileName));
            continue;
        }
        listed.insert(fileName);
        const HSharedPtr& summary = found.value();
        summary->amm(QStringLiteral("Version"), text(member, QStringLiteral("Version")));
        summary->amm(QStringLiteral("Criticality"), text(member, QStringLiteral("Criticality")));
        const bool immediately =
            text(member, QStringLiteral("Activates")).compare(QLatin1String("Immediately"), Qt::CaseInsensitive) == 0;
        summary->amm(QStringLiteral("Activates"), immediately ? QStringLiteral("no") : QStringLiteral("yes"));
        if (!immediately)
            m_rebootRequired = 1;
    }
    // A repository that could not be read says nothing about what it lacks.
    if (!read)
        return;
    for (auto it = m_components.cbegin(); it != m_components.cend(); ++it) {
        if (!listed.contains(it.key()))
            KAV_LOG_ERROR(QStringLiteral("The component mentioned in the update queue is not present in the component "
                                         "repository: %1")
                              .arg(it.key()));
    }
}

void CTolvaneStatusCommandExecutor::printResultOnConsole()
{
    auto line = [](const QString& label, const QString& value) {
        CGlobal::printOnConsole(CNorvToolsReport::formatLine(label, value), true);
    };
    CGlobal::printOnConsole(QStringLiteral("\n%1").arg(kRule), true);
    CGlobal::printOnConsole(QStringLiteral("[ INVENTORY REPORT ]"), true);
    CGlobal::printOnConsole(QStringLiteral("%1\n").arg(kRule), true);
    line(QStringLiteral("ComponentCountInKeloTaskQueue"), QString::number(m_queuedCount));
    line(QStringLiteral("KAVUpdateableComponents"), QString::number(m_agentUpdatableCount));
    line(QStringLiteral("UEFIUpdateableComponents"), QString::number(m_uefiUpdatableCount));
    line(QStringLiteral("KeloUpdateableComponents"), QString::number(m_controllerUpdatableCount));
    line(QStringLiteral("RebootRequiredAfterDeploy"), m_rebootRequired ? QStringLiteral("yes") : QStringLiteral("no"));
    int number = 0;
    for (const QString& fileName : m_queuedFileNames) {
        CGlobal::printOnConsole(QStringLiteral("\nComponent %1)\n").arg(++number), true);
        const HSharedPtr summary = m_components.value(fileName);
        line(QStringLiteral("ComponentFileName"), fileName);
        line(QStringLiteral("ComponentName"), text(summary, QStringLiteral("Name")));
        line(QStringLiteral("RebootRequired"), text(summary, QStringLiteral("Activates")));
        line(QStringLiteral("VersionInKeloTaskQueue"), text(summary, QStringLiteral("Version")));
        line(QStringLiteral("State"), text(summary, QStringLiteral("State")));
        line(QStringLiteral("Criticality"), text(summary, QStringLiteral("Criticality")));
        line(QStringLiteral("UpdatableBy"), text(summary, QStringLiteral("UpdatableBy")));
    }
}
