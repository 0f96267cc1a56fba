"""Small line responders on 127.0.0.1 for the network scheme tests.

Usage: responders.py KIND. Prints "PORT n" once listening, serves clients
until killed (the test runner stops it). KIND is finger, whois, daytime or
socks5 (a SOCKS 5 proxy that asks for the user "proxy" and the password
"knock", and connects only to the loopback address). Every reply is fixed
text, so the test output never changes between runs.
"""
import select
import socket
import socketserver
import sys


class Finger(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().rstrip(b"\r\n")
        who = line.decode("latin-1") or "(everyone)"
        self.wfile.write(("Login: %s\r\nPlan: test the schemes\r\n" % who).encode("latin-1"))


class Whois(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().rstrip(b"\r\n")
        self.wfile.write(b"Domain Name: " + line.upper() + b"\r\nRegistrar: Loopback Names\r\n")


class Daytime(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"Saturday, December 19, 2026 07:30:00-UTC\r\n")


class Socks5(socketserver.BaseRequestHandler):
    def read(self, n):
        data = b""
        while len(data) < n:
            more = self.request.recv(n - len(data))
            if not more:
                raise EOFError
            data += more
        return data

    def handle(self):
        try:
            self.serve()
        except (EOFError, OSError):
            pass

    def serve(self):
        version, count = self.read(2)
        methods = self.read(count)
        if version != 5 or 2 not in methods:
            self.request.sendall(b"\x05\xff")
            return
        self.request.sendall(b"\x05\x02")
        self.read(1)
        user = self.read(self.read(1)[0])
        password = self.read(self.read(1)[0])
        if (user, password) != (b"proxy", b"knock"):
            self.request.sendall(b"\x01\x01")
            return
        self.request.sendall(b"\x01\x00")
        _, command, _, kind = self.read(4)
        if kind == 3:
            host = self.read(self.read(1)[0]).decode("latin-1")
        elif kind == 1:
            host = socket.inet_ntoa(self.read(4))
        else:
            return
        port = int.from_bytes(self.read(2), "big")
        if command != 1 or host not in ("127.0.0.1", "localhost"):
            self.request.sendall(b"\x05\x02\x00\x01" + bytes(6))
            return
        target = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.request.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big"))
        ends = [self.request, target]
        while True:
            ready, _, _ = select.select(ends, [], [], 30)
            if not ready:
                return
            for end in ready:
                data = end.recv(65536)
                if not data:
                    target.close()
                    return
                (target if end is self.request else self.request).sendall(data)


KINDS = {"finger": Finger, "whois": Whois, "daytime": Daytime, "socks5": Socks5}


def main():
    socketserver.TCPServer.allow_reuse_address = True
    with socketserver.ThreadingTCPServer(("127.0.0.1", 0), KINDS[sys.argv[1]]) as server:
        server.daemon_threads = True
        print("PORT %d" % server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
