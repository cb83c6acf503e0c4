#pragma once
// Helpers shared by the test suites.
#include <QString>
#include <QStringList>

#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace kavtest {

// A fresh temporary directory used as the seam root (KAV_SYSROOT) for the
// lifetime of the object; removed again at the end. Tests never touch the
// real /var/tmp/kav, /tmp or /var/run.
class TempRoot
{
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const QString& root() const { return m_root; }
    // root + absPath ("/var/tmp/kav" -> "<root>/var/tmp/kav").
    QString path(const QString& absPath) const;
    // Creates the directory root + absPath (with parents).
    bool mkdir(const QString& absPath, int mode = 0755) const;
    // Writes a file at root + absPath (parents created).
    bool writeFile(const QString& absPath, const QByteArray& content) const;

private:
    QString m_root;
    QByteArray m_oldRoot;
    bool m_hadOldRoot = false;
};

// Puts the fake host tools (tests/fakes/bin) first on PATH while alive.
class FakeToolsOnPath
{
public:
    FakeToolsOnPath();
    ~FakeToolsOnPath();

private:
    QByteArray m_oldPath;
};

QByteArray readFile(const QString& path);

} // namespace kavtest
