#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <sys/stat.h>

namespace kavtest {

TempRoot::TempRoot()
{
    const char* tmp = std::getenv("TMPDIR");
    QByteArray templ = QByteArray(tmp && *tmp ? tmp : "/tmp") + "/kavtest-XXXXXX";
    char* made = mkdtemp(templ.data());
    if (made)
        m_root = QString::fromLocal8Bit(made);
    const char* old = std::getenv("KAV_SYSROOT");
    m_hadOldRoot = old != nullptr;
    if (old)
        m_oldRoot = old;
    setenv("KAV_SYSROOT", m_root.toLocal8Bit().constData(), 1);
}

TempRoot::~TempRoot()
{
    if (m_hadOldRoot)
        setenv("KAV_SYSROOT", m_oldRoot.constData(), 1);
    else
        unsetenv("KAV_SYSROOT");
    if (!m_root.isEmpty() && !std::getenv("KAV_KEEP_TEST_ROOT"))
        QDir(m_root).removeRecursively();
}

QString TempRoot::path(const QString& absPath) const
{
    return m_root + absPath;
}

bool TempRoot::mkdir(const QString& absPath, int mode) const
{
    const QString p = path(absPath);
    if (!QDir().mkpath(p))
        return false;
    return ::chmod(p.toLocal8Bit().constData(), static_cast<mode_t>(mode)) == 0;
}

bool TempRoot::writeFile(const QString& absPath, const QByteArray& content) const
{
    const QString p = path(absPath);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(content) == content.size();
}

FakeToolsOnPath::FakeToolsOnPath()
{
    const char* old = std::getenv("PATH");
    m_oldPath = old ? old : "";
    const QByteArray p = QByteArray(KAV_FAKES_BIN_DIR) + ":" + m_oldPath;
    setenv("PATH", p.constData(), 1);
}

FakeToolsOnPath::~FakeToolsOnPath()
{
    setenv("PATH", m_oldPath.constData(), 1);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace kavtest
