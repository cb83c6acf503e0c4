#pragma once
// The configure and status commands against the emulated controller: task
// settings on the emulated controller, program chunks in the BLOB store, the
// floppy slot laying a USB mount point that holds the floppy's files, fake
// host tools, and real gpg with keys and signatures made here (HOME and
// GNUPGHOME inside the seam root).
#include "rest_fixture.h"

#include <json/json.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <memory>

#include "bundlesigner.h"
#include "emulatedcontroller.h"
#include "emu_blob.h"
#include "emu_plugins.h"
#include "emu_vmediahost.h"
#include "risinterface.h"

namespace cfgtest {

inline const char* const kFloppySlot = "/redfish/v1/Managers/1/VirtualMedia/1/";

inline bool writeFileAt(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

class ConfigureTest : public resttest::RestTest
{
protected:
    void SetUp() override
    {
        RestTest::SetUp();
        if (HasFatalFailure())
            return;
        setenv("HOME", QFile::encodeName(root.path(QStringLiteral("/home"))).constData(), 1);
        setenv("GNUPGHOME", QFile::encodeName(root.path(QStringLiteral("/home/.gnupg"))).constData(), 1);
        ASSERT_TRUE(root.mkdir(QStringLiteral("/home/.gnupg"), 0700));
        // The command's own keyring is made in the working directory: named
        // short enough for gpg's sockets, however deep the root.
        m_oldEngine = CGlobal::g_engineTmpDir.path();
        m_engineName = std::make_unique<kavtest::ShortPath>(CGlobal::g_engineTmpDir.absolutePath());
        CGlobal::g_engineTmpDir.setPath(m_engineName->path());
        ASSERT_TRUE(root.mkdir(QStringLiteral("/floppy")));
        ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/mounts"), QByteArray()));
        keloemu::VirtualMediaHost h;
        h.effect = "automount";
        h.folders = {"/media/usb0"};
        h.content = root.path(QStringLiteral("/floppy")).toStdString();
        service().setVirtualMediaHost(h);
    }

    void TearDown() override
    {
        // The signers' agents end with the test.
        for (const auto& home : m_signerHomes)
            QProcess::execute(QStringLiteral("gpgconf"), {QStringLiteral("--homedir"), home->path(), QStringLiteral("--kill"),
                                                          QStringLiteral("all")});
        m_signerHomes.clear();
        CGlobal::g_engineTmpDir.setPath(m_oldEngine);
        m_engineName.reset();
        m_view.reset();
        RestTest::TearDown();
        unsetenv("GNUPGHOME");
    }

    // One task entry; state empty leaves out "TaskResults".
    static QJsonObject task(const QString& type, int order, const QString& state,
                            const QString& program = QString(),
                            const QString& uri = QStringLiteral("https://depot.example/config.img"))
    {
        QJsonObject baseline {{"Type", type}, {"Order", order}, {"SourceUri", uri}};
        baseline.insert(QStringLiteral("ProgramName"),
                        program.isNull() ? (type.compare(QLatin1String("bios"), Qt::CaseInsensitive) == 0
                                                ? QStringLiteral("/tmp/biosActuatorZIP")
                                                : QStringLiteral("/tmp/localStorageActuatorZIP"))
                                         : program);
        QJsonObject properties {{"BaselineSettings", baseline}};
        if (!state.isEmpty())
            properties.insert(QStringLiteral("TaskResults"), QJsonObject {{"TaskState", state}, {"MessageID", ""}});
        return QJsonObject {{"Properties", properties}};
    }

    // The agent's and the manager's task settings, the server settings and
    // further records by name (see kavtest::agentSection), replacing what the
    // controller held.
    void seed(const QJsonArray& agentTasks, const QJsonArray& managerTasks = QJsonArray(),
              const QJsonObject& serverSettings = QJsonObject(), const QJsonObject& others = QJsonObject())
    {
        QJsonObject doc = others;
        doc.insert(QStringLiteral("tasksettings"), QJsonObject {{"TaskSettings", agentTasks}});
        doc.insert(QStringLiteral("qxtasksettings"), QJsonObject {{"TaskSettings", managerTasks}});
        if (!serverSettings.isEmpty())
            doc.insert(QStringLiteral("serversettings"), serverSettings);
        service().reseedAgent(kavtest::toEmulatorJson(kavtest::agentSection(QJsonDocument(doc).toJson())));
        m_view.reset();
    }

    // "TaskState"/"MessageID" of each entry of a record ("tasksettings" or
    // "qxtasksettings") as the controller holds it.
    QStringList states(const QString& record = QStringLiteral("tasksettings"))
    {
        QStringList out;
        for (const QJsonValue& e : kavtest::record(service(), record).value(QStringLiteral("TaskSettings")).toArray()) {
            const QJsonObject r = e.toObject()[QStringLiteral("Properties")].toObject()[QStringLiteral("TaskResults")].toObject();
            out << r.value(QStringLiteral("TaskState")).toString() + QLatin1Char('/')
                    + r.value(QStringLiteral("MessageID")).toString();
        }
        return out;
    }

    CRISInterface& view()
    {
        if (!m_view)
            m_view = std::make_unique<CRISInterface>(adapter(), false);
        return *m_view;
    }

    keloemu::BlobStore& blobs() { return keloemu::blobStore(*emu); }
    void putBlob(const std::string& key, const QByteArray& data)
    {
        blobs().put("tmp", key, std::vector<uint8_t>(data.begin(), data.end()));
    }

    // gpg over a keyring of its own (a folder under the root).
    bool gpg(const QString& home, const QStringList& args, QByteArray* out = nullptr)
    {
        QDir().mkpath(home);
        QFile::setPermissions(home, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcess p;
        p.start(QStringLiteral("gpg"), QStringList {QStringLiteral("--batch"), QStringLiteral("--yes"),
                                                    QStringLiteral("--homedir"), home} + args);
        if (!p.waitForFinished(60000))
            return false;
        if (out)
            *out = p.readAllStandardOutput();
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    // A signer's keyring holding the fixture's secret key.
    QString signer(const QString& fixture)
    {
        const QString folder = root.path(QStringLiteral("/signers/") + fixture);
        if (!m_signerHomes.contains(fixture)) {
            // Named short enough for its agent's sockets, however deep the root.
            m_signerHomes[fixture] = std::make_shared<kavtest::ShortPath>(folder);
            EXPECT_TRUE(gpg(m_signerHomes[fixture]->path(),
                            {QStringLiteral("--import"), kavtest::fixturePath(QStringLiteral("trust/gpg/") + fixture)}));
        }
        return m_signerHomes[fixture]->path();
    }
    // The signer's public key as "<name>.pub" in folder.
    void exportKey(const QString& fixture, const QString& folder, const QString& name)
    {
        QByteArray key;
        ASSERT_TRUE(gpg(signer(fixture), {QStringLiteral("--armor"), QStringLiteral("--export")}, &key));
        ASSERT_TRUE(writeFileAt(folder + QLatin1Char('/') + name, key));
    }
    // A detached signature of the program, as "<program>.sig" in folder.
    void sign(const QString& fixture, const QByteArray& program, const QString& folder, const QString& name)
    {
        const QString plain = root.path(QStringLiteral("/signers/program"));
        ASSERT_TRUE(writeFileAt(plain, program));
        ASSERT_TRUE(gpg(signer(fixture), {QStringLiteral("--output"), folder + QLatin1Char('/') + name + QStringLiteral(".sig"),
                                          QStringLiteral("--detach-sign"), plain}));
    }

    std::unique_ptr<CRISInterface> m_view;
    QMap<QString, std::shared_ptr<kavtest::ShortPath>> m_signerHomes;
    QString m_oldEngine;
    std::unique_ptr<kavtest::ShortPath> m_engineName;
    kavtest::FakeTools fakes {root.path(QStringLiteral("/fakes"))};
};

} // namespace cfgtest
