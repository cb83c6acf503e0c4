#pragma once
// CGlobal: process-wide state and helpers, static members only. The
// implementation is split by area into global_<area>.cpp files.
#include <QDir>
#include <QString>

#include "logger.h"
#include "retcode.h"

class CGlobal
{
public:
    CGlobal() = delete;

    // --- logger ---
    static CLogger* gp_logger;
    static QString g_gLogFilepath;

    static void setAppSettings(const QString& appName);
    static void initializeKAVLogger(const QString& appName);
    static void unInitializeKAVLogger();
    static void cleanUp();
    static void hexDump(const unsigned char* buffer, int length);
    static QString getLogFileNameAndDoCleanup(const QString& dir, const QString& appName);

    // --- working directories, paths, version flags ---
    // Directory members hold host paths already mapped through CSysRoot.
    static QDir g_engineTmpDir;
    static QDir g_tmpDir;
    static QDir g_oldNORVKAVDir;
    static QDir g_kavBinDir;
    static bool isAuto;
    static bool g_kavRewriteFlag;
    static bool g_kavRewriteCalculated;

    static bool setTempDir(const QString& base);
    static bool getTempDir(QString& out);
    static bool getTempPath(QString& out);
    static bool getNORVDAKTempDir(QString& out);
    static void getOldNORVKAVDir();
    static bool getAppDataStagingDirPath(QString& out);
    static bool getKAVVersionStr(const QString& path, QString& out);
    static bool isKAVSameVersion(const QString& version);
    static bool isKAVRewriteRequested(const QString& path);
    static void resetKAVRewriteFlag();
    static bool isAutoMode();
    static int sleep(int milliseconds);
    static void initiateShutDown();
    static bool checkStringWithinSubstrings(QString text, QString startMarker, QString endMarker);
    static QString extractStringWithinSubstrings(QString text, QString startMarker, QString endMarker);

    // Creates (0700, missing parents as usual) or accepts a private working
    // directory: it must be a real directory, not a link, owned by this
    // process's user and not writable by group or others. On refusal prints
    // a clear console error and returns false. Use it for every directory the
    // agent keeps under a world-writable parent.
    static bool makePrivateDir(const QString& mappedPath);

    // --- console ---
    static void printOnConsole(const QString& text, bool newline);
    static void printOnConsoleT(const QString& text);
    static int getch();
    static QString getContentFromConsole(const QString& prompt, bool echo);
    static QString getPassword(const QString& prompt);

    // --- system facts ---
    // True at start-up; the generation probe sets it once early in main.
    static bool g_isRyn10orHigher;

    // --- result codes ---
    // The prefixed message identifier of a result code ("KAV.2.4.0.Success");
    // always 0. Defined by the agent (src/retcode.cpp).
    static int getRedfishMessageID(RetCode code, QString& out);
};
