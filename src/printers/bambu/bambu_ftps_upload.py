# Uploads one print file to a Bambu Lab printer over FTP with implicit TLS (port 990).
# The bridge runs it with "python3 -I -c <this text> --host ... --local ... --remote ...".
# The access code is the first line of standard input; it is never an argument.
import argparse
import ftplib
import os
import re
import socket
import ssl
import sys
import time

SUFFIXES = (".gcode.3mf", ".3mf", ".gcode")


def reconfigure_output():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8", errors="replace")
        except Exception:
            pass


def derive_remote_filename(name):
    """The bridge's rule: last path component, safe characters only, one ".3mf" suffix."""
    base = re.split(r"[/\\]", name.strip())[-1]
    base = re.sub(r"[^A-Za-z0-9_.+-]", "_", base)
    if base.startswith("."):
        base = "print" + base
    stripped = True
    while stripped:
        stripped = False
        for suffix in SUFFIXES:
            if base.lower().endswith(suffix):
                base = base[: -len(suffix)]
                stripped = True
                break
    return (base or "print") + ".3mf"


def is_a1(model):
    rest = (model or "").upper().replace("BAMBU LAB", "").replace("BAMBU", "").strip()
    return rest.startswith("A1")


def reply_code(error):
    match = re.match(r"^(\d{3})(?:[ -]|$)", str(error))
    return int(match.group(1)) if match else None


class ImplicitFtpTls(ftplib.FTP_TLS):
    """FTP_TLS whose control socket is wrapped in TLS right after connecting, and whose protected
    data connections reuse the control connection's TLS session (printers require it)."""

    def __init__(self, context, timeout):
        super().__init__(context=context, timeout=timeout)
        self._sock = None

    @property
    def sock(self):
        return self._sock

    @sock.setter
    def sock(self, value):
        if value is not None and not isinstance(value, ssl.SSLSocket):
            value = self.context.wrap_socket(value)
        self._sock = value

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, session=self.sock.session)
        return conn, size


def main():
    reconfigure_output()
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--local", required=True)
    parser.add_argument("--remote", required=True)
    parser.add_argument("--model", default="")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    password = sys.stdin.readline().rstrip("\r\n")

    if not os.path.isfile(args.local):
        print("local file missing: %s" % args.local, file=sys.stderr)
        return 2
    remote = "/" + derive_remote_filename(args.remote.split("/")[-1])
    size = os.path.getsize(args.local)
    clear_data = is_a1(args.model)
    print("ftps connect %s:990 model=%s tls12=1 prot_c=%d → %s (%d bytes)"
          % (args.host, args.model or "?", 1 if clear_data else 0, remote, size), flush=True)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    started = time.monotonic()
    ftp = ImplicitFtpTls(context, args.timeout)
    try:
        ftp.connect(args.host, 990, timeout=args.timeout)
        ftp.login("bblp", password)
        ftp.voidcmd("PBSZ 0")
        if clear_data:
            ftp.voidcmd("PROT C")
            ftp._prot_p = False
        else:
            ftp.voidcmd("PROT P")
            ftp._prot_p = True
        ftp.set_pasv(True)
        ftp.voidcmd("TYPE I")
        try:
            ftp.delete(remote)
            print("deleted existing %s" % remote, flush=True)
        except Exception as error:
            print("delete skipped: %s" % error, flush=True)

        conn = ftp.transfercmd("STOR " + remote)
        conn.settimeout(args.timeout)
        with open(args.local, "rb") as source:
            while True:
                chunk = source.read(65536)
                if not chunk:
                    break
                conn.sendall(chunk)
        if isinstance(conn, ssl.SSLSocket):
            try:
                conn.unwrap()
            except Exception:
                pass
        conn.close()
        ftp.sock.settimeout(max(args.timeout, 60.0))
        try:
            print("STOR confirmed: %s" % ftp.voidresp(), flush=True)
        except Exception as error:
            server_size = None
            try:
                ftp.sock.settimeout(args.timeout)
                server_size = ftp.size(remote)
            except Exception:
                pass
            if server_size != size:
                raise RuntimeError("STOR incomplete: %s; server_size=%s expected=%d" % (error, server_size, size))
            print("STOR confirm warning but size ok (%d): %s" % (server_size, error), flush=True)
        try:
            ftp.quit()
        except Exception:
            pass
        seconds = max(time.monotonic() - started, 1e-9)
        print("upload ok %s %dB in %.1fs (%.0f KB/s)" % (remote, size, seconds, size / 1024.0 / seconds), flush=True)
        return 0
    except ftplib.error_perm as error:
        code = reply_code(error)
        if code is not None:
            print("refused %d" % code, flush=True)
        print("FTP permission error: %s" % error, file=sys.stderr)
        if str(error).startswith("553"):
            print("553 = could not create file (SD card missing/full/wrong format).", file=sys.stderr)
        return 1
    except Exception as error:
        print("FTP upload failed: %s" % error, file=sys.stderr)
        return 1
    finally:
        try:
            ftp.close()
        except Exception:
            pass


if __name__ == "__main__":
    sys.exit(main())
