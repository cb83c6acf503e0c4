// The offline log upload against the emulated controller's BLOB store: the
// fake log-gathering script beside this test program makes an archive of a
// scripted size, and what the store holds afterwards is read back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include <string>
#include <vector>

#include "emu_blob.h"
#include "emu_plugins.h"
#include "global.h"
#include "rest_fixture.h"
#include "risinterface.h"

namespace {

using keloemu::BlobOp;

const std::string kCount = "FWU_NORVDAKDETAILLOG_NCHUNKS";
std::string chunkKey(int n) { return "FWU_NORVDAKDETAILLOG_CHUNK" + std::to_string(n); }

class OfflineLogsTest : public resttest::RestTest
{
protected:
    void SetUp() override
    {
        RestTest::SetUp();
        if (HasFatalFailure())
            return;
        fakes = std::make_unique<kavtest::FakeTools>(root.path(QStringLiteral("/fake")));
        dakDir = root.path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
        ASSERT_TRUE(QDir().mkpath(dakDir));
        view = std::make_unique<CRISInterface>(adapter(), true);
    }
    void TearDown() override
    {
        view.reset();
        fakes.reset();
        RestTest::TearDown();
    }

    keloemu::BlobStore& store() { return keloemu::blobStore(*emu); }

    void archiveOf(int size) const
    {
        ASSERT_TRUE(kavtest::writeExecutable(fakes->dir() + QStringLiteral("/gatherlogs.size"),
                                             QByteArray::number(size)));
    }
    QByteArray archive() const { return kavtest::readFile(fakes->dir() + QStringLiteral("/gatherlogs.archive")); }

    void put(const std::string& key, const QByteArray& data)
    {
        store().put("tmp", key, std::vector<uint8_t>(data.begin(), data.end()));
    }
    QByteArray stored(const std::string& key)
    {
        keloemu::BlobEntry e;
        if (!store().get("tmp", key, &e))
            return QByteArray("<absent>");
        return QByteArray(reinterpret_cast<const char*>(e.data.data()), static_cast<int>(e.data.size()));
    }
    // The keys the store was asked to delete or create, in order.
    std::vector<std::string> asked(BlobOp op)
    {
        std::vector<std::string> keys;
        for (const auto& r : store().requests())
            if (r.op == op && (keys.empty() || keys.back() != r.key))
                keys.push_back(r.key);
        return keys;
    }
    void failAll(BlobOp op, const std::string& key, int count = -1)
    {
        keloemu::BlobScript s;
        s.op = op;
        s.key = key;
        s.status = keloemu::blobstatus::kNoSpace;
        s.count = count;
        store().script(s);
    }
    // Archives of this prefix beside the program (each test uses prefixes
    // of its own: the folder is shared).
    static QStringList gathered(const QString& prefix)
    {
        const QString folder = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
        QStringList paths;
        for (const QString& name : QDir(folder).entryList({prefix + QStringLiteral("_*")}, QDir::Files))
            paths << folder + QLatin1Char('/') + name;
        return paths;
    }
    // The gathered archive and the upload's own files are gone.
    void expectNothingLeft(const QString& prefix)
    {
        EXPECT_TRUE(gathered(prefix).isEmpty());
        EXPECT_TRUE(QDir(CGlobal::g_engineTmpDir.absolutePath())
                        .entryList({QStringLiteral("chunk*")}, QDir::Files | QDir::Hidden)
                        .isEmpty());
    }

    std::unique_ptr<kavtest::FakeTools> fakes;
    std::unique_ptr<CRISInterface> view;
    QString dakDir;
};

TEST_F(OfflineLogsTest, ChunksJoinToTheArchive)
{
    struct Case {
        const char* name;
        int size;
        bool listingFails;
        std::vector<std::string> deleted;
    } cases[] = {
        // One chunk goes up as the archive itself: no chunk key deleted first.
        {"one whole chunk", 15280, false, {kCount}},
        {"one byte over", 15281, false, {kCount, chunkKey(0), chunkKey(1)}},
        {"two whole chunks", 30560, false, {kCount, chunkKey(0), chunkKey(1)}},
        {"listing fails", 30560, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        put(kCount, "7");
        for (int i = 0; i < 7; ++i)
            put(chunkKey(i), "an earlier upload");
        store().clearRequests();
        if (c.listingFails)
            failAll(BlobOp::List, "");
        archiveOf(c.size);

        EXPECT_EQ(view->gatherOfflineLogs(dakDir, QStringLiteral("Joined")), RC_NoError) << log->text().toStdString();
        const int count = (c.size + 15279) / 15280;
        EXPECT_EQ(stored(kCount), QByteArray::number(count));
        QByteArray joined;
        for (int i = 0; i < count; ++i) {
            const QByteArray chunk = stored(chunkKey(i));
            EXPECT_LE(chunk.size(), 15280);
            joined += chunk;
        }
        EXPECT_EQ(joined.size(), c.size);
        EXPECT_TRUE(joined == archive());
        // The count goes up before any chunk; chunks beyond the count stay.
        const std::vector<std::string> created = asked(BlobOp::Create);
        ASSERT_FALSE(created.empty());
        EXPECT_EQ(created.front(), kCount);
        EXPECT_EQ(created.size(), static_cast<size_t>(count) + 1);
        EXPECT_EQ(stored(chunkKey(count)), QByteArray("an earlier upload"));
        EXPECT_EQ(asked(BlobOp::Delete), c.deleted);
        EXPECT_TRUE(log->has(QStringLiteral("The Logs have been correctly written onto the blob. Gatherlogs successful.")));
        expectNothingLeft(QStringLiteral("Joined"));
        store().clearScripts();
    }
    // The prefix names the archive; the agent's own logs are asked for.
    EXPECT_EQ(fakes->calls(QStringLiteral("gatherlogs")).value(0), QStringList {QStringLiteral("-kavlogs")});
    EXPECT_TRUE(log->text().contains(QLatin1String("Joined_DAK_KAV_Logs_")));
}

TEST_F(OfflineLogsTest, AFailedChunkSetsTheCountBack)
{
    archiveOf(4 * 15280 + 100);
    failAll(BlobOp::Create, chunkKey(2));
    EXPECT_EQ(view->gatherOfflineLogs(dakDir, QStringLiteral("Reverted")), RC_ChunkUploadFailed);
    EXPECT_EQ(stored(kCount), QByteArray("0"));
    EXPECT_EQ(stored(chunkKey(0)), archive().left(15280));
    EXPECT_EQ(stored(chunkKey(1)), archive().mid(15280, 15280));
    for (int i = 2; i < 5; ++i)
        EXPECT_EQ(stored(chunkKey(i)), QByteArray("<absent>"));
    // No chunk after the failed one was tried.
    EXPECT_EQ(asked(BlobOp::Create), (std::vector<std::string> {kCount, chunkKey(0), chunkKey(1), chunkKey(2), kCount}));
    EXPECT_TRUE(log->text().contains(QLatin1String("The write operation numbered 2 has failed.")));
    EXPECT_TRUE(log->has(QStringLiteral("Successfully reverted the content from Blob data.")));
    expectNothingLeft(QStringLiteral("Reverted"));
}

TEST_F(OfflineLogsTest, RefusalsBeforeAnyChunk)
{
    put(kCount, "3");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        RetCode result;
        QByteArray count;         // the count key afterwards
        bool storeAsked;          // any write or create reached the store
    } cases[] = {
        {"empty archive", [this] { archiveOf(0); }, RC_GatherlogsEmpty, "3", false},
        // The working directory is no longer private: no count file is made.
        {"count file not made", [this] {
             archiveOf(100);
             ::chmod(QFile::encodeName(CGlobal::g_engineTmpDir.absolutePath()).constData(), 0770);
         }, RC_ChunkCountFileFailed, "3", false},
        // All three attempts of the count write fail; the undo then succeeds.
        {"count write fails", [this] {
             archiveOf(100);
             failAll(BlobOp::Create, kCount, 3);
         }, RC_Failure, "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        store().clearRequests();
        c.arrange();
        EXPECT_EQ(view->gatherOfflineLogs(dakDir, QStringLiteral("Refused")), c.result) << log->text().toStdString();
        EXPECT_EQ(stored(kCount), c.count);
        EXPECT_EQ(stored(chunkKey(0)), QByteArray("<absent>"));
        EXPECT_EQ(!asked(BlobOp::Create).empty(), c.storeAsked);
        // Only a failed count write leaves the archive where it was gathered.
        const QStringList left = gathered(QStringLiteral("Refused"));
        EXPECT_EQ(left.size(), c.result == RC_Failure && c.storeAsked ? 1 : 0);
        for (const QString& path : left)
            QFile::remove(path);
        ::chmod(QFile::encodeName(CGlobal::g_engineTmpDir.absolutePath()).constData(), 0700);
        store().clearScripts();
    }
    // An empty archive is removed; the upload's own files never outlive it.
    EXPECT_TRUE(QDir(CGlobal::g_engineTmpDir.absolutePath())
                    .entryList({QStringLiteral("chunk*")}, QDir::Files | QDir::Hidden)
                    .isEmpty());
}

TEST_F(OfflineLogsTest, APathThatWouldChangeTheBlobCommandIsRefused)
{
    // A working directory with a blank would split the write's file argument.
    ASSERT_TRUE(CGlobal::setTempDir(QStringLiteral("/var/tmp/my logs")));
    archiveOf(100);
    EXPECT_EQ(view->gatherOfflineLogs(dakDir, QStringLiteral("Blank")), RC_Failure);
    EXPECT_TRUE(asked(BlobOp::Create).empty());
    EXPECT_TRUE(asked(BlobOp::Write).empty());
    EXPECT_TRUE(log->text().contains(QLatin1String("the path holds a blank or a BLOB marker word")));
    EXPECT_TRUE(log->text().contains(QLatin1String("Blob Write Error : Unable to revert changes back.")));
    for (const QString& path : gathered(QStringLiteral("Blank")))
        QFile::remove(path);
}

} // namespace
