// The small commands' own decisions: the key import's gate over its
// parameter records.
#include <gtest/gtest.h>

#include "importkeyscommandexecutor.h"
#include "securityutilitylinux.h"
#include "settingsfixture.h"

namespace {

class SmallCommandsTest : public settingstest::SettingsTest
{ };

TEST_F(SmallCommandsTest, KeyImportTakesTheLastNonEmptyFolderAndRefusesWhileInstalling)
{
    const struct
    {
        const char* what;
        const char* state;
        QString parameters;
        bool allowed;
        const char* folder;
        const char* console;
    } cases[] = {
        {"the last non-empty value wins", "Idle", QStringLiteral("IMPORTKEYS=/a,IMPORTKEYS=/b,IMPORTKEYS="), true, "/b",
         ""},
        {"no folder", "Idle", QStringLiteral("IMPORTKEYS="), false, "", ""},
        {"no parameter", "Staged", QString(), false, "", ""},
        {"installing", "installing", QStringLiteral("IMPORTKEYS=/a"), false, "/a",
         "The Import of public keys has failed since the status is Installing.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seed([&](CHIntent&, CHIntent& settings) {
            settings.amm(QStringLiteral("RequestStatus"), QLatin1String(c.state));
        });
        CImportKeysCommandExecutor keys(false, false, records(),
                                        QSharedPointer<CSecurityUtilityLinux>(new CSecurityUtilityLinux()),
                                        factorytest::params(c.parameters));
        shelltest::StdoutCapture capture;
        EXPECT_EQ(keys.isCommandAllowed(), c.allowed);
        EXPECT_EQ(keys.keyDirectory(), QLatin1String(c.folder));
        EXPECT_EQ(capture.text(), QLatin1String(c.console));
        if (c.allowed)
            continue;
        // A refused run names the structure as well and imports nothing.
        shelltest::StdoutCapture run;
        EXPECT_EQ(keys.execute(), RC_Failure);
        EXPECT_TRUE(run.text().endsWith(
            QStringLiteral("The Import of public keys has failed. The command was not structured correctly.\n")))
            << run.text().toStdString();
    }
}

} // namespace
