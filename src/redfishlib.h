#pragma once
// The bridge between the REST adapter and the controller: the operation words
// of the controller's REST tool ("rawget", "rawpost", "rawpatch", "rawput",
// "rawdelete", "downloadcomp", "norvgooey") become Redfish requests over the
// channel, repository downloads or BLOB-store operations; outcomes become
// RetCode values; a rejected session is renewed once.
#include <QByteArray>
#include <QString>

#include "channellease.h"
#include "kelo_commands.h"
#include "redfish.h"
#include "retcode.h"

namespace KNAL {
class Channel;
}

class CRedfishLib
{
public:
    // The operation words the REST adapter passes in (its own words of the
    // same text are checked equal to these where the adapter is built).
    static constexpr const char* RESTGET = "rawget";
    static constexpr const char* RESTPOST = "rawpost";
    static constexpr const char* RESTPATCH = "rawpatch";
    static constexpr const char* RESTPUT = "rawput";
    static constexpr const char* RESTDELETE = "rawdelete";
    static constexpr const char* RESTDOWNLOADCOMP = "downloadcomp";
    static constexpr const char* RESTGOOEY = "norvgooey";
    static const char* const REGEX_REDFISH_KELO_VERSION;

    CRedfishLib(const QString& user, const QString& password, bool provider);
    ~CRedfishLib();
    CRedfishLib(const CRedfishLib&) = delete;
    CRedfishLib& operator=(const CRedfishLib&) = delete;

    int login();
    RetCode executeRedfishCall(const QString& operation, const QString& uri, const QString& body,
                               QByteArray& response, int retried = 0);
    // One call without the session renewal of executeRedfishCall: a caller
    // that holds the REST lock renews after giving the lock back.
    RetCode executeRedfishCallOnce(const QString& operation, const QString& uri, const QString& body,
                                   QByteArray& response);
    // The result asks for a new session: 401, no driver, or access denied
    // while a pair is held.
    bool needsRenewal(RetCode result) const;
    // Logs out and logs in again; false when the login failed, which is
    // logged.
    bool renewSession();
    // Forgets the login session without deleting it on the controller.
    void abandonSession();
    RetCode executeUpdateGZip(const QString& uri, const char* data, int length, bool provider);
    bool getKeloSecurityState(QString& state);
    bool getKeloFirmwareVersion(int& generation, float& version);
    int getTPMState();
    void setKeloCredentials(const QString& user, const QString& password);
    RetCode executeGet(const QString& uri);
    RetCode executeUpdate(const QString& method, const QString& uri, const QString& body);
    RetCode executeDelete(const QString& uri);
    RetCode executeDownloadComp(const QString& component, const QString& destination);
    RetCode executeBlobOperation(const QString& arguments, QByteArray& response);
    RetCode validateOutput(const QString& operation, int status, const QByteArray& body);
    // POST, PATCH, PUT or DELETE (letter case ignored).
    static bool isWriteVerb(const QString& operation);
    static RetCode convertLibnorvsrvRedfishCodeToRetCode(int code);

    // BLOB-store verb.
    static bool getParameters(const QString& arguments, QString& ns, QString& key, QString& file);
    bool executeListingBlobNamespace(KNAL::Channel& channel, const QString& arguments, QByteArray& response);
    bool executeDeleteBlobNamespace(KNAL::Channel& channel, const QString& arguments);
    bool executeReadingFromBlob(KNAL::Channel& channel, const QString& arguments);
    int executeWritingToBlob(KNAL::Channel& channel, const QString& arguments);

    // A local file the controller's data may be written to: inside the
    // agent's working directory or inside the staging directory in use
    // (CStagingDirectory) while it passes its check; never an existing
    // non-file. On refusal the reason goes to *reason.
    static bool isAllowedDestination(const QString& path, QString* reason = nullptr);
    // The body as it may appear in a log: secrets of a JSON body masked,
    // anything else by its length only.
    static QString redactedBody(const QString& body);

    // An HTTP status the caller takes as an answer (404 of a record that need
    // not exist yet), 0 for none: a reply with it is logged as no error.
    void expectStatus(int status) { m_expectedStatus = status; }
    // The latest verb's reply carried the expected status.
    bool answeredExpectedStatus() const;
    // The latest download was ended by the service's stop (and is not to be
    // tried again).
    bool downloadStopped() const { return m_downloadStopped; }
    // The latest download failed on a broken channel that the resets and
    // repeats of its exchange did not mend: its tries are spent.
    bool downloadUnmended() const { return m_downloadUnmended; }
    // Where a download resets its broken channel (see Kelo::GetFileFromRepo):
    // a caller that holds a lock between processes gives it back there. None:
    // where the channel allows it.
    void setResetPlace(Kelo::ResetPlace place) { m_resetPlace = std::move(place); }

    const redfish::Response& response() const { return m_response; }
    redfish::Client& client() { return m_client; }

private:
    // Runs f on the process's channel node (the caller's lease, or one taken
    // for the call), so that the process needs no node beside it; false,
    // without running f, when no node is held. An exchange that failed on
    // it gives the node back: the next exchange starts on a fresh one.
    template <class F> bool onNode(F&& f);

    // Before the client: the client's transport is lent the process's
    // channel, which must not outlive the channel module.
    CChannelLease::ModuleUse m_moduleUse;
    redfish::Client m_client;
    redfish::Response m_response;
    norvsrv::HttpHeaders m_providerHeaders;
    QString m_user;
    QString m_password;
    bool m_provider;
    // Client code of the latest verb (0 or -12 when a reply's status is fresh).
    int m_lastClientCode = 0;
    int m_expectedStatus = 0;
    bool m_downloadStopped = false;
    bool m_downloadUnmended = false;
    Kelo::ResetPlace m_resetPlace;
};
