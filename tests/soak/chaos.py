"""The chaos of a soak run: a seeded timeline of disruptions, carried out one at a time by the
driver's main thread. The same seed gives the same timeline (the moments, printers and kinds of
every action); what the bridge answers still depends on timing."""
import heapq
import itertools
import random
import time


class Fleet:
    """What the chaos acts on: printer i has sims[i], brokers[i], cloud_serials[i]."""

    def __init__(self, cloud, sims, brokers, cloud_serials, files, access_codes):
        self.cloud = cloud
        self.sims = sims
        self.brokers = brokers
        self.cloud_serials = cloud_serials
        self.files = files
        self.access_codes = access_codes


class JobBook:
    """Every `print` and `cancel` the cloud sent, to derive which job reports must arrive."""

    def __init__(self):
        self.jobs = {}      # job id -> dict(printer, sent_at, reached, repeats)
        self.cancels = []   # (time, printer, reached)
        self._numbers = itertools.count(1)

    def new_id(self):
        return "soak-j%03d" % next(self._numbers)


class Chaos:
    def __init__(self, fleet, seed, log):
        self.fleet = fleet
        self.rng = random.Random(seed)
        self.log = log
        self.book = JobBook()
        self.counts = {}
        self.busy = {}      # printer -> what disrupts it now ("silent", "refused", "broker")
        self._queue = []
        self._order = itertools.count()

    def _count(self, what):
        self.counts[what] = self.counts.get(what, 0) + 1

    def at(self, when, action, *args):
        heapq.heappush(self._queue, (when, next(self._order), action, args))

    # --- the timeline ---------------------------------------------------------------------------
    def plan(self, start, end):
        """Schedules the disruptions between `start` and `end` (monotonic seconds); every one of
        them is undone by `end`."""
        r = self.rng
        n = len(self.fleet.sims)
        span = end - start
        t = start + r.uniform(1, 4)
        while t < end - 2:                       # cloud socket drops, every few seconds
            self.at(t, self.drop_cloud, r.randrange(n), r.choice(["server", "close"]), r.random() < 0.05)
            t += r.uniform(1.5, 6)
        t = start + r.uniform(5, 30)
        while t < end - 20:                      # broker restarts
            self.at(t, self.restart_broker, r.randrange(n), r.uniform(0, 6), r.random() < 0.5)
            t += r.uniform(25, 70)
        # One printer goes silent for two minutes; more in longer runs (one per 10 minutes).
        for k in range(max(1, int(span // 600))):
            begin = start + r.uniform(0, max(1, span - 125)) if span > 130 else start
            self.at(begin, self.go_silent, r.randrange(n), min(120.0, max(10.0, end - begin - 2)))
        # A refused access code for a while, one per 5 minutes.
        for k in range(max(1, int(span // 300))):
            begin = start + r.uniform(5, max(6, span - 70))
            self.at(begin, self.refuse_code, r.randrange(n), min(r.uniform(20, 60), max(5.0, end - begin - 3)))
        t = start + r.uniform(3, 8)
        while t < end - 45:                      # cloud print and cancel at awkward moments
            self.at(t, self.print_scenario, r.randrange(n), r.choice(
                ["plain", "plain", "during_reconnect", "then_cancel", "repeat", "back_to_back", "cancel_later"]))
            t += r.uniform(4, 14)

    def run_until(self, end, stop):
        while self._queue and not stop.is_set():
            when, _, action, args = self._queue[0]
            if when > end and action not in (self.restore_code, self.end_silence, self.start_broker):
                heapq.heappop(self._queue)
                continue
            delay = when - time.monotonic()
            if delay > 0:
                if stop.wait(min(delay, 0.5)):
                    break
                continue
            heapq.heappop(self._queue)
            try:
                action(*args)
            except Exception as error:  # a failed action is logged; the run goes on
                self.log("chaos action %s failed: %s" % (action.__name__, error))

    # --- actions ----------------------------------------------------------------------------------
    def drop_cloud(self, i, mode, everyone=False):
        serial = None if everyone else self.fleet.cloud_serials[i]
        if everyone:
            self.fleet.cloud.command({"cmd": "drop", "mode": mode, "conn": "all"})
            self._count("cloud drop (all printers)")
        else:
            self.fleet.cloud.drop(serial, mode)
            self._count("cloud drop (%s)" % mode)

    def restart_broker(self, i, down_for, abrupt):
        if i in self.busy:
            return
        self.busy[i] = "broker"
        self.fleet.brokers[i].stop(abrupt=abrupt)
        self._count("broker restart")
        self.at(time.monotonic() + down_for, self.start_broker, i)

    def start_broker(self, i):
        self.fleet.brokers[i].start()
        self.busy.pop(i, None)

    def go_silent(self, i, seconds):
        if i in self.busy:
            i = next((k for k in range(len(self.fleet.sims)) if k not in self.busy), None)
            if i is None:
                return
        self.busy[i] = "silent"
        self.fleet.sims[i].op(op="silent", value=True)
        self._count("printer silent %.0f s" % seconds)
        self.at(time.monotonic() + seconds, self.end_silence, i)

    def end_silence(self, i):
        self.fleet.sims[i].op(op="silent", value=False)
        self.busy.pop(i, None)

    def refuse_code(self, i, seconds):
        if i in self.busy:
            return
        self.busy[i] = "refused"
        broker = self.fleet.brokers[i]
        broker.set_access_code("n0tTh3C0de")
        broker.start()   # a restart: the bridge must log in again, with the code now refused
        self._count("access code refused")
        self.at(time.monotonic() + seconds, self.restore_code, i)

    def restore_code(self, i):
        broker = self.fleet.brokers[i]
        broker.set_access_code(self.fleet.access_codes[i])
        broker.start()
        self.busy.pop(i, None)

    def send_print(self, i, job_id=None):
        job_id = job_id or self.book.new_id()
        name = job_id + ".gcode.3mf"
        url = self.fleet.files.add(name)
        payload = {"jobId": job_id, "jobName": job_id, "gcodeFile": url,
                   "ams": {"ams": True, "ams_tray": [{"ams_id": 0, "id": 1}, {"ams_id": 0, "id": 0}]}}
        prepare, run = self.rng.uniform(2, 6), self.rng.uniform(8, 30)
        self.fleet.sims[i].op(op="project_file", mode="run", prepare=prepare, run=run)
        reached = self.fleet.cloud.emit(self.fleet.cloud_serials[i], "print", payload)
        job = self.book.jobs.setdefault(job_id, {"printer": i, "sent_at": time.monotonic(), "reached": 0,
                                                 "repeats": 0})
        job["reached"] += reached
        self._count("print")
        return job_id

    def send_cancel(self, i):
        reached = self.fleet.cloud.emit(self.fleet.cloud_serials[i], "cancel", {})
        self.book.cancels.append((time.monotonic(), i, reached))
        self._count("cancel")

    def print_scenario(self, i, kind):
        r = self.rng
        if kind == "during_reconnect":
            self.fleet.cloud.drop(self.fleet.cloud_serials[i], r.choice(["server", "close"]))
            time.sleep(r.uniform(0, 2.5))
            self.send_print(i)
        elif kind == "then_cancel":
            self.send_print(i)
            time.sleep(r.uniform(0, 1.5))
            self.send_cancel(i)
        elif kind == "repeat":
            job = self.send_print(i)
            time.sleep(r.uniform(0, 3))
            self.send_print(i, job)
            self.book.jobs[job]["repeats"] += 1
        elif kind == "back_to_back":
            self.send_print(i)
            time.sleep(r.uniform(0, 1))
            self.send_print(i)
        elif kind == "cancel_later":
            self.send_print(i)
            self.at(time.monotonic() + r.uniform(5, 25), self.send_cancel, i)
        else:
            # As the cloud would, send again while the printer has no connection to take it.
            job = self.send_print(i)
            for _ in range(3):
                if self.book.jobs[job]["reached"]:
                    break
                time.sleep(3)
                self.send_print(i, job)
        self._count("print scenario: " + kind)
        if r.random() < 0.5:   # the user clears the plate after the job, some of the time
            self.at(time.monotonic() + r.uniform(40, 70), self.bedclean, i)

    def bedclean(self, i):
        self.fleet.cloud.emit(self.fleet.cloud_serials[i], "bedclean", {})
        self._count("bedclean")
