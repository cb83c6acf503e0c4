#pragma once
// CGlobal: process-wide state and helpers, static members only. The
// implementation is split by area into global_<area>.cpp files.
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdio>
#include <functional>

#include "logger.h"
#include "retcode.h"

// Types of the run-time loaded crypto library, opaque to us: the agent links
// no copy of it and includes none of its headers.
struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_md_ctx_st;
struct evp_md_st;
struct evp_pkey_st;
struct evp_pkey_ctx_st;
struct engine_st;
struct rsa_st;
struct aes_key_st;

class CGlobal
{
public:
    CGlobal() = delete;

    // --- logger ---
    static CLogger* gp_logger;
    static QString g_gLogFilepath;

    // False when the working directory cannot be used: no logger then, and
    // nothing may be made in its stead.
    static bool setAppSettings(const QString& appName);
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
    // Why an existing directory is not private to this process's user (a
    // link, not a directory, owned by another user, writable by group or
    // others); empty when it is.
    static QString privateDirProblem(const QString& mappedPath);
    // A real directory (not a link) owned by us.
    static bool isOwnRealDirectory(const QString& mappedPath, QString* reason = nullptr);
    // A regular file (not a link) owned by us and not writable by group or others.
    static bool isOwnPrivateFile(const QString& mappedPath, QString* reason = nullptr);

    // --- database ---
    // Points the connection pool at "kav.pdb" in the database version folder
    // of the engine working directory and creates the tables of the
    // registered persisted classes. False on success, true on failure: the
    // folder could not be made (the pool is left without a file), or a
    // class's tables could not be made or checked, also because another
    // process kept the database busy past the busy limit (then
    // *tablesMissing is set too).
    static bool setDatabase(bool* tablesMissing = nullptr);

    // --- console ---
    static void printOnConsole(const QString& text, bool newline);
    // The table-drop utility's console line: the text and a line feed, then
    // UTF-8 as the locale's codec (defined by the utility, droptable/).
    static void printOnConsole(const QString& text);
    static void printOnConsoleT(const QString& text);
    static int getch();
    static QString getContentFromConsole(const QString& prompt, bool echo);
    static QString getPassword(const QString& prompt);

    // --- system facts ---
    // True at start-up; the generation probe sets it once early in main.
    static bool g_isRyn10orHigher;
    static void isRyn10orHigher();
    static bool getSystemGeneration(QString& generation); // false when found
    static bool getOSDetails(QString& name, QString& version);
    static bool getLastBootTime(QDateTime& bootTime);
    static bool getFreeDiskSpace(const QString& path, quint64& bytes);

    // --- result codes ---
    // The prefixed message identifier of a result code ("KAV.2.4.0.Success");
    // always 0. Defined by the agent (src/retcode.cpp).
    static int getRedfishMessageID(RetCode code, QString& out);

    // --- encodings ---
    // Hex buffers are not zero-terminated and are released with delete[];
    // the Base64 wrappers and the scrambler hand out malloc'ed buffers.
    static char* hexEncode(char* bytes, long& length);
    static char* hexDecode(char* hex, long& length);
    static int charTohexLookup(char c);
    static char hexToCharLookup(int value);
    static const unsigned char base64_enc_map[64];
    static const unsigned char base64_dec_map[128];
    static int mbedtls_base64_encode(unsigned char* dst, unsigned long dlen, unsigned long* olen,
                                     const unsigned char* src, unsigned long slen);
    static int mbedtls_base64_decode(unsigned char* dst, unsigned long dlen, unsigned long* olen,
                                     const unsigned char* src, unsigned long slen);
    static char* base64Encode(const unsigned char* bytes, unsigned long count, const char* prefix);
    static char* base64Decode(const char* text, unsigned long textLength, unsigned long* outCount);
    static int randomByte();
    static char* encodeCredentialData(const char* text);
    static char* decodeCredentialData(const char* scrambled);
    static QString generateUUID();
    static void maskUsernameAndPassword(QString& text);
    // Overwrites a buffer that held a secret; never optimised away.
    static void wipeMemory(void* data, std::size_t size);

    // --- run-time crypto ---
    static void* g_openSSLHandle;
    static int (*g_OpenSSL_fptr_AES_set_decrypt_key)(const unsigned char*, int, aes_key_st*);
    static int (*g_OpenSSL_fptr_AES_set_encrypt_key)(const unsigned char*, int, aes_key_st*);
    static void (*g_OpenSSL_fptr_AES_cbc_encrypt)(const unsigned char*, unsigned char*, std::size_t,
                                                  const aes_key_st*, unsigned char*, int);
    static rsa_st* (*g_OpenSSL_fptr_RSA_new)();
    static rsa_st* (*g_OpenSSL_fptr_PEM_read_RSA_PUBKEY)(FILE*, rsa_st**, int (*)(char*, int, int, void*), void*);
    static rsa_st* (*g_OpenSSL_fptr_PEM_read_RSAPublicKey)(FILE*, rsa_st**, int (*)(char*, int, int, void*), void*);
    static evp_pkey_st* (*g_OpenSSL_fptr_EVP_PKEY_new)();
    static int (*g_OpenSSL_fptr_EVP_PKEY_assign)(evp_pkey_st*, int, void*);
    static evp_md_ctx_st* (*g_OpenSSL_fptr_EVP_MD_CTX_create)();
    static const evp_md_st* (*g_OpenSSL_fptr_EVP_sha512)();
    static int (*g_OpenSSL_fptr_EVP_DigestUpdate)(evp_md_ctx_st*, const void*, std::size_t);
    static int (*g_OpenSSL_fptr_EVP_DigestVerifyInit)(evp_md_ctx_st*, evp_pkey_ctx_st**, const evp_md_st*,
                                                      engine_st*, evp_pkey_st*);
    static int (*g_OpenSSL_fptr_EVP_DigestVerifyFinal)(evp_md_ctx_st*, const unsigned char*, std::size_t);
    static int (*g_OpenSSL_fptr_EVP_DigestInit)(evp_md_ctx_st*, const evp_md_st*, engine_st*);
    static int (*g_OpenSSL_fptr_EVP_VerifyFinal)(evp_md_ctx_st*, const unsigned char*, unsigned int,
                                                 evp_pkey_st*);
    static int (*g_OpenSSL_fptr_EVP_CIPHER_CTX_init)(evp_cipher_ctx_st*);
    static evp_cipher_ctx_st* (*g_OpenSSL_fptr_EVP_CIPHER_CTX_new)();
    static int (*g_OpenSSL_fptr_EVP_EncryptInit_ex)(evp_cipher_ctx_st*, const evp_cipher_st*, engine_st*,
                                                    const unsigned char*, const unsigned char*);
    static int (*g_OpenSSL_fptr_EVP_DecryptInit_ex)(evp_cipher_ctx_st*, const evp_cipher_st*, engine_st*,
                                                    const unsigned char*, const unsigned char*);
    static const evp_cipher_st* (*g_OpenSSL_fptr_EVP_aes_256_cbc)();
    static const evp_cipher_st* (*g_OpenSSL_fptr_EVP_aes_128_cbc)();
    static int (*g_OpenSSL_fptr_EVP_EncryptUpdate)(evp_cipher_ctx_st*, unsigned char*, int*,
                                                   const unsigned char*, int);
    static int (*g_OpenSSL_fptr_EVP_DecryptUpdate)(evp_cipher_ctx_st*, unsigned char*, int*,
                                                   const unsigned char*, int);
    // Optional: resolved when the library has them, never needed to accept it.
    static void (*g_OpenSSL_fptr_RSA_free)(rsa_st*);
    static void (*g_OpenSSL_fptr_EVP_PKEY_free)(evp_pkey_st*);
    static void (*g_OpenSSL_fptr_EVP_MD_CTX_destroy)(evp_md_ctx_st*);
    static void (*g_OpenSSL_fptr_EVP_CIPHER_CTX_free)(evp_cipher_ctx_st*);
    static int (*g_OpenSSL_fptr_EVP_CIPHER_CTX_cleanup)(evp_cipher_ctx_st*);
    static int (*g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding)(evp_cipher_ctx_st*, int);

    // Directories searched for the library, host paths before mapping.
    static QStringList cryptoLibraryDirectories();
    static bool getOpenSSLLibraries(QStringList& names);
    static int setupCryptoLibraryFunctions();
    static bool evp_aes_encrypt128_init(unsigned char* key, evp_cipher_ctx_st* ctx);
    static bool evp_aes_decrypt128_init(unsigned char* key, evp_cipher_ctx_st* ctx);
    static bool evp_aes_encrypt256_init(unsigned char* key, evp_cipher_ctx_st* ctx);
    static bool evp_aes_decrypt256_init(unsigned char* key, evp_cipher_ctx_st* ctx);
    static char* evp_aes_encrypt_any_cbc(evp_cipher_ctx_st* ctx, unsigned char* data, int* length);
    static char* evp_aes_decrypt_any_cbc(evp_cipher_ctx_st* ctx, unsigned char* data, int* length);
    static bool cbcEncrypt(char* plaintext, char* keyHex, char*& out, long& length);
    static bool cbcDecrypt(char* ciphertext, char* keyHex, char*& out, long& length);
    static bool cbcEncrypt256(char* plaintext, char* keyHex, char*& out, long& length);
    static bool cbcDecrypt256(char* ciphertext, char* keyHex, char*& out, long& length);
    static bool encrypt(QString plaintext, QString& out, QString keyHex);
    static bool encryptAES256(QString data, QString keyHex, QString& out, bool dataIsHex);
    static bool decryptAES256(QString hexCiphertext, QString keyHex, QString& out, bool outAsHex);

    // --- signatures ---
    static bool verifyHashSignature(QString fileToVerify, QString signatureFile, QString publicKeyFile,
                                    bool subjectPublicKeyInfo);
    // --- child processes ---
    // runProcess: the program is run directly (no shell), waits up to 30 s for
    // the start and then timeoutMs for the end. True when it ended in time and
    // was not ended by a signal; a child still running at the time-out is killed.
    static bool runProcess(const QString& workingDirectory, const QString& program,
                           const QStringList& arguments, int timeoutMs);
    static bool runProcess(const QString& workingDirectory, const QString& program,
                           const QStringList& arguments, QByteArray& out, int timeoutMs);
    // Standard error merged into out; err left empty.
    static bool runProcess(const QString& workingDirectory, const QString& program,
                           const QStringList& arguments, QByteArray& out, QByteArray& err,
                           int timeoutMs);
    static bool runProcess(const QString& workingDirectory, const QString& program,
                           const QStringList& arguments, QByteArray& out, QByteArray& err,
                           int& exitCode, int timeoutMs);
    // input + "\n" goes to the child's standard input; a non-empty root is
    // passed as DAK_ROOT (newName) or NORVDAK_ROOT.
    static bool runProcess(const QString& workingDirectory, const QString& program,
                           const QStringList& arguments, const QByteArray& input, QByteArray& out,
                           QByteArray& err, int& exitCode, int timeoutMs, const QString& root,
                           bool newName, const std::function<void(qint64 pid)>& started = {});
    static bool runProcessDetached(const QString& workingDirectory, const QString& program,
                                   const QStringList& arguments, qint64& pid);
    // Programs the agent launches that may outlive the process that launched
    // them (the update manager, a queued component's installer): each is
    // recorded while it runs in a private file of the working directory, so
    // a later run can tell that it still works (and not take a reused pid
    // for it). The record holds the pid, the kernel's start time (0 on a
    // host whose process table gives none), the time of the launch and the
    // program's file name. false (logged, *why saying where and why) when
    // the record cannot be written.
    enum LaunchedProgram { UpdateManagerProgram, QueuedInstallProgram };
    static bool recordLaunchedProcess(LaunchedProgram which, qint64 pid, const QString& program, QString* why = nullptr);
    // Removes the record when it still names pid.
    static void forgetLaunchedProcess(LaunchedProgram which, qint64 pid);
    // The recorded pid while that process still runs, else 0: with the
    // recorded start time where the kernel gave one; otherwise while it is
    // alive, runs the recorded program and was launched in the current boot.
    static qint64 runningLaunchedProcess(LaunchedProgram which);
    // The kernel's start time of a live process (clock ticks since boot), 0
    // when pid names no process that runs (ended, a zombie, or none) or the
    // host has no process table.
    static quint64 processStartTime(qint64 pid);
    // Whether the host has the kernel's process table ("/proc").
    static bool hasProcessTable();
    // The file name of the program that the live process pid runs, from the
    // process table or, on a host without one, the host's process list
    // ("ps"); empty when no such process runs. False when the host could
    // not tell (its process list failed, or has no line for a pid that
    // kill() still finds after the listing).
    static bool processProgram(qint64 pid, QString& program);
    static bool execCmdWithOutput(const QString& commandLine, QByteArray& out);
    static int executeSystemCommand(const QString& commandLine, bool log);
    static bool execute(const QString& commandLine, QByteArray& out, const QString& outputFile,
                        const QStringList& arguments, bool removeFile);
    static bool closeStandardFds();

    // --- files and folders ---
    static QElapsedTimer g_timer; // staging stopwatch; read through stagingElapsedMs()
    static qint64 stagingElapsedMs();
    static bool copyFolder(const QString& source, const QString& target,
                           const QStringList& nameFilters, bool recursive, bool makeExecutable,
                           bool removeSource, const QStringList& exclusions, int timeBudgetMs);
    // Empties folder, hidden entries included; names in keep (entries of the
    // folder itself) stay.
    static bool clearFolder(const QString& folder, const QStringList& keep = QStringList());
    // Removes folder and its tree; hidden entries count only with withHidden
    // (otherwise a folder holding one is not removed).
    static bool removeFolder(const QString& folder, bool withHidden = false);
    static bool copyFile(const QString& source, const QString& target, bool overwrite);
    // Copies one regular file to a new name (refused when the name exists,
    // never through a link), with the source's permission bits. With flush
    // the data is on disk when it returns; without, its write-back is only
    // started and the caller flushes the whole tree once (flushTree).
    static bool copyRegularFile(const QString& source, const QString& target, bool flush);
    // Flushes the data of every file and the entries of every folder of the
    // tree at path, and the folder holding it (links are not followed); false
    // when a flush failed or path is no folder.
    static bool flushTree(const QString& path);
    // While false, copyFolder leaves each copy's flush to one
    // flushTree of its caller (the stage flushes its tree once before
    // it reports it staged). True by default: every copy is flushed.
    static bool g_flushEachCopy;
    static bool deleteFile(const QString& path);
    // A plain file name (not empty, no "/", not "." or ".."): what a name from
    // outside must be before it is joined to a folder.
    static bool isBareFileName(const QString& name);
    static bool writeToFile(const QString& text, const QString& path);
    // Writes bytes as a private file (0600) whole: a new file beside the
    // target, flushed, then renamed over it. A link, folder or any other
    // non-regular file at the path is refused (reason given) and left as it
    // is; nothing is ever written through a link.
    static bool writePrivateFile(const QByteArray& bytes, const QString& path, QString* reason = nullptr);
    static bool readFromFile(QString& out, const QString& path);
    static bool readLinuxFile(const QString& path, QStringList& lines); // false on success
    static void getNORVDAKFilesSize(const QString& folder, const QStringList& nameFilters,
                                    unsigned long long& total);
    static bool removeNorvdakDir(bool sharedTemp);

    // --- running instances ---
    // Opens (creating it 0600) a lock file of a private folder: never through
    // a link, and only a regular file of this user that nobody else can open.
    // -1 with the reason otherwise; *opened tells whether the open itself
    // failed (false) or the file was refused after it (true).
    static int openPrivateLockFile(const QString& mappedPath, QString* problem, bool* opened = nullptr);
    enum InstanceToCheck { SERVICE_INSTANCE = 0, ONDEMAND_INSTANCE = 1 };
    static bool isProcessRunning(qint64 pid);
    // True when pid (above 1) is a live process of the agent's service: the
    // program "kav" whose first argument holds "/svc".
    static bool isNORVKAVServiceProcess(qint64 pid);
    static bool checkInstanceisRunninginLinux(const QString& name);
    static bool checkForRunningNORVDAKInstance();
    static bool checkNORVKAVInstanceisRunninginLinux(int& serviceCount, int& onDemandCount);
    static bool isNORVKAVServiceRunning();
    // True while another process holds the work lock: seen from the service,
    // an on-demand command at work.
    static bool isNORVKAVOnDemandRunning();
    static bool isNORVKAVOnDemandProcess(qint64 pid);
    // The service lock (service instance: taken without waiting, held for the
    // process's life) or the work lock (on-demand instance: waits up to
    // WorkLockWaitMs on the time scale); true when another process holds it
    // or the lock file cannot be used.
    static bool lockRunningNorvToolsInstance(InstanceToCheck which);
    // The work lock: one agent process at work at a time (an on-demand
    // command for its run, the service for each tick's work). Waits up to
    // boundMs, polling, and stops waiting early once giveUp() says so.
    enum WorkLock { WorkLockTaken, WorkLockBusy, WorkLockUnusable };
    // The service lock, taken without waiting: busy while another service
    // holds it; unusable with what is wrong with the lock file in *problem.
    static WorkLock lockServiceInstance(QString* problem = nullptr);
    static WorkLock lockAgentWork(qint64 boundMs, const std::function<bool()>& giveUp = std::function<bool()>());
    static void unlockAgentWork();
    static bool holdsAgentWorkLock();
    // True while another process holds the work lock.
    static bool isAnotherAgentAtWork();
    static bool checkForRunningNorvToolsInstance(InstanceToCheck which);
    static bool checkForFileLock(InstanceToCheck which);
    static int unlockFileForConcurrency(InstanceToCheck which);
    static bool writeLinuxServicePidToFile();
    static bool readLinuxServicePidFile(int& pid);
    static void deleteLinuxServicePidFile();

    // --- zip archives ---
    // false on success. Nothing is written unless the declared sizes leave
    // zipReserveBytes() free on the target's file system and fit *budget
    // (bytes left for one component, shared by its nested archives; a fresh
    // zipBudgetBytes() when null), which shrinks by what was unpacked; no
    // entry writes more than it declares. A refusal is logged and, when
    // reason is given, put there. An entry that fails once unpacking began
    // (a CRC or size mismatch, a read error, a write error with the
    // system's message) undoes what was written; it is logged and, when
    // failure is given, the entry and the cause are put there.
    static bool unzipComponent(const QString& zipFile, const QString& targetFolder, quint64* budget = nullptr,
                               QString* reason = nullptr, QString* failure = nullptr);
    static quint64 zipBudgetBytes();
    // The free space an extraction keeps on a file system of this size.
    static quint64 zipReserveBytes(quint64 fileSystemBytes);
    static bool getBundleZip(const QString& folder, QString& name);                  // false on success
    static bool getvmexeName(const QString& folder, QString& name);                  // false on success
    static int readFromZipFile(const QString& path, char** buffer, int& count);      // 0 on success
    static int readDAKVersion(const QString& stagingFolder, QStringList& versions);
    static QString extractZRXPathFromURI(const QString& uri);

    // --- mounting ---
    static void getCDROMDevicesOnLinux(QStringList& devices);
    static int isVMediaDevice(QString& device); // 0 for the controller's virtual drive
    static bool mountNewDeviceOnLinux(const QString& device);
    static bool unMountNewDeviceOnLinux(const QString& target);
    static bool mountISOInLinux(const QString& imageFile, const QString& mountPoint); // false on success
    static bool isKNALDriverAvailable();

    // --- offline logs ---
    // Set by main when the run-time crypto library cannot be loaded.
    static bool g_writeToBlob;
    // With the environment flag set, uploads the gathered logs of the staging
    // directory to the controller's blob store with the status "Error";
    // otherwise does nothing. Defined by the agent (src/global_offlinelogs.cpp).
    static void writeLogsToBlobForOffline(const QString& appDir, bool offlineEnvironment, bool ryn10);
};
