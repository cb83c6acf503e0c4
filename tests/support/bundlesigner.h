#pragma once
// Test bundles that the compiled-in test trust data accepts: update-manager
// trees with their signed hash files, and RPM components signed by the test
// signer keys. The private halves live in tests/fixtures/trust/ (made once by
// scripts/make-trust-data.sh together with the compiled-in public halves).
#include <QByteArray>
#include <QString>
#include <QStringList>

#include "testsupport.h"

namespace kavtest {

// The private RSA keys whose public halves are compiled in.
QString newKeloKey(); // NEWKELO5.pem's: newer update-manager builds
QString oldKeloKey(); // KELO5.rsa's: older builds
// A committed fixture file (path relative to tests/fixtures/).
QString fixturePath(const QString& relative);

// Writes sigFile in the ".compsig" form: a header with the Base64 SHA-512
// RSA signature (made with privateKey by the openssl tool) over an image part
// followed by the bytes of file, then the image part itself.
bool writeCompsig(const QString& file, const QString& sigFile, const QString& privateKey);

enum class DakBuild { Newer, Older };

// An update-manager tree in a staging directory.
class BundleTree
{
public:
    explicit BundleTree(const QString& dir) : m_dir(dir) { }

    const QString& dir() const { return m_dir; }
    QString file(const QString& relative) const { return m_dir + QLatin1Char('/') + relative; }

    // The seven program files of the build, in check order.
    static QStringList programFiles(DakBuild build);
    // Writes the seven program files (content names the file and the tag).
    bool writeProgramFiles(DakBuild build, const QByteArray& tag = QByteArray("bundle")) const;
    // A build file naming the version ("dak<version>_b1234.txt", or with
    // "norv" before "dak" for the older build).
    bool writeBuildFile(const QString& version, DakBuild build) const;
    // Copies the committed older fixture tree of a version (the files the
    // compiled-in list of that version names).
    bool copyOlderFixture(const QString& version) const;

    // A bundle's packages folder, the tree the stage command copies from:
    // "bp<id>.xml"; at the top "gatherlogs.sh", the build file of the build
    // ("dak810_b1234.txt" or "norvdak753_b1234.txt") and the remaining files;
    // in "x64" the program files of both builds, the REST tool in "x64/rest"
    // (one file in a sub-folder) and the channel driver in "x64/knaldriver";
    // the signature lists (placeholders) in "assets/signature" and
    // "assets/DAKRegistryEN.json"; the components with their ".compsig" files
    // and a "_conf" folder. Names are written out here, not taken from the
    // agent's constants.
    bool layOutPackages(DakBuild build, const QString& bundleId = QStringLiteral("012345")) const;
    static QStringList remainingFiles(); // translation and dependency files, at the top
    static QStringList restFiles();      // under "x64/rest"
    static QStringList knalDriverFiles(); // under "x64/knaldriver"
    static QStringList signatureLists();  // under "assets/signature"
    static QStringList components();
    static QStringList compsigFiles();
    // One file (parents made); the content defaults to a line naming it.
    bool writeFile(const QString& relative, const QByteArray& content = QByteArray()) const;
    // A sparse file of the given size, for free-space tests.
    bool writeSparse(const QString& relative, qint64 size) const;

    // "dak_aggr_linux64.hash" over the newer program files as they stand now
    // (sha512sum's form) and its ".compsig".
    bool signAggregatedList(const QString& privateKey = newKeloKey()) const;
    // "dak_linux64.hash" (the digest of the sha512sum listing of the build's
    // seven files) and its ".compsig"; the older build's key by default.
    bool signHashFile(DakBuild build, const QString& privateKey = QString()) const;

private:
    QString m_dir;
};

// HOME and GNUPGHOME inside a test's root while alive (Debian's rpm keeps its
// database in ~/.rpmdb); the test signer keys' private halves imported on
// demand; RPMs built with rpmbuild and signed with rpmsign. The gpg agent
// started for the keys is stopped again at the end.
class RpmWorkshop
{
public:
    explicit RpmWorkshop(const QString& root);
    ~RpmWorkshop();
    RpmWorkshop(const RpmWorkshop&) = delete;
    RpmWorkshop& operator=(const RpmWorkshop&) = delete;

    const QString& home() const { return m_home; }
    // The keyring folder as GNUPGHOME names it (a short name for it).
    const QString& gnupgHome() const { return m_gnupgName.path(); }

    // The test signer keys: the four accepted ones by short ID, or "foreign".
    static QStringList acceptedSigners();
    // Builds a small noarch package into dir; its path, empty on failure.
    // Packages of one name and another summary differ in content.
    QString build(const QString& dir, const QString& name, const QString& summary = QStringLiteral("test package"));
    // Signs the package in place with a test signer key.
    bool sign(const QString& rpm, const QString& signer);
    // Runs rpm with the arguments (C locale); standard output in *out.
    bool rpm(const QStringList& args, QByteArray* out = nullptr) const;

private:
    bool importSecretKey(const QString& signer);

    QString m_home;
    QString m_gnupg;
    ShortPath m_gnupgName;
    QByteArray m_oldHome;
    QByteArray m_oldGnupg;
    bool m_hadHome = false;
    bool m_hadGnupg = false;
    QStringList m_imported;
};

} // namespace kavtest
