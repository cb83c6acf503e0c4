// The result-code table: what the agent writes into its records on the
// controller is the message identifier of its message registry, not the number.
#include <QString>

#include "constants.h"
#include "global.h"
#include "retcode.h"

namespace {

const int kFirstCode = 7;
const int kLastCode = 123;

// Indexed by code - 7; an empty entry is a code without an identifier.
const char* const kMessageIds[kLastCode - kFirstCode + 1] = {
    /*   7 */ "ComponentFailedToDeploy", "", "", "", "", "", "", "", "",
    /*  16 */ "StateChangedInServerSettings", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    /*  33 */ "Success",
    /*  34 */ "ClearStagingFailed",
    /*  35 */ "InvalidBaselineUri",
    /*  36 */ "InvalidBaselineUriDetail",
    /*  37 */ "InsufficientDiskSpace",
    /*  38 */ "InsufficientDiskSpaceDetail",
    /*  39 */ "VirtualMediaMountingFailed",
    /*  40 */ "VirtualMediaBusy",
    /*  41 */ "",
    /*  42 */ "BaselineUriIsNotAnZRX",
    /*  43 */ "BaselineUriIsNotAnZRXDetail",
    /*  44 */ "FileCopyError",
    /*  45 */ "NORVDAKExecutionError",
    /*  46 */ "NORVDAKInventoryFailed",
    /*  47 */ "NORVDAKDeploymentFailed",
    /*  48 */ "NORVDAKVersionMismatch",
    /*  49 */ "DakRunningInstanceFound",
    /*  50 */ "StagingDirectoryValidationFailed",
    /*  51 */ "StagingDirectoryValidationFailedDetail",
    /*  52 */ "StagingDirectoryCreationFailed",
    /*  53 */ "StagingDirectoryCreationFailedDetail",
    /*  54 */ "StagingTimeOutOccurred",
    /*  55 */ "RebootError",
    /*  56 */ "RecoveryStageFailed",
    /*  57 */ "RecoveryDeployFailed",
    /*  58 */ "UnknownDataInNORVServerSettings",
    /*  59 */ "", "", "", "",
    /*  63 */ "ScheduleMissed",
    /*  64 */ "UnsupportedModeForSchedule",
    /*  65 */ "InvalidScheduleTime",
    /*  66 */ "StagedInOnDemandMode",
    /*  67 */ "StagedInAutoMode",
    /*  68 */ "DeployedInOnDemandMode",
    /*  69 */ "DeployedInAutoMode",
    /*  70 */ "RetryStageAtScheduleTime",
    /*  71 */ "",
    /*  72 */ "DAKSecurityVerficationFailed",
    /*  73 */ "ActivationFailed",
    /*  74 */ "ActivationFailedDetail",
    /*  75 */ "ActivationFailedDueToMissingFiles",
    /*  76 */ "DAKDebrandedVersion",
    /*  77 */ "DAKPreviousVersion",
    /*  78 */ "InstallFailedDueToMissingFiles",
    /*  79 */ "CompSecurityVerficationFailed",
    /*  80 */ "RebootDetectionFailed",
    /*  81 */ "", "",
    /*  83 */ "KeloQueuedUpdatePending",
    /*  84 */ "KeloQueuedUpdateRebootRequired",
    /*  85 */ "KeloQueuedUpdateInProgress",
    /*  86 */ "KeloQueuedUpdateCompleted",
    /*  87 */ "LegacyAndKeloQueuedUpdatesRequested",
    /*  88 */ "KeloQueuedUpdateDisabled",
    /*  89 */ "", "", "", "", "", "", "", "", "",
    /*  98 */ "DAKExecutionError",
    /*  99 */ "DAKInventoryFailed",
    /* 100 */ "DAKDeploymentFailed",
    /* 101 */ "StagedInOnDemandKeloQueuedMode",
    /* 102 */ "StagedInAutoKeloQueuedMode",
    /* 103 */ "DeployedInOnDemandKeloQueuedMode",
    /* 104 */ "DeployedInAutoKeloQueuedMode",
    /* 105 */ "DAKVersionMismatchInHighSecurityMode",
    /* 106 */ "SystemNotInMaintenanceMode",
    /* 107 */ "",
    /* 108 */ "FailedDependencyComponent",
    /* 109 */ "",
    /* 110 */ "RebootCouldNotBeHonored",
    /* 111 */ "PendingRequestAccepted",
    /* 112 */ "VirtualMediaMountSuccesfull",
    /* 113 */ "VirtualMediaMountRetry",
    /* 114 */ "CopyingRequiredFiles",
    /* 115 */ "LaunchDAKStaging",
    /* 116 */ "LaunchDAKInstall",
    /* 117 */ "LaunchDAKVerify",
    /* 118 */ "StageComponent",
    /* 119 */ "VerifyStagedFiles",
    /* 120 */ "RebootingSystem",
    /* 121 */ "", "",
    /* 123 */ "ComponentUptoDate",
};

} // namespace

QString convertRetCodeToMessageID(RetCode code)
{
    QString id;
    const int value = static_cast<int>(code);
    if (value >= kFirstCode && value <= kLastCode)
        id = QLatin1String(kMessageIds[value - kFirstCode]);
    return id;
}

int CGlobal::getRedfishMessageID(RetCode code, QString& out)
{
    const QString registry = QString::fromLatin1(g_isRyn10orHigher ? KavConst::RegistryName : KavConst::RegistryNameOlder).toUpper();
    out = registry + QLatin1Char('.') + QLatin1String(KavConst::RegistryVersion) + QLatin1Char('.')
          + convertRetCodeToMessageID(code);
    return 0;
}
