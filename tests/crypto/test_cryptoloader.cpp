// Finding and loading the crypto library: stand-in libraries under a temporary
// root, each exporting a chosen subset of entry points, loaded by a child
// process so that every scenario starts with a clean loader.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>

#include "global.h"
#include "testsupport.h"

namespace {

// value() gives an empty string if the list is too short, which the first test below checks before
// anything is placed there.
const QString kMultiarch = CGlobal::cryptoLibraryDirectories().value(2);

// One file to put under the temporary root before the child starts. The directory is written as on
// the host, without the root in front.
struct Placed
{
    QString dir;     // host directory
    QString name;    // file name
    QString fixture; // stand-in variant, or "" for a file that is no library
};

// Places the files, runs the probe program with the root in its environment and returns its output
// as a map. The child prints "name=value" lines: rc, log and handle, then one for each entry
// point, with "symbol@file" as the value or "-" for a null pointer.
QMap<QString, QString> probe(const kavtest::TempRoot& root, const QList<Placed>& files)
{
    QStringList libPath;
    for (const Placed& f : files) {
        const QString dir = root.path(f.dir);
        QDir().mkpath(dir);
        const QString target = dir + QLatin1Char('/') + f.name;
        if (f.fixture.isEmpty()) {
            // writeFile gets the host path and adds the root itself, whereas the copy below needs
            // the full target path.
            EXPECT_TRUE(root.writeFile(f.dir + QLatin1Char('/') + f.name, "not a shared object\n"));
        } else {
            const QString src = QStringLiteral(KAV_FAKECRYPTO_DIR "/libfakecrypto_%1.so").arg(f.fixture);
            EXPECT_TRUE(QFile::copy(src, target)) << src.toStdString();
        }
        // Each directory goes into the search path once, in order of first use.
        if (!libPath.contains(dir))
            libPath << dir;
    }
    QProcess p;
    // The settings go into the child's environment only. The dynamic loader reads LD_LIBRARY_PATH
    // when a process starts, so it has to be set before the launch.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KAV_SYSROOT"), root.root());
    // The loader opens candidates by name: its search path must reach them.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), libPath.join(QLatin1Char(':')));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KAV_CRYPTO_PROBE), QStringList());
    EXPECT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QMap<QString, QString> result;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        // Splits at the first '='. The empty piece after the final newline has none and is
        // dropped.
        const int eq = line.indexOf('=');
        if (eq > 0)
            result.insert(QString::fromLatin1(line.left(eq)), QString::fromLatin1(line.mid(eq + 1)));
    }
    return result;
}

} // namespace

TEST(CryptoLibraryNames, CollectsMatchingFilesOfAllDirectoriesSortedOnce)
{
    kavtest::TempRoot root;
    ASSERT_FALSE(kMultiarch.isEmpty());
    const QStringList dirs = CGlobal::cryptoLibraryDirectories();
    ASSERT_EQ(dirs.mid(0, 2), (QStringList {QStringLiteral("//usr//lib64"), QStringLiteral("//lib64")}));
    // One letter is enough as content, since this test collects names and opens no library.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/usr/lib64/libcrypto.so.1.1"), "x"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/usr/lib64/libcrypto.so"), "x"));
    // This name and the next must not be collected: after "libcrypto.so" only the end or a further
    // dot counts.
    ASSERT_TRUE(root.writeFile(QStringLiteral("/usr/lib64/libcryptox.so"), "x"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/usr/lib64/libssl.so.1.1"), "x"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/lib64/libcrypto.so.1.1"), "x"));
    ASSERT_TRUE(root.writeFile(QStringLiteral("/lib64/libcrypto.so.1.0.2"), "x"));
    ASSERT_TRUE(root.mkdir(QStringLiteral("/lib64/libcrypto.so.9")));  // a folder, not a file
    ASSERT_TRUE(root.writeFile(dirs.at(2) + QStringLiteral("/libcrypto.so.3"), "x"));
    // The same name in two directories appears once in the result, as does libcrypto.so.1.1 above.
    ASSERT_TRUE(root.writeFile(dirs.at(3) + QStringLiteral("/libcrypto.so.3"), "x"));
    // A link to a file counts; a dangling one does not.
    ASSERT_TRUE(QFile::link(root.path(dirs.at(2) + QStringLiteral("/libcrypto.so.3")),
                            root.path(dirs.at(3) + QStringLiteral("/libcrypto.so.10"))));
    ASSERT_TRUE(QFile::link(root.path(QStringLiteral("/nowhere")),
                            root.path(dirs.at(3) + QStringLiteral("/libcrypto.so.11"))));
    // The old entry must vanish: on success the list is replaced, not extended.
    QStringList names {QStringLiteral("stale")};
    // False means that names were found; true, further down, means none were.
    EXPECT_FALSE(CGlobal::getOpenSSLLibraries(names));
    // The order is that of text, not of version numbers: "1.1" comes before "10" because '.' sorts
    // before '0', and "10" comes before "3".
    EXPECT_EQ(names, (QStringList {QStringLiteral("libcrypto.so"), QStringLiteral("libcrypto.so.1.0.2"),
                                   QStringLiteral("libcrypto.so.1.1"), QStringLiteral("libcrypto.so.10"),
                                   QStringLiteral("libcrypto.so.3")}));

    // From here on the newer, empty root is the one in force. With nothing found the caller's list
    // keeps its content.
    kavtest::TempRoot empty;
    QStringList untouched {QStringLiteral("keep")};
    EXPECT_TRUE(CGlobal::getOpenSSLLibraries(untouched));
    EXPECT_EQ(untouched, QStringList {QStringLiteral("keep")});
}

TEST(CryptoLibraryLoading, CandidatesAndFallbacks)
{
    // One layout of the library directories with the outcome expected from the child. The member
    // symbols needs only the entry points whose symbol has another name, is missing or deserves an
    // exact check; the rest are held to their own name.
    struct Scenario
    {
        const char* what;
        QList<Placed> files;
        int rc;
        QString accepted; // file every resolved entry point must come from
        QMap<QString, QString> symbols; // member -> symbol ("-" for none)
        QStringList log;                // lines expected in the log, in order
        // The default lets a scenario leave this list out.
        QStringList notLogged = {};
    };
    const QString lib64 = QStringLiteral("/usr/lib64");
    const QString l64 = QStringLiteral("/lib64");
    // Candidates from all directories form one list, tried from the last name in text order to the
    // first. In the log, "Unable to find symbol X, [" goes with a fallback to another name, while
    // "error is [" goes with a candidate that is given up. The scenario without a complete
    // candidate relies on this order: 1.1, then 1.0.2, then the plain name, each failing on a
    // different symbol.
    const QList<Scenario> scenarios = {
        {"the highest name is tried first and takes the newer names",
         {{lib64, "libcrypto.so", "v10"}, {lib64, "libcrypto.so.1.0.2", "v10"}, {lib64, "libcrypto.so.1.1", "v11"}},
         0, "libcrypto.so.1.1",
         {{"EVP_MD_CTX_create", "EVP_MD_CTX_new"}, {"EVP_MD_CTX_destroy", "EVP_MD_CTX_free"},
          {"EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_reset"}, {"EVP_CIPHER_CTX_new", "EVP_CIPHER_CTX_new"},
          {"EVP_CIPHER_CTX_free", "EVP_CIPHER_CTX_free"}, {"EVP_CIPHER_CTX_cleanup", "EVP_CIPHER_CTX_reset"},
          {"EVP_DigestVerifyInit", "EVP_DigestVerifyInit"}, {"EVP_DigestVerifyFinal", "EVP_DigestVerifyFinal"},
          {"EVP_DigestInit", "-"}, {"EVP_VerifyFinal", "-"}},
         {"[INFO] :: ", "Unable to find symbol EVP_MD_CTX_create, [", "[INFO] :: ", "Look for EVP_MD_CTX_new",
          "Unable to find symbol EVP_CIPHER_CTX_init, [", "Look for EVP_CIPHER_CTX_reset",
          "OpenSSL library libcrypto.so.1.1 on the system is going to be used"},
         {"Unable to find g_OpenSSL_fptr_EVP_CIPHER_CTX_new", "libcrypto.so.1.0.2", "[ERROR]"}},
        {"a rejected candidate leaves nothing behind; the next lower name is used",
         {{lib64, "libcrypto.so.1.1", "noaes"}, {l64, "libcrypto.so.1.0.2", "v10"}},
         0, "libcrypto.so.1.0.2",
         {{"EVP_MD_CTX_create", "EVP_MD_CTX_create"}, {"EVP_MD_CTX_destroy", "EVP_MD_CTX_destroy"},
          {"EVP_DigestVerifyInit", "-"}, {"EVP_DigestVerifyFinal", "-"},
          {"EVP_DigestInit", "EVP_DigestInit_ex"}, {"EVP_VerifyFinal", "EVP_VerifyFinal"},
          {"EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_init"}, {"EVP_CIPHER_CTX_new", "-"},
          {"EVP_CIPHER_CTX_cleanup", "EVP_CIPHER_CTX_cleanup"}, {"AES_cbc_encrypt", "AES_cbc_encrypt"}},
         {"[ERROR] :: ", "Unable to find symbol AES_cbc_encrypt, error is [",
          "Unable to find symbol EVP_DigestVerifyInit, [", "Look for EVP_DigestInit_ex",
          "OpenSSL library libcrypto.so.1.0.2 on the system is going to be used"},
         {"dlclose call failed"}},
        {"reset without an allocating constructor is accepted (own context storage)",
         {{kMultiarch, "libcrypto.so.3", "resetonly"}},
         0, "libcrypto.so.3",
         {{"EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_reset"}, {"EVP_CIPHER_CTX_new", "-"},
          {"EVP_CIPHER_CTX_free", "-"}, {"EVP_CIPHER_CTX_cleanup", "EVP_CIPHER_CTX_reset"},
          {"EVP_MD_CTX_create", "EVP_MD_CTX_new"}, {"EVP_MD_CTX_destroy", "EVP_MD_CTX_free"}},
         {"Unable to find symbol EVP_CIPHER_CTX_init, [", "Look for EVP_CIPHER_CTX_reset",
          "Unable to find g_OpenSSL_fptr_EVP_CIPHER_CTX_new",
          "OpenSSL library libcrypto.so.3 on the system is going to be used"}},
        {"a file the loader cannot open is passed over",
         {{kMultiarch, "libcrypto.so.9", ""}, {kMultiarch, "libcrypto.so.3", "v11"}},
         0, "libcrypto.so.3",
         {{"EVP_MD_CTX_create", "EVP_MD_CTX_new"}, {"EVP_MD_CTX_destroy", "EVP_MD_CTX_free"},
          {"EVP_CIPHER_CTX_init", "EVP_CIPHER_CTX_reset"}, {"EVP_CIPHER_CTX_cleanup", "EVP_CIPHER_CTX_reset"}},
         {"[ERROR] :: ", "Failed opening library libcrypto.so.9, error is [",
          "OpenSSL library libcrypto.so.3 on the system is going to be used"}},
        {"no candidate is complete",
         {{lib64, "libcrypto.so.1.1", "noverifyfinal"}, {lib64, "libcrypto.so.1.0.2", "nocipherctx"},
          {l64, "libcrypto.so", "nomdctx"}},
         1, "", {},
         {"Unable to find symbol EVP_DigestVerifyFinal, error is [",
          "Unable to find symbol EVP_CIPHER_CTX_init, error is [",
          "Unable to find symbol EVP_MD_CTX_create, error is ["},
         {"is going to be used"}},
        {"no candidate at all", {}, 1, "", {},
         {"[ERROR] :: ", "Failed to locate libcrypto.so or libcrypto.so.* files on the system"}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        // A fresh root for each scenario, so files placed for one are not candidates in the next.
        kavtest::TempRoot root;
        const QMap<QString, QString> r = probe(root, s.files);
        // A child that printed nothing gives an empty value and fails here. As an assertion this
        // ends the whole test, and the later scenarios do not run.
        ASSERT_EQ(r.value(QStringLiteral("rc")), QString::number(s.rc));
        const QString log = QString::fromUtf8(kavtest::readFile(r.value(QStringLiteral("log"))));
        // Each search starts behind the previous match, which is what enforces the order and lets
        // "[INFO] :: " be listed twice for two separate entries.
        int at = 0;
        for (const QString& line : s.log) {
            const int found = log.indexOf(line, at);
            EXPECT_GE(found, 0) << "not logged (in order): " << line.toStdString() << "\n" << log.toStdString();
            // A missing line leaves the position alone, so the lines after it are still looked
            // for.
            at = found < 0 ? at : found + line.size();
        }
        for (const QString& line : s.notLogged) {
            EXPECT_FALSE(log.contains(line)) << line.toStdString();
        }
        if (s.rc != 0) {
            EXPECT_EQ(r.value(QStringLiteral("handle")), QStringLiteral("-"));
            // After a failed load no pointer may be left from a rejected candidate, so each entry
            // point must read "-"; the three other keys are no entry points.
            for (auto it = r.begin(); it != r.end(); ++it) {
                if (it.key() != QLatin1String("rc") && it.key() != QLatin1String("handle") && it.key() != QLatin1String("log")) {
                    EXPECT_EQ(it.value(), QStringLiteral("-")) << it.key().toStdString();
                }
            }
            continue;
        }
        EXPECT_EQ(r.value(QStringLiteral("handle")), QStringLiteral("set"));
        // Every pointer comes from the accepted file and names its own symbol
        // unless the scenario says otherwise.
        for (auto it = r.begin(); it != r.end(); ++it) {
            // A null pointer is passed over here, so an entry point whose presence matters has to
            // be listed in the scenario's symbols.
            if (it.key() == QLatin1String("rc") || it.key() == QLatin1String("handle") || it.key() == QLatin1String("log")
                || it.value() == "-")
                continue;
            // This also catches a mix of libraries, such as a pointer kept from a candidate that
            // was rejected after some of its symbols had been found.
            EXPECT_TRUE(it.value().endsWith(QLatin1Char('@') + s.accepted))
                << it.key().toStdString() << " = " << it.value().toStdString();
            if (!s.symbols.contains(it.key())) {
                // The '@' makes the match exact: without it EVP_DigestInit would also accept
                // EVP_DigestInit_ex.
                EXPECT_TRUE(it.value().startsWith(it.key() + QLatin1Char('@'))) << it.value().toStdString();
            }
        }
        for (auto it = s.symbols.begin(); it != s.symbols.end(); ++it) {
            const QString got = r.value(it.key());
            const QString want = it.value() == QLatin1String("-") ? it.value() : it.value() + QLatin1Char('@') + s.accepted;
            EXPECT_EQ(got, want) << it.key().toStdString();
        }
    }
}
