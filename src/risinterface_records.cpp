// The records view: copies of whole records and whole-record writes.
#include "risinterface.h"

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "risadapter.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kInventory = QLatin1String(KavConst::NORVTOOLS_SYSTEM_INVENTORY_NS);
const QString kServerSettings = QLatin1String(KavConst::OS_SETTINGS_NS);
const QString kTaskSettings = QLatin1String(KavConst::NORVTOOLS_TASKSETTINGS_NS);
const QString kQxTaskSettings = QLatin1String(KavConst::OS_QXTASKSETTINGS_NS);

} // namespace

COperatingSystemSettingsNS CRISInterface::getOperatingSystemSettingsNS()
{
    initialize(kServerSettings);
    return m_serverSettings;
}

CNorvToolsNS CRISInterface::getNorvToolsNS()
{
    initialize(kOwn);
    return m_own;
}

CNorvToolsSettingsNS CRISInterface::getNorvToolsSettingsNS()
{
    initialize(kSettings);
    return m_settings;
}

CQXTaskSettingsNS CRISInterface::getQXTaskSettingsNS()
{
    initialize(kQxTaskSettings);
    return m_qxTaskSettings;
}

CTaskSettingsNS CRISInterface::getTaskSettingsNS()
{
    initialize(kTaskSettings);
    return m_taskSettings;
}

RetCode CRISInterface::getNorvToolsSystemInventoryNS(CHIntent& inventory)
{
    initialize(kInventory);
    inventory = m_inventory;
    KAV_LOG_INFO(QStringLiteral("Reading from the System Inventory RIS"));
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postLogsToZEB();
    return RC_NoError;
}

RetCode CRISInterface::setNorvToolsNS(const CNorvToolsNS& record)
{
    m_own = record;
    return m_adapter.putNorvToolsNS(m_own);
}

RetCode CRISInterface::setNorvToolsSettingsNS(const CNorvToolsSettingsNS& record)
{
    m_settings = record;
    return m_adapter.putNorvToolsSettingsNS(m_settings);
}

RetCode CRISInterface::setNorvToolsSystemInventoryNS(const CHIntent& inventory)
{
    static_cast<CHIntent&>(m_inventory) = inventory;
    return m_adapter.putNorvToolsSystemInventoryNS(m_inventory);
}

RetCode CRISInterface::setTaskSettingsNS(const CTaskSettingsNS& record)
{
    m_taskSettings = record;
    return m_adapter.putTaskSettingsNS(m_taskSettings);
}

RetCode CRISInterface::clearNorvToolsSystemInventoryNS()
{
    m_inventory = CNorvToolsSystemInventoryNS();
    return m_adapter.putNorvToolsSystemInventoryNS(m_inventory);
}

bool CRISInterface::isKeloTaskQueueNonEmpty()
{
    return m_taskQueueCount > 0;
}

bool CRISInterface::isKeloTaskQueueUnreadable() const
{
    return m_taskQueueUnreadable;
}
