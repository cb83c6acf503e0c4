#pragma once
// Runs of the built kav started one after the other without waiting, each
// timed from its start to its own end.
#include "kavhost.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace e2e {

class ConcurrentRuns
{
public:
    explicit ConcurrentRuns(KavHost& host) : m_host(host) {}
    ~ConcurrentRuns()
    {
        for (auto& r : m_runs)
            if (r->process.state() != QProcess::NotRunning) {
                r->process.kill();
                r->process.waitForFinished(kavtest::kEventBoundMs);
            }
    }
    int start(const QStringList& arguments)
    {
        auto r = std::make_unique<Run>();
        r->what = QStringLiteral("kav ") + arguments.join(QLatin1Char(' '));
        r->process.setProcessEnvironment(m_host.env());
        r->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        r->timer.start();
        r->process.start(QStringLiteral(KAV_PROGRAM), arguments);
        if (!r->process.waitForStarted(kavtest::kStartBoundMs))
            ADD_FAILURE() << r->what.toStdString() << " did not start";
        m_runs.push_back(std::move(r));
        return static_cast<int>(m_runs.size()) - 1;
    }
    // Waits for every run to end; one that outlasts the bound is killed and
    // fails the test with what it printed. True when all ended by themselves.
    bool awaitAll(int boundMs)
    {
        kavtest::awaitEvent(
            [&] {
                poll(10);
                return std::none_of(m_runs.begin(), m_runs.end(), [](const auto& r) { return r->took < 0; });
            },
            "every run to end", boundMs);
        bool all = true;
        for (auto& r : m_runs) {
            if (r->took < 0) {
                r->process.kill();
                r->process.waitForFinished(kavtest::kEventBoundMs);
                r->out += r->process.readAllStandardOutput();
                ADD_FAILURE() << r->what.toStdString() << " did not end within " << boundMs
                              << " ms and was killed; it printed:\n" << r->out.constData();
                all = false;
                continue;
            }
            r->out += r->process.readAllStandardOutput();
        }
        return all;
    }
    // Notes the end time of the runs that have ended, waiting up to sliceMs
    // on each one still going (a QProcess learns of its end only in a wait).
    void poll(int sliceMs = 0)
    {
        for (auto& r : m_runs)
            if (r->took < 0 && (r->process.state() == QProcess::NotRunning || r->process.waitForFinished(sliceMs)))
                r->took = r->timer.elapsed();
    }
    qint64 took(int i) const { return m_runs[static_cast<size_t>(i)]->took; }
    int exitCode(int i) const
    {
        const QProcess& p = m_runs[static_cast<size_t>(i)]->process;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    const QByteArray& out(int i) const { return m_runs[static_cast<size_t>(i)]->out; }

private:
    struct Run
    {
        QString what;
        QProcess process;
        QElapsedTimer timer;
        qint64 took = -1;
        QByteArray out;
    };
    KavHost& m_host;
    std::vector<std::unique_ptr<Run>> m_runs;
};

} // namespace e2e
