"""An HTTP server on 127.0.0.1 for the http and https scheme tests.

Usage: http_server.py [CERT KEY]. Prints "PORT n" once listening and serves
until killed (the test runner stops it); with a certificate it speaks TLS.
Every answer is fixed text or an echo of the request, so the output of a
test never changes between runs.
"""
import http.server
import ssl
import sys

BODY = b"Hello, world\n"
RANGE_BODY = b"0123456789" * 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def redirect(self, code, location):
        self.send(code, b"moved\n", [("Location", location)])

    def echo(self):
        # The request line and the headers, as the server got them.
        lines = [self.requestline]
        lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        text = "\n".join(lines).encode("latin-1") + b"\n\n" + body
        self.send(200, text)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        self.echo()

    def do_GET(self):
        path = self.path
        if path.startswith("http://"):
            # A generic proxy: it names the URL asked for.
            self.send(200, ("proxied " + path + "\n" + str(self.headers.get("Proxy-Authorization"))
                            + "\n").encode("latin-1"))
        elif path == "/hello":
            self.send(200, BODY, [("Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"),
                                  ("Content-Type", "text/plain")])
        elif path.startswith("/echo"):
            self.echo()
        elif path == "/relative":
            self.redirect(302, "/hello")
        elif path == "/dir/sideways":
            self.redirect(301, "elsewhere/hello")
        elif path == "/dir/elsewhere/hello":
            self.send(200, b"sideways\n")
        elif path == "/absolute":
            self.redirect(307, "http://127.0.0.1:%d/hello" % self.server.server_address[1])
        elif path == "/other-host":
            self.redirect(302, "http://localhost:%d/echo" % self.server.server_address[1])
        elif path == "/loop-a":
            self.redirect(302, "/loop-b")
        elif path == "/loop-b":
            self.redirect(302, "/loop-a")
        elif path.startswith("/chain/"):
            self.redirect(302, "/chain/%d" % (int(path[7:]) + 1))
        elif path == "/no-location":
            self.send(302, b"nowhere\n")
        elif path == "/ftp-forward":
            self.redirect(302, "gopher://127.0.0.1/x")
        elif path == "/range":
            wanted = self.headers.get("Range")
            if wanted and wanted.startswith("bytes=") and wanted.endswith("-"):
                start = int(wanted[6:-1])
                self.send(206, RANGE_BODY[start:], [("Content-Range", "bytes %d-%d/%d" % (
                    start, len(RANGE_BODY) - 1, len(RANGE_BODY)))])
            else:
                self.send(200, RANGE_BODY)
        elif path == "/secret":
            if self.headers.get("Authorization") == "Basic dXNlcjpzZWNyZXQ=":
                self.send(200, b"welcome\n")
            else:
                self.send(401, b"who are you\n", [("WWW-Authenticate", 'Basic realm="test"')])
        elif path == "/plain":
            self.wfile.write(b"just text\nand more\n")
            self.close_connection = True
        elif path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"only ten.\n")
        elif path == "/binary":
            self.send(200, bytes(range(256)))
        else:
            self.send(404, b"not here\n")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
