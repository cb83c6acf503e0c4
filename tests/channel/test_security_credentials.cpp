// Credentials of the security layer: what KnalUseCredentials accepts, keeps
// and refuses, and the credential files.
#include "knal_sec_deps.h"
#include "knal_security.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

std::string decoded(const char* encoded)
{
    char* t = KnalSecDecode(encoded);
    std::string s = t ? t : "<none>";
    KnalSecFreeText(t);
    return s;
}

KnalCredentials userPass(uint32_t type, const char* u, const char* p)
{
    KnalCredentials c{};
    c.type = type;
    c.userName = u;
    c.password = p;
    return c;
}

} // namespace

TEST(UseCredentials, AcceptsRefusesAndKeepsTheWorkingOnes)
{
    // Working credentials first; every refused call below must leave them.
    KnalCredentials good = userPass(KNAL_CRED_PLAIN, "admin", "s3cret");
    ASSERT_EQ(KnalUseCredentials(&good), 0);
    ASSERT_EQ(KnalSecTest_StoredType(), uint32_t(KNAL_CRED_ENCODED));
    // Kept encoded in memory, never as the plain text.
    ASSERT_NE(std::string(KnalSecTest_StoredUserName()), "admin");
    EXPECT_EQ(decoded(KnalSecTest_StoredUserName()), "admin");

    const std::string longText(128, 'x');
    static const uint8_t blob[4] = {1, 2, 3, 4};
    KnalCredentials certNoKey{};
    certNoKey.type = KNAL_CRED_CERTIFICATE;
    certNoKey.certificate = blob;
    certNoKey.certificateSize = 4;
    KnalCredentials certFull = certNoKey;
    certFull.privateKey = blob;
    certFull.privateKeySize = 4;
    struct Row { const char* what; KnalCredentials c; int result; };
    const Row refused[] = {
        {"type above 7", userPass(8, "a", "b"), 22},
        {"stored credentials", userPass(KNAL_CRED_STORED, "a", "b"), 95},
        {"missing user name", userPass(KNAL_CRED_PLAIN, nullptr, "b"), 22},
        {"missing password", userPass(KNAL_CRED_ENCODED, "a", nullptr), 22},
        {"empty password", userPass(KNAL_CRED_PLAIN, "a", ""), 22},
        {"user name over 127 characters", userPass(KNAL_CRED_PLAIN, longText.c_str(), "b"), 22},
        {"certificate without key", certNoKey, 22},
        {"certificate", certFull, 95},
        {"smart card", userPass(KNAL_CRED_SMART_CARD, nullptr, nullptr), 95},
    };
    for (const Row& r : refused) {
        EXPECT_EQ(KnalUseCredentials(&r.c), r.result) << r.what;
        EXPECT_EQ(KnalSecTest_StoredType(), uint32_t(KNAL_CRED_ENCODED)) << r.what;
        EXPECT_EQ(decoded(KnalSecTest_StoredUserName()), "admin") << r.what;
    }
    EXPECT_EQ(KnalUseCredentials(nullptr), 22);

    // Accepted kinds and how they are stored.
    struct Kept { uint32_t type; uint32_t stored; };
    const Kept kept[] = {{KNAL_CRED_DEFAULT, KNAL_CRED_NONE}, {KNAL_CRED_NONE, KNAL_CRED_NONE},
                         {KNAL_CRED_SYSTEM_SERVICE, KNAL_CRED_SYSTEM_SERVICE}};
    for (const Kept& k : kept) {
        KnalCredentials c{};
        c.type = k.type;
        EXPECT_EQ(KnalUseCredentials(&c), 0);
        EXPECT_EQ(KnalSecTest_StoredType(), k.stored);
        EXPECT_EQ(KnalSecTest_StoredUserName(), nullptr);
    }
    char* enc = KnalSecEncode("operator");
    char* encPw = KnalSecEncode("pw");
    KnalCredentials pre = userPass(KNAL_CRED_ENCODED, enc, encPw);
    EXPECT_EQ(KnalUseCredentials(&pre), 0);
    EXPECT_STREQ(KnalSecTest_StoredUserName(), enc); // copied as given
    EXPECT_NE(KnalSecTest_StoredUserName(), enc);    // but a copy of its own
    KnalSecFreeText(enc);
    KnalSecFreeText(encPw);
    EXPECT_EQ(decoded(KnalSecTest_StoredUserName()), "operator");
}

TEST(CredentialFiles, SaveEncodedAndLoadBack)
{
    kavtest::TempRoot root;
    const std::string dir = root.root().toStdString();
    const std::string saved = dir + "/creds.txt";

    KnalCredentials c = userPass(KNAL_CRED_PLAIN, "admin", "pa=ss word");
    ASSERT_EQ(KnalSaveCredentialsToFile(&c, saved.c_str()), 0);
    struct stat st{};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const QByteArray text = kavtest::readFile(QString::fromStdString(saved));
    EXPECT_TRUE(text.startsWith("# Management processor credentials\ncredfmt=encoded\nuser="));
    EXPECT_FALSE(text.contains("pa=ss word"));
    EXPECT_FALSE(text.contains("admin"));

    KnalCredentials loaded{};
    ASSERT_EQ(KnalLoadCredentialsFromFile(&loaded, saved.c_str()), 0);
    EXPECT_EQ(loaded.type, uint32_t(KNAL_CRED_ENCODED));
    EXPECT_EQ(decoded(loaded.userName), "admin");
    EXPECT_EQ(decoded(loaded.password), "pa=ss word");
    KnalFreeLoadedCredentials(&loaded);
    EXPECT_EQ(loaded.userName, nullptr);

    struct Row { const char* what; const char* content; int result; uint32_t type; const char* user; const char* pass; };
    const Row rows[] = {
        {"plain, names in any case, comments and blanks",
         "; note\n\n# other\r\nCredFmt = PLAIN\r\nUSER = bob \npassword=x y\n", 0, KNAL_CRED_PLAIN, "bob", "x y"},
        {"plain by default", "user=a\npassword=b", 0, KNAL_CRED_PLAIN, "a", "b"},
        {"password missing", "credfmt=plain\nuser=a\n", 71, 0, nullptr, nullptr},
        {"user missing", "password=b\n", 71, 0, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        const std::string f = dir + "/in.txt";
        ASSERT_TRUE(root.writeFile("/in.txt", r.content));
        KnalCredentials l{};
        EXPECT_EQ(KnalLoadCredentialsFromFile(&l, f.c_str()), r.result) << r.what;
        if (r.result == 0) {
            EXPECT_EQ(l.type, r.type) << r.what;
            EXPECT_STREQ(l.userName, r.user) << r.what;
            EXPECT_STREQ(l.password, r.pass) << r.what;
        }
        KnalFreeLoadedCredentials(&l);
    }
    KnalCredentials l{};
    EXPECT_EQ(KnalLoadCredentialsFromFile(&l, (dir + "/absent").c_str()), 5);
    EXPECT_EQ(KnalLoadCredentialsFromFile(nullptr, saved.c_str()), 22);
    KnalCredentials none{};
    none.type = KNAL_CRED_NONE;
    EXPECT_EQ(KnalSaveCredentialsToFile(&none, saved.c_str()), 71);
    EXPECT_EQ(KnalSaveCredentialsToFile(&c, (dir + "/no/such/dir/f").c_str()), 5);
}
