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

    static bool configureComponentLog(const QString& componentFile); // false on success
    static QString getCompUpdateLog();
    static bool generateComponentLogFile(const QString& componentFile, const QString& logText); // false on success
    static void mapESXiReturnCode(int exitStatus, commonExitStatus& status);

    // A name that can only mean a file inside its folder: not empty, no "/",
    // no NUL, not "." or "..".
    static bool isBareFileName(const QString& name);

private:
    bool stopRequested(const QString& before);

    CEsxcliOutputParser* mp_parser;
    std::function<bool()> m_stopRequested;
    bool m_stoppedBeforeLaunch = false;
    // The folder the last getOfflineBundleZip made for the outer archive
    // (empty when it made none): the only folder the clean-up removes.
    QString m_unpacked;
    // Why the last getOfflineBundleZip found nothing installable.
    QString m_refusal;
};
