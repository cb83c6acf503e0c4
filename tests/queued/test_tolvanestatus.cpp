// The status command of the controller-queued mode against the emulated
// controller: the status block, then the inventory report built from the
// expanded update task queue and component repository.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <json/json.h>

#include <memory>
#include <string>

#include "rest_fixture.h"
#include "risinterface.h"
#include "tolvanestatuscommandexecutor.h"

namespace {

const char* const kQueue = "/redfish/v1/UpdateService/UpdateTaskQueue";
const char* const kRepository = "/redfish/v1/UpdateService/ComponentRepository";

// A report line as the operator reads it: label filled with "." and value
// with blanks, to 40 characters each.
QString row(const char* label, const char* value)
{
    return QString::fromUtf8(label).leftJustified(40, QLatin1Char('.')) + QStringLiteral(": ")
        + QString::fromUtf8(value).leftJustified(40, QLatin1Char(' ')) + QLatin1Char('\n');
}

QString header(int queued, int agent, int uefi, int controller, const char* reboot)
{
    return QStringLiteral("\n--------------------\n[ INVENTORY REPORT ]\n--------------------\n\n")
        + row("ComponentCountInKeloTaskQueue", QByteArray::number(queued)) + row("KAVUpdateableComponents", QByteArray::number(agent))
        + row("UEFIUpdateableComponents", QByteArray::number(uefi))
        + row("KeloUpdateableComponents", QByteArray::number(controller)) + row("RebootRequiredAfterDeploy", reboot);
}

QString section(int n, const char* file, const char* name, const char* reboot, const char* version, const char* state,
                const char* criticality, const char* updatableBy)
{
    return QStringLiteral("\nComponent %1)\n\n").arg(n) + row("ComponentFileName", file) + row("ComponentName", name)
        + row("RebootRequired", reboot) + row("VersionInKeloTaskQueue", version) + row("State", state)
        + row("Criticality", criticality) + row("UpdatableBy", updatableBy);
}

Json::Value collection(const char* path, const std::string& members)
{
    Json::Value v;
    std::string error;
    const std::string text = std::string(R"({"@odata.id": ")") + path + R"(", "Members": )" + members + "}";
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &error)) << error;
    v["Members@odata.count"] = v["Members"].size();
    return v;
}

class TolvaneStatusTest : public resttest::RestTest
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test_tolvanestatus";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }

    void SetUp() override
    {
        RestTest::SetUp();
        if (HasFatalFailure())
            return;
        seedRecords(R"({
 "norvkav": {"OperationRequestor": "OS Administrator", "StagingDirectory": "/var/tmp/kav/stagingdirectory",
  "Mode": "autodeploy", "PollingIntervalInMinutes": 30, "Verify": "noAutoVerify"},
 "settings": {"RequestStatus": "Idle", "UriBaseline": "None", "UriBaselineVersion": "", "EnableKeloQueuedUpdates": true,
  "OperationMode": "Online", "MessageID": "", "DirectDeploy": false, "AdditionalMessageIDs": []}})");
    }

    // The inventory report the command printed after the status block.
    QString run(RetCode* result)
    {
        CRISInterface view(adapter(), false);
        CTolvaneStatusCommandExecutor executor(false, false, view, false, false, adapter());
        testing::internal::CaptureStdout();
        *result = executor.execute();
        const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
        const int at = out.indexOf(QStringLiteral("\n--------------------\n[ INVENTORY REPORT ]"));
        EXPECT_GT(at, 0) << out.toStdString();
        EXPECT_TRUE(out.left(at).contains(QStringLiteral("Task Status"))) << "the status block comes first";
        return at < 0 ? out : out.mid(at);
    }
};

TEST_F(TolvaneStatusTest, InventoryOfTheQueueAndTheRepository)
{
    struct Case {
        const char* name;
        std::string queue;      // members; empty: the GET fails
        std::string repository;
        QString expected;
    } cases[] = {
        {"mixed queue",
         R"([
  {"Command": "ApplyUpdate", "Filename": "nic.fwpkg", "Name": "NIC firmware", "State": "Pending",
   "UpdatableBy": ["RuntimeAgent", "Bmc"]},
  {"Command": "applyupdate", "Filename": "drv.vmexe", "Name": "Driver", "State": "Complete",
   "UpdatableBy": "RuntimeAgent"},
  {"Command": "ResetServer", "Filename": "reset", "Name": "Reset", "State": "Pending", "UpdatableBy": ["RuntimeAgent"]},
  {"Command": "ApplyUpdate", "Filename": "bios.bin", "Name": "System ROM", "State": "Pending",
   "UpdatableBy": ["runtimeagent", "Uefi"]},
  {"Command": "Wait", "Filename": "", "Name": "Wait", "State": "Pending", "UpdatableBy": ["Bmc"]},
  {"Command": "ApplyUpdate", "Filename": "nic.fwpkg", "Name": "NIC firmware again", "State": "Exception",
   "UpdatableBy": ["Bmc"]},
  {"Command": "ApplyUpdate", "Filename": "unlisted.zip", "Name": "Unlisted", "State": "Pending", "UpdatableBy": []}
 ])",
         R"([
  {"Filename": "nic.fwpkg", "Version": "1.2", "Criticality": "Critical", "Activates": "IMMEDIATELY"},
  {"Filename": "drv.vmexe", "Version": "3.0", "Criticality": "Recommended", "Activates": "Immediately"},
  {"Filename": "bios.bin", "Version": "2.10", "Criticality": "Optional"},
  {"Filename": "other.zip", "Version": "9", "Criticality": "Optional", "Activates": "AfterReboot"}
 ])",
         header(5, 2, 1, 2, "yes")
             + section(1, "nic.fwpkg", "NIC firmware again", "no", "1.2", "Exception", "Critical", "Bmc")
             + section(2, "drv.vmexe", "Driver", "no", "3.0", "Complete", "Recommended", "RuntimeAgent")
             + section(3, "bios.bin", "System ROM", "yes", "2.10", "Pending", "Optional", "runtimeagent,Uefi")
             + section(4, "nic.fwpkg", "NIC firmware again", "no", "1.2", "Exception", "Critical", "Bmc")
             + section(5, "unlisted.zip", "Unlisted", "", "", "Pending", "", "")},
        {"no reboot needed",
         R"([{"Command": "ApplyUpdate", "Filename": "a.zip", "Name": "A", "State": "Pending", "UpdatableBy": ["Uefi", "Bmc"]}])",
         R"([{"Filename": "a.zip", "Version": "1", "Criticality": "Critical", "Activates": "immediately"}])",
         header(1, 0, 1, 1, "no") + section(1, "a.zip", "A", "no", "1", "Pending", "Critical", "Uefi,Bmc")},
        {"unreadable queue", "",
         R"([{"Filename": "a.zip", "Version": "1", "Criticality": "Critical", "Activates": "AfterReboot"}])",
         header(0, 0, 0, 0, "no")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().clearFaults();
        if (c.queue.empty())
            script(500, kQueue);
        else
            service().setResource(kQueue, collection(kQueue, c.queue));
        service().setResource(kRepository, collection(kRepository, c.repository));
        log->clear();
        RetCode result = RC_Failure;
        EXPECT_EQ(run(&result), c.expected);
        EXPECT_EQ(result, RC_NoError);
    }
}

// A repository entry no queue item names is no fault and is logged as such;
// a queued component the repository lacks is the error. A repository that
// cannot be read accuses no component.
TEST_F(TolvaneStatusTest, RepositoryEntriesOutsideTheQueueAreInformationAndMissingOnesErrors)
{
    const QString missing = QStringLiteral(
        "The component mentioned in the update queue is not present in the component repository");
    auto logged = [this](const char* level, const QString& message) {
        return log->text().contains(QRegularExpression(QStringLiteral("^\\[%1\\] :: [^\\n]* :: %2$")
                                                           .arg(QLatin1String(level), QRegularExpression::escape(message)),
                                                       QRegularExpression::MultilineOption));
    };
    service().setResource(kQueue, collection(kQueue, R"([{"Command": "ApplyUpdate", "Filename": "q.zip", "Name": "Q",
        "State": "Pending", "UpdatableBy": ["RuntimeAgent"]}])"));
    service().setResource(kRepository, collection(kRepository, R"([{"Filename": "x.zip", "Activates": "AfterReboot"},
        {"Filename": "y.zip"}])"));
    RetCode result = RC_Failure;
    EXPECT_EQ(run(&result), header(1, 1, 0, 0, "no") + section(1, "q.zip", "Q", "", "", "Pending", "", "RuntimeAgent"));
    for (const char* file : {"x.zip", "y.zip"})
        EXPECT_TRUE(logged("INFO", QStringLiteral("Component repository entry %1: no update queue item names it")
                                       .arg(QLatin1String(file))))
            << file << "\n" << log->text().toStdString();
    EXPECT_TRUE(logged("ERROR", missing + QStringLiteral(": q.zip"))) << log->text().toStdString();
    EXPECT_EQ(log->count(missing), 1) << "only the queued component is named missing";

    log->clear();
    script(500, kRepository);
    EXPECT_EQ(run(&result), header(1, 1, 0, 0, "no") + section(1, "q.zip", "Q", "", "", "Pending", "", "RuntimeAgent"));
    EXPECT_EQ(log->count(missing), 0) << log->text().toStdString();
}

} // namespace
