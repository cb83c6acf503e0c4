// The update manager's files proven by each way against the compiled-in keys
// and lists: good trees pass, every fault fails, and no way leaves its output
// file or a changed current directory behind.
#include <functional>

#include "securityfixture.h"
#include "securityutilitylinux.h"

namespace {

using kavtest::BundleTree;
using kavtest::DakBuild;

// Rewrites a signed hash file and signs it again with the key.
bool resign(const BundleTree& t, const QString& hash, const std::function<QByteArray(QByteArray)>& change,
            const QString& key)
{
    // The signature's path follows from the list's path, for example dak_linux64.hash gives
    // dak_linux64.compsig. The changed list is written first and then signed, so its signature is
    // valid and a refusal can only be due to the content.
    const QString file = t.file(hash);
    QString sig = file;
    sig.replace(QStringLiteral(".hash"), QStringLiteral(".compsig"));
    return sectest::writeFile(file, change(sectest::readFile(file))) && kavtest::writeCompsig(file, sig, key);
}

bool changeByte(const QString& path)
{
    // A missing or empty file gives false, so the case stops at its set-up instead of failing
    // verification for another reason. Flipping the lowest bit always changes the byte and keeps
    // the length.
    QByteArray data = sectest::readFile(path);
    if (data.isEmpty())
        return false;
    data[0] = static_cast<char>(data.at(0) ^ 0x01);
    return sectest::writeFile(path, data);
}

// Adds nothing to the base fixture but gives these tests a suite name of their own.
class DakVerifyTest : public sectest::VerifyTest
{
};

} // namespace

// Each case builds a tree with a signed aggregated list, a signed hash file, both or neither, and
// so selects the way that decides. Most faulty cases start from a good tree and change one thing,
// so the result can be traced to that change.
TEST_F(DakVerifyTest, EachWayAgainstItsFaults)
{
    const QString aggr = QStringLiteral("dak_aggr_linux64.hash");
    const QString hash = QStringLiteral("dak_linux64.hash");
    // Made once and shared by the cases. The public halves lie beside the private key as .pem and
    // .rsa files, ready to be planted in a tree.
    const QString foreign = foreignKey();
    const auto newer = [](const BundleTree& t) { return t.writeProgramFiles(DakBuild::Newer); };
    // The program files have to exist before the list is signed, because the list carries their
    // digests.
    const auto aggregated = [newer](const BundleTree& t) { return newer(t) && t.signAggregatedList(); };
    // Returns a maker for the given build and version. Both are captured by value, since these
    // parameters are gone by the time the loop calls the maker.
    const auto hashed = [](DakBuild b, const char* version) {
        return [b, version](const BundleTree& t) {
            return t.writeProgramFiles(b) && t.writeBuildFile(QLatin1String(version), b) && t.signHashFile(b);
        };
    };
    // Starts from the stored tree of the version, because the compiled-in list can only match
    // those files. The build file's name then tells the verification which list to use, and a
    // second build file makes it try a second version.
    const auto older = [](const char* version) {
        return [version](const BundleTree& t) {
            return t.copyOlderFixture(QLatin1String(version))
                   && t.writeBuildFile(QLatin1String(version), DakBuild::Older);
        };
    };

    // An empty list of messages means that only the result is checked for that case.
    struct Case
    {
        const char* what;
        std::function<bool(const BundleTree&)> make;
        int result;
        QStringList logs;
    };
    const Case cases[] = {
        // Way 1: the aggregated list.
        {"aggregated list", aggregated, 0, {QStringLiteral("Verification of x64/dak_migration_x64 has succeeded")}},
        {"aggregated list, a file changed after signing",
         [&](const BundleTree& t) { return aggregated(t) && changeByte(t.file(QStringLiteral("x64/dak_bin_x64"))); }, 1,
         {QStringLiteral("Verification of x64/kelocfg has succeeded"),
          QStringLiteral("Verification failed for x64/dak_bin_x64")}},
        {"aggregated list changed after signing",
         [&](const BundleTree& t) { return aggregated(t) && changeByte(t.file(aggr)); }, 1, {}},
        {"aggregated list without its signature",
         [&](const BundleTree& t) { return aggregated(t) && QFile::remove(t.file(QStringLiteral("dak_aggr_linux64.compsig"))); },
         1, {QStringLiteral("Error opening the hash signature file")}},
        {"aggregated list with a changed signature",
         [&](const BundleTree& t) {
             const QString sig = t.file(QStringLiteral("dak_aggr_linux64.compsig"));
             QByteArray s = sectest::readFile(sig);
             const int at = s.indexOf("Signature: ") + 20;
             s[at] = s.at(at) == 'A' ? 'B' : 'A';
             return aggregated(t) && sectest::writeFile(sig, s);
         },
         1, {}},
        {"aggregated list signed with a foreign key, that key's NEWKELO5.pem beside it",
         [&](const BundleTree& t) {
             // The tree is consistent in itself: the planted public key does fit the signature. It
             // has to fail all the same, because the check uses the compiled-in key.
             return newer(t) && t.signAggregatedList(foreign)
                    && QFile::copy(foreign + QStringLiteral(".pem"), t.file(QStringLiteral("NEWKELO5.pem")));
         },
         1, {}},
        {"aggregated list signed with the older build's key",
         [&](const BundleTree& t) { return newer(t) && t.signAggregatedList(kavtest::oldKeloKey()); }, 1, {}},
        {"aggregated list, a file missing",
         [&](const BundleTree& t) { return aggregated(t) && QFile::remove(t.file(QStringLiteral("x64/dak_migration_x64"))); },
         1, {QStringLiteral("Unable to generate sha512sum hash for x64/dak_migration_x64")}},
        {"aggregated list in upper case",
         [&](const BundleTree& t) {
             // Only the first 128 characters of a line, the SHA-512 digest in hex, are put in
             // upper case; the path stays as it is. The case passes, so digests in this list are
             // compared without regard to letter case.
             return aggregated(t)
                    && resign(t, aggr, [](QByteArray l) {
                           QByteArray up;
                           for (const QByteArray& line : l.split('\n'))
                               up += line.left(128).toUpper() + line.mid(128) + '\n';
                           // Splitting a text that ends in a line feed gives an empty last piece,
                           // for which the loop adds one line feed too many. For example "a\nb\n"
                           // comes out as "A\nB\n\n", and the last character is cut off here.
                           return up.left(up.size() - 1);
                       }, kavtest::newKeloKey());
         },
         0, {QStringLiteral("Verification of x64/dak_migration_x64 has succeeded")}},
        {"aggregated list without a line for the last file",
         [&](const BundleTree& t) {
             // The search starts before the final line feed and so finds the end of the last line
             // but one. For "a\nbb\n", five characters long, it starts at 3, finds the line feed
             // at 1 and keeps "a\n".
             return aggregated(t)
                    && resign(t, aggr, [](QByteArray l) { return l.left(l.lastIndexOf('\n', l.size() - 2) + 1); },
                              kavtest::newKeloKey());
         },
         1, {QStringLiteral("Verification of x64/libkelocfg64.so has succeeded"),
             QStringLiteral("Verification failed for x64/dak_migration_x64")}},
        {"aggregated list naming a longer file that holds the name first",
         [&](const BundleTree& t) {
             // The first line holds the wanted name as the start of a longer one, with a digest
             // that cannot fit. A lookup that stopped at the first line containing the name would
             // fail, so passing shows that the whole path is compared.
             return aggregated(t)
                    && resign(t, aggr, [](QByteArray l) { return QByteArray(128, 'e') + "  x64/dak_bin_x64.old\n" + l; },
                              kavtest::newKeloKey());
         },
         0, {QStringLiteral("Verification of x64/dak_bin_x64 has succeeded")}},
        {"both hash files: the aggregated list alone decides",
         [&](const BundleTree& t) {
             // The hash file is good and would pass by itself, while the aggregated list no longer
             // names x64/dak_bin_x64. The expected 1 shows that a failed aggregated list is not
             // rescued by the hash file.
             return hashed(DakBuild::Newer, "800")(t) && t.signAggregatedList()
                    && resign(t, aggr, [](QByteArray l) { return l.replace("x64/dak_bin_x64", "x64/dak_bin_x65"); },
                              kavtest::newKeloKey());
         },
         1, {QStringLiteral("Verification failed for x64/dak_bin_x64")}},

        // Way 2: the signed hash file.
        {"hash file, newer build", hashed(DakBuild::Newer, "800"), 0,
         {QStringLiteral("Verification of dak hash has succeeded")}},
        {"hash file, older build", hashed(DakBuild::Older, "740"), 0,
         {QStringLiteral("Verification of dak hash has succeeded")}},
        {"hash file, older build signed with the newer build's key",
         [&](const BundleTree& t) {
             // The signature is valid, but for the other build's key. Each build is tied to its
             // own key, so an accepted key is not enough if it belongs to the wrong build.
             return t.writeProgramFiles(DakBuild::Older) && t.writeBuildFile(QStringLiteral("740"), DakBuild::Older)
                    && t.signHashFile(DakBuild::Older, kavtest::newKeloKey());
         },
         1, {}},
        {"hash file, a file changed after signing",
         [&](const BundleTree& t) {
             // The hash file and its signature stay intact, so the failure has to come from
             // hashing the program files again.
             return hashed(DakBuild::Newer, "800")(t) && changeByte(t.file(QStringLiteral("x64/dak_service_x64")));
         },
         1, {QStringLiteral("Hash strings of DAK files in ZRX did not match with the hash strings carried by KAV")}},
        {"hash file, a file missing",
         [&](const BundleTree& t) {
             return hashed(DakBuild::Older, "740")(t) && QFile::remove(t.file(QStringLiteral("x64/libkelocfg64.so")));
         },
         1, {QStringLiteral("Hash strings of DAK files in ZRX did not match with the hash strings carried by KAV")}},
        {"hash file without its line end",
         [&](const BundleTree& t) {
             // Missing white space at the end must not matter, though it is part of the signed
             // content; that is why the file is signed again.
             return hashed(DakBuild::Newer, "800")(t)
                    && resign(t, hash, [](QByteArray h) { return h.trimmed(); }, kavtest::newKeloKey());
         },
         0, {QStringLiteral("Verification of dak hash has succeeded")}},
        {"hash file in upper case",
         [&](const BundleTree& t) {
             // Unlike the aggregated list, the hash file is compared with regard to letter case,
             // so the same digits in upper case are refused.
             return hashed(DakBuild::Newer, "800")(t)
                    && resign(t, hash, [](QByteArray h) { return h.toUpper(); }, kavtest::newKeloKey());
         },
         1, {QStringLiteral("Hash strings of DAK files in ZRX did not match with the hash strings carried by KAV")}},
        {"hash file signed with a foreign key, that key's KELO5.rsa beside it",
         [&](const BundleTree& t) {
             // The counterpart of the planted NEWKELO5.pem for the older build, whose key file is
             // in PKCS#1 form.
             return t.writeProgramFiles(DakBuild::Older) && t.writeBuildFile(QStringLiteral("741"), DakBuild::Older)
                    && t.signHashFile(DakBuild::Older, foreign)
                    && QFile::copy(foreign + QStringLiteral(".rsa"), t.file(QStringLiteral("KELO5.rsa")));
         },
         1, {}},

        // Way 3: the compiled-in per-version lists.
        {"built-in list of 740", older("740"), 0,
         {QStringLiteral("The SHA512 verification of version=[740] has succeeded. Running verified DAK."),
          QStringLiteral("The verification of DAK Files for version=[740] has succeeded.")}},
        {"built-in lists of 740 and 741, the tree of 741",
         [&](const BundleTree& t) { return older("741")(t) && t.writeBuildFile(QStringLiteral("740"), DakBuild::Older); }, 0,
         {QStringLiteral("The verification of DAK Files for version=[741] has succeeded.")}},
        {"built-in list, a file changed",
         [&](const BundleTree& t) { return older("753")(t) && changeByte(t.file(QStringLiteral("x64/norvdak_bin_x64"))); },
         1, {QStringLiteral("The SHA512 verification of version=[753] has failed. DAK not verified."),
             QStringLiteral("x64/norvdak_bin_x64: FAILED")}},
        {"built-in list, a file missing",
         [&](const BundleTree& t) { return older("750")(t) && QFile::remove(t.file(QStringLiteral("gatherlogs.sh"))); }, 1,
         {QStringLiteral("The SHA512 verification of version=[750] has failed. DAK not verified.")}},
        {"built-in list replaced by the bundle's own",
         [&](const BundleTree& t) {
             QByteArray list;
             for (const QString& f : BundleTree::programFiles(DakBuild::Older))
                 list += QCryptographicHash::hash(sectest::readFile(t.file(f)), QCryptographicHash::Sha512).toHex()
                         + "  " + f.toLatin1() + '\n';
             return t.writeProgramFiles(DakBuild::Older) && t.writeBuildFile(QStringLiteral("742"), DakBuild::Older)
                    && sectest::writeFile(t.file(QStringLiteral("dak742.sha512")), list);
         },
         1, {QStringLiteral("The SHA512 verification of version=[742] has failed. DAK not verified.")}},
        {"a letter for the version",
         [&](const BundleTree& t) { return older("740")(t) && t.writeBuildFile(QStringLiteral("X"), DakBuild::Older)
                                           && QFile::remove(t.file(QStringLiteral("norvdak740_b1234.txt"))); },
         1, {QStringLiteral("The SHA512 file=[dakX.sha512] could not be copied"),
             QStringLiteral("The SHA512 file=[dakX.sha512] could not be located in stagingDirectory=[")}},
        {"version 800 without signed hash files, with the bundle's own list",
         [&](const BundleTree& t) {
             // No list is compiled in for version 800, so without signed files nothing can prove
             // this tree. The bundle's own dak800.sha512 must not fill the gap, and the loop below
             // checks that it has been removed.
             return newer(t) && t.writeBuildFile(QStringLiteral("800"), DakBuild::Newer)
                    && sectest::writeFile(t.file(QStringLiteral("dak800.sha512")), "whatever\n");
         },
         1, {QStringLiteral("The SHA512 file=[dak800.sha512] could not be copied")}},
        {"no build file", newer, 1,
         {QStringLiteral("The NORVDAK version cannot be determined at stagingDirectory=[")}},
    };

    int i = 0;
    for (const Case& c : cases) {
        // Each case gets its own directory (case1, case2 and so on), so keys and lists planted by
        // one are not seen by another.
        const BundleTree tree(folder(QStringLiteral("case%1").arg(++i)));
        // A tree that could not be built ends the whole test, since its result would say nothing
        // about the verification.
        ASSERT_TRUE(c.make(tree)) << c.what;
        log->clear();
        CSecurityUtilityLinux sec;
        EXPECT_EQ(sec.verifyNORVDAKFiles(tree.dir()), c.result) << c.what;
        for (const QString& m : c.logs)
            EXPECT_TRUE(logged(m)) << c.what << ": " << m.toStdString() << "\n" << log->text().toStdString();
        // The verification has to return to the directory it was called from, also when it fails.
        EXPECT_EQ(QDir::currentPath(), before) << c.what;
        EXPECT_FALSE(QFile::exists(tree.file(QStringLiteral("outfile.txt")))) << c.what;
        // Keys and lists in the directory are the compiled-in ones, whatever
        // the bundle put there.
        for (const QString& name : {QStringLiteral("NEWKELO5.pem"), QStringLiteral("KELO5.rsa"),
                                    QStringLiteral("dak742.sha512")})
            if (QFile::exists(tree.file(name))) {
                // Checked only if the file exists, because not every way puts every key or list
                // into the directory. Where a case planted its own copy, equality shows that it
                // was overwritten.
                EXPECT_EQ(sectest::readFile(tree.file(name)), sectest::resource(name)) << c.what << ": " << name.toStdString();
            }
        EXPECT_FALSE(QFile::exists(tree.file(QStringLiteral("dak800.sha512")))) << c.what;
    }
}

// A plain test without the fixture: getChecksum is static and works on strings alone.
TEST(DakChecksum, MatchesThePathFieldOnly)
{
    // Each digest is one repeated digit, so the returned value tells which line was matched.
    const QString d1(128, QLatin1Char('1'));
    const QString d2(128, QLatin1Char('2'));
    const QString name = QStringLiteral("x64/dak_bin_x64");
    struct Case
    {
        const char* what;
        QString list;
        QString expected;
    };
    // A line matches if its path is the name itself or ends in a slash and the name. Letter case,
    // the "*" before the path and a carriage return after it are ignored. An expected empty string
    // means that no line matched.
    const Case cases[] = {
        {"exact", d1 + QStringLiteral("  x64/dak_bin_x64\n"), d1},
        {"a longer name before the exact one",
         d2 + QStringLiteral("  x64/dak_bin_x64.old\n") + d1 + QStringLiteral("  x64/dak_bin_x64\n"), d1},
        {"a name ending in the name without a folder border", d2 + QStringLiteral("  x64/old_dak_bin_x64\n"), QString()},
        {"a path ending in \"/\" and the name", d1 + QStringLiteral("  bundle/x64/dak_bin_x64\n"), d1},
        {"\"./\" before the path", d1 + QStringLiteral("  ./x64/dak_bin_x64\n"), d1},
        {"binary marker", d1 + QStringLiteral(" *x64/dak_bin_x64\n"), d1},
        {"another letter case", d1 + QStringLiteral("  X64/DAK_BIN_X64\n"), d1},
        {"carriage return", d1 + QStringLiteral("  x64/dak_bin_x64\r\n"), d1},
        {"the name only in the digest column", name + QStringLiteral("  gatherlogs.sh\n"), QString()},
        {"empty list", QString(), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CSecurityUtilityLinux::getChecksum(c.list, name), c.expected) << c.what;
    // Every path ends in the empty string, so an empty name has to be refused explicitly or it
    // could pick up the digest of an unrelated file.
    EXPECT_EQ(CSecurityUtilityLinux::getChecksum(d1 + QStringLiteral("  x\n"), QString()), QString());
}

TEST_F(DakVerifyTest, BuildFileNamesGiveTheirVersions)
{
    CSecurityUtilityLinux sec;
    // The version is the text between "dak" and "_b", so norvdak740_b12.txt gives 740, and it need
    // not be a number, as X shows. Names that do not fit are skipped without ending the search: X
    // is still found after x_dak741_b1.txt. The versions keep the order of the names.
    EXPECT_EQ(sec.determineNorvdakVersion({QStringLiteral("norvdak740_b12.txt"), QStringLiteral("dak800_b1.txt"),
                                           QStringLiteral("x_dak741_b1.txt"), QStringLiteral("norvdakX_b1.txt"),
                                           QStringLiteral("nodakbuild.txt")}),
              (QStringList{QStringLiteral("740"), QStringLiteral("800"), QStringLiteral("X")}));
    // Only the start of the message is compared, because no staging directory was given to this
    // object.
    EXPECT_TRUE(logged(QStringLiteral("The NORVDAK build filename is not correctly formatted at stagingDirectory=[")));
}
