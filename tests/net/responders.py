"""Small line responders on 127.0.0.1 for the network scheme tests.

Usage: responders.py KIND. Prints "PORT n" once listening, serves clients
until killed (the test runner stops it). KIND is finger, whois, daytime or
socks5 (a SOCKS 5 proxy that asks for the user "proxy" and the password
"knock", and connects only to the loopback address), smtp (an ESMTP server
offering AUTH CRAM-MD5, LOGIN and PLAIN with the challenge of RFC 2195 and
the user "tim", password "tanstaaftanstaaf"; it appends what it is sent to
smtp-transcript.txt), smtp-plain (the same offering no AUTH), pop (the
user "mrose", secret "tanstaaf", with the APOP time stamp of RFC 1939) and
pop-plain (no time stamp) and nntp (two groups, one with two articles;
posts are appended to nntp-posts.txt). Every reply is fixed
text, so the test output never changes between runs.
"""
import base64
import hashlib
import hmac
import select
import socket
import socketserver
import sys

CHALLENGE = b"<1896.697170952@postoffice.reston.mci.net>"
TIMESTAMP = b"<1896.697170952@dbc.mtview.ca.us>"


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


class Smtp(socketserver.StreamRequestHandler):
    offer_auth = True

    def say(self, text):
        self.wfile.write(text.encode("latin-1") + b"\r\n")

    def line(self):
        data = self.rfile.readline()
        if not data:
            raise EOFError
        return data.rstrip(b"\r\n").decode("latin-1")

    def note(self, text):
        with open("smtp-transcript.txt", "a", encoding="latin-1") as log:
            log.write(text + "\n")

    def handle(self):
        try:
            self.serve()
        except EOFError:
            pass

    def serve(self):
        self.say("220 loopback ESMTP ready")
        while True:
            command = self.line()
            verb = command.split(" ")[0].upper()
            if verb == "EHLO":
                self.note("EHLO")
                if self.offer_auth:
                    self.say("250-loopback greets you")
                    self.say("250-AUTH LOGIN PLAIN CRAM-MD5")
                self.say("250 HELP")
            elif verb == "HELO":
                self.note("HELO")
                self.say("250 loopback")
            elif command.upper() == "AUTH CRAM-MD5":
                self.say("334 " + base64.b64encode(CHALLENGE).decode())
                answer = base64.b64decode(self.line()).decode("latin-1")
                digest = hmac.new(b"tanstaaftanstaaf", CHALLENGE, hashlib.md5).hexdigest()
                good = answer == "tim " + digest
                self.note("AUTH CRAM-MD5 " + ("accepted" if good else "refused: " + answer))
                self.say("235 welcome" if good else "535 no")
            elif command.upper() == "AUTH LOGIN":
                self.say("334 VXNlcm5hbWU6")
                user = base64.b64decode(self.line())
                self.say("334 UGFzc3dvcmQ6")
                password = base64.b64decode(self.line())
                good = (user, password) == (b"tim", b"tanstaaftanstaaf")
                self.note("AUTH LOGIN " + ("accepted" if good else "refused"))
                self.say("235 welcome" if good else "535 no")
            elif verb == "AUTH" and command.upper().startswith("AUTH PLAIN "):
                good = base64.b64decode(command[11:]) == b"tim\0tim\0tanstaaftanstaaf"
                self.note("AUTH PLAIN " + ("accepted" if good else "refused"))
                self.say("235 welcome" if good else "535 no")
            elif verb in ("MAIL", "RCPT"):
                self.note(command)
                self.say("250 ok")
            elif verb == "DATA":
                self.say("354 go ahead")
                while True:
                    text = self.line()
                    self.note("| " + text)
                    if text == ".":
                        break
                self.say("250 queued")
            elif verb == "QUIT":
                self.note("QUIT")
                self.say("221 bye")
                return
            else:
                self.say("500 what")


class SmtpPlain(Smtp):
    offer_auth = False


MESSAGES = [
    b"From: a@loopback.test\r\nSubject: first\r\n\r\nHello.\r\n",
    b"From: b@loopback.test\r\nSubject: second\r\n\r\n..a line with a dot\r\nend\r\n",
]


class Pop(socketserver.StreamRequestHandler):
    stamp = TIMESTAMP

    def say(self, text):
        self.wfile.write(text + b"\r\n")

    def handle(self):
        self.say(b"+OK POP3 server ready " + self.stamp)
        user = None
        while True:
            data = self.rfile.readline()
            if not data:
                return
            parts = data.rstrip(b"\r\n").split(b" ")
            verb = parts[0].upper()
            if verb == b"APOP":
                digest = hashlib.md5(self.stamp + b"tanstaaf").hexdigest().encode()
                ok = self.stamp and parts[1:] == [b"mrose", digest]
                self.say(b"+OK maildrop ready" if ok else b"-ERR permission denied")
            elif verb == b"USER":
                user = parts[1]
                self.say(b"+OK")
            elif verb == b"PASS":
                # With a time stamp only APOP logs in, so a test sees which was used.
                ok = not self.stamp and user == b"mrose" and parts[1] == b"tanstaaf"
                self.say(b"+OK maildrop ready" if ok else b"-ERR permission denied")
            elif verb == b"STAT":
                self.say(b"+OK %d %d" % (len(MESSAGES), sum(len(m) for m in MESSAGES)))
            elif verb == b"LIST":
                self.say(b"+OK")
                for i, m in enumerate(MESSAGES):
                    self.say(b"%d %d" % (i + 1, len(m)))
                self.say(b".")
            elif verb == b"RETR":
                self.say(b"+OK")
                self.wfile.write(MESSAGES[int(parts[1]) - 1] + b".\r\n")
            elif verb == b"DELE":
                self.say(b"+OK deleted")
            elif verb == b"QUIT":
                self.say(b"+OK bye")
                return
            else:
                self.say(b"-ERR what")


class PopPlain(Pop):
    stamp = b""


ARTICLES = {
    "test.one": [("<1@loopback.test>", "Subject: one\r\n\r\nFirst article.\r\n"),
                 ("<2@loopback.test>", "Subject: two\r\n\r\n..dotted\r\n")],
    "test.empty": [],
}


class Nntp(socketserver.StreamRequestHandler):
    def say(self, text):
        self.wfile.write(text.encode("latin-1") + b"\r\n")

    def handle(self):
        self.say("200 loopback news ready")
        group, current = None, 0
        while True:
            data = self.rfile.readline()
            if not data:
                return
            parts = data.decode("latin-1").rstrip("\r\n").split(" ")
            verb = parts[0].upper()
            if verb == "HELP":
                self.say("100 help follows")
                self.say("  MODE READER LISTGROUP ARTICLE GROUP LIST NEXT POST")
                self.say(".")
            elif verb == "MODE":
                self.say("200 reader ready")
            elif verb == "LIST":
                self.say("215 groups follow")
                for name, items in ARTICLES.items():
                    self.say("%s %d 1 y" % (name, len(items)))
                self.say(".")
            elif verb == "GROUP":
                if parts[1] not in ARTICLES:
                    self.say("411 no such group")
                    continue
                group, current = parts[1], 1
                n = len(ARTICLES[group])
                self.say("211 %d %d %d %s" % (n, 1 if n else 0, n, group))
            elif verb == "LISTGROUP":
                self.say("211 list follows")
                for i in range(len(ARTICLES[group])):
                    self.say(str(i + 1))
                self.say(".")
            elif verb == "ARTICLE":
                items = ARTICLES.get(group, [])
                which = parts[1] if len(parts) > 1 else str(current)
                found = [i for i, (mid, _) in enumerate(items) if mid == which or str(i + 1) == which]
                if not found:
                    self.say("423 no such article")
                    continue
                mid, text = items[found[0]]
                self.say("220 %d %s" % (found[0] + 1, mid))
                self.wfile.write(text.encode("latin-1") + b".\r\n")
            elif verb == "NEXT":
                if group and current < len(ARTICLES[group]):
                    current += 1
                    self.say("223 %d %s" % (current, ARTICLES[group][current - 1][0]))
                else:
                    self.say("421 no next article")
            elif verb == "POST":
                self.say("340 send it")
                lines = []
                while True:
                    line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
                    if line == ".":
                        break
                    lines.append(line)
                with open("nntp-posts.txt", "a", encoding="latin-1") as log:
                    log.write("\n".join(lines) + "\n")
                self.say("240 posted")
            elif verb == "QUIT":
                self.say("205 bye")
                return
            else:
                self.say("500 what")


KINDS = {"nntp": Nntp, "smtp": Smtp, "smtp-plain": SmtpPlain, "pop": Pop, "pop-plain": PopPlain,
         "finger": Finger, "whois": Whois, "daytime": Daytime, "socks5": Socks5}


def main():
    socketserver.TCPServer.allow_reuse_address = True
    with socketserver.ThreadingTCPServer(("127.0.0.1", 0), KINDS[sys.argv[1]]) as server:
        server.daemon_threads = True
        print("PORT %d" % server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
