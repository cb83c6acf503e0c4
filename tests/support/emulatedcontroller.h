#pragma once
// The controller emulator in-process on the current seam root (a
// kavtest::TempRoot must exist first), with the channel library's security
// layer off: what the agent's records live on in the suites that run the
// agent's classes. seed() and record() are the one way to put the agent's
// records there and read them back (see doc/channel-and-emulator.md).
// Suites using it link kav_emulator.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <sstream>
#include <string>

#include "emu_plugins.h"
#include "emu_redfish.h"
#include "kelo_emulator.h"
#include "knal.h"
#include "knal_security.h"
#include "testsupport.h"

namespace kavtest {

Json::Value toEmulatorJson(const QByteArray& text);
QByteArray fromEmulatorJson(const Json::Value& value);

// One record by name on a Redfish service of the emulator (laid over the
// least valid one, see agentSection); the agent becomes registered.
inline void seedRecord(keloemu::RedfishService& service, const QString& name, const QByteArray& partial)
{
    const Json::Value section = toEmulatorJson(agentSection("{\"" + name.toUtf8() + "\": " + partial + "}"));
    service.setAgentRegistered(true);
    service.setResource(keloemu::RedfishService::agentRecordPath(name.toStdString()), section["records"][name.toStdString()]);
}

// The record by name as the service holds it; empty when absent.
inline QJsonObject record(keloemu::RedfishService& service, const QString& name)
{
    return QJsonDocument::fromJson(fromEmulatorJson(service.agentRecord(name.toStdString()))).object();
}

// A fault answering `status` with an error body to `method` requests under
// `pathPrefix`, `count` times (-1: until cleared).
inline keloemu::RedfishFault statusFault(int status, const std::string& pathPrefix, const std::string& method,
                                         int count = -1)
{
    keloemu::RedfishFault f;
    f.kind = keloemu::RedfishFault::Status;
    f.status = status;
    f.pathPrefix = pathPrefix;
    f.method = method;
    f.count = count;
    return f;
}

class EmulatedController
{
public:
    EmulatedController()
    {
        m_emu = std::make_unique<keloemu::Emulator>();
        std::string error;
        m_started = m_emu->start(&error);
        EXPECT_TRUE(m_started) << error;
        KnalInitialize(nullptr);
        KnalDisableSecurity();
    }
    ~EmulatedController()
    {
        if (m_started)
            m_emu->stop();
        KnalTerminate();
    }
    EmulatedController(const EmulatedController&) = delete;
    EmulatedController& operator=(const EmulatedController&) = delete;

    keloemu::Emulator& emulator() { return *m_emu; }
    keloemu::RedfishService& redfish() { return keloemu::redfishService(*m_emu); }

    // Replaces the agent's records with these (kavtest::agentSection: the
    // agent registered, its own records over the initial ones).
    void seed(const QByteArray& partial)
    {
        m_seeded = partial;
        redfish().reseedAgent(toJson(agentSection(partial)));
    }
    // The text of the last seed().
    QByteArray seeded() const { return m_seeded; }
    // Sets one record (laid over the least valid one, as seed() does) and
    // leaves the others; the agent becomes registered.
    void seedRecord(const QString& name, const QByteArray& partial) { kavtest::seedRecord(redfish(), name, partial); }
    // The record by name as the controller holds it; empty when absent.
    QJsonObject record(const QString& name) { return kavtest::record(redfish(), name); }
    // Every record the controller holds, by name, as JSON text.
    QByteArray allRecords() { return fromEmulatorJson(redfish().agentRecords()["records"]); }

    static Json::Value toJson(const QByteArray& text) { return toEmulatorJson(text); }
    static QByteArray fromJson(const Json::Value& value) { return fromEmulatorJson(value); }

private:
    std::unique_ptr<keloemu::Emulator> m_emu;
    bool m_started = false;
    QByteArray m_seeded;
};

inline Json::Value toEmulatorJson(const QByteArray& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string error;
    std::istringstream in(text.toStdString());
    Json::parseFromStream(builder, in, &value, &error);
    return value;
}

inline QByteArray fromEmulatorJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return QByteArray::fromStdString(Json::writeString(builder, value));
}

} // namespace kavtest
