// Support utilities: credential encoding, Base64, GUID and hex-dump text, paths, files.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

#include "knal_util.h"
#include "norvsrv_file.h"
#include "testsupport.h"

TEST(CredentialData, RoundTripsMasksAndRejectsDamage)
{
    const std::string longest(127, 'x');
    const char* texts[] = {"abc", "p", "Administrator", "pa ss:w0rd/+=\xc3\xa9", longest.c_str()};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        char* a = EncodeCredentialData(t);
        char* b = EncodeCredentialData(t);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        const size_t raw = strlen(t) + 8;
        EXPECT_EQ(strlen(a), (raw + 2) / 3 * 4) << "text + check value + mask bytes, in Base64";
        if (strlen(t) > 4) {
            EXPECT_EQ(strstr(a, t), nullptr) << "never in the clear";
        }
        char* d = DecodeCredentialData(a);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, t);
        FreeCredentialDataBuffer(d);
        // The same text encodes differently each time (fresh mask bytes) ...
        if (strcmp(a, b) == 0) {
            FreeCredentialDataBuffer(b);
            b = EncodeCredentialData(t);
        }
        EXPECT_STRNE(a, b);
        // ... and a changed character no longer decodes.
        a[1] = a[1] == 'A' ? 'B' : 'A';
        char* bad = DecodeCredentialData(a);
        EXPECT_EQ(bad, nullptr);
        FreeCredentialDataBuffer(bad);
        FreeCredentialDataBuffer(a);
        FreeCredentialDataBuffer(b);
    }
    char* abc = EncodeCredentialData("abc");
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(strlen(abc), 16u);
    FreeCredentialDataBuffer(abc);
    EXPECT_EQ(EncodeCredentialData(""), nullptr);
    EXPECT_EQ(EncodeCredentialData(nullptr), nullptr);
    const char* undecodable[] = {nullptr, "", "AAAAAAA=", "not base64 at all!", "QUJD"};
    for (const char* u : undecodable)
        EXPECT_EQ(DecodeCredentialData(u), nullptr) << (u ? u : "(null)");
}

TEST(Base64, PrefixAndInvalidInput)
{
    char* e = Base64Encode("hello", 5, "Basic ");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "Basic aGVsbG8=");
    ufree(e);
    EXPECT_EQ(Base64Encode("x", 0, "p"), nullptr);
    size_t n = 99;
    uint8_t* d = Base64Decode("aGVsbG8=", 8, &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(memcmp(d, "hello", 5), 0);
    ufree(d);
    EXPECT_EQ(Base64Decode("a$b", 3, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Base64Decode("", 0, &n), nullptr);
}

TEST(TextHelpers, GuidCaseAndHexDump)
{
    const _GUID g = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
    EXPECT_EQ(norvsrv::GUIDtoCStrA(g, true), "{0123abcd-4567-89ef-fedc-ba9876543210}");
    EXPECT_EQ(norvsrv::GUIDtoCStrA(g, false).size(), 36u);
    EXPECT_EQ(norvsrv::GUIDtoCStrW(g, true), L"{0123abcd-4567-89ef-fedc-ba9876543210}");
    char small[10];
    norvsrv::GUIDtoStringA(g, small, sizeof small, true);
    EXPECT_EQ(strlen(small), 9u) << "cut to the buffer, never past it";
    char text[] = "MiXeD-1";
    EXPECT_STREQ(strupr(text), "MIXED-1");
    EXPECT_STREQ(strlwr(text), "mixed-1");

    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<uint8_t>(0x40 + i);
    bytes[3] = 0x01;
    const auto lines = norvsrv::HexDump(bytes, sizeof bytes, 0x100);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0100:  40 41 42 01 44 45 46 47-48 49 4A 4B 4C 4D 4E 4F  @AB.DEFGHIJKLMNO");
    EXPECT_EQ(lines[1], "0110:  50 51 52 53" + std::string(36, ' ') + "  PQRS" + std::string(12, ' '));
    EXPECT_EQ(norvsrv::HexDump(bytes, 1, 0, "%08llx|")[0].substr(0, 9), "00000000|");
}

TEST(PathHelpers, SplitCombineNormaliseAndExtensions)
{
    using namespace norvsrv::Path;
    struct Split { const char* in; const char* dir; const char* name; };
    const Split splits[] = {{"/a/b", "/a/", "b"}, {"b", "", "b"}, {"/a/", "/a/", ""}, {"/", "/", ""}};
    for (const Split& s : splits) {
        std::string d, n;
        SplitPath(s.in, &d, &n);
        EXPECT_EQ(d, s.dir) << s.in;
        EXPECT_EQ(n, s.name) << s.in;
    }
    EXPECT_EQ(Combine({"/x", "y", "/z", "w"}), "/z/w");
    EXPECT_EQ(Combine({"a/", "", "b", "c:"}), "a/b/c:");
    const char* parts[] = {"p", nullptr, "q"};
    EXPECT_EQ(Combine(3, parts), "p/q");

    struct Norm { const char* in; const char* out; };
    const Norm norms[] = {{"/a//b/./c/", "/a/b/c"}, {"/a/b/../../../c", "/c"}, {"/..", "/"}, {"/x/.", "/x"}};
    for (const Norm& n : norms)
        EXPECT_EQ(Normalize(n.in), n.out) << n.in;

    struct Ext { const char* in; bool has; const char* ext; const char* stem; const char* changed; };
    const Ext exts[] = {
        {"/d/file.tar.gz", true, "gz", "file.tar", "/d/file.tar.zip"},
        {"/d.x/file", false, "", "file", "/d.x/file.zip"},
        {"name.", true, "", "name", "name.zip"},
    };
    for (const Ext& e : exts) {
        EXPECT_EQ(HasExtension(e.in), e.has) << e.in;
        EXPECT_EQ(GetExtension(e.in), e.ext) << e.in;
        EXPECT_EQ(GetFileNameWithoutExtension(e.in), e.stem) << e.in;
        EXPECT_EQ(ChangeExtension(e.in, ".zip"), e.changed) << e.in;
    }
    EXPECT_EQ(ChangeExtension("/d/a.txt", ""), "/d/a");
    EXPECT_EQ(FileInApplicationDirectory("x.cfg"), "./x.cfg");
}

TEST(FileHelpers, ReaderFileDataAndListing)
{
    kavtest::TempRoot root;
    const std::string dir = root.root().toStdString();
    {
        std::ofstream(dir + "/cred.txt") << "# comment\r\nuser = admin \r\n\r\nnoseparator\nlast=1";
        std::ofstream(dir + "/Other.TXT") << "x";
        std::ofstream(dir + "/skip.bin") << "y";
    }
    norvsrv::TextFileReader r;
    ASSERT_TRUE(r.Load((dir + "/cred.txt").c_str()));
    std::vector<std::string> lines;
    while (char* l = r.ReadLine())
        lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"# comment", "user = admin ", "", "noseparator", "last=1"}));
    std::string name, value;
    EXPECT_TRUE(norvsrv::TextFileReader::Split("user = admin ", &name, &value, '='));
    EXPECT_EQ(name, "user");
    EXPECT_EQ(value, "admin");
    EXPECT_FALSE(norvsrv::TextFileReader::Split("  ", &name, &value, '='));
    EXPECT_FALSE(norvsrv::TextFileReader::Split("noseparator", &name, &value, '='));
    EXPECT_FALSE(r.Load((dir + "/missing").c_str()));

    norvsrv::FileData fd;
    ASSERT_TRUE(fd.Load((dir + "/Other.TXT").c_str()));
    ASSERT_TRUE(fd.LoadAndAppend((dir + "/skip.bin").c_str()));
    EXPECT_EQ(fd.size(), 2u);
    EXPECT_EQ(memcmp(fd.data(), "xy\0\0", 4), 0) << "two zero bytes follow the data";

    auto files = norvsrv::GetFileList(dir + "/*.txt");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{dir + "/Other.TXT", dir + "/cred.txt"}));
    EXPECT_EQ(norvsrv::FindFirstMatchingFile(dir + "/*.none"), "");
    EXPECT_TRUE(FileExists((dir + "/skip.bin").c_str()));

    root.mkdir("/tmp");
    const std::string tmp = norvsrv::GenerateTempFileName();
    EXPECT_EQ(tmp.rfind(dir + "/tmp/norve", 0), 0u) << tmp;
    EXPECT_TRUE(norvsrv::Path::IsFile(tmp));
}
