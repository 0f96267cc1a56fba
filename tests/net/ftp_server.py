"""An FTP server (pyftpdlib) on 127.0.0.1 for the ftp scheme tests.

Usage: ftp_server.py ROOT [ADDRESS]. Prints "PORT n" once listening and serves until
killed (the test runner stops it). The user "tester" with the password
"pa55@word" may read and write ROOT; anonymous users may read it. Passive
data ports are on 127.0.0.1 too; with ADDRESS the PASV replies name that
address instead (a server that would send the data elsewhere).
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    logging.basicConfig(level=logging.CRITICAL)
    root = sys.argv[1]
    authorizer = DummyAuthorizer()
    authorizer.add_user("tester", "pa55@word", root, perm="elradfmwMT")
    authorizer.add_anonymous(root)
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = "test server ready"
    if len(sys.argv) > 2:
        handler.masquerade_address = sys.argv[2]
    server = FTPServer(("127.0.0.1", 0), handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
