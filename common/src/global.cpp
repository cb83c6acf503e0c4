// Process-wide members of CGlobal. Each area's operations live in its own
// global_<area>.cpp.
#include "global.h"

// --- logger ---
CLogger* CGlobal::gp_logger = nullptr;
QString CGlobal::g_gLogFilepath;

// --- working directories, paths, version flags ---
// Empty (the current directory) until setTempDir/getTempDir point them.
QDir CGlobal::g_engineTmpDir{QString()};
QDir CGlobal::g_tmpDir{QString()};
QDir CGlobal::g_oldNORVKAVDir{QString()};
QDir CGlobal::g_kavBinDir{QString()};
bool CGlobal::isAuto = false;
bool CGlobal::g_writeToBlob = false;
bool CGlobal::g_kavRewriteFlag = false;
bool CGlobal::g_kavRewriteCalculated = false;

// --- system facts ---
bool CGlobal::g_isRyn10orHigher = true;
