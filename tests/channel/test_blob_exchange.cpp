// Listing a namespace (pages, busy, replies that do not move on) and the
// Redfish exchange (inline and through temporary BLOBs in both directions,
// clean-up whatever the outcome) against the emulated controller, with and
// without channel security.
#include <gtest/gtest.h>

#include <set>
#include <string.h>

#include "blob_fixture.h"
#include "kelo_blob.h"

using namespace chantest;
using keloemu::BlobOp;
using keloemu::BlobScript;

namespace {

class BlobExchangeTest : public BlobChannelTest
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

    // An HTTP request text of exactly n bytes.
    static std::string requestOf(size_t n)
    {
        std::string head = "POST /redfish/v1/Systems/1/Actions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ";
        std::string text = head + "0000\r\n\r\n";
        const size_t body = n - text.size();
        char len[8];
        snprintf(len, sizeof len, "%04zu", body);
        text = head + len + "\r\n\r\n";
        for (size_t i = 0; i < body; ++i)
            text += char('a' + i % 26);
        return text;
    }

    static std::string replyOf(size_t n)
    {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
        std::string text = head;
        while (text.size() < n)
            text += char('A' + text.size() % 26);
        return text;
    }

    uint32_t redfish(const std::string& request, std::string* reply)
    {
        std::vector<uint8_t> out(3, 'x');
        const uint32_t rc = Kelo::BLOB::Redfish(channel.get(), reinterpret_cast<const uint8_t*>(request.data()),
                                                uint32_t(request.size()), out);
        reply->assign(out.begin(), out.end());
        return rc;
    }
};

TEST(BlobListingText, SplitsAtSeparators)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"one/two/three", {"one", "two", "three"}},
        {"one/two/", {"one", "two"}},
        {"", {}},
        {"single", {"single"}},
        {"a//b", {"a", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names{"kept"};
        Kelo::BLOB::SplitListing(c.text, names);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(names, expected) << '"' << c.text << '"';
    }
}

TEST_P(BlobExchangeTest, ListingFollowsPagesInBothTextForms)
{
    store().addNamespace("logs");
    std::vector<std::string> all;
    for (int i = 0; i < 10; ++i) {
        char k[16];
        snprintf(k, sizeof k, "chunk%02d", i);
        all.push_back(k);
        store().put("logs", k, {uint8_t(i)});
    }
    struct Case
    {
        size_t pageNames;
        bool trailingSlash;
        size_t requests;
    };
    const Case cases[] = {{3, false, 4}, {3, true, 4}, {5, false, 2}, {64, true, 1}, {10, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pageNames << (c.trailingSlash ? " trailing" : " between"));
        keloemu::BlobStore::Limits lim;
        lim.listPageNames = c.pageNames;
        lim.listTrailingSlash = c.trailingSlash;
        store().setLimits(lim);
        store().clearRequests();
        std::vector<std::string> names{"stale"};
        ASSERT_EQ(Kelo::BLOB::List(channel.get(), "logs", names), 0u);
        EXPECT_EQ(names, all);
        const auto reqs = requestsOf(BlobOp::List);
        ASSERT_EQ(reqs.size(), c.requests);
        for (size_t i = 0; i < reqs.size(); ++i)
            EXPECT_EQ(reqs[i].offset, i * c.pageNames);
    }
    std::vector<std::string> names{"stale"};
    store().addNamespace("empty");
    EXPECT_EQ(Kelo::BLOB::List(channel.get(), "empty", names), 0u);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(Kelo::BLOB::List(channel.get(), "nosuchspace", names), 2u);
}

TEST_P(BlobExchangeTest, ListingBusyRetriesOnceAndStopsWhenNoProgress)
{
    store().put("tmp", "a", {1});
    store().put("tmp", "b", {2});
    keloemu::BlobStore::Limits lim;
    lim.listPageNames = 1;
    store().setLimits(lim);
    struct Case
    {
        const char* what;
        BlobScript script;
        uint32_t expected;
        size_t requests;
        int lastStatus;
    };
    auto sc = [](uint32_t status, int count, int skip = 0, int64_t claim = -1) {
        BlobScript s;
        s.op = BlobOp::List;
        s.status = status;
        s.count = count;
        s.skip = skip;
        s.claim = claim;
        return s;
    };
    const Case cases[] = {
        {"busy once", sc(101, 1), 0, 3, KNAL_OK},
        {"busy on the second page", sc(101, 1, 1), 0, 3, KNAL_OK},
        {"busy twice", sc(101, 2), 6, 2, KNAL_OK},
        {"busy, then busy again later", sc(101, -1, 1), 6, 3, KNAL_OK},
        {"more without advancing", sc(0, 1, 0, 0), 0xFFFF, 1, KNAL_EPROTO},
        {"other status", sc(222, 1), 22, 1, KNAL_OK},
    };
    for (const Case& c : cases) {
        store().clearRequests();
        store().script(c.script);
        std::vector<std::string> names{"stale"};
        EXPECT_EQ(Kelo::BLOB::List(channel.get(), "tmp", names), c.expected) << c.what;
        EXPECT_EQ(requestsOf(BlobOp::List).size(), c.requests) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(names, (std::vector<std::string>{"a", "b"})) << c.what;
        } else {
            EXPECT_TRUE(names.empty()) << c.what;
        }
        if (c.lastStatus) {
            EXPECT_EQ(channel->lastStatus, c.lastStatus) << c.what;
        }
        store().clearScripts();
    }
}

TEST_P(BlobExchangeTest, RedfishInlineOrThroughBlobsInBothDirections)
{
    struct Case
    {
        size_t request;
        size_t reply;
        uint32_t mode;          // 0 inline, 1 request BLOB
        size_t requestWrites;   // chunks of the request BLOB
        size_t replyReads;      // chunks of the response BLOB
    };
    const Case cases[] = {
        {200, 300, 0, 0, 0},
        {3820, 3820, 0, 0, 0},
        {3821, 3820, 1, 2, 0},
        {3820, 3821, 0, 0, 2},
        {3821, 3821, 1, 2, 2},
        {9000, 12000, 1, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << " / " << c.reply);
        store().clearRequests();
        const std::string request = requestOf(c.request);
        const std::string reply = replyOf(c.reply);
        ASSERT_EQ(request.size(), c.request);
        store().setFixedRedfishReply(reply);
        std::string got;
        ASSERT_EQ(redfish(request, &got), 0u);
        EXPECT_EQ(got, reply);
        const auto handed = store().redfishRequests();
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0], request);

        const auto rf = requestsOf(BlobOp::Redfish);
        ASSERT_EQ(rf.size(), 1u);
        EXPECT_EQ(rf[0].mode, c.mode);
        EXPECT_EQ(rf[0].nameSpace, "volatile");
        EXPECT_EQ(rf[0].key.size(), 31u);
        EXPECT_EQ(requestsOf(BlobOp::Write).size(), c.requestWrites);
        EXPECT_EQ(requestsOf(BlobOp::Read).size(), c.replyReads);
        const auto creates = requestsOf(BlobOp::Create);
        EXPECT_EQ(creates.size(), c.mode ? 1u : 0u);
        if (!creates.empty()) {
            EXPECT_EQ(creates[0].ifNoneMatch, "*");
            EXPECT_NE(creates[0].key, rf[0].key);
        }
        // Whatever travelled through "volatile" is gone again.
        EXPECT_TRUE(store().keys("volatile").empty());
        EXPECT_EQ(requestsOf(BlobOp::Delete).size(), (c.mode ? 1u : 0u) + (c.replyReads ? 1u : 0u));
    }
    if (withSecurity) {
        EXPECT_GT(protectedRequests(), 20);
    }
}

TEST_P(BlobExchangeTest, RedfishFailuresCleanUpTheirBlobs)
{
    struct Case
    {
        const char* what;
        size_t request;
        size_t reply;
        BlobScript script;
        uint32_t expected;
        int lastStatus;   // 0: not checked
        bool redfishSent;
    };
    auto sc = [](BlobOp op, uint32_t status, int64_t claim = -1) {
        BlobScript s;
        s.op = op;
        s.status = status;
        s.claim = claim;
        return s;
    };
    const Case cases[] = {
        {"exchange refused, inline", 100, 100, sc(BlobOp::Redfish, 222), 22, 0, true},
        {"exchange refused, request BLOB", 5000, 100, sc(BlobOp::Redfish, 101), 6, 0, true},
        {"request BLOB not created", 5000, 100, sc(BlobOp::Create, 228), 28, 0, false},
        {"request BLOB not written", 5000, 100, sc(BlobOp::Write, 227), 27, 0, false},
        {"response BLOB unreadable", 100, 5000, sc(BlobOp::Read, 100), 1, 0, true},
        {"inline length beyond the reply", 100, 100, sc(BlobOp::Redfish, 0, 101), 0xFFFF, KNAL_EPROTO, true},
        {"inline length beyond its field", 100, 100, sc(BlobOp::Redfish, 0, 5000), 0xFFFF, KNAL_EPROTO, true},
    };
    for (const Case& c : cases) {
        store().clearRequests();
        store().script(c.script);
        store().setFixedRedfishReply(replyOf(c.reply));
        std::string got;
        EXPECT_EQ(redfish(requestOf(c.request), &got), c.expected) << c.what;
        EXPECT_TRUE(got.empty()) << c.what;
        EXPECT_EQ(requestsOf(BlobOp::Redfish).size(), c.redfishSent ? 1u : 0u) << c.what;
        if (c.lastStatus) {
            EXPECT_EQ(channel->lastStatus, c.lastStatus) << c.what;
        }
        EXPECT_TRUE(store().keys("volatile").empty()) << c.what;
        store().clearScripts();
    }

    // A channel that stops answering: the transport code, the channel's
    // own reason kept through the clean-up.
    keloemu::ReplyFault f;
    f.kind = keloemu::ReplyFault::Silence;
    f.command = 0x011C;
    f.repeat = 2;
    emu->addFault(f);
    std::string got;
    EXPECT_EQ(redfish(requestOf(100), &got), 0xFFFFu);
    EXPECT_TRUE(channel->lastStatus == KNAL_ETIMEDOUT || channel->lastStatus == KNAL_EAGAIN) << channel->lastStatus;
}

TEST(BlobRandomNames, ThirtyOneCapitalsEachTimeDifferent)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char name[32];
        memset(name, 'x', sizeof name);
        ASSERT_TRUE(Kelo::BLOB::GetRandomName(name));
        ASSERT_EQ(name[31], 0);
        const std::string s(name);
        ASSERT_EQ(s.size(), 31u);
        for (char ch : s)
            ASSERT_TRUE(ch >= 'A' && ch <= 'Z') << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Security, BlobExchangeTest, ::testing::Bool(), securityName);

} // namespace
