#pragma once
// A small file system of a test's own: a tmpfs mounted on a folder of the
// test's root, so a suite can fill a disk or reach its edge without touching
// the host's. It is taken away again when the object goes, before the
// test's root is removed. Mounting needs the right to mount: a suite skips
// its road with error() when mounted() is false.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace e2e {

class SmallFileSystem
{
public:
    SmallFileSystem(const QString& dir, qint64 bytes) : m_dir(QFile::encodeName(dir))
    {
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        m_mounted = ::mount("tmpfs", m_dir.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
        if (!m_mounted)
            m_error = std::strerror(errno);
    }
    ~SmallFileSystem()
    {
        // Detached when still busy, so that it never outlives the test.
        if (m_mounted && ::umount2(m_dir.constData(), 0) != 0)
            ::umount2(m_dir.constData(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return m_mounted; }
    const char* error() const { return m_error; }
    // What an unprivileged writer may still use; -1 when it cannot be read.
    qint64 freeBytes() const
    {
        struct statvfs vfs;
        if (::statvfs(m_dir.constData(), &vfs) != 0)
            return -1;
        return static_cast<qint64>(vfs.f_bavail) * static_cast<qint64>(vfs.f_frsize);
    }

    // Takes all the space that is left with one file; true once a write
    // found none.
    static bool fill(const QString& file)
    {
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, '\0');
        ssize_t n = 0;
        while ((n = ::write(fd, block.constData(), static_cast<size_t>(block.size()))) > 0) { }
        const bool full = n < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }

private:
    QByteArray m_dir;
    bool m_mounted = false;
    const char* m_error = "";
};

} // namespace e2e
