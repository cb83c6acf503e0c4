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

// Host paths
inline constexpr const char* EngineTmpDir = "/var/tmp/kav";
inline constexpr const char* EngineTmpParent = "/var/tmp";
inline constexpr const char* TmpPath = "/tmp";
inline constexpr const char* OldInstallParent = "/opt/norv";
inline constexpr const char* OldInstallDirName = "norvkav";

} // namespace KavConst
