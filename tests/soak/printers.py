"""The simulated printers of a soak run, all in the driver's process: one `printer_sim.Simulator`
(tests/peers/bambu-printer) per printer, each with its own MQTT client on its printer's broker, and
the cloud's print file server (`three_mf_server`). Keeping them in one process keeps 20 printers
light; each simulator still speaks to its own broker on its own loopback address.
"""
import http.server
import os
import sys
import threading
import time
import types
import urllib.parse

from peers import PEERS

sys.path.insert(0, os.path.join(PEERS, "bambu-printer"))
import printer_sim  # noqa: E402
import three_mf_server  # noqa: E402

_events_lock = threading.Lock()
# serial -> list of (monotonic time, event, fields)
_events = {}


def _record(event, **fields):
    serial = fields.get("serial")
    if event == "request":
        payload = fields.get("payload") or {}
        body = payload.get("print") if isinstance(payload, dict) else None
        if not (isinstance(body, dict) and body.get("command") in ("project_file", "stop")):
            return  # only the requests the run checks are kept
    with _events_lock:
        _events.setdefault(serial, []).append((time.monotonic(), event, fields))


# The simulator module reports through its module-level emit(); route it to the recorder.
printer_sim.emit = _record
three_mf_server.emit = lambda *args, **kwargs: None


def events(serial):
    with _events_lock:
        return list(_events.get(serial, []))


class SimPrinter(printer_sim.Simulator):
    """One simulated printer; records when a job reaches FINISH."""

    def __init__(self, host, serial, user, password):
        args = types.SimpleNamespace(host=host, port=8883, serial=[serial])
        super().__init__(args, user, password)
        self.serial = serial
        self.client._client_id = ("printer-sim-" + serial).encode()
        self.finished = []   # (monotonic time, subtask name)
        self.connected_count = 0
        self.client.on_disconnect = lambda *a: None

    def on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            self.connected_count += 1
        super().on_connect(client, userdata, flags, rc)

    def step(self, printer, expected, delta):
        with self.lock:
            before = printer.print.get("gcode_state")
            super().step(printer, expected, delta)
            if delta.get("gcode_state") == "FINISH" and before == "RUNNING":
                self.finished.append((time.monotonic(), printer.print.get("subtask_name", "")))

    def start(self):
        self.client.connect_async(self.args.host, self.args.port, keepalive=30)
        self.client.loop_start()

    def stop(self):
        try:
            self.client.disconnect()
        finally:
            self.client.loop_stop()

    def op(self, **op):
        self.control(op)

    def state(self):
        with self.lock:
            return self.printers[self.serial].print.get("gcode_state")

    def is_silent(self):
        with self.lock:
            return self.printers[self.serial].silent


class FileServer:
    """The cloud's storage for print files: 3MF projects on 127.0.0.1."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.server = three_mf_server.Server(directory)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.server.handler())
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def add(self, name):
        three_mf_server.build_project(os.path.join(self.dir, name),
                                      {"filaments": [{"id": 1}, {"id": 2}], "plate": 1})
        return "http://127.0.0.1:%d/%s" % (self.httpd.server_address[1], urllib.parse.quote(name))
