#pragma once
// Fixture of the command-framework suites: a fresh seam root with the real
// global logger writing its numbered file there, and capture of what the
// code under test prints on standard output.
#include <gtest/gtest.h>

#include <QString>

#include <cstdio>
#include <unistd.h>

#include "global.h"
#include "testsupport.h"

namespace shelltest {

class LoggedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CGlobal::setAppSettings(QStringLiteral("kav"));
        ASSERT_NE(CGlobal::gp_logger, nullptr);
        CGlobal::gp_logger->setDebugMode(true);
    }
    void TearDown() override { CGlobal::cleanUp(); }

    QString logText() const { return QString::fromUtf8(kavtest::readLog(CGlobal::g_gLogFilepath)); }
    QByteArray audit(int channel) const { return CGlobal::gp_logger->auditBuffer(channel); }

    kavtest::TempRoot m_root;
};

// Redirects file descriptor 1 into a temporary file while alive.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(m_file), STDOUT_FILENO);
    }
    ~StdoutCapture() { finish(); }
    QString text()
    {
        finish();
        return m_text;
    }

private:
    void finish()
    {
        if (!m_file)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        std::rewind(m_file);
        QByteArray bytes;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), m_file)) > 0)
            bytes.append(buffer, static_cast<int>(n));
        std::fclose(m_file);
        m_file = nullptr;
        m_text = QString::fromUtf8(bytes);
    }

    FILE* m_file = nullptr;
    int m_saved = -1;
    QString m_text;
};

} // namespace shelltest
