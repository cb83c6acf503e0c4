#pragma once
// Fixture of the service suites: a seam root with the logger, the fake host
// tools, the fake service at "/opt/kav/bin/kav", a REST adapter with its
// in-memory records and the records view over it. Every fake service still
// running at the end is ended.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QThread>

#include <memory>

#include "risadapter.h"
#include "risinterface.h"
#include "shellfixture.h"
#include "testsupport.h"

namespace servicetest {

using kavtest::waitFor;

class ServiceTest : public shelltest::LoggedTest
{
protected:
    void SetUp() override
    {
        shelltest::LoggedTest::SetUp();
        m_fakes.reset(new kavtest::FakeTools(m_root.path(QStringLiteral("/fake"))));
        ASSERT_TRUE(kavtest::service::layFakeService(m_root));
        ASSERT_TRUE(m_root.mkdir(QStringLiteral("/var/run")));
        m_adapter.reset(new CRISAdapter(QStringLiteral("/opt/kav/bin"), false, true));
        m_records.reset(new CRISInterface(*m_adapter, false));
    }
    void TearDown() override
    {
        for (QProcess* p : m_children) {
            p->kill();
            p->waitForFinished(5000);
            delete p;
        }
        kavtest::service::endServices(m_root, m_fakes->dir());
        m_records.reset();
        m_adapter.reset();
        m_fakes.reset();
        shelltest::LoggedTest::TearDown();
    }

    // The log line that holds the message (empty when none does).
    QString logLine(const QString& message) const
    {
        for (const QString& line : logText().split(QLatin1Char('\n'))) {
            if (line.contains(message))
                return line;
        }
        return QString();
    }
    QString pidFile() const { return m_root.path(QStringLiteral("/var/run/kavd.pid")); }
    bool pidFileExists() const { return QFileInfo::exists(pidFile()); }
    void installInitScript() const { ASSERT_TRUE(m_root.writeFile(QStringLiteral("/etc/init.d/kavd"), "#!/bin/sh\n")); }
    // The fake service's delays in seconds (see fakeservice.cpp).
    void script(const char* name, double seconds) const
    {
        ASSERT_TRUE(m_root.writeFile(QStringLiteral("/fake/service.") + QLatin1String(name),
                                     QByteArray::number(seconds)));
    }
    // The fake service's starts: working directory and arguments each.
    QList<QStringList> serviceStarts() const
    {
        QList<QStringList> starts;
        const QByteArray text = kavtest::readFile(m_fakes->dir() + QStringLiteral("/service.calls"));
        for (const QByteArray& line : text.split('\n')) {
            if (!line.isEmpty())
                starts << QString::fromLocal8Bit(line).split(QLatin1Char('\t')).mid(1);
        }
        return starts;
    }

    // A child process that ends with the test.
    QProcess* child(const QString& program, const QStringList& args)
    {
        auto* p = new QProcess();
        m_children << p;
        p->start(program, args);
        EXPECT_TRUE(p->waitForStarted(kavtest::kStartBoundMs)) << program.toStdString();
        return p;
    }
    // The fake service as a child of the test, running once its pid file is there.
    QProcess* runningService(const QStringList& args = {QStringLiteral("/svc")})
    {
        QProcess* p = child(m_root.path(QStringLiteral("/opt/kav/bin/kav")), args);
        EXPECT_TRUE(waitFor([this] { return pidFileExists(); }, kavtest::kEventBoundMs));
        return p;
    }

    std::unique_ptr<kavtest::FakeTools> m_fakes;
    std::unique_ptr<CRISAdapter> m_adapter;
    std::unique_ptr<CRISInterface> m_records;
    QList<QProcess*> m_children;
};

} // namespace servicetest
