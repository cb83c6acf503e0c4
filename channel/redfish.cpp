#include "redfish.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_blob.h"
#include "knal_debug.h"
#include "knal_mem.h"
#include "knal_security.h"

namespace norvsrv {

namespace {

bool isCookie(const std::string& name)
{
    return EqualsNoCase(name, "Cookie") || EqualsNoCase(name, "Set-Cookie");
}

} // namespace

bool EqualsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void HttpHeaders::AddHeader(const std::string& name, const std::string& value, bool replace)
{
    size_t skip = 0;
    while (skip < value.size() && value[skip] == ' ')
        ++skip;
    const std::string v = value.substr(skip);
    auto it = find_first(name);
    if (it != end()) {
        if (!replace)
            return;
        if (isCookie(name))
            m_list.emplace_back(name, v);
        else
            it->second = v;
        return;
    }
    m_list.emplace_back(name, v);
}

void HttpHeaders::append(const std::string& name, const std::string& value)
{
    m_list.emplace_back(name, value);
}

HttpHeaders::const_iterator HttpHeaders::find_first(const std::string& name) const
{
    for (auto it = m_list.begin(); it != m_list.end(); ++it)
        if (EqualsNoCase(it->first, name))
            return it;
    return m_list.end();
}

HttpHeaders::iterator HttpHeaders::find_first(const std::string& name)
{
    for (auto it = m_list.begin(); it != m_list.end(); ++it)
        if (EqualsNoCase(it->first, name))
            return it;
    return m_list.end();
}

std::string HttpHeaders::GetHeader(const std::string& name) const
{
    auto it = find_first(name);
    return it == end() ? std::string() : it->second;
}

void HttpHeaders::MergeHeaders(const HttpHeaders& other)
{
    for (const Entry& e : other)
        AddHeader(e.first, e.second, true);
}

} // namespace norvsrv

namespace redfish {

const char* const UserAgent = "libnorvsrv/1.5.0.0 (VMware)";
const char* const SessionsUri = "/redfish/v1/SessionService/Sessions/";

namespace {

const uint16_t kCmdGetWendalInfo = 0x0124;
const uint32_t kWendalReplySize = 24;
const uint32_t kBlobTransportFailure = 0xFFFF;

bool empty(const char* s)
{
    return !s || !*s;
}

void wipe(std::string& s)
{
    if (!s.empty())
        secure_memset(&s[0], 0, s.size());
    s.clear();
}

// CR, LF and NUL would let one field end the line or the header block early.
bool hasLineBreakOrNul(const std::string& s)
{
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    return false;
}

bool hasBlank(const std::string& s)
{
    for (char c : s)
        if (c == ' ' || c == '\t')
            return true;
    return false;
}

// A request that cannot be written as the text it means is refused.
bool requestIsWritable(const Request& r)
{
    if (r.method.empty() || hasLineBreakOrNul(r.method) || hasBlank(r.method))
        return false;
    if (r.uri.empty() || hasLineBreakOrNul(r.uri) || hasBlank(r.uri))
        return false;
    for (const auto& h : r.headers) {
        if (h.first.empty() || hasLineBreakOrNul(h.first) || hasBlank(h.first)
            || h.first.find(':') != std::string::npos)
            return false;
        if (hasLineBreakOrNul(h.second))
            return false;
    }
    return true;
}

// JSON string with the escapes JSON requires.
std::string jsonString(const char* text)
{
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                char u[8];
                snprintf(u, sizeof u, "\\u%04x", *p);
                out += u;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    out += "\"";
    return out;
}

} // namespace

const char* GetErrorMessage(int code)
{
    switch (code) {
    case 0: return "No error";
    case -1: return "General failure";
    case -2: return "Invalid parameter";
    case -3: return "Invalid data format";
    case -4: return "Request is not supported";
    case -5: return "Missing KNAL driver";
    case -6: return "Server name is invalid";
    case -7: return "Can't connect to remote server";
    case -8: return "Access denied";
    case -9: return "Must use certificate credentials";
    case -10: return "Must use Smart Card credentials";
    case -11: return "Not connected";
    case -12: return "HTTP server returned error status";
    case -13: return "I/O error";
    default: return "UNKNOWN";
    }
}

void Response::Reset(int errorCode)
{
    status = 0;
    statusText.clear();
    headers.clear();
    body.clear();
    error = errorCode;
}

std::string PathOfAbsoluteUrl(const std::string& location)
{
    const size_t first = location.find('/');
    if (first == std::string::npos || first + 1 >= location.size() || location[first + 1] != '/')
        return std::string();
    const size_t further = location.find('/', first + 2);
    if (further == std::string::npos)
        return std::string();
    return location.substr(further);
}

// --- Transport ---------------------------------------------------------------

Transport::~Transport() = default;

int Transport::Login(const char* userName, const char* password)
{
    KNAL_DBG(DBG_DETAIL, "redfish::Transport::Login: Creating session\n");
    std::string body = "{\"UserName\":" + jsonString(userName) + ",\"Password\":" + jsonString(password) + "}";
    Response response;
    m_client->Transaction("POST", SessionsUri, nullptr, body.data(), body.size(), &response);
    wipe(body);
    if (response.error == RF_OK) {
        const std::string token = response.headers.GetHeader("X-Auth-Token");
        if (!token.empty())
            m_client->m_sessionToken = token;
        // A Location that is only a path still names the session; keeping it
        // lets the logout delete it instead of leaving it on the controller.
        const std::string location = response.headers.GetHeader("Location");
        std::string path = PathOfAbsoluteUrl(location);
        if (path.empty() && !location.empty() && location[0] == '/')
            path = location;
        if (!path.empty())
            m_client->m_sessionLocation = path;
    }
    KNAL_DBG(DBG_DETAIL, "redfish::Transport::Login: Location = %s\n", m_client->m_sessionLocation.c_str());
    return response.error;
}

int Transport::LoginWithClientCert(const uint8_t*, size_t)
{
    return RF_NOT_SUPPORTED;
}

int Transport::LoginWithSmartCard()
{
    return RF_NOT_SUPPORTED;
}

int Transport::Logout()
{
    if (m_client->m_sessionToken.empty())
        return RF_OK;
    if (m_client->m_sessionLocation.empty())
        return RF_NOT_SUPPORTED;
    Response response;
    m_client->Transaction("DELETE", m_client->m_sessionLocation.c_str(), nullptr, nullptr, 0, &response);
    return response.error;
}

bool Transport::IsOK()
{
    return false;
}

int Transport::Transaction(Request&, Response&)
{
    return RF_NOT_SUPPORTED;
}

// --- LocalTransport ----------------------------------------------------------

LocalTransport::LocalTransport(Client* client, KNAL::Channel* lent) : Transport(client), m_own(0), m_inUse(&m_own)
{
    KnalInitialize(nullptr);
    // The own channel is created by the first exchange, not here.
    if (m_own.handle)
        m_own.Close();
    if (lent)
        m_inUse = lent;
}

LocalTransport::~LocalTransport()
{
    m_own.Close();
    KnalTerminate();
}

int LocalTransport::KnalErrorToRedfishError(int status)
{
    switch (status) {
    case KNAL_OK: return RF_OK;
    case KNAL_EACCES: return RF_ACCESS_DENIED;
    case KNAL_ENODEV: return RF_MISSING_DRIVER;
    case KNAL_ENOEXEC:
    case KNAL_EAGAIN:
    case KNAL_EBUSY:
    case KNAL_EPIPE:
    case KNAL_ETIMEDOUT: return RF_IO_ERROR;
    default: return RF_CANT_CONNECT;
    }
}

namespace {

// A channel fault never reads as success, even when the channel's last
// status happens to be 0.
int channelFailure(int status)
{
    const int rc = LocalTransport::KnalErrorToRedfishError(status);
    return rc == RF_OK ? RF_CANT_CONNECT : rc;
}

} // namespace

bool LocalTransport::IsOK()
{
    if (!m_inUse->handle)
        return false;
    uint8_t reply[kWendalReplySize];
    KNALHDR request = {8, 0, kCmdGetWendalInfo, 0, 0};
    KNAL::Channel::UpdateSequenceNumber(&request);
    int rc = KnalPacketExchangeSpecifyTimeout(m_inUse->handle, &request, reply, sizeof reply, 0);
    m_inUse->lastStatus = rc;
    // No node free: a reset would only wait for one again, and the caller
    // learns that every node was taken.
    if (rc != KNAL_OK && rc != KNAL_ENOEXEC && rc != KNAL_EACCES && rc != KNAL_ENODEV && rc != KNAL_ENOENT) {
        rc = KnalResetAndVerify(m_inUse->handle, 60);
        m_inUse->lastStatus = rc;
        if (rc == KNAL_OK) {
            KNAL::Channel::UpdateSequenceNumber(&request);
            rc = KnalPacketExchangeSpecifyTimeout(m_inUse->handle, &request, reply, sizeof reply, 0);
            m_inUse->lastStatus = rc;
        }
    }
    return m_inUse->handle && rc == KNAL_OK;
}

bool LocalTransport::CreateChannel()
{
    int rc = m_inUse->Close();
    if (rc == KNAL_OK) {
        rc = KnalCreateSpecial(&m_inUse->handle, 0);
        m_inUse->owned = true;
    }
    m_inUse->lastStatus = rc;
    return m_inUse->handle && m_inUse->lastStatus == KNAL_OK && IsOK();
}

int LocalTransport::Login(const char* userName, const char* password)
{
    // The channel logs in with the credentials of this login, never with ones
    // left from an earlier login (a wrong password, another user): those
    // live as long as the channel module, which may outlive this transport.
    KnalCredentials credentials{};
    credentials.type = KNAL_CRED_PLAIN;
    credentials.userName = userName;
    credentials.password = password;
    const int used = KnalUseCredentials(&credentials);
    if (used != KNAL_OK) {
        KNAL_DBG(DBG_ERROR, "redfish::LocalTransport::Login: The channel refused the credentials (%d)\n", used);
        KnalCredentials none{};
        none.type = KNAL_CRED_NONE;
        KnalUseCredentials(&none);
        return used == KNAL_EOPNOTSUPP ? RF_NOT_SUPPORTED : RF_INVALID_PARAMETER;
    }
    // Credentials take effect when a channel is prepared: one prepared
    // before this login (a request sent without a session) is prepared again.
    bool ready;
    if (m_inUse->handle) {
        m_inUse->lastStatus = KnalResetSpecial(m_inUse->handle, 1);
        ready = m_inUse->lastStatus == KNAL_OK && IsOK();
    } else {
        ready = CreateChannel();
    }
    if (!ready)
        return channelFailure(m_inUse->lastStatus);
    return Transport::Login(userName, password);
}

int LocalTransport::Logout()
{
    const bool session = !m_client->m_sessionToken.empty() && !m_client->m_sessionLocation.empty();
    // A session must not outlive the client: a channel closed since the login
    // is opened again for the DELETE.
    if (!m_inUse->handle && session)
        CreateChannel();
    if (!m_inUse->handle)
        return RF_OK;
    const int rc = Transport::Logout();
    if (m_inUse == &m_own)
        m_own.Close();
    return rc;
}

std::string LocalTransport::CreateHttpRequest(const Request& request)
{
    std::string text;
    text.reserve(request.uri.size() + request.body.size() + 64 * (request.headers.size() + 1));
    for (char c : request.method)
        text += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    text += ' ';
    text += request.uri;
    text += " HTTP/1.1\r\n";
    for (const auto& h : request.headers) {
        text += h.first;
        text += ": ";
        text += h.second;
        text += "\r\n";
    }
    text += "\r\n";
    text += request.body;
    return text;
}

int LocalTransport::ParseHttpResponse(const uint8_t* data, size_t length, Response& response)
{
    response.Reset(RF_INVALID_DATA_FORMAT);
    const char* p = reinterpret_cast<const char*>(data);
    if (!data || length < 9 || memcmp(p, "HTTP/1.1 ", 9) != 0) {
        KNAL_DBG(DBG_ERROR, "redfish::LocalTransport::ParseHttpResponse: Doesn't begin with HTTP/1.1\n");
        return response.error;
    }
    size_t pos = 9;
    // Up to four bytes of the status field, never past the end of the line.
    size_t fieldEnd = pos;
    while (fieldEnd < length && fieldEnd < pos + 4 && p[fieldEnd] != '\r' && p[fieldEnd] != '\n')
        ++fieldEnd;
    int status = 0;
    for (size_t i = pos; i < fieldEnd && isdigit(static_cast<unsigned char>(p[i])); ++i) {
        status = status * 10 + (p[i] - '0');
    }
    response.status = status;
    if (status < 100 || status > 999) {
        KNAL_DBG(DBG_ERROR, "redfish::LocalTransport::ParseHttpResponse: Invalid status code\n");
        return response.error;
    }
    KNAL_DBG(DBG_DETAIL, "redfish::LocalTransport::ParseHttpResponse: Status code = %d\n", status);
    pos = fieldEnd;

    // One line from pos; returns its text and moves pos past its end.
    auto nextLine = [&](std::string& line) {
        const size_t start = pos;
        while (pos < length && p[pos] != '\r' && p[pos] != '\n')
            ++pos;
        line.assign(p + start, pos - start);
        if (pos < length && p[pos] == '\r') {
            ++pos;
            if (pos < length && p[pos] == '\n')
                ++pos;
        } else if (pos < length && p[pos] == '\n') {
            ++pos;
        }
    };
    std::string line;
    nextLine(line);
    response.statusText = line;
    KNAL_DBG(DBG_DETAIL, "redfish::LocalTransport::ParseHttpResponse: Status text = %s\n",
             response.statusText.c_str());

    bool anyHeader = false;
    bool endOfHeaders = false;
    while (pos < length) {
        nextLine(line);
        if (line.empty()) {
            endOfHeaders = true;
            break;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            KNAL_DBG(DBG_ERROR, "redfish::LocalTransport::ParseHttpResponse: Header line has no colon\n");
            return response.error;
        }
        response.headers.AddHeader(line.substr(0, colon), line.substr(colon + 1), true);
        anyHeader = true;
    }
    if (!anyHeader) {
        KNAL_DBG(DBG_ERROR, "redfish::LocalTransport::ParseHttpResponse: No headers found\n");
        return response.error;
    }
    if (endOfHeaders && pos < length) {
        response.body.assign(p + pos, length - pos);
        KNAL_DBG(DBG_DETAIL, "redfish::LocalTransport::ParseHttpResponse: Body length = %lu bytes\n",
                 static_cast<unsigned long>(response.body.size()));
    }
    response.error = RF_OK;
    return RF_OK;
}

int LocalTransport::Transaction(Request& request, Response& response)
{
    if (!m_inUse->handle && !CreateChannel()) {
        response.error = channelFailure(m_inUse->lastStatus);
        return response.error;
    }
    std::string text = CreateHttpRequest(request);
    std::vector<uint8_t> reply;
    const uint32_t status = Kelo::BLOB::Redfish(m_inUse, reinterpret_cast<const uint8_t*>(text.data()),
                                                static_cast<uint32_t>(text.size()), reply);
    wipe(text);
    if (status == 0)
        ParseHttpResponse(reply.data(), reply.size(), response);
    else if (status == kBlobTransportFailure)
        response.error = channelFailure(m_inUse->lastStatus);
    else
        response.error = RF_GENERAL_FAILURE;
    if (!reply.empty())
        secure_memset(reply.data(), 0, reply.size());
    return response.error;
}

// --- Client ------------------------------------------------------------------

Client::Client(const char* serverName)
{
    if (serverName)
        SetServerName(serverName);
}

Client::~Client()
{
    if (logoutOnDestroy && m_transport)
        Logout();
    m_transport.reset();
    wipe(m_sessionToken);
}

int Client::SetServerName(const char* name)
{
    KNAL_DBG(DBG_DETAIL, "redfish::Client::SetServerName: %s\n", name ? name : "");
    if (m_transport)
        return result(RF_NOT_SUPPORTED);
    if (empty(name))
        return result(RF_INVALID_PARAMETER);
    const std::string n = name;
    if (norvsrv::EqualsNoCase(n, "local:")) {
        m_transport.reset(new LocalTransport(this));
        return result(RF_OK);
    }
    std::string url = n;
    if (url.size() >= 7 && norvsrv::EqualsNoCase(url.substr(0, 7), "http://"))
        url = "https://" + url.substr(7);
    else if (url.size() < 8 || !norvsrv::EqualsNoCase(url.substr(0, 8), "https://"))
        url = "https://" + url;
    m_transport.reset(new NetworkTransport(this, url));
    return result(RF_OK);
}

int Client::UseLocalServer(KNAL::Channel* channel)
{
    if (m_transport)
        return result(RF_NOT_SUPPORTED);
    if (!channel)
        return result(RF_INVALID_PARAMETER);
    KNAL_DBG(DBG_DETAIL, "redfish::Client::UseLocalServer: Using existing channel\n");
    m_transport.reset(new LocalTransport(this, channel));
    return result(RF_OK);
}

int Client::Login(const char* userName, const char* password)
{
    if (!m_transport)
        return result(RF_NOT_CONNECTED);
    if (!m_sessionToken.empty())
        return result(RF_NOT_SUPPORTED);
    if (empty(userName) || !password)
        return result(RF_INVALID_PARAMETER);
    KNAL_DBG(DBG_DETAIL, "redfish::Client::Login: userName = %s\n", userName);
    return result(m_transport->Login(userName, password));
}

int Client::Login(const char* credentials)
{
    if (empty(credentials))
        return result(RF_INVALID_PARAMETER);
    std::string text = credentials;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        wipe(text);
        return result(RF_INVALID_PARAMETER);
    }
    std::string user = text.substr(0, colon);
    std::string password = text.substr(colon + 1);
    const int rc = Login(user.c_str(), password.c_str());
    wipe(text);
    wipe(password);
    return rc;
}

int Client::LoginWithClientCert(const uint8_t* certificate, size_t length)
{
    if (!m_transport)
        return result(RF_NOT_CONNECTED);
    if (!m_sessionToken.empty())
        return result(RF_NOT_SUPPORTED);
    if (!certificate || length == 0)
        return result(RF_INVALID_PARAMETER);
    return result(m_transport->LoginWithClientCert(certificate, length));
}

int Client::LoginWithSmartCard()
{
    if (!m_transport)
        return result(RF_NOT_CONNECTED);
    if (!m_sessionToken.empty())
        return result(RF_NOT_SUPPORTED);
    return result(m_transport->LoginWithSmartCard());
}

int Client::UseAuthToken(const char* token, const char* location)
{
    if (!m_transport)
        return result(RF_NOT_CONNECTED);
    if (!m_sessionToken.empty())
        return result(RF_NOT_SUPPORTED);
    if (empty(token) || (location && !*location))
        return result(RF_INVALID_PARAMETER);
    m_sessionToken = token;
    m_sessionLocation = location ? location : "";
    logoutOnDestroy = false;
    return result(RF_OK);
}

int Client::Transaction(const char* method, const char* uri, const norvsrv::HttpHeaders* headers, const void* body,
                        size_t length, Response* response)
{
    if (!m_transport)
        return result(RF_NOT_CONNECTED);
    if (empty(method) || empty(uri) || (body && length == 0) || (!body && length != 0))
        return result(RF_INVALID_PARAMETER);
    Request request;
    request.method = method;
    request.uri = uri;
    request.headers.MergeHeaders(m_defaultHeaders);
    if (headers)
        request.headers.MergeHeaders(*headers);
    if (body) {
        request.body.assign(static_cast<const char*>(body), length);
        if (!request.headers.HasHeader("Content-Type") && !request.headers.HasHeader("Content-Encoding")
            && request.body.find('\n') != std::string::npos && request.body.find('\r') == std::string::npos) {
            std::string converted;
            converted.reserve(request.body.size() + 16);
            for (char c : request.body) {
                if (c == '\n')
                    converted += '\r';
                converted += c;
            }
            wipe(request.body);
            request.body.swap(converted);
        }
        request.headers.AddHeader("Content-Type", "application/json", false);
        char number[32];
        snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(request.body.size()));
        request.headers.AddHeader("Content-Length", number, true);
    }
    const int rc = Transaction(&request, response);
    wipe(request.body);
    return rc;
}

int Client::Transaction(Request* request, Response* response)
{
    if (!m_transport)
        return result(RF_NOT_CONNECTED);
    if (!request || !response)
        return result(RF_INVALID_PARAMETER);
    KNAL_DBG(DBG_DETAIL, "redfish::Client::Transaction: %s %s\n", request->method.c_str(), request->uri.c_str());
    // Nothing of an earlier reply may stand for this one.
    response->Reset();
    norvsrv::HttpHeaders& h = request->headers;
    if (!m_sessionToken.empty())
        h.AddHeader("X-Auth-Token", m_sessionToken, true);
    h.AddHeader("Host", "127.0.0.1", true);
    h.AddHeader("Accept", "*/*", true);
    h.AddHeader("Accept-Encoding", "identity", false);
    h.AddHeader("Connection", "Keep-Alive", true);
    h.AddHeader("User-Agent", UserAgent, true);
    if (!omitODataVersion)
        h.AddHeader("OData-Version", "4.0", true);
    if (!requestIsWritable(*request)) {
        response->error = RF_INVALID_PARAMETER;
        return result(RF_INVALID_PARAMETER);
    }

    int rc = m_transport->Transaction(*request, *response);
    if (rc == RF_OK && response->status == 308) {
        const std::string path = PathOfAbsoluteUrl(response->headers.GetHeader("Location"));
        if (!path.empty() && !hasBlank(path) && !hasLineBreakOrNul(path)) {
            request->uri = path;
            response->Reset();
            KNAL_DBG(DBG_INFO, "redfish::Client::Transaction: Redirect to %s\n", request->uri.c_str());
            rc = m_transport->Transaction(*request, *response);
        }
    }
    if (rc == RF_OK && (response->status < 200 || response->status > 299))
        rc = RF_HTTP_ERROR_STATUS;
    response->error = rc;
    return result(rc);
}

int Client::Logout()
{
    if (!m_transport)
        return result(RF_NOT_CONNECTED);
    const int rc = m_transport->Logout();
    KNAL_DBG(DBG_DETAIL, "redfish::Client::Logout: Ending session\n");
    wipe(m_sessionToken);
    m_sessionLocation.clear();
    return result(rc);
}

void Client::AbandonSession()
{
    wipe(m_sessionToken);
    m_sessionLocation.clear();
}

void Client::Reset()
{
    if (m_transport)
        Logout();
    m_transport.reset();
    m_defaultHeaders.clear();
    m_lastResult = -1;
    logoutOnDestroy = true;
    omitODataVersion = false;
}

} // namespace redfish
