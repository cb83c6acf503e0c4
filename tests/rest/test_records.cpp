// The record classes: names, the system inventory's identity by server
// generation, deep clones that keep their class, and the one registered
// persisted class.
#include <gtest/gtest.h>

#include <QStringList>

#include <memory>

#include "global.h"
#include "kavkelodetails.h"
#include "kelotaskqueuens.h"
#include "norvtoolsdeployresultns.h"
#include "norvtoolsns.h"
#include "norvtoolssettingsns.h"
#include "norvtoolssysteminventoryns.h"
#include "operatingsystemsettingsns.h"
#include "qxtasksettingsns.h"
#include "tasksettingsns.h"

namespace {

template <class T>
void expectClassShape(const char* name)
{
    SCOPED_TRACE(name);
    T record;
    EXPECT_EQ(record.getName(), QLatin1String(name));
    record.amm(QStringLiteral("Mode"), QStringLiteral("ondemand"));
    HSharedPtr child(new CHIntent(QStringLiteral("RebootOptions")));
    child->amm(QStringLiteral("Action"), QStringLiteral("Always"));
    record.amm(QStringLiteral("RebootOptions"), child, true);
    std::unique_ptr<CHIntent> copy(record.clone());
    ASSERT_NE(dynamic_cast<T*>(copy.get()), nullptr);
    bool ok = false;
    HSharedPtr copied = copy->gh(QStringLiteral("RebootOptions"), ok);
    ASSERT_TRUE(copied);
    copied->amm(QStringLiteral("Action"), QStringLiteral("Never"));
    copy->amm(QStringLiteral("Mode"), QStringLiteral("autodeploy"));
    EXPECT_EQ(record.gh(QStringLiteral("RebootOptions"), ok)->gs(QStringLiteral("Action"), ok),
              QStringLiteral("Always"));
    EXPECT_EQ(record.gs(QStringLiteral("Mode"), ok), QStringLiteral("ondemand"));
    std::unique_ptr<CHIntent> fresh(record.instance());
    ASSERT_NE(dynamic_cast<T*>(fresh.get()), nullptr);
    EXPECT_EQ(fresh->getName(), QLatin1String(name));
    EXPECT_FALSE(fresh->hasMember(QStringLiteral("Mode")));
}

TEST(RecordClasses, NamesAndDeepClonesThatKeepTheirClass)
{
    expectClassShape<CNorvToolsNS>("CNorvToolsNS");
    expectClassShape<CNorvToolsSettingsNS>("CNorvToolsSettingsNS");
    expectClassShape<CTaskSettingsNS>("CTaskSettingsNS");
    expectClassShape<CQXTaskSettingsNS>("CQXTaskSettingsNS");
    expectClassShape<COperatingSystemSettingsNS>("COperatingSystemSettingsNS");
    expectClassShape<CKELOTaskQueueNS>("CKELOTaskQueueNS");
    expectClassShape<CNorvToolsDeployResultNS>("CNorvToolsDeployResultNS");
}

TEST(RecordClasses, SystemInventoryIdentityByGeneration)
{
    const bool saved = CGlobal::g_isRyn10orHigher;
    CGlobal::g_isRyn10orHigher = false;
    EXPECT_TRUE(CNorvToolsSystemInventoryNS().getMemberList().isEmpty());
    CGlobal::g_isRyn10orHigher = true;
    CNorvToolsSystemInventoryNS inventory;
    QStringList members = inventory.getMemberList();
    members.sort();
    EXPECT_EQ(members, (QStringList{QStringLiteral("@odata.context"), QStringLiteral("@odata.id")}));
    bool ok = false;
    EXPECT_EQ(inventory.gs(QStringLiteral("@odata.id"), ok),
              QStringLiteral("/redfish/v1/Systems/1/norvkav/systeminventory/"));
    EXPECT_EQ(inventory.gs(QStringLiteral("@odata.context"), ok), QStringLiteral("/redfish/v1/$metadata#kav.kav/"));
    CGlobal::g_isRyn10orHigher = saved;
}

TEST(RecordClasses, CredentialsRecordIsTheRegisteredOne)
{
    CKAVKeloDetails details;
    QStringList members = details.getMemberList();
    members.sort();
    EXPECT_EQ(members, (QStringList{"attachable_id", "attachable_type", "created_at", "h_id", "keloname", "passphrase",
                                    "password", "providertype", "update_at", "username"}));
    bool ok = false;
    EXPECT_EQ(details.gs(QStringLiteral("keloname"), ok), QStringLiteral("localkelo"));
    EXPECT_EQ(details.gll(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(details.gll(QStringLiteral("providertype"), ok), 0);
    EXPECT_TRUE(details.isActiveRecord());

    ASSERT_TRUE(CHIntent::isClassRegistered(QStringLiteral("CKAVKeloDetails")));
    const HSharedPtr prototype = CHIntent::getRegisteredClass(QStringLiteral("CKAVKeloDetails"));
    EXPECT_NE(dynamic_cast<CKAVKeloDetails*>(prototype.data()), nullptr);
    // A second registration under the name changes nothing.
    CHIntent::registerClass(QStringLiteral("CKAVKeloDetails"), HSharedPtr(new CNorvToolsNS()));
    EXPECT_EQ(CHIntent::getRegisteredClass(QStringLiteral("CKAVKeloDetails")), prototype);
    for (const char* other : {"CNorvToolsNS", "CNorvToolsSettingsNS", "CNorvToolsSystemInventoryNS", "CTaskSettingsNS"})
        EXPECT_FALSE(CHIntent::isClassRegistered(QLatin1String(other))) << other;
}

} // namespace
