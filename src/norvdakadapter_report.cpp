// CNORVDAKAdapter: the combined report of a stage or verify run, read into
// the components to install, the failed-dependency findings and the system
// inventory; and the staged components checked against the inventory.
#include "norvdakadapter.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegExp>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvdakadapter_p.h"
#include "sysroot.h"

using namespace KavConst;
using dakadapter::objects;
using dakadapter::reportBool;
using dakadapter::text;

namespace {

template <std::size_t N>
bool inTable(const char* const (&table)[N], const QString& name, Qt::CaseSensitivity cs)
{
    for (const char* entry : table)
        if (name.compare(QLatin1String(entry), cs) == 0)
            return true;
    return false;
}

} // namespace

bool CNORVDAKAdapter::isKAVPackageFile(const QString& fileName)
{
    if (inTable(KavComponentFileNames, fileName, Qt::CaseInsensitive))
        return true;
    for (const char* pattern : KavRpmPatterns)
        if (QRegExp(QLatin1String(pattern), Qt::CaseInsensitive).indexIn(fileName) >= 0)
            return true;
    return false;
}

int CNORVDAKAdapter::readComponentsfromXML(HIntentList& components, bool& selfUpdateFound, QString& selfUpdateFile,
                                           bool& noComponents, bool verifyMode)
{
    const QString pattern =
        m_debranded ? QStringLiteral("DAK_Combined_Report*.xml") : QStringLiteral("NORVDAK_Combined_Report*.xml");
    components.clear();
    QDir dir(m_dakdir);
    QStringList found = dir.entryList(QStringList {pattern}, QDir::Files | QDir::Hidden | QDir::System);
    if (m_offline && found.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("The combined report xml file was not found in default path checking in "
                                    "/tmp/NORVDAK/localhost path as well"));
        const QString fallback = CSysRoot::path(QLatin1String(NORVDAK_TEMP_LOCATION_LINUX));
        const QString norvdak = CSysRoot::path(QLatin1String(NORVDAK_TEMP_DIR));
        QString reason;
        // Under the world-writable temporary folder only real folders of ours count.
        if (CGlobal::isOwnRealDirectory(norvdak, &reason) && CGlobal::isOwnRealDirectory(fallback, &reason)) {
            dir.setPath(fallback);
            found = dir.entryList(QStringList {pattern}, QDir::Files | QDir::Hidden | QDir::System);
        } else if (QFileInfo::exists(fallback)) {
            KAV_LOG_ERROR(QStringLiteral("The folder %1 is not read: %2").arg(fallback, reason));
        }
    }
    if (found.size() >= 2) {
        KAV_LOG_ERROR(QStringLiteral("There are multiple reports found, Staging will fail."));
        return 1;
    }
    if (found.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("The combined report xml file does not exists in %1\n").arg(m_dakdir));
        return 1;
    }
    const QString path = dir.absolutePath() + QLatin1Char('/') + found.first();
    if (!QFileInfo::exists(path)) {
        KAV_LOG_INFO(QStringLiteral("The combined report xml file does not exist"));
        return 1;
    }
    KAV_LOG_INFO(QStringLiteral("Reading the report xml file %1").arg(path));
    const HSharedPtr report = CHIntent::toHIntentFromNormalXMLFile(path);
    if (!report) {
        KAV_LOG_INFO(QStringLiteral("Error in reading the mapping file %1").arg(path));
        return 1;
    }

    const HSharedPtr system =
        report->getTreePathHIntent({QStringLiteral("updatetobeappliedreport"), QStringLiteral("system")});
    // An empty element reads as an empty text: present, with no component.
    if (!system || !system->hasMember(QStringLiteral("needs_install"))) {
        noComponents = true;
        KAV_LOG_INFO(QStringLiteral("needs to install components is empty in the combined report"));
        return 0;
    }
    noComponents = false;
    m_needsinstall = objects(system->getTreePathHIntent({QStringLiteral("needs_install")}), QStringLiteral("component"));
    removeKAVComponents(m_needsinstall);

    if (m_needsinstall.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("There are no needs install components in the combined report"));
    } else {
        components = m_needsinstall;
        if (!verifyMode) {
            bool ok = false;
            const HSharedPtr inventory = report->gh(QStringLiteral("inventoryreport"), ok);
            QHash<QString, QString> kinds;
            if (!ok || !inventory) {
                KAV_LOG_INFO(QStringLiteral("There are no components in inventory report"));
            } else {
                for (const HSharedPtr& c : objects(inventory, QStringLiteral("component"))) {
                    bool hasName = false;
                    bool hasKind = false;
                    const QString name = text(c, QStringLiteral("filename"), &hasName);
                    const QString kind = text(c, QStringLiteral("typeofcomponent"), &hasKind);
                    if (hasName && hasKind)
                        kinds.insert(name, kind);
                }
            }
            for (const HSharedPtr& c : components) {
                const QString fileName = text(c, QStringLiteral("filename"));
                if (kinds.contains(fileName))
                    c->amm(QStringLiteral("typeofcomponent"), kinds.value(fileName));
                if (!selfUpdateFound
                    && text(c, QStringLiteral("name")).contains(QLatin1String(KavPackageDisplayName), Qt::CaseInsensitive)) {
                    selfUpdateFound = true;
                    selfUpdateFile = fileName;
                }
            }
        } else {
            VerificationFailedCompCheck(noComponents);
        }
    }

    if (!system) {
        KAV_LOG_INFO(QStringLiteral("The content inside %1 tag is empty").arg(QStringLiteral("system")));
    } else {
        m_hasfaileddependencies = reportBool(system, QStringLiteral("has_failed_dependencies"));
        m_hasomittedcomponents = reportBool(system, QStringLiteral("has_omitted_components"));
    }

    if (m_hasfaileddependencies) {
        const HSharedPtr failed =
            report->getTreePathHIntent({QStringLiteral("faileddependencyreport"), QStringLiteral("system")});
        if (!failed) {
            KAV_LOG_INFO(QStringLiteral("Failed to read failed dependency components from report xml file %1").arg(path));
        } else {
            const HIntentList list = objects(failed, QStringLiteral("component"));
            KAV_LOG_INFO(QStringLiteral("Reading %1 number of failed dependency components").arg(list.size()));
            for (const HSharedPtr& c : list) {
                HSharedPtr record(new CHIntent());
                record->amm(QStringLiteral("ComponentFileName"), text(c, QStringLiteral("filename")));
                record->amm(QStringLiteral("ComponentName"), text(c, QStringLiteral("name")));
                record->amm(QStringLiteral("VersionInBaseline"), text(c, QStringLiteral("version")));
                const QString reason = text(c->getTreePathHIntent({QStringLiteral("failed_dependencies_list")}),
                                            QStringLiteral("failed_dependency"));
                record->amm(QStringLiteral("ReasonForFailedDependency"), reason);
                if (reason.compare(QLatin1String(DakSignatureFailedReason), Qt::CaseInsensitive) == 0)
                    m_signaturefailed.append(record);
                m_faileddependencies.append(record);
            }
        }
    }
    return 0;
}

void CNORVDAKAdapter::removeKAVComponents(HIntentList& components)
{
    for (int i = 0; i < components.size();) {
        const HSharedPtr& c = components.at(i);
        const QString fileName = text(c, QStringLiteral("filename"));
        if (isKAVPackageFile(fileName)) {
            KAV_LOG_INFO(QStringLiteral("Removing KAV component[%1] from installset to block rewrite/downgrade ").arg(fileName));
            components.removeAt(i);
            continue;
        }
        if (text(c, QStringLiteral("name")).contains(QLatin1String(KavPackageDisplayName), Qt::CaseInsensitive)
            && CGlobal::isKAVSameVersion(text(c, QStringLiteral("version")))
            && !CGlobal::isKAVRewriteRequested(m_sourcepath + QLatin1Char('/') + fileName)) {
            KAV_LOG_INFO(QStringLiteral("\tSkipping KAV component[%1] to block rewrite to lower build number").arg(fileName));
            // The walk goes on: a package after it still gets its own look.
            components.removeAt(i);
            continue;
        }
        ++i;
    }
}

bool CNORVDAKAdapter::VerificationFailedCompCheck(bool& noComponents)
{
    bool onlySata = !m_needsinstall.isEmpty();
    for (const HSharedPtr& c : m_needsinstall) {
        const QString fileName = text(c, QStringLiteral("filename"));
        if (inTable(SataDriverFileNames, fileName, Qt::CaseSensitive))
            continue;
        onlySata = false;
        m_pendingcomponents.append(fileName);
        KAV_LOG_INFO(QStringLiteral("names of needs_install field components %1").arg(fileName));
    }
    if (onlySata) {
        KAV_LOG_INFO(QStringLiteral("SATA drivers are present "));
        noComponents = true;
    }
    return true;
}

bool CNORVDAKAdapter::modifyListToInventoryRISFormat(HIntentList components, HIntentList& records,
                                                     int& softwareAndDriverCount, int& firmwareCount,
                                                     bool& rebootRequired)
{
    softwareAndDriverCount = 0;
    firmwareCount = 0;
    bool lastHadReboot = true;
    for (const HSharedPtr& c : components) {
        HSharedPtr record(new CHIntent());
        const QString type = text(c, QStringLiteral("typeofcomponent"));
        const QString installed = text(c, QStringLiteral("installedversion"));
        bool hasReboot = false;
        const QString reboot = text(c, QStringLiteral("reboot_required"), &hasReboot);
        record->amm(QStringLiteral("ComponentFileName"), text(c, QStringLiteral("filename")));
        record->amm(QStringLiteral("ComponentName"), text(c, QStringLiteral("name")));
        record->amm(QStringLiteral("ComponentType"), type);
        record->amm(QStringLiteral("VersionInBaseline"), text(c, QStringLiteral("version")));
        record->amm(QStringLiteral("InstalledVersion"), installed.isEmpty() ? QStringLiteral("NotInstalled") : installed);
        record->amm(QStringLiteral("RebootRequired"), reboot);
        if (type.compare(QLatin1String("Software"), Qt::CaseInsensitive) == 0
            || type.compare(QLatin1String("Driver"), Qt::CaseInsensitive) == 0)
            ++softwareAndDriverCount;
        else if (type.compare(QLatin1String("Firmware"), Qt::CaseInsensitive) == 0)
            ++firmwareCount;
        if (!rebootRequired
            && (reboot.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0
                || reboot.compare(QLatin1String("Required"), Qt::CaseInsensitive) == 0))
            rebootRequired = true;
        lastHadReboot = hasReboot;
        records.append(record);
    }
    return lastHadReboot;
}

RetCode CNORVDAKAdapter::getInventoryResults(CHIntent& inventory)
{
    dakadapter::trace("getInventoryResults");
    if (m_needsinstall.isEmpty()) {
        inventory.amm(QStringLiteral("ComponentCount"), 0);
        return RC_NoError;
    }
    HIntentList records;
    int softwareAndDriver = 0;
    int firmware = 0;
    bool reboot = false;
    // Its answer only tells whether the last component named its reboot need;
    // the inventory is written either way.
    modifyListToInventoryRISFormat(m_needsinstall, records, softwareAndDriver, firmware, reboot);
    inventory.amm(QStringLiteral("HasFailedDependencies"), m_hasfaileddependencies);
    inventory.amm(QStringLiteral("HasOmittedComponents"), m_hasomittedcomponents);
    inventory.amm(QStringLiteral("NodeStatus"), QStringLiteral("ReadyToDeploy"));
    inventory.amm(QStringLiteral("RebootRequiredAfterDeploy"), reboot);
    inventory.amm(QStringLiteral("ComponentCount"), records.size());
    inventory.amm(QStringLiteral("SoftwareAndDriverComponentCount"), softwareAndDriver);
    inventory.amm(QStringLiteral("FirmwareComponentCount"), firmware);
    inventory.amm(QStringLiteral("ComponentInventory"), records, true);
    if (m_hasfaileddependencies)
        inventory.amm(QStringLiteral("FailedDependencyComponents"), m_faileddependencies, true);
    if (!m_signaturefailed.isEmpty()) {
        inventory.amm(QStringLiteral("FailedDependencyVerificationFailedComponents"), m_signaturefailed, true);
        return RC_CompSecurityVerficationFailed;
    }
    return RC_NoError;
}

int CNORVDAKAdapter::compareComponents(CHIntent& inventory, QStringList& exclusions)
{
    dakadapter::trace("compareComponents");
    bool ok = false;
    const HIntentList records = inventory.ghl(QStringLiteral("ComponentInventory"), ok);
    if (!ok || records.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return 1;
    }
    KAV_LOG_INFO(QStringLiteral("Getting component names from the system inventory"));
    const QStringList entries = QDir(m_dakdir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const HSharedPtr& record : records) {
        const QString fileName = text(record, QStringLiteral("ComponentFileName"));
        KAV_LOG_INFO(QStringLiteral("component names :%1\n").arg(fileName));
        if (exclusions.contains(fileName, Qt::CaseInsensitive)) {
            KAV_LOG_INFO(QStringLiteral("Skipping component since it is present in exclusion list\n"));
            continue;
        }
        if (!entries.contains(fileName, Qt::CaseInsensitive)) {
            KAV_LOG_INFO(QStringLiteral("one or more components are missing in staging directory\n"));
            return 1;
        }
    }
    KAV_LOG_INFO(QStringLiteral("all the components are present in staging directory\n"));
    return 0;
}
