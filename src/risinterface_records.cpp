// The records view: whole agent and Settings records, and the task-queue count.
#include "risinterface.h"

#include "constants.h"
#include "norvtoolssysteminventoryns.h"
#include "risadapter.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kTaskQueue = QLatin1String(KavConst::KELO_TASK_QUEUE);
const QString kTaskSettings = QLatin1String(KavConst::NORVTOOLS_TASKSETTINGS_NS);
const QString kQxTaskSettings = QLatin1String(KavConst::OS_QXTASKSETTINGS_NS);

} // namespace

CNorvToolsNS CRISInterface::getNorvToolsNS()
{
    initialize(kOwn);
    CNorvToolsNS record;
    static_cast<CHIntent&>(record) = selectNSObject(kOwn);
    return record;
}

CNorvToolsSettingsNS CRISInterface::getNorvToolsSettingsNS()
{
    initialize(kSettings);
    CNorvToolsSettingsNS record;
    static_cast<CHIntent&>(record) = selectNSObject(kSettings);
    return record;
}

RetCode CRISInterface::setNorvToolsNS(const CNorvToolsNS& record)
{
    m_records[kOwn] = record;
    m_ownLoaded = true;
    CNorvToolsNS sent(record);
    return m_adapter.putNorvToolsNS(sent);
}

RetCode CRISInterface::setNorvToolsSettingsNS(const CNorvToolsSettingsNS& record)
{
    m_records[kSettings] = record;
    m_settingsLoaded = true;
    CNorvToolsSettingsNS sent(record);
    return m_adapter.putNorvToolsSettingsNS(sent);
}

CQXTaskSettingsNS CRISInterface::getQXTaskSettingsNS()
{
    initialize(kQxTaskSettings);
    CQXTaskSettingsNS record;
    static_cast<CHIntent&>(record) = selectNSObject(kQxTaskSettings);
    return record;
}

CTaskSettingsNS CRISInterface::getTaskSettingsNS()
{
    initialize(kTaskSettings);
    CTaskSettingsNS record;
    static_cast<CHIntent&>(record) = selectNSObject(kTaskSettings);
    return record;
}

RetCode CRISInterface::setTaskSettingsNS(const CTaskSettingsNS& record)
{
    m_records[kTaskSettings] = record;
    CTaskSettingsNS sent(record);
    return m_adapter.putTaskSettingsNS(sent);
}

bool CRISInterface::isKeloTaskQueueNonEmpty()
{
    if (m_adapter.isRyn10OrHigher() && initialize(kTaskQueue) == RC_NoError) {
        bool ok = false;
        const long long count = m_records[kTaskQueue].gll(QLatin1String(KavConst::MembersCount), ok);
        if (ok)
            m_taskQueueCount = static_cast<int>(count);
    }
    return m_taskQueueCount > 0;
}

RetCode CRISInterface::clearNorvToolsSystemInventoryNS()
{
    return setNorvToolsSystemInventoryNS(CNorvToolsSystemInventoryNS());
}
