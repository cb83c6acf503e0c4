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

} // namespace KavConst
