// The combined report read into components, failed dependencies and the
// system inventory; staged components checked against the inventory.
#include "dakfixture.h"

namespace {

using daktest::DakTest;

struct Comp
{
    QByteArray file, name, version = "1.0", installed = "0.9";
    const char* reboot = "No";
    const char* type = nullptr;
};

QByteArray component(const Comp& c)
{
    QByteArray x = "<component><filename>" + c.file + "</filename><name>" + c.name + "</name><version>" + c.version
        + "</version><installedversion>" + c.installed + "</installedversion>";
    if (c.reboot)
        x += "<reboot_required>" + QByteArray(c.reboot) + "</reboot_required>";
    if (c.type)
        x += "<typeofcomponent>" + QByteArray(c.type) + "</typeofcomponent>";
    return x + "</component>";
}

QByteArray report(const QList<Comp>* needs, const QByteArray& inventory = QByteArray(), const QByteArray& flags = QByteArray(),
                  const QByteArray& failed = QByteArray())
{
    QByteArray x = "<combinedreport><updatetobeappliedreport><system>" + flags;
    if (needs) {
        x += "<needs_install>";
        for (const Comp& c : *needs)
            x += component(c);
        x += "</needs_install>";
    }
    x += "</system></updatetobeappliedreport>";
    if (!inventory.isEmpty())
        x += "<inventoryreport>" + inventory + "</inventoryreport>";
    if (!failed.isEmpty())
        x += "<faileddependencyreport><system>" + failed + "</system></faileddependencyreport>";
    return x + "</combinedreport>";
}

QString member(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record->gs(QLatin1String(name), ok);
}

QStringList fileNames(const HIntentList& list, const char* key = "filename")
{
    QStringList out;
    for (const HSharedPtr& c : list)
        out << member(c, key);
    return out;
}

class ReportTest : public DakTest
{
protected:
    void SetUp() override
    {
        DakTest::SetUp();
        ASSERT_TRUE(root.mkdir("/var/tmp/kav/stagingdirectory", 0700));
    }
    void writeReport(const QByteArray& xml, const QString& name = QStringLiteral("DAK_Combined_Report_1.xml"))
    {
        ASSERT_TRUE(cryptotest::writeAll(dakDir + "/" + name, xml));
    }
    struct Read
    {
        int result;
        HIntentList components;
        bool selfUpdate = false;
        QString selfUpdateFile;
        bool noComponents = false;
    };
    Read read(CNORVDAKAdapter& adapter, bool verifyMode = false)
    {
        Read r;
        r.result = adapter.readComponentsfromXML(r.components, r.selfUpdate, r.selfUpdateFile, r.noComponents, verifyMode);
        return r;
    }
};

TEST_F(ReportTest, TheReportIsFoundOnceOrNotAtAll)
{
    const QList<Comp> one {{"cp100001.exe", "NIC firmware"}};
    EXPECT_EQ(read(dak()).result, 1);
    EXPECT_TRUE(log.has(QStringLiteral("The combined report xml file does not exists in")));

    // Offline: the update manager's temporary folder is the fallback, when it is ours.
    ASSERT_TRUE(root.mkdir("/tmp/NORVDAK/localhost", 0700));
    ASSERT_TRUE(root.writeFile("/tmp/NORVDAK/localhost/DAK_Combined_Report_9.xml", report(&one)));
    EXPECT_EQ(read(dak()).result, 1);
    Read offline = read(dak(true, true));
    EXPECT_EQ(offline.result, 0);
    EXPECT_EQ(fileNames(offline.components), QStringList {"cp100001.exe"});
    // The branded build reads only its own name.
    EXPECT_EQ(read(dak(false, true)).result, 1);

    ASSERT_TRUE(QDir(root.path("/tmp/NORVDAK")).removeRecursively());
    ASSERT_TRUE(root.mkdir("/outside/localhost", 0700));
    ASSERT_TRUE(root.writeFile("/outside/localhost/DAK_Combined_Report_9.xml", report(&one)));
    ASSERT_TRUE(QFile::link(root.path("/outside"), root.path("/tmp/NORVDAK")));
    EXPECT_EQ(read(dak(true, true)).result, 1);

    writeReport(report(&one));
    writeReport(report(&one), "DAK_Combined_Report_2.xml");
    for (const bool offlineMode : {false, true}) {
        log.clear();
        EXPECT_EQ(read(dak(true, offlineMode)).result, 1);
        EXPECT_TRUE(log.has(QStringLiteral("There are multiple reports found, Staging will fail.")));
    }
    QFile::remove(dakDir + "/DAK_Combined_Report_2.xml");
    writeReport("<combinedreport><updatetobe");
    EXPECT_EQ(read(dak()).result, 1);
}

TEST_F(ReportTest, NoNeedsInstallSectionMeansNothingToInstall)
{
    const QByteArray flags = "<has_failed_dependencies>true</has_failed_dependencies>";
    writeReport(report(nullptr, QByteArray(), flags,
                       "<component><filename>cp1.exe</filename><failed_dependencies_list><failed_dependency>x"
                       "</failed_dependency></failed_dependencies_list></component>"));
    CNORVDAKAdapter& adapter = dak();
    HIntentList components {HSharedPtr(new CHIntent())};
    bool selfUpdate = false;
    QString file;
    bool noComponents = false;
    EXPECT_EQ(adapter.readComponentsfromXML(components, selfUpdate, file, noComponents, false), 0);
    EXPECT_TRUE(noComponents);
    EXPECT_TRUE(components.isEmpty());
    EXPECT_FALSE(adapter.getFailedDependencyCompFlag());
    EXPECT_TRUE(adapter.getFailedDependencyCompList().isEmpty());
}

TEST_F(ReportTest, TheAgentsOwnPackagesAreDropped)
{
    const QList<Comp> needs {
        {"CP41101.EXE", "Old agent package"},
        {"kav-2.3.1-7.linux.x86_64.rpm", "Old agent RPM"},
        {"cp200001.exe", "Integrated Updexa Tools", "2.4.0-12"},
        {"cp200002.exe", "integrated updexa tools", "2.4.0"},
        {"cp100001.exe", "NIC firmware"},
        {"norvkav-1.9.0.linux.x86_64.rpm", "not one of the patterns"},
    };
    writeReport(report(&needs));
    Read r = read(dak());
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.noComponents);
    EXPECT_EQ(fileNames(r.components), (QStringList {"cp100001.exe", "norvkav-1.9.0.linux.x86_64.rpm"}));

    // Only the agent's packages: nothing left, and the inventory says so alone.
    const QList<Comp> own {{"cp41101.exe", "Old agent package"}, {"cp200001.exe", "Updexa Tools", "2.4.0"}};
    writeReport(report(&own));
    CNORVDAKAdapter& adapter = dak();
    r = read(adapter);
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.noComponents);
    EXPECT_TRUE(r.components.isEmpty());
    CHIntent inventory;
    EXPECT_EQ(adapter.getInventoryResults(inventory), RC_NoError);
    EXPECT_EQ(inventory.getMemberList(), QStringList {"ComponentCount"});
}

TEST_F(ReportTest, KindsSelfUpdateAndTheInventoryRecord)
{
    const QList<Comp> needs {
        {"cp100001.exe", "NIC firmware", "2.0", "1.0", "No", "Software"},
        {"cp100002.exe", "Storage driver", "3.1", "", "required"},
        {"cp100003.exe", "System BIOS", "1.2", "1.1", "No"},
        {"cp200005.exe", "Updexa tools", "2.5.0", "2.4.0", "No"},
        {"cp200006.exe", "UPDEXA TOOLS", "2.6.0", "2.4.0", nullptr},
    };
    const QByteArray inventory =
        "<component><filename>cp100001.exe</filename><typeofcomponent>FIRMWARE</typeofcomponent></component>"
        "<component><filename>cp100002.exe</filename><typeofcomponent>Driver</typeofcomponent></component>"
        "<component><filename>cp100003.exe</filename><typeofcomponent>BIOS</typeofcomponent></component>"
        "<component><filename>cp100003.exe</filename></component>";
    writeReport(report(&needs, inventory, "<has_omitted_components>True</has_omitted_components>"));
    CNORVDAKAdapter& adapter = dak();
    Read r = read(adapter);
    ASSERT_EQ(r.result, 0);
    EXPECT_TRUE(r.selfUpdate);
    EXPECT_EQ(r.selfUpdateFile, QStringLiteral("cp200005.exe"));
    ASSERT_EQ(r.components.size(), 5);
    EXPECT_EQ(member(r.components[0], "typeofcomponent"), QStringLiteral("FIRMWARE"));

    // The last component names no reboot need: the inventory is written all the same.
    CHIntent record;
    EXPECT_EQ(adapter.getInventoryResults(record), RC_NoError);
    bool ok = false;
    EXPECT_EQ(record.gi("ComponentCount", ok), 5);
    EXPECT_EQ(record.gi("FirmwareComponentCount", ok), 1);
    EXPECT_EQ(record.gi("SoftwareAndDriverComponentCount", ok), 1);
    EXPECT_TRUE(record.gb("RebootRequiredAfterDeploy", ok));
    EXPECT_TRUE(record.gb("HasOmittedComponents", ok));
    EXPECT_FALSE(record.gb("HasFailedDependencies", ok));
    EXPECT_EQ(record.gs("NodeStatus", ok), QStringLiteral("ReadyToDeploy"));
    EXPECT_FALSE(record.hasMember("FailedDependencyComponents"));
    const HIntentList records = record.ghl("ComponentInventory", ok);
    ASSERT_EQ(records.size(), 5);
    EXPECT_EQ(member(records[1], "ComponentType"), QStringLiteral("Driver"));
    EXPECT_EQ(member(records[1], "InstalledVersion"), QStringLiteral("NotInstalled"));
    EXPECT_EQ(member(records[1], "RebootRequired"), QStringLiteral("required"));
    EXPECT_EQ(member(records[2], "ComponentType"), QStringLiteral("BIOS"));
    EXPECT_EQ(member(records[4], "RebootRequired"), QString());
    EXPECT_EQ(member(records[3], "VersionInBaseline"), QStringLiteral("2.5.0"));
}

TEST_F(ReportTest, FailedDependenciesAndTheSignatureSentence)
{
    const QList<Comp> needs {{"cp100001.exe", "NIC firmware"}};
    const QByteArray failed =
        "<component><filename>cp300001.exe</filename><name>Bad signature</name><version>1.0</version>"
        "<failed_dependencies_list><failed_dependency>" + QByteArray(KavConst::DakSignatureFailedReason).toUpper()
        + "</failed_dependency></failed_dependencies_list></component>"
          "<component><filename>cp300002.exe</filename><name>Needs newer firmware</name><version>2.0</version>"
          "<failed_dependencies_list><failed_dependency>a</failed_dependency><failed_dependency>b</failed_dependency>"
          "</failed_dependencies_list></component>";
    writeReport(report(&needs, QByteArray(), "<has_failed_dependencies>1</has_failed_dependencies>", failed));
    CNORVDAKAdapter& adapter = dak();
    ASSERT_EQ(read(adapter).result, 0);
    EXPECT_TRUE(adapter.getFailedDependencyCompFlag());
    const HIntentList list = adapter.getFailedDependencyCompList();
    EXPECT_EQ(fileNames(list, "ComponentFileName"), (QStringList {"cp300001.exe", "cp300002.exe"}));
    EXPECT_EQ(member(list[1], "ReasonForFailedDependency"), QString());
    CHIntent record;
    EXPECT_EQ(adapter.getInventoryResults(record), RC_CompSecurityVerficationFailed);
    bool ok = false;
    EXPECT_EQ(record.ghl("FailedDependencyComponents", ok).size(), 2);
    const HIntentList signature = record.ghl("FailedDependencyVerificationFailedComponents", ok);
    EXPECT_EQ(fileNames(signature, "ComponentFileName"), QStringList {"cp300001.exe"});
}

TEST_F(ReportTest, VerifyModeAndSataPackages)
{
    struct Case
    {
        const char* name;
        QList<Comp> needs;
        bool noComponents;
        QStringList pending;
    };
    const Case cases[] = {
        {"one SATA package", {{"cp520114.exe", "SATA"}}, true, {}},
        {"two SATA packages", {{"cp520114.exe", "SATA"}, {"cp524261.exe", "SATA"}}, true, {}},
        {"SATA and another", {{"cp520114.exe", "SATA"}, {"cp100001.exe", "NIC"}}, false, {"cp100001.exe"}},
        {"SATA name in other letters counts as another", {{"CP520114.EXE", "SATA"}}, false, {"CP520114.EXE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeReport(report(&c.needs));
        CNORVDAKAdapter& adapter = dak();
        const Read r = read(adapter, true);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.noComponents, c.noComponents);
        EXPECT_EQ(adapter.pendingComponents(), c.pending);
        EXPECT_FALSE(r.selfUpdate);
    }
}

TEST_F(ReportTest, StagedComponentsAgainstTheInventory)
{
    auto inventoryOf = [](const QStringList& files) {
        CHIntent inventory;
        HIntentList records;
        for (const QString& f : files) {
            HSharedPtr r(new CHIntent());
            r->amm(QStringLiteral("ComponentFileName"), f);
            records << r;
        }
        inventory.amm(QStringLiteral("ComponentInventory"), records, true);
        return inventory;
    };
    ASSERT_TRUE(cryptotest::writeAll(dakDir + "/cp100001.exe", "x"));
    ASSERT_TRUE(QDir().mkpath(dakDir + "/cp100002_conf"));
    CNORVDAKAdapter& adapter = dak();
    QStringList none;
    CHIntent present = inventoryOf({"CP100001.exe", "cp100002_conf"});
    EXPECT_EQ(adapter.compareComponents(present, none), 0);
    CHIntent missing = inventoryOf({"cp100001.exe", "cp100009.exe"});
    EXPECT_EQ(adapter.compareComponents(missing, none), 1);
    QStringList exclusions {"CP100009.EXE"};
    EXPECT_EQ(adapter.compareComponents(missing, exclusions), 0);
    CHIntent empty;
    EXPECT_EQ(adapter.compareComponents(empty, exclusions), 1);
}

TEST_F(ReportTest, AStageRunReadsTheReportTheUpdateManagerWrote)
{
    stageDak(false);
    const QList<Comp> needs {{"cp100001.exe", "NIC firmware"}, {"cp200005.exe", "Updexa Tools", "2.5.0"}};
    QByteArray xml = report(&needs, "<component><filename>cp100001.exe</filename><typeofcomponent>Firmware"
                                    "</typeofcomponent></component>");
    xml.replace("\"", "\\\"");
    plan("{\"Stage\": {\"exit\": 1, \"report\": \"" + xml + "\"}}");
    HIntentList components;
    bool selfUpdate = false;
    QString file;
    EXPECT_EQ(dak(false).stage(components, selfUpdate, file, 600000), 3);
    EXPECT_EQ(fileNames(components), (QStringList {"cp100001.exe", "cp200005.exe"}));
    EXPECT_EQ(member(components[0], "typeofcomponent"), QStringLiteral("Firmware"));
    EXPECT_TRUE(selfUpdate);
    EXPECT_EQ(file, QStringLiteral("cp200005.exe"));

    // Offline, the report may come in the update manager's temporary folder.
    freshRun();
    plan("{\"Stage\": {\"exit\": 0, \"reportToTemp\": true, \"report\": \"" + xml + "\"}}");
    components.clear();
    EXPECT_EQ(dak(false, true).stage(components, selfUpdate, file, 600000), 2);
    EXPECT_EQ(fileNames(components), (QStringList {"cp100001.exe", "cp200005.exe"}));
    ASSERT_TRUE(QDir(root.path("/tmp/NORVDAK")).removeRecursively());
    EXPECT_EQ(dak(false).stage(components, selfUpdate, file, 600000), 5);
    ASSERT_TRUE(QDir(root.path("/tmp/NORVDAK")).removeRecursively());

    // No report after a successful run: a general failure.
    freshRun();
    plan(R"({"Stage": {"exit": 0}})");
    EXPECT_EQ(dak(false).stage(components, selfUpdate, file, 600000), 5);
}

} // namespace
