#pragma once
// CInstall: installs one VMware component by itself, without the update
// manager: unpacks the downloaded archive (up to three archive levels) to a
// firmware package (".vmexe") or an offline bundle that esxcli accepts, runs
// the package or "esxcli software vib install", and turns the outcome into a
// result, a result word and a log text. Everything it unpacks is removed
// again; the shared component log and the per-component logs remain.
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

class CEsxcliOutputParser;

enum commonExitStatus : int {
    COMMON_INSTALLED = 0,
    COMMON_REBOOT_REQUIRED = 1,
    COMMON_UP_TO_DATE = 2,
    COMMON_FAILED = -1,
};

class CInstall
{
public:
    CInstall();
    virtual ~CInstall();
    CInstall(const CInstall&) = delete;
    CInstall& operator=(const CInstall&) = delete;

    // The component file lies in location. Result: a firmware package's own
    // exit status; for a bundle 0, or 93 when esxcli's output was refused or
    // reports exit status 100; 93 also when nothing installable was found or
    // the name is not a plain file name. logText and messageId are always
    // set; a refusal before anything ran names its reason in logText. pid is
    // always set to 0.
    int deployVMwareComponent(const QString& location, const QString& componentFile, const QStringList& parameters,
                              bool selfUpdate, QString& logText, QString& messageId, qint64& pid);
    // In: the component file name and its folder; out, on success only: the
    // installable's file name and its folder. Each archive level unpacks into
    // a folder made new for it (a folder already there is refused), and all
    // levels share one size budget. When nothing installable is found,
    // refusal() says why.
    bool getOfflineBundleZip(QString& name, QString& location);
    const QString& refusal() const { return m_refusal; }

    // Asked once the archive is unpacked, before a bundle is verified and
    // before the installable is launched: once it answers true nothing more
    // is run, what was unpacked is removed, and stoppedBeforeLaunch() says
    // so until the next deployVMwareComponent.
    void setStopRequest(std::function<bool()> stopRequested) { m_stopRequested = std::move(stopRequested); }
    bool stoppedBeforeLaunch() const { return m_stoppedBeforeLaunch; }

    // Told just before an installer starts, with the file its output goes to
    // (empty for a firmware package, which reports by its exit status):
    // false, with why set, keeps it from starting, and the item's log names
    // why. Told again once it has ended, with its exit status and its output
    // as read (consoleRead false when it could not be). Either may be empty.
    using Launching = std::function<bool(const QString& output, bool firmware, QString& why)>;
    using Ended = std::function<void(int exitStatus, const QString& console, bool consoleRead)>;
    void setLaunchNotes(Launching launching, Ended ended);

    // The outcome of a bundle's install from esxcli's output, as the install
    // itself works it out: false when the output reports none.
    static bool bundleOutcome(const QString& componentFile, const QString& consoleOutput, int& result,
                              QString& logText, QString& messageId);
    // The outcome of a firmware package from its exit status; the result.
    static int firmwareOutcome(int exitStatus, QString& logText, QString& messageId);

    static bool configureComponentLog(const QString& componentFile); // false on success
    static QString getCompUpdateLog();
    static bool generateComponentLogFile(const QString& componentFile, const QString& logText); // false on success
    static void mapESXiReturnCode(int exitStatus, commonExitStatus& status);

    // A name that can only mean a file inside its folder: not empty, no "/",
    // no NUL, not "." or "..".
    static bool isBareFileName(const QString& name);

private:
    bool stopRequested(const QString& before);
    std::function<bool(QString&)> launchingWith(const QString& output, bool firmware) const;

    CEsxcliOutputParser* mp_parser;
    std::function<bool()> m_stopRequested;
    bool m_stoppedBeforeLaunch = false;
    // The folder the last getOfflineBundleZip made for the outer archive
    // (empty when it made none): the only folder the clean-up removes.
    QString m_unpacked;
    // Why the last getOfflineBundleZip found nothing installable.
    QString m_refusal;
    Launching m_launching;
    Ended m_ended;
};
