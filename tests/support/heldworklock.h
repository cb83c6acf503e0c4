#pragma once
// Another agent process at work, as the agent sees it: a child process that
// holds the agent's work lock (the private file of the working directory
// under the seam root) until release() or the end of the object.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "testsupport.h"

namespace kavtest {

class HeldWorkLock
{
public:
    explicit HeldWorkLock(const TempRoot& root) : m_file(root.path(QStringLiteral("/var/tmp/kav/kavwork.lock")))
    {
        // The agent's own file: private, so that the agent accepts it.
        root.mkdir(QStringLiteral("/var/tmp/kav"), 0700);
        const QByteArray native = QFile::encodeName(m_file);
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        // The shell's descriptor carries the lock into cat, which lives until
        // it is killed or its input closes: one process to end, nothing left.
        m_holder.start(QStringLiteral("sh"),
                       {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$0\" && flock -x 9 && exec cat"), m_file});
        if (!m_holder.waitForStarted(kStartBoundMs))
            ADD_FAILURE() << "the lock holder did not start: " << m_holder.errorString().toStdString();
        else
            awaitEvent([this] { return heldElsewhere(); }, "the lock holder to take the work lock");
    }
    ~HeldWorkLock() { release(); }
    HeldWorkLock(const HeldWorkLock&) = delete;
    HeldWorkLock& operator=(const HeldWorkLock&) = delete;

    bool held() const { return m_holder.state() == QProcess::Running && heldElsewhere(); }
    void release()
    {
        if (m_holder.state() == QProcess::NotRunning)
            return;
        m_holder.kill();
        // The lock is free only once the holder has gone.
        if (!m_holder.waitForFinished(kEventBoundMs))
            ADD_FAILURE() << "the lock holder did not end on SIGKILL";
    }

private:
    bool heldElsewhere() const
    {
        const QByteArray native = QFile::encodeName(m_file);
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        ::close(fd);
        return busy;
    }

    QString m_file;
    QProcess m_holder;
};

} // namespace kavtest
