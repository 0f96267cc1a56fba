"""Small line responders on 127.0.0.1 for the network scheme tests.

Usage: responders.py KIND. Prints "PORT n" once listening, serves clients
until killed (the test runner stops it). KIND is finger, whois or daytime.
Every reply is fixed text, so the test output never changes between runs.
"""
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


KINDS = {"finger": Finger, "whois": Whois, "daytime": Daytime}


def main():
    socketserver.TCPServer.allow_reuse_address = True
    with socketserver.ThreadingTCPServer(("127.0.0.1", 0), KINDS[sys.argv[1]]) as server:
        server.daemon_threads = True
        print("PORT %d" % server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
