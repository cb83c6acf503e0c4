#include <gtest/gtest.h>

#include <QMap>

#include "global.h"
#include "retcode.h"
#include "testsupport.h"

namespace {

// The registry's identifiers by code, written out independently of the table
// in the program so that a shifted entry shows.
const QMap<int, QString>& registry()
{
    static const QMap<int, QString> ids = {
        {7, "ComponentFailedToDeploy"}, {16, "StateChangedInServerSettings"}, {33, "Success"},
        {34, "ClearStagingFailed"}, {35, "InvalidBaselineUri"}, {36, "InvalidBaselineUriDetail"},
        {37, "InsufficientDiskSpace"}, {38, "InsufficientDiskSpaceDetail"}, {39, "VirtualMediaMountingFailed"},
        {40, "VirtualMediaBusy"}, {42, "BaselineUriIsNotAnZRX"}, {43, "BaselineUriIsNotAnZRXDetail"},
        {44, "FileCopyError"}, {45, "NORVDAKExecutionError"}, {46, "NORVDAKInventoryFailed"},
        {47, "NORVDAKDeploymentFailed"}, {48, "NORVDAKVersionMismatch"}, {49, "DakRunningInstanceFound"},
        {50, "StagingDirectoryValidationFailed"}, {51, "StagingDirectoryValidationFailedDetail"},
        {52, "StagingDirectoryCreationFailed"}, {53, "StagingDirectoryCreationFailedDetail"},
        {54, "StagingTimeOutOccurred"}, {55, "RebootError"}, {56, "RecoveryStageFailed"},
        {57, "RecoveryDeployFailed"}, {58, "UnknownDataInNORVServerSettings"}, {63, "ScheduleMissed"},
        {64, "UnsupportedModeForSchedule"}, {65, "InvalidScheduleTime"}, {66, "StagedInOnDemandMode"},
        {67, "StagedInAutoMode"}, {68, "DeployedInOnDemandMode"}, {69, "DeployedInAutoMode"},
        {70, "RetryStageAtScheduleTime"}, {72, "DAKSecurityVerficationFailed"}, {73, "ActivationFailed"},
        {74, "ActivationFailedDetail"}, {75, "ActivationFailedDueToMissingFiles"}, {76, "DAKDebrandedVersion"},
        {77, "DAKPreviousVersion"}, {78, "InstallFailedDueToMissingFiles"}, {79, "CompSecurityVerficationFailed"},
        {80, "RebootDetectionFailed"}, {83, "KeloQueuedUpdatePending"}, {84, "KeloQueuedUpdateRebootRequired"},
        {85, "KeloQueuedUpdateInProgress"}, {86, "KeloQueuedUpdateCompleted"},
        {87, "LegacyAndKeloQueuedUpdatesRequested"}, {88, "KeloQueuedUpdateDisabled"}, {98, "DAKExecutionError"},
        {99, "DAKInventoryFailed"}, {100, "DAKDeploymentFailed"}, {101, "StagedInOnDemandKeloQueuedMode"},
        {102, "StagedInAutoKeloQueuedMode"}, {103, "DeployedInOnDemandKeloQueuedMode"},
        {104, "DeployedInAutoKeloQueuedMode"}, {105, "DAKVersionMismatchInHighSecurityMode"},
        {106, "SystemNotInMaintenanceMode"}, {108, "FailedDependencyComponent"}, {110, "RebootCouldNotBeHonored"},
        {111, "PendingRequestAccepted"}, {112, "VirtualMediaMountSuccesfull"}, {113, "VirtualMediaMountRetry"},
        {114, "CopyingRequiredFiles"}, {115, "LaunchDAKStaging"}, {116, "LaunchDAKInstall"},
        {117, "LaunchDAKVerify"}, {118, "StageComponent"}, {119, "VerifyStagedFiles"}, {120, "RebootingSystem"},
        {123, "ComponentUptoDate"},
    };
    return ids;
}

TEST(MessageIds, EveryCodeMapsToItsIdentifierOrNothing)
{
    // Holes inside the range and everything outside it have no identifier.
    for (int code = -300; code <= 300; ++code)
        EXPECT_EQ(convertRetCodeToMessageID(static_cast<RetCode>(code)), registry().value(code)) << code;
    for (int code : {0, 1, 6, 8, 14, 41, 59, 71, 82, 97, 107, 109, 121, 122, 124, -7})
        EXPECT_TRUE(convertRetCodeToMessageID(static_cast<RetCode>(code)).isEmpty()) << code;
    EXPECT_EQ(convertRetCodeToMessageID(RC_Success), QStringLiteral("Success"));
    EXPECT_EQ(convertRetCodeToMessageID(RC_ComponentUptoDate), QStringLiteral("ComponentUptoDate"));
    // The named result codes carry the number of their identifier.
    EXPECT_EQ(convertRetCodeToMessageID(RC_VirtualMediaMountSuccesfull), QStringLiteral("VirtualMediaMountSuccesfull"));
    EXPECT_EQ(convertRetCodeToMessageID(RC_UnknownDataInNORVServerSettings), QStringLiteral("UnknownDataInNORVServerSettings"));
}

TEST(MessageIds, PrefixFollowsTheServerGeneration)
{
    struct Case { bool ryn10; int code; const char* text; };
    const Case cases[] = {
        {true, 33, "KAV.2.4.0.Success"},
        {false, 33, "NORVKAV.2.4.0.Success"},
        {true, 0, "KAV.2.4.0."},
        {false, 0, "NORVKAV.2.4.0."},
        {true, 123, "KAV.2.4.0.ComponentUptoDate"},
        {false, 7, "NORVKAV.2.4.0.ComponentFailedToDeploy"},
        {false, 122, "NORVKAV.2.4.0."},
        {true, -1, "KAV.2.4.0."},
    };
    EXPECT_TRUE(CGlobal::g_isRyn10orHigher);
    for (const Case& c : cases) {
        CGlobal::g_isRyn10orHigher = c.ryn10;
        QString out = QStringLiteral("old");
        EXPECT_EQ(CGlobal::getRedfishMessageID(static_cast<RetCode>(c.code), out), 0);
        EXPECT_EQ(out, QLatin1String(c.text));
    }
    CGlobal::g_isRyn10orHigher = true;
}

} // namespace
