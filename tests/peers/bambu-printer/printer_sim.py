#!/usr/bin/python3
"""Simulated Bambu Lab printer(s) speaking the LAN MQTT protocol through a broker.

Run with Debian's interpreter (/usr/bin/python3, python3-paho-mqtt). See README.md for the
control protocol on stdin and the events written to stdout.
"""
import argparse
import copy
import json
import os
import ssl
import sys
import threading
import time

import paho.mqtt.client as mqtt

OUT_LOCK = threading.Lock()


def emit(event, **fields):
    line = json.dumps(dict(event=event, **fields), separators=(",", ":"))
    with OUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def default_tray(tray_id, tray_type, color):
    return {
        "id": str(tray_id), "remain": 80, "k": 0.02, "n": 1, "tag_uid": "0000000000000000",
        "tray_id_name": "", "tray_info_idx": "GFA00", "tray_type": tray_type,
        "tray_sub_brands": tray_type + " Basic", "tray_color": color, "tray_weight": "1000",
        "tray_diameter": "1.75", "tray_temp": "55", "tray_time": "8", "bed_temp_type": "1",
        "bed_temp": "35", "nozzle_temp_max": "230", "nozzle_temp_min": "190", "xcam_info": "",
        "tray_uuid": "00000000000000000000000000000000", "ctype": 0, "cols": [color],
    }


def default_print():
    return {
        "ams": {
            "ams": [{
                "id": "0", "humidity": "4", "temp": "24.5", "info": "1001",
                "tray": [default_tray(0, "PLA", "FFFFFFFF"), default_tray(1, "PETG", "000000FF"),
                         default_tray(2, "PLA", "FF0000FF"), {"id": "3"}],
            }],
            "ams_exist_bits": "1", "tray_exist_bits": "7", "tray_is_bbl_bits": "7",
            "tray_now": "255", "tray_pre": "255", "tray_tar": "255", "version": 4,
            "insert_flag": True, "power_on_flag": False,
        },
        "ams_rfid_status": 0, "ams_status": 0, "bed_target_temper": 0.0, "bed_temper": 24.0,
        "big_fan1_speed": "0", "big_fan2_speed": "0", "chamber_temper": 25.0,
        "command": "push_status", "cooling_fan_speed": "0", "fail_reason": "0", "fan_gear": 0,
        "filam_bak": [], "force_upgrade": False, "gcode_file": "", "gcode_file_prepare_percent": "0",
        "gcode_start_time": "0", "gcode_state": "IDLE", "heatbreak_fan_speed": "0", "hms": [],
        "home_flag": 0, "hw_switch_state": 0,
        "ipcam": {"ipcam_dev": "1", "ipcam_record": "enable", "resolution": "1080p", "timelapse": "disable"},
        "layer_num": 0, "lifecycle": "product",
        "lights_report": [{"node": "chamber_light", "mode": "on"}], "maintain": 0, "mc_percent": 0,
        "mc_print_line_number": "0", "mc_print_stage": "1", "mc_print_sub_stage": 0,
        "mc_remaining_time": 0, "mess_production_state": "active", "nozzle_diameter": "0.4",
        "nozzle_target_temper": 0.0, "nozzle_temper": 25.0, "nozzle_type": "hardened_steel",
        "online": {"ahb": False, "rfid": False, "version": 7}, "print_error": 0,
        "print_gcode_action": 0, "print_real_action": 0, "print_type": "", "profile_id": "",
        "project_id": "", "queue_number": 0, "sdcard": True, "spd_lvl": 2, "spd_mag": 100,
        "stg": [], "stg_cur": -1, "subtask_id": "", "subtask_name": "", "task_id": "",
        "total_layer_num": 0, "upgrade_state": {"status": "IDLE", "progress": "0"},
        "upload": {"status": "idle", "progress": 0, "message": ""},
        "vt_tray": {
            "id": "254", "tag_uid": "0000000000000000", "tray_id_name": "", "tray_info_idx": "GFL99",
            "tray_type": "PLA", "tray_sub_brands": "", "tray_color": "FFFF00FF", "tray_weight": "0",
            "tray_diameter": "0.00", "tray_temp": "0", "tray_time": "0", "bed_temp_type": "0",
            "bed_temp": "0", "nozzle_temp_max": 240, "nozzle_temp_min": 190, "remain": 0, "k": 0.02,
            "n": 1, "setting_id": "GFSL99",
        },
        "wifi_signal": "-40dBm",
        "xcam": {"allow_skip_parts": False, "buildplate_marker_detector": True, "first_layer_inspector": True,
                 "halt_print_sensitivity": "medium", "print_halt": True, "printing_monitor": True,
                 "spaghetti_detector": True},
    }


def default_info():
    return {
        "command": "get_version",
        "module": [
            {"name": "ota", "project_name": "C11", "sw_ver": "01.08.02.00", "hw_ver": "OTA", "sn": ""},
            {"name": "mc", "sw_ver": "00.00.30.00", "hw_ver": "MC07", "sn": ""},
            {"name": "ota", "sw_ver": "99.99.99.99"},
        ],
    }


def deep_merge(target, source):
    for key, value in source.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            deep_merge(target[key], value)
        else:
            target[key] = copy.deepcopy(value)


class Printer:
    def __init__(self, serial):
        self.serial = serial
        self.print = default_print()
        self.info = default_info()
        self.top = {}             # extra top-level keys of the full report
        self.verify_failed = False
        self.silent = False       # answer nothing at all
        self.unanswered = set()   # "print" commands that get no response
        # How "project_file" is answered: mode "run" (PREPARE → RUNNING → FINISH), "refuse"
        # (print_error and FAILED) or "ignore" (success answer, no state change).
        self.project = {"mode": "run", "prepare": 0.3, "run": 0.6, "print_error": 0x0500C010}


class Simulator:
    def __init__(self, args, user, access_code):
        self.lock = threading.RLock()
        self.printers = {s: Printer(s) for s in args.serial}
        self.ready_sent = False
        self.client = mqtt.Client(client_id="printer-sim-%d" % os.getpid(), clean_session=True,
                                  protocol=mqtt.MQTTv311)
        self.client.username_pw_set(user, access_code)
        self.client.tls_set(cert_reqs=ssl.CERT_NONE)
        self.client.tls_insecure_set(True)
        self.client.reconnect_delay_set(0.05, 0.5)
        self.client.on_connect = self.on_connect
        self.client.on_subscribe = self.on_subscribe
        self.client.on_message = self.on_message
        self.client.on_disconnect = lambda *a: emit("disconnected")
        self.args = args
        self.stream_thread = None

    # --- MQTT side -------------------------------------------------------------------------
    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            emit("connect_failed", rc=rc)
            return
        client.subscribe([("device/%s/request" % s, 1) for s in self.printers])
        emit("connected")

    def on_subscribe(self, client, userdata, mid, granted):
        if not self.ready_sent:
            self.ready_sent = True
            emit("ready")

    def publish(self, serial, payload):
        data = payload if isinstance(payload, (bytes, str)) else json.dumps(payload, separators=(",", ":"))
        self.client.publish("device/%s/report" % serial, data, qos=0)

    def on_message(self, client, userdata, message):
        serial = message.topic.split("/")[1]
        try:
            payload = json.loads(message.payload.decode("utf-8"))
        except ValueError:
            emit("bad_request", serial=serial, raw=message.payload.decode("latin-1"))
            return
        emit("request", serial=serial, payload=payload)
        with self.lock:
            printer = self.printers.get(serial)
            if printer is None or printer.silent:
                return
            self.handle(printer, payload)

    def full_report(self, printer, sequence_id="0"):
        report = {"print": copy.deepcopy(printer.print)}
        report["print"]["sequence_id"] = sequence_id
        report.update(copy.deepcopy(printer.top))
        return report

    def handle(self, printer, payload):
        if "pushing" in payload:
            seq = str(payload["pushing"].get("sequence_id", "0"))
            if payload["pushing"].get("command") == "pushall":
                self.publish(printer.serial, self.full_report(printer, seq))
            return
        if "info" in payload:
            info = copy.deepcopy(printer.info)
            info["sequence_id"] = str(payload["info"].get("sequence_id", "0"))
            self.publish(printer.serial, {"info": info})
            return
        if "system" in payload:
            body = payload["system"]
            if body.get("command") == "ledctrl":
                printer.print["lights_report"] = [{"node": body.get("led_node"), "mode": body.get("led_mode")}]
            self.publish(printer.serial, {"system": dict(body, result="success")})
            return
        if "camera" in payload:
            body = payload["camera"]
            if body.get("command") == "ipcam_record_set":
                printer.print["ipcam"]["timelapse"] = body.get("control")
            self.publish(printer.serial, {"camera": dict(body, result="success")})
            return
        if "print" in payload:
            self.handle_print(printer, payload["print"])

    def handle_print(self, printer, body):
        command = body.get("command", "")
        seq = str(body.get("sequence_id", "0"))
        if command == "push_status":
            return
        if command in printer.unanswered:
            return
        if printer.verify_failed:
            self.publish(printer.serial, {"print": {"command": command, "sequence_id": seq, "result": "failed",
                                                    "reason": "mqtt message verify failed"}})
            return
        if command == "project_file":
            self.start_project(printer, body, seq)
            return
        response = {"command": command, "sequence_id": seq, "result": "success", "reason": ""}
        state = printer.print.get("gcode_state")
        if command == "pause" and state == "RUNNING":
            printer.print["gcode_state"] = "PAUSE"
        elif command == "resume" and state == "PAUSE":
            printer.print["gcode_state"] = "RUNNING"
        elif command == "stop" and state in ("RUNNING", "PAUSE", "PREPARE"):
            printer.print["gcode_state"] = "FAILED"
        elif command == "clean_print_error":
            printer.print["gcode_state"] = "IDLE"
            printer.print["print_error"] = 0
        if printer.print.get("gcode_state") != state:
            response["gcode_state"] = printer.print["gcode_state"]
        self.publish(printer.serial, {"print": response})

    def start_project(self, printer, body, seq):
        project = printer.project
        job = {"subtask_name": body.get("subtask_name", ""), "task_id": body.get("task_id", ""),
               "subtask_id": body.get("subtask_id", ""), "project_id": body.get("project_id", ""),
               "gcode_file": body.get("file", "")}
        if project["mode"] == "refuse":
            self.publish(printer.serial, {"print": {"command": "project_file", "sequence_id": seq,
                                                    "result": "failed", "reason": "print refused"}})
            delta = dict(job, gcode_state="FAILED", print_error=int(project["print_error"]))
            deep_merge(printer.print, delta)
            self.publish(printer.serial, {"print": delta})
            return
        self.publish(printer.serial, {"print": {"command": "project_file", "sequence_id": seq,
                                                "result": "success", "reason": ""}})
        if project["mode"] != "run":
            return
        deep_merge(printer.print, dict(job, print_error=0))
        self.step(printer, None, {"gcode_state": "PREPARE", "mc_percent": 0, "mc_remaining_time": 2,
                                  "gcode_start_time": "0"})
        prepare = float(project["prepare"])
        run = float(project["run"])
        self.later(prepare, printer, "PREPARE", {"gcode_state": "RUNNING", "mc_percent": 50, "mc_remaining_time": 1,
                                                 "gcode_start_time": str(int(time.time()))})
        self.later(prepare + run, printer, "RUNNING", {"gcode_state": "FINISH", "mc_percent": 100,
                                                       "mc_remaining_time": 0})

    def later(self, delay, printer, expected, delta):
        timer = threading.Timer(delay, self.step, args=(printer, expected, delta))
        timer.daemon = True
        timer.start()

    def step(self, printer, expected, delta):
        """Applies and reports `delta` when the printer is still in state `expected` (None: any)."""
        with self.lock:
            if expected is not None and printer.print.get("gcode_state") != expected:
                return
            deep_merge(printer.print, delta)
            report = {"gcode_state": printer.print["gcode_state"]}
            report.update(delta)
            for key in ("subtask_name", "task_id", "subtask_id", "gcode_file"):
                report[key] = printer.print.get(key, "")
            self.publish(printer.serial, {"print": report})

    # --- control side (stdin) --------------------------------------------------------------
    def targets(self, op):
        serial = op.get("serial")
        return [self.printers[serial]] if serial else list(self.printers.values())

    def control(self, op):
        kind = op.get("op")
        with self.lock:
            for printer in self.targets(op):
                if kind == "set":          # change state silently
                    deep_merge(printer.print, op.get("print", {}))
                    deep_merge(printer.info, op.get("info", {}))
                    deep_merge(printer.top, op.get("top", {}))
                    for key in op.get("remove", []):
                        printer.print.pop(key, None)
                elif kind == "delta":      # change state and report just the change
                    deep_merge(printer.print, op.get("print", {}))
                    self.publish(printer.serial, {"print": op.get("print", {})})
                elif kind == "full":       # unsolicited full report
                    self.publish(printer.serial, self.full_report(printer))
                elif kind == "report":     # any raw payload (object or text)
                    self.publish(printer.serial, op.get("payload"))
                elif kind == "verify_failed":
                    printer.verify_failed = bool(op.get("value", True))
                elif kind == "silent":
                    printer.silent = bool(op.get("value", True))
                elif kind == "unanswered":
                    printer.unanswered = set(op.get("commands", []))
                elif kind == "project_file":
                    for key in ("mode", "prepare", "run", "print_error"):
                        if key in op:
                            printer.project[key] = op[key]
        if kind == "stream":
            self.start_stream(float(op.get("interval", 1.0)), int(op.get("size", 10240)))
        elif kind == "ping":
            emit("pong", id=op.get("id"))

    def start_stream(self, interval, size):
        templates = {}
        for serial, printer in self.printers.items():
            report = self.full_report(printer)
            report["print"]["gcode_state"] = "RUNNING"
            report["print"]["mc_percent"] = 42
            report["print"]["subtask_name"] = "@@SENT@@"
            report["print"]["stg"] = []
            text = json.dumps(report, separators=(",", ":"))
            filler = []
            while len(text) < size:
                filler.append({"idx": len(filler), "val": "%08d" % len(filler), "flag": False})
                report["print"]["stg"] = filler
                text = json.dumps(report, separators=(",", ":"))
            templates[serial] = text

        def run():
            serials = list(templates)
            step = interval / max(1, len(serials))
            start = time.monotonic()
            n = 0
            while True:
                for serial in serials:
                    due = start + n * step
                    delay = due - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    self.publish(serial, templates[serial].replace("@@SENT@@", "sent:%d" % time.time_ns()))
                    n += 1

        self.stream_thread = threading.Thread(target=run, daemon=True)
        self.stream_thread.start()
        emit("streaming", printers=len(templates))

    def read_stdin(self):
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                self.control(json.loads(line))
            except Exception as error:  # keep the simulator alive, tell the test
                emit("control_error", error=str(error), line=line)
        os._exit(0)

    def run(self):
        self.client.connect_async(self.args.host, self.args.port, keepalive=30)
        # paho's own network thread does every socket write: publishes from the control and
        # stream threads only queue (writing one TLS socket from two threads stalls it).
        self.client.loop_start()
        self.read_stdin()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=8883)
    parser.add_argument("--serial", action="append", required=True)
    args = parser.parse_args()
    user = os.environ.get("BAMBU_SIM_USER", "bblp")
    access_code = os.environ.get("BAMBU_SIM_ACCESS_CODE", "")
    Simulator(args, user, access_code).run()


if __name__ == "__main__":
    main()
