// The cross-process lock of the agent's provider registration, with the
// count of registrations made under it.
#include "registrationlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "sysroot.h"

namespace {

const int kPollMs = 100;
const int kCountBytes = 32;

// The process's hold: the threads of one process take turns (the state is
// guarded by s_state), and a thread that holds it takes it again without a
// second flock (which would wait for itself).
std::mutex s_state;
std::thread::id s_owner;
int s_depth = 0;
int s_fd = -1;

enum class Claim { Nested, First, Busy };

// Claims the process's hold for this thread: nested in its own hold, first
// (the flock is still to be taken), or busy with another thread.
Claim claim()
{
    const std::lock_guard<std::mutex> guard(s_state);
    if (s_depth > 0 && s_owner == std::this_thread::get_id()) {
        ++s_depth;
        return Claim::Nested;
    }
    if (s_depth > 0)
        return Claim::Busy;
    s_owner = std::this_thread::get_id();
    s_depth = 1;
    return Claim::First;
}

// Gives the hold up; the outermost hold closes the file (which releases the
// flock).
void unclaim()
{
    const std::lock_guard<std::mutex> guard(s_state);
    if (--s_depth > 0)
        return;
    if (s_fd >= 0) {
        ::flock(s_fd, LOCK_UN);
        ::close(s_fd);
        s_fd = -1;
    }
    s_owner = std::thread::id();
}

// The count in the file's text; -1 when it holds something else.
qint64 parseCount(const QByteArray& text)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return 0;
    bool ok = false;
    const qint64 count = trimmed.toLongLong(&ok);
    return ok && count >= 0 ? count : -1;
}

qint64 readCount(int fd)
{
    char buffer[kCountBytes] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    return n < 0 ? -1 : parseCount(QByteArray(buffer, static_cast<int>(n)));
}

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QString CRegistrationLock::path()
{
    return QDir(CSysRoot::path(QLatin1String(KavConst::EngineTmpDir)))
        .filePath(QLatin1String(KavConst::RegistrationLockFile));
}

CRegistrationLock::CRegistrationLock(qint64 boundMs, const std::function<void()>& beforeWait,
                                     const std::function<bool()>& giveUp)
{
    QElapsedTimer waited;
    waited.start();
    bool said = false;
    const auto tell = [&] {
        if (said)
            return;
        KAV_LOG_INFO(QStringLiteral("Another KAV process is registering the agent with Kelo; waiting up to %1 ms for it "
                                    "to end")
                         .arg(boundMs));
        said = true;
        if (beforeWait)
            beforeWait();
    };
    // Waits one poll; false once the wait is over (outcome set).
    const auto waitMore = [&] {
        const qint64 left = boundMs - waited.elapsed();
        const bool stopped = giveUp && giveUp();
        if (left <= 0 || stopped) {
            m_waitedMs = waited.elapsed();
            m_outcome = stopped ? Stopped : TimedOut;
            return false;
        }
        CGlobal::sleep(static_cast<int>(std::min<qint64>(left, kPollMs)));
        return true;
    };
    Claim claimed;
    while ((claimed = claim()) == Claim::Busy) {
        tell();
        if (!waitMore())
            return;
    }
    if (claimed == Claim::Nested) {
        m_outcome = Taken;
        return;
    }
    const auto fail = [this](const QString& problem) {
        m_outcome = Unusable;
        m_problem = problem;
        unclaim();
    };
    const QString file = path();
    if (!CGlobal::makePrivateDir(QFileInfo(file).path())) {
        fail(QStringLiteral("its folder cannot be used"));
        return;
    }
    QString problem;
    const int fd = CGlobal::openPrivateLockFile(file, &problem);
    if (fd < 0) {
        fail(problem);
        return;
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            problem = lastError();
            ::close(fd);
            fail(problem);
            return;
        }
        tell();
        if (!waitMore()) {
            ::close(fd);
            unclaim();
            return;
        }
    }
    m_waitedMs = waited.elapsed();
    if (said)
        KAV_LOG_INFO(QStringLiteral("The other KAV process's registration has ended after %1 ms").arg(m_waitedMs));
    {
        const std::lock_guard<std::mutex> guard(s_state);
        s_fd = fd;
    }
    m_outcome = Taken;
}

CRegistrationLock::~CRegistrationLock()
{
    if (m_outcome == Taken)
        unclaim();
}

qint64 CRegistrationLock::registrations() const
{
    const std::lock_guard<std::mutex> guard(s_state);
    return m_outcome == Taken ? readCount(s_fd) : -1;
}

void CRegistrationLock::noteRegistration()
{
    if (m_outcome != Taken)
        return;
    const qint64 count = std::max<qint64>(registrations(), 0) + 1;
    const QByteArray text = QByteArray::number(count) + '\n';
    const std::lock_guard<std::mutex> guard(s_state);
    if (::ftruncate(s_fd, 0) != 0 || ::pwrite(s_fd, text.constData(), static_cast<size_t>(text.size()), 0) != text.size())
        KAV_LOG_ERROR(QStringLiteral("Could not count the registration in %1: %2").arg(path(), lastError()));
}

qint64 CRegistrationLock::registrationsNow()
{
    // This process registers: what it reads now tells nothing of others.
    {
        const std::lock_guard<std::mutex> guard(s_state);
        if (s_depth > 0)
            return -1;
    }
    const int fd = ::open(QFile::encodeName(path()).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st;
    qint64 count = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        count = readCount(fd);
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return count;
}
