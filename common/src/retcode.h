#pragma once
// Result of commands and adapters. A plain integer enumeration: values travel
// by number (exit statuses, records on the controller), so never renumber.
// Codes that reach the controller are named after their message identifier.
enum RetCode : int
{
    RC_NoError = 0,
    RC_Failure = 1,
    RC_NotAllowed = 14,        // refused by a command's state check
    RC_InvalidSetValue = 15,   // a setting value refused by the set command
    RC_NothingToDo = 27,       // nothing to do for this request
    RC_GatherlogsEmpty = 60,   // the gathered log archive is empty
    RC_ChunkCountFileFailed = 61, // the chunk-count file cannot be made
    RC_ChunkUploadFailed = 62, // a chunk of the log archive was not uploaded
    RC_DriverMissing = 121,    // controller channel driver missing
    RC_AccessDenied = 122,     // controller channel access denied

    RC_ComponentFailedToDeploy = 7,
    RC_StateChangedInServerSettings = 16,
    RC_Success = 33,
    RC_ClearStagingFailed = 34,
    RC_InvalidBaselineUri = 35,
    RC_InvalidBaselineUriDetail = 36,
    RC_InsufficientDiskSpace = 37,
    RC_InsufficientDiskSpaceDetail = 38,
    RC_VirtualMediaMountingFailed = 39,
    RC_VirtualMediaBusy = 40,
    RC_BaselineUriIsNotAnZRX = 42,
    RC_BaselineUriIsNotAnZRXDetail = 43,
    RC_FileCopyError = 44,
    RC_NORVDAKExecutionError = 45,
    RC_NORVDAKInventoryFailed = 46,
    RC_NORVDAKDeploymentFailed = 47,
    RC_NORVDAKVersionMismatch = 48,
    RC_DakRunningInstanceFound = 49,
    RC_StagingDirectoryValidationFailed = 50,
    RC_StagingDirectoryValidationFailedDetail = 51,
    RC_StagingDirectoryCreationFailed = 52,
    RC_StagingDirectoryCreationFailedDetail = 53,
    RC_StagingTimeOutOccurred = 54,
    RC_RebootError = 55,
    RC_RecoveryStageFailed = 56,
    RC_RecoveryDeployFailed = 57,
    RC_UnknownDataInNORVServerSettings = 58,
    RC_ScheduleMissed = 63,
    RC_UnsupportedModeForSchedule = 64,
    RC_InvalidScheduleTime = 65,
    RC_StagedInOnDemandMode = 66,
    RC_StagedInAutoMode = 67,
    RC_DeployedInOnDemandMode = 68,
    RC_DeployedInAutoMode = 69,
    RC_RetryStageAtScheduleTime = 70,
    RC_DAKSecurityVerficationFailed = 72,
    RC_ActivationFailed = 73,
    RC_ActivationFailedDetail = 74,
    RC_ActivationFailedDueToMissingFiles = 75,
    RC_DAKDebrandedVersion = 76,
    RC_DAKPreviousVersion = 77,
    RC_InstallFailedDueToMissingFiles = 78,
    RC_CompSecurityVerficationFailed = 79,
    RC_RebootDetectionFailed = 80,
    RC_KeloQueuedUpdatePending = 83,
    RC_KeloQueuedUpdateRebootRequired = 84,
    RC_KeloQueuedUpdateInProgress = 85,
    RC_KeloQueuedUpdateCompleted = 86,
    RC_LegacyAndKeloQueuedUpdatesRequested = 87,
    RC_KeloQueuedUpdateDisabled = 88,
    RC_DAKExecutionError = 98,
    RC_DAKInventoryFailed = 99,
    RC_DAKDeploymentFailed = 100,
    RC_StagedInOnDemandKeloQueuedMode = 101,
    RC_StagedInAutoKeloQueuedMode = 102,
    RC_DeployedInOnDemandKeloQueuedMode = 103,
    RC_DeployedInAutoKeloQueuedMode = 104,
    RC_DAKVersionMismatchInHighSecurityMode = 105,
    RC_SystemNotInMaintenanceMode = 106,
    RC_FailedDependencyComponent = 108,
    RC_NoAdditionalMessage = 109, // no message id: stands for no additional message
    RC_RebootCouldNotBeHonored = 110,
    RC_PendingRequestAccepted = 111,
    RC_VirtualMediaMountSuccesfull = 112,
    RC_VirtualMediaMountRetry = 113,
    RC_CopyingRequiredFiles = 114,
    RC_LaunchDAKStaging = 115,
    RC_LaunchDAKInstall = 116,
    RC_LaunchDAKVerify = 117,
    RC_StageComponent = 118,
    RC_VerifyStagedFiles = 119,
    RC_RebootingSystem = 120,
    RC_ComponentUptoDate = 123,
};

class QString;

// The bare message identifier of a result code ("Success" for 33), or the
// empty text for a code without one. Defined by the agent (src/retcode.cpp);
// the table-drop program has no use for it.
QString convertRetCodeToMessageID(RetCode code);
