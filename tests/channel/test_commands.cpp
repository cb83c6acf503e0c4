// Controller commands against the emulated controller, with and without
// channel security: the status query's values, the command execution with
// its one reset-and-retry, short replies, and the repository download.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "blob_fixture.h"
#include "kelo_blob.h"
#include "kelo_commands.h"
#include "smif_command.h"

using namespace chantest;

namespace {

class CommandsTest : public BlobChannelTest
{
protected:
    std::string dir() const { return root.root().toStdString() + "/downloads"; }

    void SetUp() override
    {
        BlobChannelTest::SetUp();
        mkdir(dir().c_str(), 0700);
    }

    static std::vector<uint8_t> slurp(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> dirEntries() const
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir().c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }

    std::vector<keloemu::RepoRequest> transfers() const { return keloemu::repository(*emu).requests(); }
};

// Packed date in the upper half: year 1990 + 31, month 7, day 15.
const uint32_t kDate2021_07_15 = uint32_t((31u << 10) | (7u << 6) | (15u << 1)) << 16;

TEST_P(CommandsTest, StatusQueryValues)
{
    struct Case
    {
        uint8_t type, generationByte, major, minor, securityState;
        uint32_t date;
        bool secureOnly;   // below generation 5 the secure host refuses the controller
        const char* text;
        int generation;
        int security;
    };
    const Case cases[] = {
        {6, 5, 2, 30, 3, 0, false, "Kelo 5 version 2.30", 5, 3},
        {7, 6, 3, 0, 5, 0, false, "Kelo 6 version 3.00", 6, 5},
        // Last of the secure ones: a secure host refuses a lower state after it.
        {6, 5, 2, 5, 6, kDate2021_07_15, false, "Kelo 5 version 2.05 (07/15/2021)", 5, 6},
        {6, 0, 2, 1, 3, 0, true, "Kelo 3 version 2.01", 3, 3},
        {5, 9, 2, 1, 3, 0, true, "Kelo 3 version 2.01", 3, 3},
        {4, 9, 2, 1, 3, 0, true, "Kelo 2 version 2.01", 2, 3},
        {3, 9, 2, 1, 7, 0, true, "Kelo 1 version 2.01", 1, 3},
    };
    for (const Case& c : cases) {
        if (c.secureOnly && withSecurity)
            continue;
        SCOPED_TRACE(c.text);
        keloemu::ControllerInfo info;
        info.controllerType = c.type;
        info.generation = c.generationByte;
        info.firmwareMajor = c.major;
        info.firmwareMinor = c.minor;
        info.securityState = c.securityState;
        info.dateWord = c.date;
        emu->setInfo(info);
        channel->Close();
        channel = std::make_unique<KNAL::Channel>(0);

        EXPECT_EQ(Kelo::GetFirmwareVersionString(channel.get()), c.text);
        EXPECT_EQ(Kelo::GetSecurityState(channel.get()), c.security);
        int major = -1, minor = -1, generation = -1;
        SMIF::DATE date;
        ASSERT_TRUE(Kelo::GetFirmwareVersion(channel.get(), &major, &minor, &generation, &date));
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(generation, c.generation);
        EXPECT_EQ(date.word, c.date);
        norvsrv::FwVersion v;
        ASSERT_TRUE(Kelo::GetFirmwareVersion(channel.get(), &v));
        EXPECT_EQ(v.generation, uint32_t(c.generation));
        if (c.date) {
            EXPECT_EQ(v.day, 15u);
            EXPECT_EQ(v.month, 7u);
            EXPECT_EQ(v.year, 2021u);
        }
        EXPECT_EQ(Kelo::GetPackedFirmwareVersion(channel.get()),
                  uint32_t(c.generation) << 24 | uint32_t(c.major) << 16 | uint32_t(c.minor) << 8);
    }
    // The first successful query fixed the cached generation.
    EXPECT_EQ(Kelo::GetGeneration(channel.get()), 5);
    // A null channel: the function opens and closes one of its own.
    EXPECT_FALSE(Kelo::GetFirmwareVersionString(nullptr).empty());

    keloemu::ControllerInfo refused;
    refused.statusCode = 8;
    emu->setInfo(refused);
    EXPECT_EQ(Kelo::GetFirmwareVersionString(channel.get()), "");
    EXPECT_EQ(Kelo::GetSecurityState(channel.get()), 0);
    EXPECT_EQ(Kelo::GetPackedFirmwareVersion(channel.get()), 0u);
}

TEST_P(CommandsTest, ExecutionResetsOnceAndChecksReplies)
{
    // A channel whose creation failed: nothing is sent.
    {
        KNAL::Channel none(0);
        none.Close();
        SMIF::CMD::GetStatus cmd;
        EXPECT_FALSE(cmd.ExecuteCommand(&none, 0));
        EXPECT_EQ(cmd.transactionStatus, KNAL_EILSEQ);
        SMIF::CMD::GetStatus noChannel;
        EXPECT_FALSE(noChannel.ExecuteCommand(0));
        EXPECT_EQ(noChannel.transactionStatus, KNAL_EINVAL);
        EXPECT_FALSE(noChannel.ExecuteCommand(channel.get(), -1));
        EXPECT_EQ(noChannel.transactionStatus, KNAL_EINVAL);
    }
    struct Case
    {
        const char* what;
        keloemu::ReplyFault::Kind kind;
        uint32_t errorCode;
        bool getOem;      // autoReset off
        bool ok;
        int status;
        size_t requests;
    };
    const Case cases[] = {
        {"silence once, then a retry", keloemu::ReplyFault::Silence, 0, false, true, KNAL_OK, 2},
        {"error reply: no retry", keloemu::ReplyFault::Error, 0xFFFF0001u, false, false, KNAL_ENOEXEC, 1},
        {"access denied: no retry", keloemu::ReplyFault::Error, 0xFFFF0004u, false, false, KNAL_EACCES, 1},
        {"silence, autoReset off", keloemu::ReplyFault::Silence, 0, true, false, -1, 1},
    };
    repo().addFile("f", std::vector<uint8_t>(10, 1));
    // Prepared first, so the faults meet the commands and not the handshake.
    ASSERT_EQ(KnalReset(channel->handle), 0);
    for (const Case& c : cases) {
        const uint16_t command = c.getOem ? 0x0129 : 0x0002;
        keloemu::ReplyFault f;
        f.kind = c.kind;
        f.command = command;
        f.errorCode = c.errorCode;
        emu->addFault(f);
        emu->clearLog();
        bool ok;
        int status;
        if (c.getOem) {
            SMIF::CMD::GetOEM cmd;
            cmd.SetFileTransfer(0, "f");
            ok = cmd.ExecuteCommand(channel.get(), 0);
            status = cmd.transactionStatus;
        } else {
            SMIF::CMD::GetStatus cmd;
            ok = cmd.ExecuteCommand(channel.get(), 0);
            status = cmd.transactionStatus;
        }
        EXPECT_EQ(ok, c.ok) << c.what;
        if (c.status >= 0) {
            EXPECT_EQ(status, c.status) << c.what;
        } else {
            EXPECT_TRUE(status == KNAL_ETIMEDOUT || status == KNAL_EAGAIN) << c.what << " " << status;
        }
        EXPECT_EQ(channel->lastStatus, status) << c.what;
        std::vector<uint16_t> seqs;
        for (const auto& r : emu->packetLog())
            if (r.command == command && r.sequence != 0xFF01)   // not a preparation's status query
                seqs.push_back(r.sequence);
        ASSERT_EQ(seqs.size(), c.requests) << c.what;
        if (seqs.size() == 2) {
            EXPECT_NE(seqs[0], seqs[1]) << c.what;
        }
        emu->clearFaults();
        // The emulated controller protected the reply it then withheld, so a
        // secure channel's counters are out of step: start it afresh.
        if (!c.ok) {
            ASSERT_EQ(KnalResetSpecial(channel->handle, 1), 0);
        }
    }

    // Replies too short for what is read from them are protocol errors.
    struct Short
    {
        size_t length;
        bool ok;
    };
    for (const Short& s : {Short{8, false}, Short{40, false}, Short{73, true}}) {
        emu->registerCommand(0x0002, [s](keloemu::Context&, const keloemu::Request&, keloemu::Reply& rep) {
            rep.resize(s.length);
            if (s.length > 71) {
                rep.put8(68, 6);
                rep.put8(71, 5);
                rep.put8(17, 2);
            }
        });
        EXPECT_EQ(!Kelo::GetFirmwareVersionString(channel.get()).empty(), s.ok) << s.length;
        if (!s.ok) {
            EXPECT_EQ(channel->lastStatus, KNAL_EPROTO) << s.length;
        }
    }

    // The probe command and the pass string.
    repo().setPassString("PASS-1234");
    EXPECT_EQ(Kelo::GetPassString(channel.get()), "PASS-1234");
    SMIF::CMD::GetWendalInfo probe;
    EXPECT_TRUE(probe.ExecuteCommand(channel.get(), 0));
    EXPECT_EQ(channel->lastStatus, 0);
}

TEST_P(CommandsTest, RepositoryFilesArriveWhole)
{
    struct Case
    {
        size_t size;
        size_t requests;
    };
    const Case cases[] = {
        {0, size_t(Kelo::kRepoEmptyChunkRetries)},
        {1, 1},
        {2047, 1},
        {2048, 2},
        {2049, 2},
        {4096, 3},
        {5000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        repo().clearRequests();
        const std::string name = "component-" + std::to_string(c.size) + ".bin";
        const std::vector<uint8_t> data = pattern(c.size, unsigned(c.size));
        repo().addFile(name, data);
        const std::string local = dir() + "/" + name;
        ASSERT_FALSE(Kelo::GetFileFromRepo(channel.get(), name.c_str(), local.c_str())) << [&] {
            std::string s;
            for (const auto& r : emu->packetLog())
                s += r.describe() + "\n";
            return s + " last " + std::to_string(channel->lastStatus);
        }();
        EXPECT_EQ(slurp(local), data);
        const auto reqs = transfers();
        ASSERT_EQ(reqs.size(), c.requests);
        for (size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].name, name);
            EXPECT_EQ(reqs[i].offset, c.size ? i * 2048 : 0);
        }
    }
    // Only the finished files are there, no partial ones beside them.
    EXPECT_EQ(dirEntries().size(), sizeof cases / sizeof cases[0]);

    // A controller still staging the file answers empty chunks first.
    keloemu::RepoScript staging;
    staging.name = "component-2049.bin";
    staging.emptyReplies = 3;
    repo().script(staging);
    repo().clearRequests();
    const std::string again = dir() + "/again.bin";
    ASSERT_FALSE(Kelo::GetFileFromRepo(channel.get(), "component-2049.bin", again.c_str()));
    EXPECT_EQ(slurp(again), pattern(2049, 2049));
    EXPECT_EQ(transfers().size(), 3u + 2u);
}

TEST_P(CommandsTest, RepositoryFailuresLeaveNothingPartial)
{
    const std::vector<uint8_t> data = pattern(3 * 2048 + 100);
    repo().addFile("pkg.bin", data);
    repo().addFile("small.bin", pattern(50));
    struct Case
    {
        const char* what;
        const char* name;
        std::string local;
        keloemu::RepoScript script;
        size_t requests;    // transfer requests, the reset included
        bool reset;         // the last request resets the transfer
        int stopAfter = -1; // chunks requested before a stop is asked for (-1: never)
    };
    auto failAt = [](int chunk, uint32_t status) {
        keloemu::RepoScript s;
        s.name = "pkg.bin";
        s.chunk = chunk;
        s.status = status;
        return s;
    };
    auto claim = [](const char* name, int64_t length) {
        keloemu::RepoScript s;
        s.name = name;
        s.chunk = 0;
        s.claim = length;
        return s;
    };
    const std::string target = dir() + "/target.bin";
    const Case cases[] = {
        {"first chunk refused", "pkg.bin", target, failAt(0, 100), 2, true},
        {"second chunk refused", "pkg.bin", target, failAt(1, 222), 3, true},
        {"last chunk refused", "pkg.bin", target, failAt(3, 7), 5, true},
        {"chunk longer than its field", "pkg.bin", target, claim("pkg.bin", 2049), 2, true},
        {"chunk longer than the reply", "small.bin", target, claim("small.bin", 51), 2, true},
        {"no such file", "absent.bin", target, keloemu::RepoScript{}, 2, true},
        {"local file cannot be created", "pkg.bin", dir() + "/missing/dir/pkg.bin", keloemu::RepoScript{}, 2, true},
        {"name longer than its field", nullptr, target, keloemu::RepoScript{}, 0, false},
        {"stopped before the first chunk", "pkg.bin", target, keloemu::RepoScript{}, 1, true, 0},
        {"stopped after two chunks", "pkg.bin", target, keloemu::RepoScript{}, 3, true, 2},
    };
    const std::string longName(128, 'n');
    // An earlier download of that name stays as it was.
    {
        std::ofstream old(target, std::ios::binary);
        old << "previous";
    }
    for (const Case& c : cases) {
        repo().clearRequests();
        repo().clearScripts();
        if (!c.script.name.empty())
            repo().script(c.script);
        const char* name = c.name ? c.name : longName.c_str();
        int asked = 0;
        const std::function<bool()> stop = [&] { return c.stopAfter >= 0 && asked++ >= c.stopAfter; };
        EXPECT_TRUE(Kelo::GetFileFromRepo(channel.get(), name, c.local.c_str(), stop)) << c.what;
        const auto reqs = transfers();
        EXPECT_EQ(reqs.size(), c.requests) << c.what;
        if (c.reset && !reqs.empty()) {
            EXPECT_TRUE(reqs.back().reset) << c.what;
            EXPECT_EQ(reqs.back().name, "") << c.what;
        }
        const std::vector<uint8_t> previous{'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};
        EXPECT_EQ(slurp(target), previous) << c.what;
        EXPECT_EQ(dirEntries(), std::vector<std::string>{"target.bin"}) << c.what;
    }
}

TEST_P(CommandsTest, StateDocumentSeedsRepositoryAndStore)
{
    ASSERT_TRUE(root.writeFile("/srv/repo/fw.img", QByteArray(3000, 'f')));
    ASSERT_TRUE(root.writeFile("/srv/one.txt", "one"));
    std::string error;
    ASSERT_TRUE(emu->loadStateText(R"({
        "repository": {"files": {"readme.txt": {"text": "hello"}, "bin.dat": {"base64": "AAEC/w=="},
                                 "one.txt": {"path": "/srv/one.txt"}},
                       "directory": "/srv/repo"},
        "commands": {"passString": "SEEDED"},
        "blob": {"namespaces": ["logs"],
                 "blobs": {"logs": {"a": {"text": "alpha", "etag": "E1"}, "b": "beta"}},
                 "limits": {"listPageNames": 1}}
    })", &error)) << error;

    struct Case
    {
        const char* name;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"readme.txt", {'h', 'e', 'l', 'l', 'o'}},
        {"bin.dat", {0, 1, 2, 0xFF}},
        {"one.txt", {'o', 'n', 'e'}},
        {"fw.img", std::vector<uint8_t>(3000, 'f')},
    };
    for (const Case& c : cases) {
        const std::string local = dir() + "/" + c.name;
        EXPECT_FALSE(Kelo::GetFileFromRepo(channel.get(), c.name, local.c_str())) << c.name;
        EXPECT_EQ(slurp(local), c.data) << c.name;
    }
    EXPECT_EQ(Kelo::GetPassString(channel.get()), "SEEDED");

    std::vector<std::string> names;
    EXPECT_EQ(Kelo::BLOB::List(channel.get(), "logs", names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    std::vector<uint8_t> v;
    Kelo::BLOB::HEADER h;
    EXPECT_EQ(Kelo::BLOB::Read(channel.get(), "logs", "a", v, &h), 0u);
    EXPECT_EQ(std::string(v.begin(), v.end()), "alpha");
    EXPECT_STREQ(h.eTag, "E1");
}

INSTANTIATE_TEST_SUITE_P(Security, CommandsTest, ::testing::Bool(), securityName);

} // namespace
