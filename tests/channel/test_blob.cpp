// The BLOB store over the channel against the emulated controller, with and
// without channel security: chunked writes and reads, headers and ETags,
// refusals, the status mapping, and replies that claim more than they carry.
#include <gtest/gtest.h>

#include <string.h>

#include "blob_fixture.h"
#include "kelo_blob.h"

using namespace chantest;
using keloemu::BlobOp;
using keloemu::BlobScript;

namespace {

using Kelo::BLOB::HEADER;

class BlobStoreTest : public BlobChannelTest
{
protected:
    using BlobChannelTest::requestsOf;
    std::vector<keloemu::BlobRequestRecord> requestsOf(BlobOp op) const
    {
        std::vector<keloemu::BlobRequestRecord> out;
        for (const auto& r : keloemu::blobStore(*emu).requests())
            if (r.op == op)
                out.push_back(r);
        return out;
    }
};

TEST_P(BlobStoreTest, WritesAndReadsInChunksOfAtMost3820Bytes)
{
    struct Case
    {
        uint32_t length;
        std::vector<std::pair<uint32_t, uint32_t>> chunks;   // offset, length
    };
    const Case cases[] = {
        {0, {}},
        {1, {{0, 1}}},
        {3820, {{0, 3820}}},
        {3821, {{0, 3820}, {3820, 1}}},
        {7640, {{0, 3820}, {3820, 3820}}},
        {7641, {{0, 3820}, {3820, 3820}, {7640, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        store().clearRequests();
        const std::string key = "k" + std::to_string(c.length);
        const std::vector<uint8_t> data = pattern(c.length, c.length);
        ASSERT_EQ(Kelo::BLOB::Create(channel.get(), "tmp", key.c_str()), 0u);
        const uint8_t none = 0;   // a null pointer is refused even for no bytes
        ASSERT_EQ(Kelo::BLOB::Write(channel.get(), "tmp", key.c_str(), c.length ? data.data() : &none, c.length), 0u);

        keloemu::BlobEntry stored;
        ASSERT_TRUE(store().get("tmp", key, &stored));
        EXPECT_EQ(stored.data, data);
        std::vector<std::pair<uint32_t, uint32_t>> written, read;
        for (const auto& r : requestsOf(BlobOp::Write))
            written.emplace_back(r.offset, r.length);
        EXPECT_EQ(written, c.chunks);

        std::vector<uint8_t> back(5, 0xAA);
        HEADER h;
        ASSERT_EQ(Kelo::BLOB::Read(channel.get(), "tmp", key.c_str(), back, &h), 0u);
        EXPECT_EQ(back, data);
        for (const auto& r : requestsOf(BlobOp::Read))
            read.emplace_back(r.offset, r.length);
        // The same chunks come back; an empty BLOB is not read at all.
        EXPECT_EQ(read, c.chunks);
        EXPECT_EQ(requestsOf(BlobOp::GetInfo).size(), 1u);
    }
    if (withSecurity) {
        EXPECT_GT(protectedRequests(), 20);
    }
}

TEST_P(BlobStoreTest, HeadersAndEntityTags)
{
    HEADER h = HEADER::Default();
    strcpy(h.contentType, "text/plain");
    strcpy(h.creator, "unit test");
    strcpy(h.eTag, "first");
    ASSERT_EQ(Kelo::BLOB::Create(channel.get(), "tmp", "doc", &h), 0u);
    const std::vector<uint8_t> data = pattern(100);
    ASSERT_EQ(Kelo::BLOB::Write(channel.get(), "tmp", "doc", data.data(), 100, "first", "second"), 0u);

    HEADER info;
    uint32_t length = 0;
    ASSERT_EQ(Kelo::BLOB::GetInfo(channel.get(), "tmp", "doc", &info, &length), 0u);
    EXPECT_EQ(length, 100u);
    EXPECT_STREQ(info.contentType, "text/plain");
    EXPECT_STREQ(info.contentEncoding, "identity");
    EXPECT_STREQ(info.creator, "unit test");
    EXPECT_STREQ(info.annotation, "none");
    EXPECT_STREQ(info.eTag, "second");

    struct Case
    {
        const char* what;
        uint32_t (*op)(KNAL::Channel*);
        uint32_t expected;
    };
    const Case cases[] = {
        {"read with a stale tag", [](KNAL::Channel* ch) {
             std::vector<uint8_t> v;
             return Kelo::BLOB::Read(ch, "tmp", "doc", v, nullptr, "first");
         }, 212},
        {"write with a stale tag", [](KNAL::Channel* ch) {
             const uint8_t b = 1;
             return Kelo::BLOB::Write(ch, "tmp", "doc", &b, 1, "first");
         }, 212},
        {"delete with a stale tag", [](KNAL::Channel* ch) { return Kelo::BLOB::Delete(ch, "tmp", "doc", "first"); },
         212},
        {"create over it with if-none-match *",
         [](KNAL::Channel* ch) { return Kelo::BLOB::Create(ch, "tmp", "doc", nullptr, "*"); }, 17},
        {"create over it with if-none-match of its tag",
         [](KNAL::Channel* ch) { return Kelo::BLOB::Create(ch, "tmp", "doc", nullptr, "second"); }, 17},
        {"read with the current tag", [](KNAL::Channel* ch) {
             std::vector<uint8_t> v;
             return Kelo::BLOB::Read(ch, "tmp", "doc", v, nullptr, "second");
         }, 0},
        {"finalize", [](KNAL::Channel* ch) { return Kelo::BLOB::Finalize(ch, "tmp", "doc", "second"); }, 0},
        {"write after finalize", [](KNAL::Channel* ch) {
             const uint8_t b = 1;
             return Kelo::BLOB::Write(ch, "tmp", "doc", &b, 1);
         }, 30},
        {"delete with the current tag", [](KNAL::Channel* ch) { return Kelo::BLOB::Delete(ch, "tmp", "doc", "second"); },
         0},
        {"read after delete", [](KNAL::Channel* ch) {
             std::vector<uint8_t> v;
             return Kelo::BLOB::Read(ch, "tmp", "doc", v);
         }, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.op(channel.get()), c.expected) << c.what;
    EXPECT_FALSE(store().get("tmp", "doc"));

    // A write without a new tag gets a fresh one from the controller; a
    // create without if-none-match replaces the BLOB.
    ASSERT_EQ(Kelo::BLOB::Create(channel.get(), "tmp", "doc"), 0u);
    ASSERT_EQ(Kelo::BLOB::Write(channel.get(), "tmp", "doc", data.data(), 10), 0u);
    ASSERT_EQ(Kelo::BLOB::GetInfo(channel.get(), "tmp", "doc", &info, nullptr), 0u);
    EXPECT_STRNE(info.eTag, "00000000");
    EXPECT_NE(info.eTag[0], 0);
    ASSERT_EQ(Kelo::BLOB::Create(channel.get(), "tmp", "doc"), 0u);
    ASSERT_EQ(Kelo::BLOB::GetInfo(channel.get(), "tmp", "doc", nullptr, &length), 0u);
    EXPECT_EQ(length, 0u);
}

TEST_P(BlobStoreTest, ArgumentsRefusedBeforeAnythingIsSentAndNamesCut)
{
    const uint8_t b = 0;
    std::vector<uint8_t> v;
    std::vector<std::string> names;
    HEADER h;
    struct Case
    {
        const char* what;
        uint32_t result;
    };
    const Case cases[] = {
        {"create, null channel", Kelo::BLOB::Create(nullptr, "tmp", "k")},
        {"create, empty namespace", Kelo::BLOB::Create(channel.get(), "", "k")},
        {"create, null key", Kelo::BLOB::Create(channel.get(), "tmp", nullptr)},
        {"write, null data", Kelo::BLOB::Write(channel.get(), "tmp", "k", nullptr, 4)},
        {"write, empty key", Kelo::BLOB::Write(channel.get(), "tmp", "", &b, 1)},
        {"read, null namespace", Kelo::BLOB::Read(channel.get(), nullptr, "k", v)},
        {"delete, empty key", Kelo::BLOB::Delete(channel.get(), "tmp", "")},
        {"finalize, null channel", Kelo::BLOB::Finalize(nullptr, "tmp", "k")},
        {"get-info, nothing asked", Kelo::BLOB::GetInfo(channel.get(), "tmp", "k", nullptr, nullptr)},
        {"list, empty namespace", Kelo::BLOB::List(channel.get(), "", names)},
        {"list, 12-character namespace", Kelo::BLOB::List(channel.get(), "abcdefghijkl", names)},
        {"redfish, no request", Kelo::BLOB::Redfish(channel.get(), nullptr, 5, v)},
        {"redfish, empty request", Kelo::BLOB::Redfish(channel.get(), &b, 0, v)},
        {"redfish, null channel", Kelo::BLOB::Redfish(nullptr, &b, 1, v)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, 2u) << c.what;
    (void)h;
    EXPECT_EQ(requestsOf(uint16_t(0x011C)), 0u);
    EXPECT_EQ(requestsOf(uint16_t(0x0108)), 0u);

    // Namespace and key are cut to their fields, 15 and 31 characters.
    store().addNamespace("abcdefghijklmno");
    ASSERT_EQ(Kelo::BLOB::Create(channel.get(), "abcdefghijklmnopqrst", "0123456789012345678901234567890123456789"),
              0u);
    EXPECT_TRUE(store().get("abcdefghijklmno", "0123456789012345678901234567890"));
    // A length-0 write sends nothing and succeeds.
    const size_t before = requestsOf(uint16_t(0x011C));
    EXPECT_EQ(Kelo::BLOB::Write(channel.get(), "tmp", "k", &b, 0), 0u);
    EXPECT_EQ(requestsOf(uint16_t(0x011C)), before);
}

TEST_P(BlobStoreTest, ControllerStatusesMapToResultCodes)
{
    const std::vector<uint8_t> one(1, 9);
    store().put("tmp", "present", one);
    struct Case
    {
        BlobOp op;
        uint32_t status;
        uint32_t expected;
    };
    const Case cases[] = {
        {BlobOp::Create, 100, 1},   // not found
        {BlobOp::Write, 101, 6},    // busy
        {BlobOp::GetInfo, 150, 150},
        {BlobOp::Read, 217, 17},    // exists
        {BlobOp::Delete, 412, 212}, // ETag mismatch
        {BlobOp::Finalize, 202, 2}, // bad namespace
        {BlobOp::Create, 201, 1},
        // 200 would map to 0, a refusal passed off as success.
        {BlobOp::Delete, 200, 200},
    };
    for (const Case& c : cases) {
        BlobScript s;
        s.op = c.op;
        s.status = c.status;
        store().script(s);
        std::vector<uint8_t> v;
        uint32_t length = 0;
        uint32_t got = 0;
        switch (c.op) {
        case BlobOp::Create: got = Kelo::BLOB::Create(channel.get(), "tmp", "present"); break;
        case BlobOp::Write: got = Kelo::BLOB::Write(channel.get(), "tmp", "present", one.data(), 1); break;
        case BlobOp::GetInfo: got = Kelo::BLOB::GetInfo(channel.get(), "tmp", "present", nullptr, &length); break;
        case BlobOp::Read: got = Kelo::BLOB::Read(channel.get(), "tmp", "present", v); break;
        case BlobOp::Delete: got = Kelo::BLOB::Delete(channel.get(), "tmp", "present"); break;
        case BlobOp::Finalize: got = Kelo::BLOB::Finalize(channel.get(), "tmp", "present"); break;
        default: break;
        }
        EXPECT_EQ(got, c.expected) << "op " << int(c.op) << " status " << c.status;
        store().clearScripts();
    }

    // The store's own refusals.
    std::vector<uint8_t> v;
    EXPECT_EQ(Kelo::BLOB::Read(channel.get(), "tmp", "absent", v), 1u);
    EXPECT_EQ(Kelo::BLOB::Create(channel.get(), "nosuchspace", "k"), 2u);
    EXPECT_EQ(Kelo::BLOB::Delete(channel.get(), "tmp", "absent"), 1u);
    keloemu::BlobStore::Limits lim;
    lim.maxKeysPerNamespace = 2;
    store().setLimits(lim);
    EXPECT_EQ(Kelo::BLOB::Create(channel.get(), "tmp", "second"), 0u);
    EXPECT_EQ(Kelo::BLOB::Create(channel.get(), "tmp", "third"), 28u);

    // A controller that stops answering: the transport failure code, after
    // the one reset-and-retry.
    keloemu::ReplyFault f;
    f.kind = keloemu::ReplyFault::Silence;
    f.command = 0x011C;
    f.repeat = 2;
    emu->addFault(f);
    emu->clearLog();
    EXPECT_EQ(Kelo::BLOB::Delete(channel.get(), "tmp", "present"), 0xFFFFu);
    EXPECT_TRUE(channel->lastStatus == KNAL_ETIMEDOUT || channel->lastStatus == KNAL_EAGAIN) << channel->lastStatus;
    EXPECT_EQ(requestsOf(uint16_t(0x011C)), 2u);
}

TEST_P(BlobStoreTest, ReadsEndOnRepliesThatClaimTooMuchOrBringNothing)
{
    const std::vector<uint8_t> data = pattern(8000);
    store().put("tmp", "big", data);
    struct Case
    {
        const char* what;
        BlobOp op;
        int skip;
        int64_t claim;
        uint32_t expected;
        int lastStatus;
        size_t reads;   // Read commands sent
    };
    const Case cases[] = {
        {"count above the bytes carried", BlobOp::Read, 0, 3821, 0xFFFF, KNAL_EPROTO, 1},
        {"a chunk of nothing", BlobOp::Read, 1, 0, 0xFFFF, KNAL_EPROTO, 2},
        {"length above 32 MiB", BlobOp::GetInfo, 0, 0x2000001, 0xFFFF, KNAL_OK, 0},
        {"a short chunk is followed up", BlobOp::Read, 0, 100, 0, KNAL_OK, 4},
    };
    for (const Case& c : cases) {
        store().clearRequests();
        BlobScript s;
        s.op = c.op;
        s.skip = c.skip;
        s.claim = c.claim;
        store().script(s);
        std::vector<uint8_t> v;
        EXPECT_EQ(Kelo::BLOB::Read(channel.get(), "tmp", "big", v), c.expected) << c.what;
        EXPECT_EQ(requestsOf(BlobOp::Read).size(), c.reads) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(v, data) << c.what;
        } else {
            EXPECT_TRUE(v.empty()) << c.what;
        }
        if (c.lastStatus) {
            EXPECT_EQ(channel->lastStatus, c.lastStatus) << c.what;
        }
        store().clearScripts();
    }
}

INSTANTIATE_TEST_SUITE_P(Security, BlobStoreTest, ::testing::Bool(), securityName);

} // namespace
