#!/usr/bin/env python3
"""A tiny independent Redfish HTTP server on 127.0.0.1 for the forwarding test.

Prints its port on the first line, then serves until killed. Sessions at
/redfish/v1/SessionService/Sessions/, one resource at /redfish/v1/Managers/1,
chunked replies for GET so the forwarder's de-chunking is exercised.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SESSIONS = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=(), chunked=False):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(body) // 2
            for part in (body[:half], body[half:]):
                if part:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def _body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def _authorised(self):
        return self.headers.get("X-Auth-Token") in SESSIONS.values()

    def do_POST(self):
        data = json.loads(self._body() or b"{}")
        if self.path.rstrip("/") == "/redfish/v1/SessionService/Sessions":
            sid = str(len(SESSIONS) + 1)
            SESSIONS[sid] = "upstream-token-" + sid
            loc = "http://127.0.0.1/redfish/v1/SessionService/Sessions/" + sid
            self._send(201, json.dumps({"Id": sid, "UserName": data.get("UserName")}).encode(),
                       [("X-Auth-Token", SESSIONS[sid]), ("Location", loc)])
            return
        self._send(405)

    def do_GET(self):
        if not self._authorised():
            self._send(401, b'{"error":{"@Message.ExtendedInfo":[{"MessageId":"Base.1.0.NoValidSession"}]}}')
            return
        body = json.dumps({"@odata.id": self.path, "Served": "upstream",
                           "Sessions": len(SESSIONS)}).encode()
        self._send(200, body, chunked=True)

    def do_DELETE(self):
        sid = self.path.rstrip("/").rsplit("/", 1)[-1]
        if self._authorised() and sid in SESSIONS:
            del SESSIONS[sid]
            self._send(204)
        else:
            self._send(404)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
