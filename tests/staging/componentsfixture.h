#pragma once
// Fixture of the component suites: the staging fixture with a packages folder
// of the test's making, the staging clock stopped, and baseline databases and
// report records made at test time.
#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>
#include <sys/stat.h>

#include "bundleimage.h"
#include "stagingfixture.h"

namespace stagingtest {

inline int modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Baseline databases of the object-store layout (tests/support).
using kavtest::BaselineRow;
using kavtest::makeBaselineDb;

// Component records as the combined report reader gives them.
inline HIntentList reportRecords(const QStringList& files, const QString& name = QString())
{
    HIntentList out;
    for (const QString& f : files) {
        HSharedPtr r(new CHIntent());
        r->amm(QStringLiteral("filename"), f);
        r->amm(QStringLiteral("name"), name);
        out << r;
    }
    return out;
}

class ComponentsTest : public StagingTest
{
protected:
    void SetUp() override
    {
        StagingTest::SetUp();
        if (HasFatalFailure())
            return;
        setenv("KAV_TIME_SCALE", "0.001", 1);
        seedRecords();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/media/bundle/packages")));
        packages = root.path(QStringLiteral("/media/bundle/packages"));
        CGlobal::g_timer.invalidate();
    }
    void TearDown() override
    {
        StagingTest::TearDown();
        unsetenv("KAV_TIME_SCALE");
        unsetenv("KAV_STAGING_CLOCK_OFFSET_MS");
    }

    void seedRecords(const QByteArray& settingsExtra = QByteArray(), bool selfUpdate = true)
    {
        seed(settingsExtra, selfUpdate ? QByteArray(", \"IsSelfUpdate\": true") : QByteArray(", \"IsSelfUpdate\": false"));
    }

    bool put(const QString& dir, const QString& rel, const QByteArray& content = "x") const
    {
        const QString path = dir + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
    }
    // A file of the given size holding no data blocks.
    bool sparse(const QString& path, qint64 size) const
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(size);
    }

    QString packages;
};

} // namespace stagingtest
