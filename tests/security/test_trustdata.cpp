// The trust data compiled into the program: both resource sets under their
// names, of their forms (checked here as the build checks them, and read with
// the host's crypto library), and the build's form check refusing broken sets.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <functional>
#include <iterator>
#include <dlfcn.h>

#include "global.h"
#include "testsupport.h"
#include "trustform.h"
#include "trustkeys.h"

int qInitResources_sign();
int qInitResources_norvtools();

namespace {

using Set = QMap<QString, QByteArray>;

QByteArray resource(const QString& name)
{
    QFile f(QStringLiteral(":/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The compiled-in sets, told apart by name: the signer keys are the ".pub"
// files at the root.
void compiledIn(Set& sign, Set& norvtools)
{
    for (const QString& name : QDir(QStringLiteral(":/")).entryList(QDir::Files)) {
        if (name.endsWith(QLatin1String(".pub")))
            norvtools.insert(name, resource(name));
        else
            sign.insert(name, resource(name));
    }
}

bool writeSet(const QString& dir, const Set& set)
{
    QDir().mkpath(dir);
    for (auto it = set.constBegin(); it != set.constEnd(); ++it) {
        QFile f(dir + QLatin1Char('/') + it.key());
        if (!f.open(QIODevice::WriteOnly) || f.write(it.value()) != it.value().size())
            return false;
    }
    return true;
}

// Bits of the RSA key that a PEM reader of the host's library finds in the
// data; 0 when the reader finds none.
int rsaBits(const QString& dir, const QByteArray& pem, bool spki)
{
    const QString path = dir + QStringLiteral("/key.pem");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(pem) != pem.size())
            return 0;
    }
    using BitsFn = int (*)(const rsa_st*);
    auto bits = reinterpret_cast<BitsFn>(dlsym(CGlobal::g_openSSLHandle, "RSA_bits"));
    if (!bits)
        return 0;
    FILE* fp = std::fopen(path.toLocal8Bit().constData(), "rb");
    if (!fp)
        return 0;
    rsa_st* rsa = spki ? CGlobal::g_OpenSSL_fptr_PEM_read_RSA_PUBKEY(fp, nullptr, nullptr, nullptr)
                       : CGlobal::g_OpenSSL_fptr_PEM_read_RSAPublicKey(fp, nullptr, nullptr, nullptr);
    std::fclose(fp);
    const int n = rsa ? bits(rsa) : 0;
    if (rsa && CGlobal::g_OpenSSL_fptr_RSA_free)
        CGlobal::g_OpenSSL_fptr_RSA_free(rsa);
    return n;
}

} // namespace

TEST(TrustData, CompiledInSetsCarryTheirNamesAndForms)
{
    // Registered before main: nothing in this test registers them.
    EXPECT_NE(&qInitResources_sign, nullptr);
    EXPECT_NE(&qInitResources_norvtools, nullptr);

    Set sign, norvtools;
    compiledIn(sign, norvtools);
    QStringList expected;
    for (const QString& v : KavTrustForm::listVersions())
        expected << QStringLiteral("dak%1.sha512").arg(v);
    expected << QStringLiteral("KELO5.rsa") << QStringLiteral("NEWKELO5.pem")
             << QStringLiteral("zrxUnsignedComponents.sha512");
    expected.sort();
    EXPECT_EQ(sign.keys(), expected);
    EXPECT_EQ(norvtools.size(), 4);

    QList<KavTrustForm::SignerKey> keys;
    QStringList errors;
    EXPECT_TRUE(KavTrustForm::checkSets(sign, norvtools, keys, errors)) << errors.join(QLatin1Char('\n')).toStdString();
    // The accepted keys the program knows are those of the key files.
    ASSERT_EQ(keys.size(), static_cast<int>(std::size(KavTrust::AcceptedKeys)));
    for (int i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys.at(i).shortId, QLatin1String(KavTrust::AcceptedKeys[i].shortId));
        EXPECT_EQ(keys.at(i).packageName, QLatin1String(KavTrust::AcceptedKeys[i].packageName));
        EXPECT_TRUE(norvtools.contains(keys.at(i).shortId + QStringLiteral(".pub")));
    }

    // Line ends as the readers expect them.
    const QByteArray pkcs1 = sign.value(QStringLiteral("KELO5.rsa"));
    EXPECT_EQ(pkcs1.count('\n'), pkcs1.count("\r\n"));
    EXPECT_TRUE(pkcs1.endsWith("\r\n"));
    EXPECT_FALSE(sign.value(QStringLiteral("NEWKELO5.pem")).contains('\r'));
    for (const QString& name : expected) {
        if (!name.endsWith(QLatin1String(".sha512")))
            continue;
        const QByteArray list = sign.value(name);
        const QList<QByteArray> lines = list.split('\n');
        EXPECT_TRUE(lines.last().isEmpty()) << name.toStdString();
        EXPECT_EQ(QString::fromLatin1(list).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), list.count('\n'))
            << name.toStdString();
        for (int i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines.at(i).indexOf("  "), 128) << name.toStdString() << " line " << i + 1;
    }

    // No list for a version without one: nothing is written.
    kavtest::TempRoot root;
    const QString target = root.path(QStringLiteral("/dak800.sha512"));
    EXPECT_FALSE(QFile::exists(QStringLiteral(":/dak800.sha512")));
    EXPECT_FALSE(QFile::copy(QStringLiteral(":/dak800.sha512"), target));
    EXPECT_FALSE(QFile::exists(target));
}

TEST(TrustData, KeysReadWithTheHostLibrary)
{
    kavtest::TempRoot root;
    ASSERT_TRUE(kavtest::mirrorCryptoLibrary(root));
    ASSERT_EQ(CGlobal::setupCryptoLibraryFunctions(), 0);
    const QByteArray pkcs1 = resource(QStringLiteral("KELO5.rsa"));
    const QByteArray spki = resource(QStringLiteral("NEWKELO5.pem"));
    EXPECT_EQ(rsaBits(root.root(), pkcs1, false), 4096);
    // Only the first block is read; the certificate request after it is ignored.
    EXPECT_EQ(rsaBits(root.root(), spki, true), 4096);
    EXPECT_EQ(rsaBits(root.root(), pkcs1, true), 0);
    EXPECT_EQ(rsaBits(root.root(), spki, false), 0);
}

TEST(TrustData, BrokenSetsAreRefused)
{
    Set sign, norvtools;
    compiledIn(sign, norvtools);
    const QString pubA = norvtools.firstKey();
    const QString pubB = norvtools.lastKey();
    const QByteArray list = sign.value(QStringLiteral("dak740.sha512"));
    const QByteArray unsignedList = sign.value(QStringLiteral("zrxUnsignedComponents.sha512"));

    struct Case
    {
        const char* what;
        std::function<void(Set&, Set&)> breakIt;
        const char* reported;
    };
    const auto swapLines = [](QByteArray l) {
        QList<QByteArray> lines = l.split('\n');
        lines.swapItemsAt(2, 3);
        return lines.join('\n');
    };
    const Case cases[] = {
        {"a list for version 800", [&](Set& s, Set&) { s.insert(QStringLiteral("dak800.sha512"), list); },
         "dak800.sha512 does not belong"},
        {"a version's list missing", [](Set& s, Set&) { s.remove(QStringLiteral("dak742.sha512")); },
         "dak742.sha512 is missing"},
        {"upper-case digest", [&](Set& s, Set&) { s[QStringLiteral("dak740.sha512")] = list.left(10).toUpper() + list.mid(10); },
         "line 1 is not a digest"},
        {"one blank before the name",
         [&](Set& s, Set&) { s[QStringLiteral("dak740.sha512")] = QByteArray(list).replace(128, 2, " "); },
         "line 1 is not a digest"},
        {"program files out of order", [&](Set& s, Set&) { s[QStringLiteral("dak741.sha512")] = swapLines(list); },
         "seven older program files"},
        {"carriage returns in a list",
         [&](Set& s, Set&) { s[QStringLiteral("dak740.sha512")] = QByteArray(list).replace("\n", "\r\n"); },
         "carriage returns"},
        {"last line without a line feed", [&](Set& s, Set&) { s[QStringLiteral("dak740.sha512")] = list.left(list.size() - 1); },
         "last line has no line feed"},
        {"a path in the unsigned list",
         [&](Set& s, Set&) { s[QStringLiteral("zrxUnsignedComponents.sha512")] = unsignedList + QByteArray(128, 'a') + "  sub/x.rpm\n"; },
         "names a path"},
        {"PKCS#1 key with line feeds only",
         [](Set& s, Set&) { s[QStringLiteral("KELO5.rsa")].replace("\r\n", "\n"); }, "carriage return and a line feed"},
        {"PKCS#1 key holding the SubjectPublicKeyInfo block",
         [](Set& s, Set&) {
             QByteArray spki = s.value(QStringLiteral("NEWKELO5.pem"));
             spki = spki.left(spki.indexOf("-----BEGIN CERTIFICATE REQUEST"));
             s[QStringLiteral("KELO5.rsa")] = spki.replace("\n", "\r\n");
         },
         "not one RSA PUBLIC KEY block"},
        {"SubjectPublicKeyInfo key without the request",
         [](Set& s, Set&) {
             QByteArray& spki = s[QStringLiteral("NEWKELO5.pem")];
             spki = spki.left(spki.indexOf("-----BEGIN CERTIFICATE REQUEST"));
         },
         "CERTIFICATE REQUEST"},
        {"SubjectPublicKeyInfo key with CRLF", [](Set& s, Set&) { s[QStringLiteral("NEWKELO5.pem")].replace("\n", "\r\n"); },
         "carriage returns"},
        {"three signer keys", [&](Set&, Set& n) { n.remove(pubA); }, "3 key files"},
        {"key file named in lower case",
         [&](Set&, Set& n) { n.insert(pubA.toLower(), n.take(pubA)); }, "eight upper-case hexadecimal"},
        {"key file named by another key's ID",
         [&](Set&, Set& n) { const QByteArray a = n.value(pubA); n[pubA] = n.value(pubB); n[pubB] = a; },
         "not the file's name"},
        {"armour without a version header",
         [&](Set&, Set& n) {
             QByteArray& k = n[pubA];
             const int at = k.indexOf("Version:");
             k.remove(at, k.indexOf('\n', at) - at + 1);
         },
         "no version header"},
        {"signer key with CRLF", [&](Set&, Set& n) { n[pubA].replace("\n", "\r\n"); }, "line feed alone"},
    };
    for (const Case& c : cases) {
        Set s = sign, n = norvtools;
        c.breakIt(s, n);
        QList<KavTrustForm::SignerKey> keys;
        QStringList errors;
        EXPECT_FALSE(KavTrustForm::checkSets(s, n, keys, errors)) << c.what;
        EXPECT_TRUE(errors.join(QLatin1Char('\n')).contains(QLatin1String(c.reported)))
            << c.what << ": " << errors.join(QLatin1Char('\n')).toStdString();
    }

    // A 2048-bit key of the right form is refused for its size.
    kavtest::TempRoot root;
    const QString key = root.path(QStringLiteral("/small.key"));
    QProcess gen;
    gen.start(QStringLiteral("openssl"), {QStringLiteral("genrsa"), QStringLiteral("-out"), key, QStringLiteral("2048")});
    ASSERT_TRUE(gen.waitForFinished(60000));
    QProcess pub;
    pub.start(QStringLiteral("openssl"), {QStringLiteral("rsa"), QStringLiteral("-in"), key, QStringLiteral("-RSAPublicKey_out")});
    ASSERT_TRUE(pub.waitForFinished(60000));
    QStringList errors;
    EXPECT_FALSE(KavTrustForm::checkPkcs1Key(QStringLiteral("KELO5.rsa"), pub.readAllStandardOutput().replace("\n", "\r\n"),
                                             errors));
    EXPECT_TRUE(errors.join(QLatin1Char('\n')).contains(QLatin1String("2048 bits"))) << errors.join(QLatin1Char('\n')).toStdString();
}

TEST(TrustData, BuildCheckRefusesABrokenFolderAndWritesTheKeys)
{
    kavtest::TempRoot root;
    Set sign, norvtools;
    compiledIn(sign, norvtools);
    const QString dir = root.path(QStringLiteral("/trust"));
    ASSERT_TRUE(writeSet(dir + QStringLiteral("/sign"), sign));
    ASSERT_TRUE(writeSet(dir + QStringLiteral("/norvtools"), norvtools));
    const QString header = root.path(QStringLiteral("/trustkeys.h"));

    const auto check = [&](QString* err) {
        QProcess p;
        p.start(QStringLiteral(KAV_TRUSTCHECK), {dir, header});
        p.waitForFinished(60000);
        *err = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    QString err;
    EXPECT_EQ(check(&err), 0) << err.toStdString();
    const QByteArray made = kavtest::readFile(header);
    for (const KavTrust::AcceptedKey& k : KavTrust::AcceptedKeys)
        EXPECT_TRUE(made.contains(QByteArray("{\"") + k.shortId + "\", \"" + k.packageName + "\"}")) << made.constData();

    ASSERT_TRUE(writeSet(dir + QStringLiteral("/sign"), {{QStringLiteral("dak800.sha512"), sign.value(QStringLiteral("dak740.sha512"))}}));
    EXPECT_EQ(check(&err), 1);
    EXPECT_TRUE(err.contains(QLatin1String("dak800.sha512 does not belong"))) << err.toStdString();
}
