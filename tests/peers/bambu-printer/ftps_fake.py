#!/usr/bin/python3
"""A scriptable FTP server with implicit TLS, for the failure replies a real server will not give
on demand. One JSON event per line on stdout; see README.md."""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Session:
    def __init__(self, server, conn, number):
        self.server = server
        self.args = server.args
        self.conn = conn
        self.number = number
        self.file = conn.makefile("rb")
        self.data_listener = None
        self.prot_p = False

    def send(self, text):
        self.conn.sendall((text + "\r\n").encode("utf-8"))

    def run(self):
        try:
            if self.args.silent:
                time.sleep(3600)
                return
            self.send("220 fake printer ready")
            while True:
                raw = self.file.readline()
                if not raw:
                    break
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                shown = "PASS ****" if line.upper().startswith("PASS ") else line
                emit(event="command", conn=self.number, line=shown)
                verb, _, arg = line.partition(" ")
                if not self.handle(verb.upper(), arg):
                    break
        except (OSError, ssl.SSLError) as error:
            emit(event="session_error", conn=self.number, error=str(error))
        finally:
            emit(event="closed", conn=self.number)
            try:
                self.conn.close()
            except OSError:
                pass

    def handle(self, verb, arg):
        a = self.args
        files = self.server.files
        if verb == "USER":
            self.send("331 Please specify the password.")
        elif verb == "PASS":
            if a.login == "530" or arg != a.password:
                self.send("530 Login incorrect.")
            elif a.login == "multiline":
                self.send("230-Welcome to the fake printer.")
                self.send("230-226 is not the code of this reply")
                self.send("230 Login successful.")
            else:
                self.send("230 Login successful.")
        elif verb in ("PBSZ", "TYPE"):
            self.send("200 OK.")
        elif verb == "PROT":
            self.prot_p = arg.strip().upper() == "P"
            self.send("200 PROT now %s." % ("Private" if self.prot_p else "Clear"))
        elif verb == "DELE":
            if arg in files:
                del files[arg]
                self.send("250 Delete operation successful.")
            else:
                self.send("550 Delete operation failed.")
        elif verb == "SIZE":
            if arg in files:
                size = files[arg] + (1 if a.stor == "426-mismatch" else 0)
                self.send("213 %d" % size)
            else:
                self.send("550 Could not get file size.")
        elif verb == "PASV":
            listener = socket.socket()
            listener.bind((a.host, 0))
            listener.listen(1)
            self.data_listener = listener
            port = listener.getsockname()[1]
            shown = a.pasv_address or a.host
            self.send("227 Entering Passive Mode (%s,%d,%d)." % (shown.replace(".", ","), port // 256, port % 256))
        elif verb == "STOR":
            self.store(arg)
        elif verb == "QUIT":
            self.send("221 Goodbye.")
            return False
        else:
            self.send("502 Command not implemented.")
        return True

    def store(self, path):
        a = self.args
        if a.stor in ("553", "552"):
            self.send("553 Could not create file." if a.stor == "553" else "552 Requested file action aborted.")
            return
        if not self.data_listener:
            self.send("425 Use PASV first.")
            return
        self.send("150 Ok to send data.")
        self.data_listener.settimeout(15)
        data, _ = self.data_listener.accept()
        self.data_listener.close()
        self.data_listener = None
        if self.prot_p:
            data = self.server.context.wrap_socket(data, server_side=True)
        received = 0
        while True:
            chunk = data.recv(65536)
            if not chunk:
                break
            received += len(chunk)
        data.close()
        self.server.files[path] = received
        emit(event="stored", conn=self.number, path=path, bytes=received)
        time.sleep(a.stor_delay)
        if a.stor.startswith("426"):
            self.send("426 Failure writing network stream.")
        else:
            self.send("226 Transfer complete.")


class Server:
    def __init__(self, args):
        self.args = args
        self.files = {}
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)

    def serve(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.args.host, self.args.port))
        listener.listen(8)
        emit(event="ready")
        number = 0
        while True:
            raw, _ = listener.accept()
            number += 1
            emit(event="connect", conn=number)
            threading.Thread(target=self.session, args=(raw, number), daemon=True).start()

    def session(self, raw, number):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as error:
            emit(event="tls_error", conn=number, error=str(error))
            raw.close()
            return
        Session(self, conn, number).run()


def exit_when_stdin_closes():
    sys.stdin.read()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=990)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--login", choices=["ok", "multiline", "530"], default="ok")
    parser.add_argument("--stor", choices=["ok", "553", "552", "426-match", "426-mismatch"], default="ok")
    parser.add_argument("--stor-delay", type=float, default=0.0)
    parser.add_argument("--pasv-address", default="")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    args.password = sys.stdin.readline().rstrip("\r\n")
    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    Server(args).serve()


if __name__ == "__main__":
    main()
