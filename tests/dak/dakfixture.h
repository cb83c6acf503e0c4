#pragma once
// Fixture of the update-manager suites: a seam root with the agent's records
// on the emulated controller, the random device and the host's crypto library, the
// fake update manager staged under the update manager's names, and its
// recorded calls read back.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "commandexecutor.h"
#include "constants.h"
#include "bundlesigner.h"
#include "cryptotestsupport.h"
#include "emulatedcontroller.h"
#include "global.h"
#include "kelo_emulator.h"
#include "knal.h"
#include "knal_security.h"
#include "norvdakadapter.h"
#include "risadapter.h"
#include "risinterface.h"
#include "testsupport.h"

namespace daktest {

// A helper executor that answers a fixed result and counts its runs.
class CountingExecutor : public CCommandExecutor
{
public:
    CountingExecutor(CRISInterface& view, RetCode result)
        : CCommandExecutor(true, true, view)
        , m_result(result)
    { }
    RetCode execute() override
    {
        ++runs;
        return m_result;
    }
    bool isCommandAllowed() override { return true; }
    int runs = 0;

private:
    RetCode m_result;
};

// One recorded call of the fake update manager.
struct DakCall
{
    QJsonObject json;
    QStringList args() const
    {
        QStringList out;
        for (const QJsonValue& v : json.value(QStringLiteral("args")).toArray())
            out << v.toString();
        return out;
    }
    QStringList lines() const
    {
        QStringList out;
        for (const QJsonValue& v : json.value(QStringLiteral("lines")).toArray())
            out << v.toString();
        return out;
    }
    QString root(const char* name) const
    {
        return json.value(QStringLiteral("root")).toObject().value(QLatin1String(name)).toString();
    }
};

class DakTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(cryptotest::loadRealLibrary()); }

    void SetUp() override
    {
        // A hundredfold: the update manager's version and run bounds stay long
        // enough for a sanitizer build's slow start on a loaded machine.
        setenv("KAV_TIME_SCALE", "0.01", 1);
        m_controller = std::make_unique<kavtest::EmulatedController>();
        seedRecords();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/dev")));
        ASSERT_EQ(::symlink("/dev/urandom", QFile::encodeName(root.path(QStringLiteral("/dev/urandom"))).constData()), 0);
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav"), 0700));
        CGlobal::g_tmpDir.setPath(root.path(QStringLiteral("/var/tmp/kav")));
        // The log archive and the results file live here: never the folder the
        // suite runs from.
        m_oldEngineTmp = CGlobal::g_engineTmpDir.path();
        CGlobal::g_engineTmpDir.setPath(root.path(QStringLiteral("/var/tmp/kav")));
        dakDir = root.path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
        sourcePath = root.path(QStringLiteral("/media/bundle/packages"));
        ASSERT_TRUE(root.mkdir(QStringLiteral("/media/bundle/packages")));
        m_oldRyn10 = CGlobal::g_isRyn10orHigher;
    }

    void TearDown() override
    {
        m_dak.reset();
        m_view.reset();
        m_adapter.reset();
        m_controller.reset();
        CGlobal::g_isRyn10orHigher = m_oldRyn10;
        CGlobal::g_engineTmpDir.setPath(m_oldEngineTmp);
        unsetenv("KAV_TIME_SCALE");
        unsetenv("KAV_RUN_TIME_SCALE");
    }

    // The agent's own record and Settings, with the members the runs read.
    void seedRecords(const QByteArray& settingsExtra = QByteArray(), const QByteArray& ownExtra = QByteArray(),
                     const QByteArray& requestor = "OS Administrator")
    {
        const QByteArray json = R"({
  "norvkav": {"OperationRequestor": ")" + requestor + R"(", "StagingDirectory": "/var/tmp/kav/stagingdirectory")"
            + ownExtra + R"(},
  "settings": {"RequestStatus": "Idle", "IgnoreWarnings": false, "TpmByPassFlag": false, "DirectDeploy": false)"
            + settingsExtra + R"(}
})";
        seedAll(json);
    }
    // Replaces the agent's records on the controller with these (partial
    // records by name, see kavtest::agentSection); the text is kept for
    // seededRecords().
    bool seedAll(const QByteArray& json)
    {
        m_controller->seed(json);
        return true;
    }
    QByteArray seededRecords() const { return m_controller->seeded(); }
    // One record as the controller holds it; empty when absent.
    QJsonObject controllerRecord(const char* name) { return m_controller->record(QLatin1String(name)); }
    // Every record the controller holds, by name.
    QByteArray storedRecords()
    { return m_controller->allRecords(); }

    // The fake update manager as the branded or debranded build, with its
    // companions and build file, in a private staging directory.
    void stageDak(bool debranded)
    {
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory/x64/rest"), 0700));
        ::chmod(QFile::encodeName(dakDir).constData(), 0700);
        ::chmod(QFile::encodeName(dakDir + QStringLiteral("/x64")).constData(), 0700);
        const QString program = dakDir + QStringLiteral("/x64/")
            + QLatin1String(debranded ? KavConst::NORVDAKBINARY_DEBRANDED : KavConst::NORVDAKBINARY);
        QFile::remove(program);
        ASSERT_TRUE(QFile::copy(QStringLiteral(KAV_FAKEDAK), program));
        ::chmod(QFile::encodeName(program).constData(), 0700);
        const QStringList companions = debranded
            ? QStringList {"kelocfg", "libkelocfg64.so", "dak_service_x64", "gatherlogs.sh"}
            : QStringList {"kelocfg", "libkelocfg64.so", "norvdak_service_x64", "gatherlogs.sh"};
        for (const QString& name : companions)
            ASSERT_TRUE(cryptotest::writeAll(dakDir + QStringLiteral("/x64/") + name, "placeholder\n"));
        if (debranded) {
            for (const char* name : {"kelorest", "kelorest_knal.so", "redfish.conf"})
                ASSERT_TRUE(cryptotest::writeAll(dakDir + QStringLiteral("/x64/rest/") + QLatin1String(name), "placeholder\n"));
        }
        // One build in the tree: the other build's file of an earlier call goes.
        QFile::remove(dakDir + (debranded ? QStringLiteral("/norvdak753_b12.txt") : QStringLiteral("/dak810_b42.txt")));
        ASSERT_TRUE(cryptotest::writeAll(
            dakDir + (debranded ? QStringLiteral("/dak810_b42.txt") : QStringLiteral("/norvdak753_b12.txt")), "build\n"));
        signDak(debranded);
    }
    // Signs the staged tree as a baseline's update manager is (the program
    // files the check names written where missing): every launch checks it.
    void signDak(bool debranded)
    {
        const kavtest::BundleTree tree(dakDir);
        for (const char* list : {"dak_aggr_linux64.hash", "dak_aggr_linux64.compsig", "dak_linux64.hash",
                                 "dak_linux64.compsig"})
            QFile::remove(tree.file(QLatin1String(list)));
        const kavtest::DakBuild build = debranded ? kavtest::DakBuild::Newer : kavtest::DakBuild::Older;
        for (const QString& f : kavtest::BundleTree::programFiles(build)) {
            if (!QFile::exists(tree.file(f))) {
                ASSERT_TRUE(tree.writeFile(f, "placeholder\n"));
            }
        }
        ASSERT_TRUE(debranded ? tree.signAggregatedList() : tree.signHashFile(build));
    }

    CNORVDAKAdapter& dak(bool debranded = true, bool offline = false, const QString& source = QString())
    {
        m_dak.reset();
        m_view.reset();
        m_adapter.reset(new CRISAdapter(root.path(QStringLiteral("/opt/kav/bin")), false, true));
        m_view.reset(new CRISInterface(*m_adapter, false));
        m_dak.reset(new CNORVDAKAdapter(dakDir, source.isNull() ? sourcePath : source, *m_view, *m_adapter, offline,
                                        debranded));
        return *m_dak;
    }
    CRISAdapter& restAdapter() { return *m_adapter; }
    CRISInterface& view() { return *m_view; }

    // The fake's plan ($KAV_FAKE_DIR/dak.json).
    void plan(const QByteArray& json) { ASSERT_TRUE(cryptotest::writeAll(fakes.dir() + QStringLiteral("/dak.json"), json)); }

    QList<DakCall> calls() const
    {
        QList<DakCall> out;
        for (const QByteArray& line : kavtest::readFile(fakes.dir() + QStringLiteral("/dak.calls")).split('\n'))
            if (!line.trimmed().isEmpty())
                out << DakCall {QJsonDocument::fromJson(line).object()};
        return out;
    }
    // Forgets the recorded calls and the reports of earlier runs.
    void freshRun() const
    {
        QFile::remove(fakes.dir() + QStringLiteral("/dak.calls"));
        for (const QString& name : QDir(dakDir).entryList({QStringLiteral("*Combined_Report*")}))
            QFile::remove(dakDir + QLatin1Char('/') + name);
    }

    // A TPM that is present and enabled, in the host's SMBIOS table.
    void enableTpm()
    {
        QByteArray node(31, '\0');
        node.replace(0, 4, "_SM_");
        QByteArray tpm;
        tpm += char(224);
        tpm += char(7);
        tpm += char(1);
        tpm += char(0);
        tpm += char(0x01);
        tpm += char(0);
        tpm += char(2);
        tpm += QByteArray(2, '\0');
        node += tpm;
        node += QByteArray("\x7f\x04\xff\xff\0\0", 6);
        ASSERT_TRUE(root.writeFile(QStringLiteral("/vmfs/devices/char/mem/smbios"), node));
    }

    kavtest::EmulatedController& controller() { return *m_controller; }
    // The controller's security state.
    void startController(uint8_t securityState) { setSecurityState(securityState); }
    void setSecurityState(uint8_t state)
    {
        keloemu::ControllerInfo info = m_controller->emulator().info();
        info.securityState = state;
        m_controller->emulator().setInfo(info);
    }

    kavtest::TempRoot root;
    kavtest::LogCapture log {root.path(QStringLiteral("/log/kav_1.log"))};
    kavtest::FakeTools fakes {root.path(QStringLiteral("/fake"))};
    QString dakDir;
    QString sourcePath;

private:
    bool m_oldRyn10 = true;
    QString m_oldEngineTmp;
    std::unique_ptr<kavtest::EmulatedController> m_controller;
    std::unique_ptr<CRISAdapter> m_adapter;
    std::unique_ptr<CRISInterface> m_view;
    std::unique_ptr<CNORVDAKAdapter> m_dak;
};

} // namespace daktest
