"""The processes of a soak run: the fake cloud, one mosquitto broker and one vsftpd per printer,
and the bridge itself. Every process is a child of the driver, started with a parent-death signal,
and listed in a `Processes` registry that ends them all at the end of the run (also on Ctrl+C or
failure). Everything listens on loopback addresses only.
"""
import ctypes
import json
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PEERS = os.path.join(ROOT, "tests", "peers")

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A child outlives a driver killed with SIGKILL otherwise.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def is_loopback(address):
    return address == "::1" or address.startswith("127.")


class Processes:
    """Every child process of the run, ended in reverse order of start."""

    def __init__(self):
        self._lock = threading.Lock()
        self._children = []

    def start(self, args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        child = subprocess.Popen(args, preexec_fn=_die_with_parent, **kwargs)
        with self._lock:
            self._children.append(child)
        return child

    def forget(self, child):
        with self._lock:
            if child in self._children:
                self._children.remove(child)

    @staticmethod
    def end(child, grace=3.0):
        if child.poll() is not None:
            return
        try:
            child.send_signal(signal.SIGCONT)
            child.terminate()
            child.wait(grace)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait(5)
        except ProcessLookupError:
            pass

    def end_all(self):
        with self._lock:
            children = list(reversed(self._children))
            self._children.clear()
        for child in children:
            for stream in (child.stdin,):
                try:
                    if stream:
                        stream.close()
                except OSError:
                    pass
            self.end(child)


def run(args, stdin_text=None):
    result = subprocess.run(args, input=stdin_text, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.strip()))
    return result.stdout


def make_certificate(directory):
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=printer", "-keyout", key, "-out", cert])
    return key, cert


def loopback_addresses(rng, count, port):
    """`count` distinct 127.x.y.z addresses on which `port` can be bound."""
    found = []
    while len(found) < count:
        address = "127.%d.%d.%d" % (rng.randrange(100, 250), rng.randrange(0, 256), rng.randrange(2, 250))
        if address in found:
            continue
        probe = socket.socket()
        try:
            probe.bind((address, port))
            found.append(address)
        except OSError:
            pass
        finally:
            probe.close()
    return found


def wait_for_port(address, port, timeout, alive=lambda: True):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive():
            return False
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Broker:
    """One printer's mosquitto: TLS on <address>:8883, users `bblp` (the access code) and
    `printer-sim` (the simulator's own login, so that changing the access code does not lock the
    simulator out)."""

    SIM_USER = "printer-sim"

    def __init__(self, processes, directory, address, access_code, sim_password, key, cert):
        self.processes = processes
        self.dir = directory
        self.address = address
        self.port = 8883
        self.users = {"bblp": access_code, self.SIM_USER: sim_password}
        self.key, self.cert = key, cert
        self.process = None
        os.makedirs(directory, exist_ok=True)

    def _write_files(self):
        passwd = os.path.join(self.dir, "passwd")
        fd = os.open(passwd, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for user, password in self.users.items():
                f.write("%s:%s\n" % (user, password))
        # Hashed in place: no secret on a command line.
        run(["mosquitto_passwd", "-U", passwd])
        conf = ["listener %d %s" % (self.port, self.address), "persistence false", "set_tcp_nodelay true",
                "log_dest none", "max_keepalive 65535", "certfile %s" % self.cert, "keyfile %s" % self.key,
                "allow_anonymous false", "password_file %s" % passwd]
        if os.geteuid() == 0:
            conf.append("user root")
        with open(os.path.join(self.dir, "mosquitto.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")

    def start(self):
        self.stop()
        self._write_files()
        self.process = self.processes.start(["/usr/sbin/mosquitto", "-c", os.path.join(self.dir, "mosquitto.conf")])
        if not wait_for_port(self.address, self.port, 10, lambda: self.process.poll() is None):
            raise RuntimeError("mosquitto on %s did not start" % self.address)

    def stop(self, abrupt=False):
        if self.process:
            if abrupt and self.process.poll() is None:
                self.process.kill()
            Processes.end(self.process)
            self.processes.forget(self.process)
            self.process = None

    def set_access_code(self, code):
        """Takes effect at the next start()."""
        self.users["bblp"] = code


class Vsftpd:
    """The printer's FTPS storage: vsftpd with implicit TLS on <address>:990 in a private mount
    namespace, with its own passwd/shadow/PAM files bind-mounted over /etc for that process tree
    only (tests/peers/bambu-printer/run_vsftpd.sh)."""

    UID = 39990

    def __init__(self, processes, directory, address, access_code, key, cert):
        self.processes = processes
        self.dir = directory
        self.address = address
        self.code = access_code
        self.key, self.cert = key, cert
        self.process = None

    def storage(self):
        return os.path.join(self.dir, "storage")

    def _write(self, name, text, mode):
        path = os.path.join(self.dir, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def start(self):
        for sub in ("etc", "pam.d", "storage", "empty"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        os.chmod(self.dir, 0o755)
        os.chown(self.storage(), self.UID, self.UID)
        digest = run(["/usr/bin/openssl", "passwd", "-6", "-stdin"], self.code + "\n").strip()
        uid = str(self.UID)
        self._write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:"
                    "/usr/sbin/nologin\nbblp:x:%s:%s:bblp:%s:/bin/sh\n" % (uid, uid, self.storage()), 0o644)
        self._write("etc/shadow", "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\nbblp:%s:19000:0:"
                    "99999:7:::\n" % digest, 0o600)
        self._write("etc/group", "root:x:0:\nnogroup:x:65534:\nbblp:x:%s:\n" % uid, 0o644)
        self._write("pam.d/roredi-soak-ftps", "auth required pam_unix.so nodelay\naccount required pam_unix.so\n"
                    "session required pam_unix.so\n", 0o644)
        conf = ["listen=YES", "listen_ipv6=NO", "background=NO", "listen_address=%s" % self.address,
                "listen_port=990", "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
                "local_umask=022", "chroot_local_user=YES", "allow_writeable_chroot=YES",
                "local_root=%s" % self.storage(), "secure_chroot_dir=%s" % os.path.join(self.dir, "empty"),
                "pam_service_name=roredi-soak-ftps", "seccomp_sandbox=NO", "ssl_enable=YES", "implicit_ssl=YES",
                "require_ssl_reuse=YES", "force_local_logins_ssl=YES", "force_local_data_ssl=NO",
                "ssl_tlsv1=YES", "ssl_ciphers=HIGH", "rsa_cert_file=%s" % self.cert,
                "rsa_private_key_file=%s" % self.key, "pasv_enable=YES", "pasv_address=%s" % self.address,
                "xferlog_enable=YES", "log_ftp_protocol=YES", "vsftpd_log_file=%s" % os.path.join(self.dir, "vsftpd.log"), "max_clients=20", "delay_failed_login=0"]
        self._write("vsftpd.conf", "\n".join(conf) + "\n", 0o600)
        script = os.path.join(PEERS, "bambu-printer", "run_vsftpd.sh")
        self.process = self.processes.start(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                                             script, self.dir])
        if not wait_for_port(self.address, 990, 10, lambda: self.process.poll() is None):
            raise RuntimeError("vsftpd on %s did not start" % self.address)


class JsonLines:
    """Reads JSON lines from a child's stdout on a thread."""

    def __init__(self, stream, handler):
        self._thread = threading.Thread(target=self._read, args=(stream, handler), daemon=True)
        self._thread.start()

    @staticmethod
    def _read(stream, handler):
        for line in stream:
            line = line.strip()
            if not line:
                continue
            try:
                handler(json.loads(line))
            except ValueError:
                pass


class Cloud:
    """tests/peers/ostrel-cloud: the fake Ostrel Cloud on 127.0.0.1, driven by JSON lines."""

    def __init__(self, processes):
        self.processes = processes
        self.process = None
        self.port = None
        self.lock = threading.Lock()
        self._acks = {}
        self._next_id = 0
        self._listening = threading.Event()
        # What the run checks: job reports, registrations, statuses per cloud serial.
        self.jobs = []                # (monotonic time, payload)
        self.jobs_while_closing = []  # (monotonic time, payload): thrown away by a socket being dropped
        self.registered = {}          # conn -> cloud serial
        self.hellos = []              # (time, cloud serial, verified)
        self.last_status = {}         # cloud serial -> (time, status code)
        self.status_count = 0
        self.connections = 0
        self.disconnections = 0
        self.other_events = {}

    def start(self):
        self.process = self.processes.start(["node", os.path.join(PEERS, "ostrel-cloud", "server.js"), "--port", "0"],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        JsonLines(self.process.stdout, self._on_line)
        if not self._listening.wait(20):
            raise RuntimeError("the fake cloud did not start")

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _on_line(self, record):
        now = time.monotonic()
        kind = record.get("type")
        with self.lock:
            if kind == "listening":
                self.port = record["port"]
                self._listening.set()
            elif kind == "ack":
                slot = self._acks.get(record.get("id"))
                if slot:
                    slot.put(record)
            elif kind == "connected":
                self.connections += 1
            elif kind == "disconnected":
                self.disconnections += 1
            elif kind == "eventWhileClosing":
                if record.get("event") == "job":
                    self.jobs_while_closing.append((now, record.get("payload") or {}))
            elif kind == "event":
                event = record.get("event")
                payload = record.get("payload") or {}
                if event == "job":
                    self.jobs.append((now, payload))
                elif event == "register" and record.get("serialNumber"):
                    self.registered[record["conn"]] = record["serialNumber"]
                elif event == "hello":
                    self.hellos.append((now, payload.get("serialNumber"), record.get("verified")))
                elif event == "status":
                    self.status_count += 1
                    self.last_status[payload.get("serialNumber")] = (now, payload.get("status"))
                else:
                    self.other_events[event] = self.other_events.get(event, 0) + 1

    def command(self, cmd, timeout=10):
        with self.lock:
            self._next_id += 1
            ident = self._next_id
            slot = queue.Queue()
            self._acks[ident] = slot
        cmd = dict(cmd, id=ident)
        try:
            self.process.stdin.write(json.dumps(cmd) + "\n")
            self.process.stdin.flush()
            return slot.get(timeout=timeout)
        except (queue.Empty, BrokenPipeError, OSError):
            return {"ok": False}
        finally:
            with self.lock:
                self._acks.pop(ident, None)

    def emit(self, serial, event, payload):
        return self.command({"cmd": "emit", "event": event, "payload": payload, "serial": serial}).get("sent", 0)

    def drop(self, serial, mode):
        return self.command({"cmd": "drop", "mode": mode, "serial": serial}).get("dropped", 0)


class Bridge:
    """The real program, headless, with a seeded file store. Its output goes to a log file and is
    watched for the lines the run needs."""

    PATTERNS = {
        "print": re.compile(r"print command from cloud jobId=(\S+)"),
        "refused": re.compile(r"refusing print jobId=(\S+)"),
        "repeat": re.compile(r"ignoring repeated print for jobId=(\S+)"),
        "lan_port": re.compile(r"LAN cameras on port (\d+)"),
    }

    def __init__(self, processes, binary, data_dir, log_path, cloud_url):
        self.processes = processes
        self.binary = binary
        self.data_dir = data_dir
        self.log_path = log_path
        self.cloud_url = cloud_url
        self.process = None
        self.lock = threading.Lock()
        self.seen = {key: [] for key in self.PATTERNS}
        self.errors = 0
        self.lines = 0
        self._reader = None

    def seed(self, printers):
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        settings = {"configured_printers": json.dumps(printers),
                    "ostrel_credentials": json.dumps({"email": "soak@example.com", "pin": "1234"}),
                    "saved_lan_credentials": "[]"}
        path = os.path.join(self.data_dir, "settings.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(settings, f)

    def start(self):
        env = dict(os.environ, ROREDI_STORE="file", ROREDI_DATA_DIR=self.data_dir,
                   ROREDI_STATUS_SERVER=self.cloud_url, ROREDI_LAN_PORT="0", QT_QPA_PLATFORM="offscreen",
                   # Printers go silent on purpose: the moved-printer watch must not search the
                   # machine's real networks for them.
                   ROREDI_NO_LAN_DISCOVERY="1")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.process = self.processes.start([self.binary, "--headless"], env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        with open(self.log_path, "ab") as log:
            for raw in self.process.stdout:
                log.write(raw)
                line = raw.decode("utf-8", "replace")
                with self.lock:
                    self.lines += 1
                    if "[ERROR]" in line:
                        self.errors += 1
                    for key, pattern in self.PATTERNS.items():
                        match = pattern.search(line)
                        if match:
                            self.seen[key].append((time.monotonic(), match.group(1)))
            log.flush()

    def lan_port(self):
        with self.lock:
            found = self.seen["lan_port"]
            return int(found[-1][1]) if found else None

    def found(self, key):
        with self.lock:
            return list(self.seen[key])

    def pid(self):
        return self.process.pid

    def terminate(self, timeout=20):
        """SIGTERM; the exit status, or None when it did not exit in time."""
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        if self._reader:
            self._reader.join(5)
        return code
