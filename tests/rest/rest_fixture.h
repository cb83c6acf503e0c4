#pragma once
// The REST adapter against the emulated controller: a seam root with the
// emulator at the driver's nodes, the engine working directory made, a log
// capture, and an adapter built on demand. Every test ends with the adapter
// gone and no session left on the controller.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>

#include "emulatedcontroller.h"
#include "global.h"
#include "redfish_fixture.h"
#include "risadapter.h"
#include "testsupport.h"

namespace resttest {

class RestTest : public rftest::RedfishTest
{
protected:
    void SetUp() override
    {
        RedfishTest::SetUp();
        if (HasFatalFailure())
            return;
        // Each client opens its channel within the first exchange's wait;
        // a hundredfold keeps that above what a loaded machine needs, and a
        // retry wait at 20 ms.
        setenv("KAV_TIME_SCALE", "0.01", 1);
        ASSERT_TRUE(CGlobal::setTempDir(QString()));
        log = std::make_unique<kavtest::LogCapture>(root.path(QStringLiteral("/capture.log")));
        CRISAdapter::Kelomsgid.clear();
    }

    void TearDown() override
    {
        m_adapter.reset();
        log.reset();
        RedfishTest::TearDown();
    }

    CRISAdapter& adapter()
    {
        if (!m_adapter)
            m_adapter = std::make_unique<CRISAdapter>(QString(), false, true);
        return *m_adapter;
    }
    void dropAdapter() { m_adapter.reset(); }

    // Replaces the agent's records on the controller with these (partial
    // records by name, see kavtest::agentSection).
    void seedRecords(const QByteArray& partial)
    {
        service().reseedAgent(kavtest::toEmulatorJson(kavtest::agentSection(partial)));
    }
    // One record by name as the controller holds it; empty when absent.
    QJsonObject heldRecord(const QString& name) { return kavtest::record(service(), name); }

    // A scripted error body (messageId) or, with a body, a bare reply for the
    // next `count` requests under the path.
    void script(int status, const std::string& path, int count = -1, const std::string& method = "",
                const std::string& messageId = "Base.1.0.InternalError")
    {
        addFault(keloemu::RedfishFault::Status, status, path, count, method, messageId, std::string());
    }
    void scriptReply(int status, const std::string& body, const std::string& path, int count = -1,
                     const std::string& method = "")
    {
        addFault(keloemu::RedfishFault::Reply, status, path, count, method, std::string(), body);
    }

    int retries() const { return log->count(QStringLiteral("REST call failed, wait 2 seconds before retrying")); }

    std::unique_ptr<kavtest::LogCapture> log;

private:
    void addFault(keloemu::RedfishFault::Kind kind, int status, const std::string& path, int count,
                  const std::string& method, const std::string& messageId, const std::string& body)
    {
        keloemu::RedfishFault f;
        f.kind = kind;
        f.status = status;
        f.pathPrefix = path;
        f.count = count;
        f.method = method;
        if (!messageId.empty())
            f.messageId = messageId;
        f.body = body;
        service().addFault(f);
    }

    std::unique_ptr<CRISAdapter> m_adapter;
};

} // namespace resttest
