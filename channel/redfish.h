#pragma once
// A small Redfish client that speaks HTTP/1.1 to the controller's Redfish
// service without a network: each request is written as HTTP/1.1 text and
// carried to the controller in one BLOB-store Redfish exchange on a channel;
// the reply text is parsed back into a response.
//
//     redfish::Client client("local:");
//     client.Login("user", "password");           // session at .../Sessions/
//     redfish::Response r;
//     client.Transaction("GET", "/redfish/v1/", nullptr, nullptr, 0, &r);
//     client.Logout();                             // DELETE of the session
//
// Every result is one of the client codes below (0, -1 .. -13).
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "knal.h"

namespace norvsrv {

// Ordered header list; names compare case-insensitively. The same name twice
// only for "Cookie" and "Set-Cookie".
class HttpHeaders
{
public:
    typedef std::pair<std::string, std::string> Entry;
    typedef std::vector<Entry>::iterator iterator;
    typedef std::vector<Entry>::const_iterator const_iterator;

    void AddHeader(const std::string& name, const std::string& value, bool replace);
    void append(const std::string& name, const std::string& value);
    const_iterator find_first(const std::string& name) const;
    iterator find_first(const std::string& name);
    std::string GetHeader(const std::string& name) const;
    bool HasHeader(const std::string& name) const { return find_first(name) != end(); }
    void MergeHeaders(const HttpHeaders& other);

    const_iterator begin() const { return m_list.begin(); }
    const_iterator end() const { return m_list.end(); }
    iterator begin() { return m_list.begin(); }
    iterator end() { return m_list.end(); }
    size_t size() const { return m_list.size(); }
    bool empty() const { return m_list.empty(); }
    void clear() { m_list.clear(); }

private:
    std::vector<Entry> m_list;
};

struct HttpRequest
{
    std::string method;
    std::string uri;
    HttpHeaders headers;
    std::string body;   // bytes
};

struct HttpResponse
{
    int status = 0;
    std::string statusText;
    HttpHeaders headers;
    std::string body;   // bytes
};

// Compares two texts ignoring ASCII letter case.
bool EqualsNoCase(const std::string& a, const std::string& b);

} // namespace norvsrv

namespace redfish {

enum ClientCode {
    RF_OK = 0,
    RF_GENERAL_FAILURE = -1,
    RF_INVALID_PARAMETER = -2,
    RF_INVALID_DATA_FORMAT = -3,
    RF_NOT_SUPPORTED = -4,
    RF_MISSING_DRIVER = -5,
    RF_INVALID_SERVER_NAME = -6,
    RF_CANT_CONNECT = -7,
    RF_ACCESS_DENIED = -8,
    RF_NEED_CERTIFICATE = -9,
    RF_NEED_SMART_CARD = -10,
    RF_NOT_CONNECTED = -11,
    RF_HTTP_ERROR_STATUS = -12,
    RF_IO_ERROR = -13,
};

extern const char* const UserAgent;
extern const char* const SessionsUri;

const char* GetErrorMessage(int code);

typedef norvsrv::HttpRequest Request;

struct Response : public norvsrv::HttpResponse
{
    int error = 0;
    void Reset(int errorCode = 0);
};

class Client;

class Transport
{
public:
    explicit Transport(Client* client) : m_client(client) {}
    virtual ~Transport();
    virtual int Login(const char* userName, const char* password);
    virtual int LoginWithClientCert(const uint8_t* certificate, size_t length);
    virtual int LoginWithSmartCard();
    virtual int Logout();
    virtual bool IsOK();
    virtual int Transaction(Request& request, Response& response);

protected:
    Client* m_client;
};

class LocalTransport : public Transport
{
public:
    explicit LocalTransport(Client* client, KNAL::Channel* lent = nullptr);
    ~LocalTransport() override;
    int Login(const char* userName, const char* password) override;
    int Logout() override;
    bool IsOK() override;
    int Transaction(Request& request, Response& response) override;

    bool CreateChannel();
    KNAL::Channel* channel() { return m_inUse; }

    // The request as HTTP/1.1 text.
    static std::string CreateHttpRequest(const Request& request);
    // Parses reply bytes into the response; returns (and stores) the error.
    static int ParseHttpResponse(const uint8_t* data, size_t length, Response& response);
    static int KnalErrorToRedfishError(int knalStatus);

private:
    KNAL::Channel m_own;
    KNAL::Channel* m_inUse;
};

class NetworkTransport : public Transport
{
public:
    NetworkTransport(Client* client, const std::string& url) : Transport(client), m_url(url) {}
    int Login(const char*, const char*) override { return RF_NOT_SUPPORTED; }
    int Logout() override { return RF_OK; }
    bool IsOK() override { return false; }
    int Transaction(Request&, Response&) override { return RF_GENERAL_FAILURE; }
    const std::string& url() const { return m_url; }

private:
    std::string m_url;
};

class Client
{
public:
    explicit Client(const char* serverName = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int SetServerName(const char* name);
    int UseLocalServer(KNAL::Channel* channel);
    int Login(const char* userName, const char* password);
    int Login(const char* credentials);
    int LoginWithClientCert(const uint8_t* certificate, size_t length);
    int LoginWithSmartCard();
    int UseAuthToken(const char* token, const char* location);
    int Transaction(const char* method, const char* uri, const norvsrv::HttpHeaders* headers, const void* body,
                    size_t length, Response* response);
    int Transaction(Request* request, Response* response);
    int Logout();
    void Reset();
    // Forgets the session without a controller exchange; the controller ends
    // it when it expires.
    void AbandonSession();

    int lastResult() const { return m_lastResult; }
    const std::string& sessionToken() const { return m_sessionToken; }
    const std::string& sessionLocation() const { return m_sessionLocation; }
    bool hasSession() const { return !m_sessionToken.empty(); }
    Transport* transport() { return m_transport.get(); }
    norvsrv::HttpHeaders& defaultHeaders() { return m_defaultHeaders; }

    // Set by the REST bridge: every request after the login goes without
    // the "OData-Version" header.
    bool omitODataVersion = false;
    bool logoutOnDestroy = true;

private:
    friend class Transport;
    friend class LocalTransport;
    int result(int code) { return m_lastResult = code; }

    int m_lastResult = -1;
    std::string m_sessionToken;
    std::string m_sessionLocation;
    norvsrv::HttpHeaders m_defaultHeaders;
    std::unique_ptr<Transport> m_transport;
};

// The path of an absolute URL ("scheme://host/path" -> "/path"); empty when
// the text has another form.
std::string PathOfAbsoluteUrl(const std::string& location);

} // namespace redfish
