// The REST bridge through the whole stack against the emulated controller:
// bridge -> Redfish client -> BLOB exchange -> channel -> emulator, with the
// channel security layer off and on (handshake, login, protected packets).
// The BLOB-store verb's working paths and the repository download end with
// what the emulated store and the local files hold; Redfish bodies above one
// packet travel through the request and response BLOBs.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "emu_blob.h"
#include "emu_commands.h"
#include "redfish_fixture.h"
#include "redfishlib.h"
#include "stagingdirectory.h"
#include "sysroot.h"

using keloemu::BlobOp;
using keloemu::RedfishFault;
using namespace rftest;

namespace {

const char* const kUser = "admin";
const char* const kPassword = "s3cret";

QByteArray pattern(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>(rng());
    return b;
}

std::vector<uint8_t> bytes(const QByteArray& b)
{
    return std::vector<uint8_t>(b.begin(), b.end());
}

// The parameter: channel security on. The secure controller refuses every
// unprotected request, and the channel's credentials are the ones the bridge
// hands over at its login (as in the agent, which sets none of its own).
class BridgeStackTest : public RedfishTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        withSecurity = GetParam();
        RedfishTest::SetUp();
        if (HasFatalFailure())
            return;
        // Every verb call here opens a channel of its own, whose handshake
        // runs within the first exchange's wait (the ping's 10 s); at 1/1000
        // that is 10 ms, too little on a loaded machine.
        setenv("KAV_TIME_SCALE", "0.01", 1);
        if (withSecurity)
            secureController(kUser, kPassword);
        service().setAccount(kUser, kPassword);
        work = CSysRoot::path(QStringLiteral("/var/tmp/kav"));
        staging = work + QStringLiteral("/stagingdirectory");
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
    }

    void TearDown() override
    {
        expectProtectedRun(kUser);
        // No temporary BLOB of a Redfish exchange outlives it.
        if (emu) {
            EXPECT_TRUE(store().keys("volatile").empty());
        }
        RedfishTest::TearDown();
    }

    keloemu::BlobStore& store() { return keloemu::blobStore(*emu); }
    keloemu::Repository& repo() { return keloemu::repository(*emu); }

    QByteArray stored(const std::string& ns, const std::string& key)
    {
        keloemu::BlobEntry e;
        if (!store().get(ns, key, &e))
            return QByteArray("<absent>");
        return QByteArray(reinterpret_cast<const char*>(e.data.data()), static_cast<int>(e.data.size()));
    }

    static bool writeLocal(const QString& path, const QByteArray& content)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }

    QString work;
    QString staging;
};

TEST_P(BridgeStackTest, BlobVerbWritesFilesAndReadsThemBack)
{
    kavtest::LogCapture log(root.path("/log/kav.log"));
    CRedfishLib lib(kUser, kPassword, true);
    struct Case { const char* key; int size; } cases[] = {
        {"empty", 0}, {"one", 1}, {"chunk", 3820}, {"chunkplus1", 3821}, {"three", 9000},
    };
    QByteArray response = "kept";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const QByteArray content = pattern(c.size, static_cast<unsigned>(c.size) + 1);
        const QString in = work + "/in-" + c.key;
        ASSERT_TRUE(writeLocal(in, content));
        store().clearRequests();
        EXPECT_EQ(lib.executeRedfishCall("norvgooey", QString("--write --key %1 --namespace tmp -f %2").arg(c.key, in),
                                         "", response, 0),
                  RC_NoError);
        EXPECT_EQ(stored("tmp", c.key), content);
        // The file went in chunks of at most one packet, in order.
        uint32_t next = 0;
        int writes = 0;
        for (const auto& r : store().requests()) {
            if (r.op != BlobOp::Write || r.key != c.key)
                continue;
            EXPECT_EQ(r.offset, next);
            EXPECT_LE(r.length, 3820u);
            next += r.length;
            ++writes;
        }
        EXPECT_EQ(next, static_cast<uint32_t>(c.size));
        EXPECT_EQ(writes, (c.size + 3819) / 3820);

        // Read back into the working directory and into the staging directory.
        for (const QString& out : {work + "/out-" + c.key, staging + "/out-" + c.key}) {
            EXPECT_EQ(lib.executeRedfishCall("norvgooey",
                                             QString("--read --key %1 --namespace tmp -f %2").arg(c.key, out), "",
                                             response, 0),
                      RC_NoError) << log.text().toStdString();
            QFile f(out);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << out.toStdString();
            EXPECT_EQ(f.readAll(), content);
        }
    }
    // Only a listing touches the response array.
    EXPECT_EQ(response, QByteArray("kept"));

    // A write over an existing key replaces it whole: no tail of the longer
    // earlier BLOB survives, and an existing local file is replaced by a read.
    const QByteArray shorter = pattern(100, 99);
    ASSERT_TRUE(writeLocal(work + "/short", shorter));
    EXPECT_EQ(lib.executeBlobOperation("--write --key three --namespace tmp -f " + work + "/short", response),
              RC_NoError);
    EXPECT_EQ(stored("tmp", "three"), shorter);
    EXPECT_EQ(lib.executeBlobOperation("--read --key three --namespace tmp -f " + work + "/out-three", response),
              RC_NoError);
    EXPECT_EQ(kavtest::readFile(work + "/out-three"), shorter);
    EXPECT_FALSE(log.text().contains("ERROR"));
}

TEST_P(BridgeStackTest, BlobVerbListsAndDeletes)
{
    kavtest::LogCapture log(root.path("/log/kav.log"));
    CRedfishLib lib(kUser, kPassword, true);
    // More names than one listing page holds.
    keloemu::BlobStore::Limits limits = store().limits();
    limits.listPageNames = 2;
    store().setLimits(limits);
    const std::vector<std::string> names = {"chunk.0", "chunk.1", "chunk.2", "chunk.3", "chunk.4"};
    for (const auto& n : names)
        store().put("tmp", n, bytes(QByteArray::fromStdString("data of " + n)));
    store().addNamespace("logs");

    QByteArray response = "earlier\n";
    EXPECT_EQ(lib.executeRedfishCall("norvgooey", "--list --namespace tmp", "", response, 0), RC_NoError);
    EXPECT_EQ(response, QByteArray("earlier\nchunk.0\nchunk.1\nchunk.2\nchunk.3\nchunk.4\n"));
    // The marker in capitals lists too; an empty namespace leaves the array.
    response = "x\n";
    EXPECT_EQ(lib.executeBlobOperation("--LIST --NAMESPACE logs", response), RC_NoError);
    EXPECT_EQ(response, QByteArray("x\n"));

    EXPECT_EQ(lib.executeRedfishCall("norvgooey", "--delete --key chunk.2 --namespace tmp", "", response, 0),
              RC_NoError);
    EXPECT_TRUE(log.has("Name chunk.2 deleted from tmp"));
    EXPECT_EQ(store().keys("tmp"), (std::vector<std::string>{"chunk.0", "chunk.1", "chunk.3", "chunk.4"}));
    // Without its namespace marker the deletion is incomplete: nothing sent.
    store().clearRequests();
    log.clear();
    EXPECT_EQ(lib.executeBlobOperation("--delete --key chunk.3", response), RC_Failure);
    EXPECT_TRUE(store().requests().empty());
    EXPECT_TRUE(log.text().isEmpty());
    EXPECT_EQ(store().keys("tmp").size(), 4u);

    response.clear();
    EXPECT_EQ(lib.executeBlobOperation("--list --namespace tmp", response), RC_NoError);
    EXPECT_EQ(response, QByteArray("chunk.0\nchunk.1\nchunk.3\nchunk.4\n"));
}

TEST_P(BridgeStackTest, BlobVerbFailuresChangeNothing)
{
    kavtest::LogCapture log(root.path("/log/kav.log"));
    CRedfishLib lib(kUser, kPassword, true);
    store().put("tmp", "present", bytes("original"));
    ASSERT_TRUE(writeLocal(work + "/in", "new content"));
    ASSERT_TRUE(writeLocal(work + "/existing", "earlier file"));
    auto silentListing = [this] {
        keloemu::ReplyFault f;
        f.kind = keloemu::ReplyFault::Silence;
        f.command = 0x0108;
        f.repeat = 2;   // the request and its one retry after the reset
        emu->addFault(f);
    };
    auto busyListing = [this] {
        keloemu::BlobScript b;
        b.op = BlobOp::List;
        b.status = keloemu::blobstatus::kBusy;
        b.count = 2;
        store().script(b);
    };
    struct Case {
        const char* name;
        QString args;
        std::vector<const char*> lines;
        std::function<void()> script;
    } cases[] = {
        {"list of an unknown namespace", "--list --namespace nosuch", {"Invalid namespace: nosuch"}, nullptr},
        {"list without an answer", "--list --namespace tmp", {"SMIF error during BLOB operation"}, silentListing},
        {"list busy after its retry", "--list --namespace tmp",
         {"Can't list namespace: tmp", "BLOB Store error code = 6"}, busyListing},
        {"deletion of a missing key", "--delete --key absent --namespace tmp", {"BLOB Store error code = 1"}, nullptr},
        {"read of a missing key", "--read --key absent --namespace tmp -f " + work + "/existing",
         {"BLOB Read failed for absent, error code = 1"}, nullptr},
        {"read without a file", "--read --key present --namespace tmp",
         {"Cannot read from the blob, one of the argument value is empty"}, nullptr},
        {"read into a missing directory", "--read --key present --namespace tmp -f " + work + "/nodir/out",
         {"Refusing to write"}, nullptr},
        {"write into an unknown namespace", "--write --key k --namespace nosuch -f " + work + "/in",
         {"BLOB Create failed for k, error code = 2"}, nullptr},
        // The key's earlier BLOB survives a file that cannot be read.
        {"write of a missing file", "--write --key present --namespace tmp -f " + work + "/nofile",
         {"Unable to read file"}, nullptr},
        {"write of a directory", "--write --key present --namespace tmp -f " + staging, {"Unable to read file"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        if (c.script)
            c.script();
        QByteArray response = "kept";
        EXPECT_EQ(lib.executeRedfishCall("norvgooey", c.args, "", response, 0), RC_Failure);
        for (const char* line : c.lines)
            EXPECT_TRUE(log.text().contains(QLatin1String(line))) << line << "\n" << log.text().toStdString();
        EXPECT_EQ(response, QByteArray("kept"));
        // A failed verb never renews the Redfish session.
        EXPECT_EQ(service().liveSessions(), 1u);
        emu->clearFaults();
        store().clearScripts();
    }
    EXPECT_EQ(kavtest::readFile(work + "/existing"), QByteArray("earlier file"));
    EXPECT_FALSE(QFile::exists(work + "/nodir"));
    EXPECT_EQ(store().keys("tmp"), std::vector<std::string>{"present"});
    EXPECT_EQ(stored("tmp", "present"), QByteArray("original"));

    // A chunk refused in the middle of a write: 1, which tells the caller to
    // restore what it replaced.
    ASSERT_TRUE(writeLocal(work + "/big", pattern(9000, 3)));
    keloemu::BlobScript full;
    full.op = BlobOp::Write;
    full.status = keloemu::blobstatus::kNoSpace;
    full.key = "big";
    full.skip = 1;
    store().script(full);
    log.clear();
    QByteArray unused;
    EXPECT_EQ(lib.executeBlobOperation("--write --key big --namespace tmp -f " + work + "/big", unused), RC_Failure);
    EXPECT_TRUE(log.has("BLOB Write failed for big, error code = 28"));
}

TEST_P(BridgeStackTest, DownloadCompIntoTheStagingDirectory)
{
    kavtest::LogCapture log(root.path("/log/kav.log"));
    CRedfishLib lib(kUser, kPassword, true);
    const QByteArray component = pattern(5000, 5);
    repo().addFile("comp.zip", bytes(component));
    QByteArray response = "kept";
    const QString dest = staging + "/comp.zip";
    EXPECT_EQ(lib.executeRedfishCall("downloadcomp", "comp.zip", dest, response, 0), RC_NoError);
    EXPECT_EQ(kavtest::readFile(dest), component);
    EXPECT_EQ(response, QByteArray("kept"));
    EXPECT_EQ(QDir(staging).entryList(QDir::Files), QStringList{"comp.zip"});

    // A component the repository lacks: 1, the earlier file untouched, no
    // partial file beside it, no session renewal.
    EXPECT_EQ(lib.executeRedfishCall("downloadcomp", "missing.zip", dest, response, 0), RC_Failure);
    EXPECT_TRUE(log.has("Error while downloading component missing.zip from repository"));
    EXPECT_EQ(kavtest::readFile(dest), component);
    EXPECT_EQ(QDir(staging).entryList(QDir::Files), QStringList{"comp.zip"});
    EXPECT_EQ(service().liveSessions(), 1u);
}

// A staging directory set outside the working directory: the controller's
// files may be written there once it is in use and while it passes its check.
TEST_P(BridgeStackTest, DestinationsInAStagingDirectoryElsewhere)
{
    kavtest::LogCapture log(root.path("/log/kav.log"));
    CRedfishLib lib(kUser, kPassword, true);
    const QByteArray component = pattern(5000, 7);
    repo().addFile("comp.zip", bytes(component));
    const QString elsewhere = root.path("/data/stage");
    ASSERT_TRUE(root.mkdir("/data/stage/swpackages", 0700));
    ASSERT_TRUE(root.mkdir("/data/other", 0700));
    ASSERT_TRUE(writeLocal(work + "/in", "blob"));
    QByteArray response;
    ASSERT_EQ(lib.executeBlobOperation("--write --key k --namespace tmp -f " + work + "/in", response), RC_NoError);
    const auto download = [&](const QString& dest) {
        return lib.executeRedfishCall("downloadcomp", "comp.zip", dest, response, 0);
    };
    const auto readBlob = [&](const QString& dest) {
        return lib.executeBlobOperation("--read --key k --namespace tmp -f " + dest, response);
    };
    // Long lines are wrapped in the log.
    const auto logged = [&log](const QString& text) { return log.text().remove(QLatin1Char('\n')).contains(text); };

    CStagingDirectory::clearInUse();
    EXPECT_EQ(download(elsewhere + "/comp.zip"), RC_Failure);
    EXPECT_TRUE(logged("Refusing the download destination " + elsewhere
                        + "/comp.zip: not inside the working directory or the staging directory"));

    ASSERT_TRUE(CStagingDirectory::use("/data/stage"));
    EXPECT_EQ(download(elsewhere + "/comp.zip"), RC_NoError);
    EXPECT_EQ(kavtest::readFile(elsewhere + "/comp.zip"), component);
    EXPECT_EQ(readBlob(elsewhere + "/swpackages/k.bin"), RC_NoError);
    EXPECT_EQ(kavtest::readFile(elsewhere + "/swpackages/k.bin"), QByteArray("blob"));
    // Another folder is still refused; the working directory stays allowed.
    EXPECT_EQ(download(root.path("/data/other/comp.zip")), RC_Failure);
    EXPECT_EQ(download(staging + "/comp.zip"), RC_NoError);

    // Opened to others after it was taken into use: refused with the reason.
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0777), 0);
    EXPECT_EQ(readBlob(elsewhere + "/again.bin"), RC_Failure);
    EXPECT_TRUE(logged("Refusing to write " + elsewhere + "/again.bin: the staging directory " + elsewhere
                        + " is refused: it is writable by group or others"));
    EXPECT_FALSE(QFile::exists(elsewhere + "/again.bin"));
    CStagingDirectory::clearInUse();
}

TEST_P(BridgeStackTest, RedfishBodiesAboveOnePacketInBothDirections)
{
    CRedfishLib lib(kUser, kPassword, true);
    for (int size : {3900, 12000}) {
        SCOPED_TRACE(size);
        const std::string big(static_cast<size_t>(size), 'q');
        const QString body = QString::fromStdString("{\"Id\":\"Big\",\"Blob\":\"" + big + "\"}");
        store().clearRequests();
        service().clearLog();
        QByteArray response;
        EXPECT_EQ(lib.executeRedfishCall("rawput", "/redfish/v1/Kav/Big", body, response, 0), RC_NoError);
        ASSERT_FALSE(service().log().empty());
        EXPECT_EQ(service().log().back().body, body.toStdString());
        EXPECT_EQ(service().resource("/redfish/v1/Kav/Big")["Blob"].asString(), big);

        EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Kav/Big", "", response, 0), RC_NoError);
        EXPECT_NE(response.indexOf(QByteArray::fromStdString("\"" + big + "\"")), -1);
        // The request went in a request BLOB, the reply came in a response
        // BLOB, and both were deleted.
        bool requestBlob = false, responseRead = false;
        int deletes = 0;
        for (const auto& r : store().requests()) {
            requestBlob |= r.op == BlobOp::Redfish && r.mode == 1;
            responseRead |= r.op == BlobOp::Read && r.nameSpace == "volatile";
            deletes += r.op == BlobOp::Delete && r.nameSpace == "volatile" && r.status == 0;
        }
        EXPECT_TRUE(requestBlob);
        EXPECT_TRUE(responseRead);
        EXPECT_GE(deletes, 2);
        EXPECT_TRUE(store().keys("volatile").empty());
    }
    EXPECT_EQ(service().liveSessions(), 1u);
}

TEST_P(BridgeStackTest, RejectedSessionRenewedOverANewChannel)
{
    {
        CRedfishLib lib(kUser, kPassword, false);
        const int loginsBefore = security ? security->stats().logins : 0;
        RedfishFault once;
        once.kind = RedfishFault::Unauthorized;
        once.method = "GET";
        service().addFault(once);
        QByteArray response;
        EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/Managers/1", "", response, 0), RC_NoError);
        EXPECT_NE(response.indexOf("FirmwareVersion"), -1);
        // The old session was deleted, the new one is the only one.
        EXPECT_EQ(service().liveSessions(), 1u);
        if (security) {
            EXPECT_GT(security->stats().logins, loginsBefore);   // the reset repeated the handshake
        }
        // The channel verbs still work after the renewal.
        EXPECT_EQ(lib.executeBlobOperation("--list --namespace tmp", response), RC_NoError);
    }
    EXPECT_EQ(service().liveSessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Security, BridgeStackTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Secure" : "Plain"; });

} // namespace
