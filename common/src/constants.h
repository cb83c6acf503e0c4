#pragma once
// Shared string constants: paths, version texts, member names and option words
// used by more than one part of the system. Absolute host paths here are the
// production paths; map them through CSysRoot::path() before use.

namespace KavConst {

// Versions
inline constexpr const char* BuildVersion = "2.4.0.0.\"42\".2613.x64";
inline constexpr const char* DatabaseVersion = "2.4.0.0";
inline constexpr const char* DatabaseFolder = "2_4_0_0";
inline constexpr const char* RegistryVersion = "2.4.0";
// The agent's own version, as numbers.
inline constexpr int VersionMajor = 2;
inline constexpr int VersionMinor = 4;
inline constexpr int VersionPatch = 0;

// Message registry names (upper-cased in message ids): generation 10 and later, older servers.
inline constexpr const char* RegistryName = "kav";
inline constexpr const char* RegistryNameOlder = "norvkav";

// Logging: application names of the numbered log files ("%1_%2.log"), the
// main file's title and the global logger's name.
inline constexpr const char* LogAppName = "kav";
inline constexpr const char* LogServiceAppName = "kavservice";
inline constexpr const char* LogFileNamePattern = "%1_%2.log";
inline constexpr const char* MainLogTitle = "KAV Log";
inline constexpr const char* GlobalLoggerName = "Global";
inline constexpr const char* EngineSubdirName = "kav";
inline constexpr const char* StagingDirName = "stagingdirectory";

// Host paths
inline constexpr const char* EngineTmpDir = "/var/tmp/kav";
inline constexpr const char* EngineTmpParent = "/var/tmp";
inline constexpr const char* TmpPath = "/tmp";
inline constexpr const char* OldInstallParent = "/opt/norv";
inline constexpr const char* OldInstallDirName = "norvkav";

// --- host services ---
inline constexpr const char* PidFile = "/var/run/kavd.pid";
// One agent process at a time: private files of the working directory.
inline constexpr const char* ServiceInstanceLockFile = "kavservice.lock";
inline constexpr const char* WorkLockFile = "kavwork.lock";
// One registration with the controller at a time, and the count of them.
inline constexpr const char* RegistrationLockFile = "kavregister.lock";
// Records of launched programs that may outlive the agent process (pid and
// start time), private files of the working directory.
inline constexpr const char* UpdateManagerRecordFile = "updatemanager.pid";
inline constexpr const char* QueuedInstallRecordFile = "queuedinstall.pid";
// The queue item the agent works on: its installer's launch and an outcome
// the controller has not taken yet.
inline constexpr const char* QueuedItemRecordFile = "queueditem.json";
inline constexpr int WorkLockWaitMs = 60000;
inline constexpr const char* WorkLockBusyText = "Another KAV operation is in progress, please retry the command later.";
inline constexpr const char* VMediaMountPoint = "/media/norvkavvmediaiso";
inline constexpr const char* CdromInfoFile = "/proc/sys/dev/cdrom/info";
inline constexpr const char* SysBlockDir = "/sys/block";
inline constexpr const char* VirtualDvdModel = "Virtual DVD-ROM";
// Vendor texts of the controller's virtual drive: the maker's initials, its
// short name, the controller's product name, and the generic "BMC".
inline constexpr const char* VMediaVendors[] = {"NV", "Norv", "Kelo", "BMC"};
inline constexpr const char* OSName = "VMware ESXi";
inline constexpr const char* REGEX_PRODUCT_NAME = "Product Name: *(.+)";
inline constexpr const char* REGEX_SYSTEM_GENERATION = "(Ryn\\s*\\d+)";
// PCI ids of the generation probe, in the probe's order: maker's vendor id,
// controller host interface device id, maker's subsystem vendor id and the
// subsystem id of the generation-10 controller.
inline constexpr const char* PciVendorId = "7a3e";
inline constexpr const char* PciHostInterfaceDeviceId = "0c5d";
inline constexpr const char* PciSubsystemVendorId = "7a3f";
inline constexpr const char* PciGen10SubsystemId = "1a10";
// Names of the update manager's service process, checked in this order.
inline constexpr const char* DakServiceNames[] = {"norvdak_service_x86", "dak_service_x86",
                                                  "norvdak_service_x64", "dak_service_x64"};
inline constexpr const char* KavProgramName = "kav";
inline constexpr const char* KnalDriverPackage = "kelo";
inline constexpr const char* MetadataZip = "metadata.zip";
inline constexpr const char* DakBuildFilePattern = "*dak???_b*.txt";
// Limits of zip extraction: the sum of all entries' uncompressed sizes.
inline constexpr long long ZipMaxExtractedBytes = 16LL * 1024 * 1024 * 1024;
// Free space an extraction leaves on the target's file system, for the host
// and the tools that run after it: 5 % of the file system, within these bounds.
inline constexpr int ZipReservePercent = 5;
inline constexpr long long ZipReserveMinBytes = 64LL * 1024 * 1024;
inline constexpr long long ZipReserveMaxBytes = 2LL * 1024 * 1024 * 1024;
// Time-out for host tools that the probes run (ms).
inline constexpr int HostToolTimeoutMs = 300000;

// --- update manager ---
// Program files of the branded and the debranded build, in its "x64" folder,
// and its companion files.
inline constexpr const char* NORVDAKBINARY = "norvdak_bin_x64";
inline constexpr const char* NORVDAKBINARY_DEBRANDED = "dak_bin_x64";
inline constexpr const char* GATHERLOGS_SCRIPT = "gatherlogs.sh";
inline constexpr const char* KELOCFGNAME = "kelocfg";
inline constexpr const char* KELOCFGDLLNAME = "libkelocfg64.so";
inline constexpr const char* NORVDAKDROPTABLE = "norvdak_drop_table_x64";
inline constexpr const char* NORVDAKDROPTABLE_DEBRANDED = "dak_drop_table_x64";
inline constexpr const char* NORVDAKMIGRATION = "norvdak_migration_x64";
inline constexpr const char* NORVDAKMIGRATION_DEBRANDED = "dak_migration_x64";
inline constexpr const char* NORVDAKBUILDFILENAME = "*dak*_b*.txt";
// Command-line words.
inline constexpr const char* NORVDAK_VERSION = "-v";
inline constexpr const char* NORVDAK_DESC = "Updexa Manager";
inline constexpr const char* NORVDAK_OVERRIDE_DB = "-overridedb";
inline constexpr const char* NORVDAK_IGNORE_WARN = "-ignore_warnings";
inline constexpr const char* NORVDAK_INPUT_FILE_ENC = "-inputfileenc";
inline constexpr const char* NORVDAK_TPMBYPASS = "-tpmbypass";
inline constexpr const char* NORVDAK_IGNORETPM = "-ignore_tpm";
// Input files, in the update manager's directory, and their targets section.
inline constexpr const char* NORVDAK_INPUT_FILENAME_STAGE = "stageinputfile.txt";
inline constexpr const char* NORVDAK_INPUT_FILENAME_DEPLOY = "deployinputfile.txt";
inline constexpr const char* NORVDAK_INPUT_FILENAME_VERIFY = "verifyinputfile.txt";
inline constexpr const char* DAK_INPUTFILE_SECTION_TARGETS = "[TARGETS]";
inline constexpr const char* DAK_INPUTFILE_HOST = "HOST=localhost";
inline constexpr const char* DAK_INPUTFILE_USECURRENTCREDENTIAL = "USECURRENTCREDENTIAL=YES";
inline constexpr const char* DAK_INPUTFILE_OPTION_KELO_USERNAME = "KELO_USERNAME";
inline constexpr const char* DAK_INPUTFILE_OPTION_KELO_PASSWORD = "KELO_PASSWORD";
inline constexpr const char* DAK_INPUTFILE_SECTION_END = "[END]";
// Host folders of the update manager.
inline constexpr const char* NORVDAK_TEMP_LOCATION_LINUX = "/tmp/NORVDAK/localhost/";
inline constexpr const char* NORVDAK_TEMP_DIR = "/tmp/NORVDAK/";
inline constexpr const char* DakLogDir = "/var/log/dak";
inline constexpr const char* DakLocalhostLogDir = "/var/log/dak/localhost";
inline constexpr const char* NorvdakLocalhostLogDir = "/var/norv/log/localhost";
inline constexpr const char* DakExecutionDetailsPattern = "DAK_Execution_Details*.xml";
// Display name of the agent's own package in the update manager's reports.
inline constexpr const char* KavPackageDisplayName = "Updexa Tools";
// File names under which the agent itself has been delivered in other
// packagings; the update manager must not rewrite or downgrade it.
inline constexpr const char* KavComponentFileNames[] = {
    "cp41101.exe",  "cp41187.exe",  "cp41260.exe",  "cp410733.exe", "cp411025.exe", "cp411392.exe",
    "cp412018.exe", "cp412551.exe", "cp413004.exe", "cp413467.exe", "cp414120.exe", "cp414896.exe"};
// Older agent RPM packages.
inline constexpr const char* KavRpmPatterns[] = {
    "(^norvkav)-1.[0-8].*.linux.x86_64.rpm", "(^kav)-[1-2].[0-1].*.linux.x86_64.rpm",
    "(^kav)-2.2.*.linux.x86_64.rpm", "(^kav)-2.3.*.linux.x86_64.rpm"};
// Older agent packages left out of a component download: searched anywhere
// in a file name, case ignored, in this order.
inline constexpr const char* KavDownloadExclusionPatterns[] = {
    "norvkav-1.*.linux.x86_64.rpm", "kav-2.0.*.*.linux.x86_64.rpm", "kav-2.1.0.*.linux.x86_64.rpm",
    "kav-2.2.*.linux.x86_64.rpm", "kav-2.3.*.linux.x86_64.rpm"};
// Packages staged besides every RPM package when no names are given and the
// update manager is the branded build.
inline constexpr const char* DefaultStagePackages[] = {
    "RQ104000.scexe", "RQ104113.scexe", "RQ104226.scexe", "RQ104339.scexe", "RQ104452.scexe",
    "RQ104565.scexe", "RQ104678.scexe", "RQ104791.scexe", "TX105370.scexe", "TX105483.scexe",
    "TX105596.scexe", "TX105709.scexe", "TX105822.scexe", "TX105935.scexe", "TX106048.scexe",
    "TX106161.scexe", "VL106740.scexe", "VL106853.scexe", "VL106966.scexe", "VL107079.scexe",
    "VL107192.scexe", "VL107305.scexe", "VL107418.scexe", "VL107531.scexe", "MB108110.scexe",
    "MB108223.scexe", "MB108336.scexe", "MB108449.scexe", "MB108562.scexe", "MB108675.scexe",
    "MB108788.scexe", "MB108901.scexe", "ZN109480.scexe", "ZN109593.scexe", "ZN109706.scexe",
    "ZN109819.scexe", "ZN109932.scexe", "ZN110045.scexe", "ZN110158.scexe", "ZN110271.scexe"};
// SATA driver packages that a verify run may still list after a deploy.
inline constexpr const char* SataDriverFileNames[] = {
    "cp520114.exe", "cp520237.exe", "cp520391.exe", "cp520466.exe", "cp521012.exe", "cp521158.exe",
    "cp521730.exe", "cp522049.exe", "cp522613.exe", "cp523087.exe", "cp523540.exe", "cp524261.exe"};
// What the stage command copies of the update manager's bundle folder: its
// sub-folders, the service program of each build, the files copied after the
// checks, the signature lists, the message catalogue and the REST tool files
// of the debranded build. The whole of staging has one budget (ms) on the
// staging clock.
inline constexpr const char* DakProgramsDir = "x64";
inline constexpr const char* DakAssetsDir = "assets";
inline constexpr const char* DakSignatureDir = "signature";
inline constexpr const char* DakRestDir = "rest";
inline constexpr const char* DakKnalDriverDir = "knaldriver";
inline constexpr const char* NORVDAKSERVICE = "norvdak_service_x64";
inline constexpr const char* NORVDAKSERVICE_DEBRANDED = "dak_service_x64";
inline constexpr const char* DakTranslationFiles[] = {"dak_zh.qm", "dak_en.qm", "dak_ja.qm"};
inline constexpr const char* DakDependencyFiles[] = {"masterdependency.xml", "platformdependency.xml"};
inline constexpr const char* DakSignatureLists[] = {"dak_linux64.hash", "dak_linux64.compsig",
                                                    "dak_aggr_linux64.hash", "dak_aggr_linux64.compsig"};
inline constexpr const char* DakMessageCatalogue = "DAKRegistryEN.json";
inline constexpr const char* KeloRestFiles[] = {"kelorest_knal.so", "kelorest", "kelorest.conf", "redfish.conf"};
inline constexpr int StagingBudgetMs = 7200000;
// Room the update manager needs beyond twice its files, in bytes.
inline constexpr unsigned long long DakSpaceMargin = 1000000000ULL;
// The update manager's reason for a component whose signature failed.
inline constexpr const char* DakSignatureFailedReason =
    "Signature validation failed on this component.Please download it from downloads.norv.example again";

// --- records on the controller ---
// Record names of the records view; selected by exact, case-sensitive match.
inline constexpr const char* NORVTOOLS_NS = "NORVKAV";
inline constexpr const char* NORVTOOLS_SETTINGS_NS = "Settings";
inline constexpr const char* NORVTOOLS_SYSTEM_INVENTORY_NS = "SystemInventory";
inline constexpr const char* OS_SETTINGS_NS = "NorvServerSettings";
inline constexpr const char* NORVTOOLS_TASKSETTINGS_NS = "tasksettings";
inline constexpr const char* OS_QXTASKSETTINGS_NS = "qxtasksettings";
inline constexpr const char* KELO_TASK_QUEUE = "updatetaskqueue";
// The item count of a controller collection (the task queue among them).
inline constexpr const char* MembersCount = "Members@odata.count";
inline constexpr const char* NORVTOOLS_DEPLOY_RESULTS_NS = "DeployResults";
inline constexpr const char* OS_FWSETTINGS_NS = "firmwaredriverbaselinesettings";
// The firmware-baseline part of the manager's server settings, read and written whole.
inline constexpr const char* OS_FWSETTINGS_URI = "/redfish/v1/systems/1/norvserversettings/firmwaredriverbaselinesettings/";
// JSON member names that the records share.
inline constexpr const char* ODATA_ID = "@odata.id";
inline constexpr const char* ODATA_TYPE = "@odata.type";
inline constexpr const char* ODATA_CONTEXT = "@odata.context";
inline constexpr const char* MEMBERS_TAG = "Members";
inline constexpr const char* TYPE_TAG = "Type";
inline constexpr const char* MEMBERS_COUNT_TAG = "Members@odata.count";
inline constexpr const char* VIRTUAL_MEDIA = "VirtualMedia";
inline constexpr const char* MEDIA_TYPES = "MediaTypes";
inline constexpr const char* MEDIA_INSERTED = "Inserted";
// The credentials record's table and its one row's key.
inline constexpr const char* KELO_DETAILS_CLASS = "CKAVKeloDetails";
inline constexpr const char* KELO_DETAILS_KEY = "localkelo";

// --- REST adapter ---
// Operation words of the controller client.
inline constexpr const char* REST_GET = "rawget";
inline constexpr const char* REST_POST = "rawpost";
inline constexpr const char* REST_PATCH = "rawpatch";
inline constexpr const char* REST_PUT = "rawput";
inline constexpr const char* REST_DELETE = "rawdelete";
inline constexpr const char* REST_DOWNLOADCOMP = "downloadcomp";
inline constexpr const char* REST_NORVGOOEY = "norvgooey";
inline constexpr const char* UPDATETASKQUEUE_URI = "/redfish/v1/updateService/updatetaskqueue/";
inline constexpr const char* EXPANDED_KELO_TASK_QUEUE_QUERY = "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.";
inline constexpr const char* EXPANDED_KELO_COMPONENT_QUEUE_QUERY =
    "/redfish/v1/UpdateService/ComponentRepository/?$expand=.";
inline constexpr const char* NORVTOOLS_URI_END_REDFISH = "/norvkav/";
inline constexpr const char* OS_SETTINGS_URI_END_REDFISH = "/norvserversettings/";
inline constexpr const char* MSG_EXTENSION_INFO = "@Message.ExtendedInfo";
inline constexpr const char* MSGID = "MessageId";
// Further shared words: links of the legacy scheme and of provider
// entries, the registration-sequence list, the component download's option,
// the record endings of the legacy scheme and the files of the provider
// registration (relative to the program's folder).
inline constexpr const char* RESOURCES_TAG = "Resources";
inline constexpr const char* HREF_TAG = "href";
inline constexpr const char* LINKS_TAG = "links";
inline constexpr const char* MEMBER_TAG = "Member";
inline constexpr const char* REGSEQ_TAG = "RegisterSequence";
inline constexpr const char* REST_OUTDIR = "--outdir";
inline constexpr const char* NORVTOOLS_URI_END_LEGACY = "/norvkav";
inline constexpr const char* OS_SETTINGS_URI_END_LEGACY = "/norvserversettings";
inline constexpr const char* NORVKAV_JSON = "../schemas/KAV.json";
inline constexpr const char* NORVKAV_TASKSETTINGS_JSON = "../schemas/KAVTasksettings.json";
inline constexpr const char* REGISTRY_SEQUENCE = "../schemas/KAVRegisterSequence.json";
// A URI that carries a user name and password, and where the agent is installed.
inline constexpr const char* REGEX_URI_CHECK = "htt[ps]+://.*:.*@.*";
inline constexpr const char* KAV_INSTALL_PATH = "/opt/kav/";
// Sends a child's error output into its standard output.
inline constexpr const char* REDIRECT_STANDARD_OUT = "2>&1";
// The cross-process lock of every controller call, in the engine working directory.
inline constexpr const char* RestLockFile = "kelorest.lock";
// The AES key file, in the database version folder of the engine working directory.
inline constexpr const char* AESKEY_FILE = "//kav_aes";
// The version the provider registration writes into the own record.
inline constexpr const char* ServiceVersion = "2.4.0.0";
// Oldest accepted firmware of a generation-4 controller.
inline constexpr const char* MinKeloVersionText = "2.30";

// --- command line, help and version ---
// Relative to the directory that holds the program file.
inline constexpr const char* HELP_FILE_NAME = "../doc/OnDemandHelp.txt";
inline constexpr const char* VersionText = "2.4.0.0 \"42\"";
inline constexpr const char* ProductName = "Integrated Updexa Tools";

// --- executor factory and internal command runs ---
// Option words of the command parameters that select executor variants
// (compared ignoring case).
inline constexpr const char* OptNoAutoVerify = "noautoverify";
inline constexpr const char* OptOfflineHighSecurity = "offlinehighsecurity";
inline constexpr const char* OptServerSettings = "serversettings";
inline constexpr const char* OptImportEverything = "importeverything";
inline constexpr const char* OptForce = "force";
inline constexpr const char* OptShort = "short";
inline constexpr const char* OptKavReturnCode = "kavreturncode";
inline constexpr const char* OptSimulate = "simulate";
inline constexpr const char* ParamFileName = "FILENAME";
// Settings backups, relative to the working directory. The installing backup
// is written and read at this one path, in the private "config" folder beside
// the working directory.
inline constexpr const char* SettingsBackupName = "backup_cfg.dat";
inline constexpr const char* SelfUpdateBackupName = "backup_cfg_selfupdate.dat";
inline constexpr const char* InstallingBackupName = "../config/backup_cfg_installing.dat";
// Message registries: the agent's own beside the program, the update
// manager's in the staging directory.
inline constexpr const char* REGISTRY_EN = "../schemas/KAVRegistryEN_Redfish.json";
inline constexpr const char* DAK_REGISTRY_EN = "DAKRegistryEN.json";
// The settings export: stem of the dated default file name, the system
// inventory file written into the staging directory, and the text that
// stands for the credentials of a baseline URI.
inline constexpr const char* EXPORT_CONFIG_DEFAULT_FILE_NAME = "UpdexaToolsConfiguration";
inline constexpr const char* EXPORT_SYSTEM_INVENTORY_FILE_NAME = "ExportedSystemInventoryData.json";
inline constexpr const char* REPLACINGSTRING = "<********>";
// The agent's version words inside a provider type.
inline constexpr const char* ProviderVersionDotted = "2.4.0";
inline constexpr const char* ProviderVersionUnderscored = "2_4_0";

// --- system service ---
// Directories end in "/"; a file's path is its directory followed by its name.
inline constexpr const char* ServiceProgramDir = "/opt/kav/bin/";
inline constexpr const char* ServiceArgument = "/svc";
inline constexpr const char* ServiceSourceDir = "/opt/kav/scripts/";
inline constexpr const char* InitScriptName = "kavd";
inline constexpr const char* UnitFileName = "kav.service";
inline constexpr const char* InitScriptDir = "/etc/init.d/";
inline constexpr const char* SystemdScriptDir = "/usr/lib/systemd/scripts/";
inline constexpr const char* SystemdUnitDir = "/usr/lib/systemd/system/";
// Run-level links of the init script, removed on uninstall.
inline constexpr const char* RunLevelLinks[] = {"/etc/rc.d/rc3.d/S99kavd", "/etc/rc.d/rc5.d/S99kavd",
                                                "/etc/rc.d/rc6.d/K15kavd"};

// --- update results and the component installer ---
// Outcome words of component installs and of the controller's update task items.
inline constexpr const char* UpdateSuccessOnly = "Success";
inline constexpr const char* UpdateRebootRequired = "SystemResetRequired";
inline constexpr const char* UpToDate = "AlreadyUpToDate";
inline constexpr const char* UpdateFailed = "UpdateFailed";
inline constexpr const char* UpdateCancelled = "UpdateCancelled";
inline constexpr const char* UpdateDependencyFailure = "UpdateDependencyFailure";
inline constexpr const char* UpdateInternalError = "InternalError";
inline constexpr const char* UpdateInvalidFile = "UpdateInvalidFile";
inline constexpr const char* UpdateSuccess = "SuccessFeedback";
inline constexpr const char* UpdateDeviceResetRequired = "DeviceResetRequired";
inline constexpr const char* UpdateRepositoryUnavailable = "UpdateRepositoryUnavailable";
inline constexpr const char* UpdateNotApplicable = "UpdateNotApplicable";
inline constexpr const char* UpdateBadParameter = "UpdateBadParameter";
inline constexpr const char* UpdateInvalidOS = "UpdateInvalidOS";
inline constexpr const char* UpdateResetRequired = "ResetRequired";
inline constexpr const char* UpdateAlreadyInProgress = "UpdateAlreadyInProgress";
inline constexpr const char* FWFlashTPMOverrideEnabled = "FWFlashTPMOverrideEnabled";
// The version of this build of the agent, as its own queued component names it.
inline constexpr const char* KavQueuedComponentVersion = "2019.03.00";
// The shared component log that firmware packages append to, and the framing
// of an installation's log text.
inline constexpr const char* DORQ_LOG_FILE = "/var/dorq/Component.log";
inline constexpr const char* DORQ_LOG_DIR = "/var/dorq";
inline constexpr const char* LOG_ENTRY_TAG = "\n=============== Updexa Tool Installation Log ===============\n";
inline constexpr const char* LOG_END_TAG = "\n==================================================================\n";
inline constexpr const char* NO_LOG_TAG = "\nError: Update log is not generated by component.\n";
// The validation query of a bundle file; the bundle's path follows it.
inline constexpr const char* validateVIBCommand = "esxcli software sources vib list -d";

// --- configure command ---
// Joined program files, the signature files that mark the configuration
// floppy, and the BLOB keys of the program chunks.
inline constexpr const char* BIOS_ACTUATOR_ZIP = "biosActuatorZIP";
inline constexpr const char* LOCALSTORAGE_ACTUATOR_ZIP = "localStorageActuatorZIP";
inline constexpr const char* BIOS_ACTUATOR_ZIP_SIG = "biosActuatorZIP.sig";
inline constexpr const char* LOCALSTORAGE_ACTUATOR_ZIP_SIG = "localStorageActuatorZIP.sig";
inline constexpr const char* REGEX_BIOS = "(biosActuatorZIP[0-9]*)";
inline constexpr const char* REGEX_STORAGE = "(localStorageActuatorZIP[0-9]*)";
inline constexpr const char* STAGING_DIRECTORY_NAME = "stagingdirectory";
// Host path of the folder the floppy's keys and signatures are copied to.
inline constexpr const char* SIGNATURE_FOLDER = "/opt/kav/signature_files/";
// The installed media type word of the configuration floppy, and the BLOB
// namespace the chunks are read from.
inline constexpr const char* FLOPPY_MEDIA = "Floppy";
inline constexpr const char* CONFIGURE_BLOB_NAMESPACE = "tmp";

} // namespace KavConst
