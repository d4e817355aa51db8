#!/usr/bin/python3
"""Chaos soak of the headless bridge: 20 simulated Bambu printers and the fake Ostrel Cloud on
loopback, a seeded timeline of disruptions, then the checks (see README.md)."""
import argparse
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import uuid

from chaos import Chaos, Fleet
from lan_hammer import LanHammer, http_get
from peers import ROOT, Bridge, Broker, Cloud, Processes, Vsftpd, loopback_addresses, make_certificate
from printers import FileServer, SimPrinter

WARMUP_LIMIT = 240      # seconds for 20 printers to register, say hello and report
SETTLE_LIMIT = 360      # seconds after the chaos for everything to come back (LAN retry cap 120 s,
                        # a cloud print's start grace 300 s)
STATUS_AFTER = 5        # a printer counts as back when the cloud got a status this long after the chaos


def log(text):
    sys.stdout.write("[soak %s] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stdout.flush()


# --- the bridge's resources ------------------------------------------------------------------------
def children_of(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def resources(pid):
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {"fds": len(os.listdir("/proc/%d/fd" % pid)), "threads": int(status["Threads"]),
            "children": len(children_of(pid)), "rss_kb": int(status["VmRSS"].split()[0])}


def settled_resources(pid, samples=6, interval=1.0):
    """The lowest value of each figure over a few samples: transient connections, grabs and
    workers do not count, what stays does."""
    seen = []
    for k in range(samples):
        seen.append(resources(pid))
        if k + 1 < samples:
            time.sleep(interval)
    return {key: min(s[key] for s in seen) for key in seen[0]}


# Margins: what may stay above the warm-up figure at the end.
MARGINS = {
    "fds": lambda base: base + 8,
    "threads": lambda base: base + 3,
    "children": lambda base: base,
    "rss_kb": lambda base: int(base * 1.25) + 8 * 1024,
}


# --- expectations ----------------------------------------------------------------------------------
def job_expectations(book, bridge, sims, cloud):
    """Which job reports the cloud must have received, and what it got.

    A job counts as received by the bridge when the bridge logged "print command from cloud
    jobId=<id>" (a print emitted into a socket that was just being dropped may never arrive; that
    is the transport's loss, not a missing report). Every received job must be reported exactly
    once: "canceled" when the bridge refused it as busy, "completed" when its printer ran it to
    FINISH and no cancel was sent to that printer between the print and the finish, and either
    state otherwise (a cancel racing with the transfer or the end of the job). No report may name a
    job that was never sent.

    A report that reached the cloud's socket after the cloud began dropping that socket is thrown
    away by Socket.IO (the `job` event has no acknowledgement, so the bridge cannot know). The fake
    cloud logs those; they count as sent by the bridge and lost by the cloud, once like any other."""
    received = {job for _, job in bridge.found("print")}
    refused = {job for _, job in bridge.found("refused")}
    reports = {}
    for _, payload in list(cloud.jobs):
        reports.setdefault(payload.get("jobId"), []).append(payload.get("state"))
    thrown_away = {}
    for _, payload in list(cloud.jobs_while_closing):
        thrown_away.setdefault(payload.get("jobId"), []).append(payload.get("state"))
    rows = []
    for job_id, job in sorted(book.jobs.items()):
        i = job["printer"]
        finished = [t for t, name in sims[i].finished if name == job_id]
        cancel_between = any(i == p and job["sent_at"] <= t and (not finished or t <= finished[0])
                             for t, p, _ in book.cancels)
        if job_id not in received:
            expected = None
        elif job_id in refused and job["repeats"] == 0:
            expected = "canceled"
        elif finished and not cancel_between:
            expected = "completed"
        else:
            expected = "any"
        rows.append((job_id, i, expected, reports.get(job_id, []), thrown_away.get(job_id, [])))
    unknown = sorted(j for j in list(reports) + list(thrown_away) if j not in book.jobs)
    return rows, unknown


def job_problems(rows, unknown):
    missing = duplicates = wrong = lost = closing = 0
    detail = []
    for job_id, i, expected, received, thrown_away in rows:
        # What the bridge sent: what the cloud handled and what it threw away while closing.
        got = received + thrown_away
        if thrown_away and not received:
            closing += 1
        if expected is None:
            lost += 1
            if got:
                # The bridge never logged it, yet reported it: still at most once.
                if len(got) > 1:
                    duplicates += 1
                    detail.append("%s: %d reports %s" % (job_id, len(got), got))
            continue
        if not got:
            missing += 1
            detail.append("%s (printer %d): no report, expected %s" % (job_id, i, expected))
        elif len(got) > 1:
            duplicates += 1
            detail.append("%s (printer %d): %d reports %s" % (job_id, i, len(got), got))
        elif expected != "any" and got[0] != expected:
            wrong += 1
            detail.append("%s (printer %d): reported %s, expected %s" % (job_id, i, got[0], expected))
    return {"missing": missing, "duplicates": duplicates, "wrong": wrong, "unknown": len(unknown),
            "not received": lost, "thrown away": closing}, detail


def diagnostics(port):
    status, body = http_get(port, "/diagnostics")
    if status != 200:
        return None
    try:
        return json.loads(body)
    except ValueError:
        return None


def lan_connected(port):
    """Printer address -> lanConnected, from the bridge's /diagnostics."""
    doc = diagnostics(port)
    if not isinstance(doc, dict):
        return {}
    return {p.get("ip"): bool(p.get("lanConnected")) for p in doc.get("printers", [])}


# --- the run ---------------------------------------------------------------------------------------
class Soak:
    def __init__(self, args):
        self.args = args
        self.processes = Processes()
        self.stop = threading.Event()
        self.tmp = tempfile.mkdtemp(prefix="roredi-soak-")
        # The FTP user of each printer's storage must pass through (not list) the folder.
        os.chmod(self.tmp, 0o711)
        self.sims = []
        self.brokers = []
        self.ftps = []
        self.files = None
        self.hammer = None
        self.bridge = None
        self.results = []   # (check, figure, limit, ok)

    def check(self, name, figure, limit, ok):
        self.results.append((name, str(figure), str(limit), ok))

    def setup(self):
        rng = random.Random(self.args.seed)
        n = self.args.printers
        key, cert = make_certificate(self.tmp)
        os.chmod(key, 0o600)
        self.addresses = addresses = loopback_addresses(rng, n, 8883)
        self.serials = ["01S09A%09d" % (100 + i) for i in range(n)]
        self.codes = ["%08d" % rng.randrange(10 ** 8) for _ in range(n)]
        sim_password = "sim-%08x" % rng.getrandbits(32)
        log("starting the cloud, %d brokers, %d FTPS servers and %d simulated printers" % (n, n, n))
        self.cloud = Cloud(self.processes)
        self.cloud.start()
        for i in range(n):
            broker = Broker(self.processes, os.path.join(self.tmp, "broker%02d" % i), addresses[i], self.codes[i],
                            sim_password, key, cert)
            broker.start()
            self.brokers.append(broker)
            ftp = Vsftpd(self.processes, os.path.join(self.tmp, "ftp%02d" % i), addresses[i], self.codes[i], key, cert)
            ftp.start()
            self.ftps.append(ftp)
            sim = SimPrinter(addresses[i], self.serials[i], Broker.SIM_USER, sim_password)
            sim.op(op="set", print={"nozzle_temper": 25.0 + i % 7})
            sim.start()
            self.sims.append(sim)
        self.files = FileServer(os.path.join(self.tmp, "files"))
        self.files.start()
        records = [{"id": str(uuid.UUID(int=rng.getrandbits(128))), "type": "bambu", "lanSerial": self.serials[i],
                    "ipAddress": addresses[i], "accessCredential": self.codes[i], "model": "P1S",
                    "name": "Soak %02d" % i, "cloudSerial": None, "mac": None, "registered": False}
                   for i in range(n)]
        self.log_path = os.path.join(self.args.log_dir, "bridge.log")
        if os.path.exists(self.log_path):
            os.remove(self.log_path)
        self.bridge = Bridge(self.processes, self.args.binary, os.path.join(self.tmp, "data"), self.log_path,
                             self.cloud.url())
        self.bridge.seed(records)
        self.bridge.start()
        log("bridge pid %d, log in %s" % (self.bridge.pid(), self.log_path))

    def alive(self):
        return self.bridge.process.poll() is None

    def wait(self, seconds):
        if self.stop.wait(seconds):
            raise KeyboardInterrupt()

    def warm_up(self):
        start = time.monotonic()
        n = self.args.printers
        while True:
            if not self.alive():
                raise RuntimeError("the bridge exited during warm-up")
            port = self.bridge.lan_port()
            verified = {s for _, s, ok in self.cloud.hellos if ok}
            reporting = {s for s in verified if s in self.cloud.last_status}
            lan = lan_connected(port) if port else {}
            if len(reporting) == n and len(lan) == n and all(lan.values()):
                break
            if time.monotonic() - start > WARMUP_LIMIT:
                raise RuntimeError("warm-up: %d of %d printers reporting to the cloud, %d on the LAN"
                                   % (len(reporting), n, sum(lan.values())))
            self.wait(2)
        self.lan_port = port
        # The cloud serial of each printer, by address, from the bridge's diagnostics.
        doc = diagnostics(port)
        by_ip = {p.get("ip"): p.get("serial") for p in doc.get("printers", [])}
        self.cloud_serials = [by_ip.get(a) for a in self.addresses]
        if not all(s and s.startswith("OC") for s in self.cloud_serials):
            raise RuntimeError("no cloud serial in the diagnostics for every printer: %s" % by_ip)
        log("warm-up: %d printers registered and online after %.0f s" % (n, time.monotonic() - start))
        self.fleet = Fleet(self.cloud, self.sims, self.brokers, self.cloud_serials, self.files, self.codes)
        self.chaos = Chaos(self.fleet, self.args.seed, log)
        # One of every kind of work before the baseline: a print to completion, LAN requests.
        for i in (0, 1):
            self.chaos.send_print(i, "warmup-%d" % i)
        names = list(self.cloud_serials) + list(self.serials)
        for _ in range(3):
            http_get(port, "/diagnostics")
            http_get(port, "/health")
        deadline = time.monotonic() + 120
        while len([j for _, j in self.cloud.jobs if str(j.get("jobId", "")).startswith("warmup-")]) < 2:
            if time.monotonic() > deadline:
                raise RuntimeError("warm-up prints were not reported")
            self.wait(1)
        for i in (0, 1):
            self.cloud.emit(self.cloud_serials[i], "bedclean", {})
        self.wait(self.args.quiet)
        self.baseline = settled_resources(self.bridge.pid())
        log("baseline after warm-up: %s" % self.baseline)
        self.hammer_names = names

    def run_chaos(self):
        start = time.monotonic()
        end = start + self.args.minutes * 60
        self.chaos.plan(start, end)
        self.hammer = LanHammer(self.lan_port, self.args.seed, self.hammer_names)
        self.hammer.start()
        log("chaos for %.1f minutes (seed %d)" % (self.args.minutes, self.args.seed))
        last_note = start
        watcher = threading.Thread(target=self._watch, args=(end,), daemon=True)
        watcher.start()
        self.chaos.run_until(end, self.stop)
        self.hammer.stop()
        if self.stop.is_set():
            raise KeyboardInterrupt()
        self.chaos_end = time.monotonic()
        del last_note
        log("chaos over: %s" % ", ".join("%s %d" % kv for kv in sorted(self.chaos.counts.items())))

    def _watch(self, end):
        while not self.stop.wait(30) and time.monotonic() < end:
            if not self.alive():
                log("the bridge exited during the chaos")
                return
            log("… %d statuses, %d job reports, %d connections to the cloud, resources %s"
                % (self.cloud.status_count, len(self.cloud.jobs), self.cloud.connections,
                   resources(self.bridge.pid())))

    def settle(self):
        """Waits until every printer is back and every expected report is in, at most SETTLE_LIMIT."""
        deadline = self.chaos_end + SETTLE_LIMIT
        while time.monotonic() < deadline and self.alive():
            back = self.back_online()
            rows, unknown = job_expectations(self.chaos.book, self.bridge, self.sims, self.cloud)
            problems, _ = job_problems(rows, unknown)
            if len(back) == len(self.sims) and problems["missing"] == 0 and problems["wrong"] == 0:
                break
            self.wait(3)
        log("settled after %.0f s" % (time.monotonic() - self.chaos_end))
        # Idle long enough for finished work (thread pool workers, closed sockets) to go.
        self.wait(self.args.quiet)

    def back_online(self):
        lan = lan_connected(self.lan_port)
        back = set()
        for i, serial in enumerate(self.cloud_serials):
            status = self.cloud.last_status.get(serial)
            if status and status[0] > self.chaos_end + STATUS_AFTER and lan.get(self.addresses[i]):
                back.add(i)
        return back

    def checks(self):
        rows, unknown = job_expectations(self.chaos.book, self.bridge, self.sims, self.cloud)
        problems, detail = job_problems(rows, unknown)
        with open(os.path.join(self.args.log_dir, "jobs.txt"), "w") as f:
            for job_id, i, expected, got, thrown_away in rows:
                job = self.chaos.book.jobs[job_id]
                f.write("%s printer=%d reached=%d repeats=%d expected=%s got=%s thrown_away=%s\n"
                        % (job_id, i, job["reached"], job["repeats"], expected, got, thrown_away))
        expected = sum(1 for r in rows if r[2] is not None)
        self.check("job reports: expected jobs reported once", "%d of %d" % (
            expected - problems["missing"] - problems["duplicates"] - problems["wrong"], expected), expected,
            problems["missing"] == problems["duplicates"] == problems["wrong"] == 0)
        self.check("job reports: missing", problems["missing"], 0, problems["missing"] == 0)
        self.check("job reports: duplicates", problems["duplicates"], 0, problems["duplicates"] == 0)
        self.check("job reports: wrong state", problems["wrong"], 0, problems["wrong"] == 0)
        self.check("job reports: for jobs never sent", problems["unknown"], 0, problems["unknown"] == 0)
        unreached = sum(1 for job in self.chaos.book.jobs.values() if not job["reached"])
        self.check("prints sent while the printer was off the cloud (info)", unreached, "-", True)
        self.check("prints sent into a closing socket (info)", problems["not received"] - unreached, "-", True)
        self.check("reports sent into a socket the cloud was closing (info)", problems["thrown away"], "-", True)
        for line in detail + ["report for an unknown job %s" % j for j in unknown]:
            log("  " + line)
        back = self.back_online()
        missing = [self.cloud_serials[i] for i in range(len(self.sims)) if i not in back]
        self.check("printers back online (status after chaos, LAN up)", "%d of %d" % (len(back), len(self.sims)),
                   len(self.sims), not missing)
        if missing:
            log("  not back: %s" % ", ".join(missing))
        health, _ = http_get(self.lan_port, "/health")
        self.check("LAN server answers /health after the hammering", health, 200, health == 200)
        end = settled_resources(self.bridge.pid())
        for key in ("fds", "threads", "children", "rss_kb"):
            limit = MARGINS[key](self.baseline[key])
            self.check("%s (warm-up %d)" % (key, self.baseline[key]), end[key], "<= %d" % limit, end[key] <= limit)
        code = self.bridge.terminate()
        self.check("exit status on SIGTERM", code, 0, code == 0)

    def table(self):
        width = max(len(r[0]) for r in self.results)
        lines = ["", "%-*s  %14s  %10s  %s" % (width, "check", "value", "limit", "result"),
                 "-" * (width + 36)]
        for name, figure, limit, ok in self.results:
            lines.append("%-*s  %14s  %10s  %s" % (width, name, figure, limit, "PASS" if ok else "FAIL"))
        print("\n".join(lines))
        if self.hammer:
            print("LAN hammer: %s" % self.hammer.counts)
        print("cloud: %d connections, %d disconnections, %d statuses, %d job reports; bridge: %d log lines, "
              "%d ERROR lines" % (self.cloud.connections, self.cloud.disconnections, self.cloud.status_count,
                                  len(self.cloud.jobs), self.bridge.lines, self.bridge.errors))
        sys.stdout.flush()

    def teardown(self):
        if self.hammer:
            self.hammer.stop()
        for sim in self.sims:
            try:
                sim.stop()
            except Exception:
                pass
        if self.files:
            self.files.stop()
        self.processes.end_all()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("minutes", nargs="?", type=float, default=30.0, help="length of the chaos (default 30)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the chaos timeline (default: random)")
    parser.add_argument("--printers", type=int, default=20)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--log-dir", required=True, help="where the bridge's log of the last run is kept")
    parser.add_argument("--quiet", type=float, default=35.0,
                        help="idle seconds before each resource sample (thread pool workers expire after 30 s)")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 10 ** 6)
    os.makedirs(args.log_dir, exist_ok=True)
    log("seed %d (rerun with --seed %d)" % (args.seed, args.seed))

    soak = Soak(args)

    def interrupted(signum, frame):
        soak.stop.set()
        raise KeyboardInterrupt()

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    ok = False
    try:
        soak.setup()
        soak.warm_up()
        soak.run_chaos()
        soak.settle()
        soak.checks()
        soak.table()
        ok = all(r[3] for r in soak.results)
    except KeyboardInterrupt:
        log("interrupted")
    except Exception as error:
        log("failed: %s" % error)
        if soak.results:
            soak.table()
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        soak.teardown()
        log("seed %d: %s" % (args.seed, "all checks passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
