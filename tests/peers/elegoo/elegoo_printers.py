#!/usr/bin/python3
"""Fake Elegoo printers on loopback, driven by JSON lines on stdin (see README.md).

sdcp: a Centauri Carbon (SDCP WebSocket and chunked upload on port 3030, MJPEG on 3031).
cc2:  a Centauri Carbon 2 (a real mosquitto broker on 1883, PUT upload on 80, MJPEG on 8080).
Each printer listens on its own loopback address.
"""

import asyncio
import base64
import hashlib
import json
import os
import re
import sys
import tempfile
import time

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from command_peer import CommandPeer, report  # noqa: E402

JPEG = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")


class Counter:
    """Open connections of one kind, and the most seen at once."""

    def __init__(self, printer, kind):
        self.printer, self.kind, self.open, self.max, self.total = printer, kind, 0, 0, 0

    def up(self):
        self.open += 1
        self.total += 1
        self.max = max(self.max, self.open)
        self.printer.note(self.kind, self.open)

    def down(self):
        self.open -= 1
        self.printer.note(self.kind, self.open)

    def state(self):
        return {"open": self.open, "max": self.max, "total": self.total}


class Base:
    def __init__(self, spec):
        self.id = spec["id"]
        self.host = spec.get("host", "127.0.0.1")
        self.quiet = spec.get("quiet", False)
        self.frame_interval = float(spec.get("frameInterval", 0.2))
        self.camera_max = int(spec.get("cameraMax", 1))
        self.camera_status = int(spec.get("cameraStatus", 200))
        # The frame the camera serves: a real picture when the spec gives one (base64), else the
        # smallest byte string that starts and ends like a JPEG.
        self.jpeg = base64.b64decode(spec["cameraJpeg"]) if spec.get("cameraJpeg") else JPEG
        self.files = {}
        self.runners = []
        self.counters = {}

    def counter(self, kind):
        if kind not in self.counters:
            self.counters[kind] = Counter(self, kind)
        return self.counters[kind]

    def note(self, kind, open_now):
        if not self.quiet:
            report({"type": "connections", "printer": self.id, "kind": kind, "open": open_now})

    def record(self, obj):
        obj["printer"] = self.id
        report(obj)

    async def serve(self, app, port):
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, self.host, port)
        await site.start()
        self.runners.append(runner)
        return site._server.sockets[0].getsockname()[1]

    async def mjpeg(self, request):
        cam = self.counter("camera")
        if cam.open >= self.camera_max:
            self.record({"type": "camera", "refused": True})
            return web.Response(status=503, text="camera busy")
        if self.camera_status != 200:
            return web.Response(status=self.camera_status, text="no camera")
        cam.up()
        try:
            response = web.StreamResponse(
                headers={"Content-Type": "multipart/x-mixed-replace; boundary=frame"})
            await response.prepare(request)
            n = 0
            while True:
                n += 1
                # Each frame is split over two writes, the second starting inside its end marker.
                body = self.jpeg
                head = b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(body)
                await response.write(head + body[:-1])
                await response.write(body[-1:] + b"\r\n")
                await asyncio.sleep(self.frame_interval)
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        finally:
            cam.down()
        return response

    def base_state(self):
        return {"files": self.files, "connections": {k: c.state() for k, c in self.counters.items()}}

    async def stop(self):
        for runner in self.runners:
            await runner.cleanup()
        self.runners = []


# --- Centauri Carbon (SDCP) -------------------------------------------------------------------

class Sdcp(Base):
    def __init__(self, spec):
        super().__init__(spec)
        self.port = int(spec.get("port", 3030))
        self.camera_port = int(spec.get("cameraPort", 3031))
        self.mainboard = spec.get("mainboard", "mb-" + self.id)
        self.ws_max = int(spec.get("wsMax", 5))
        self.silent = spec.get("silent", False)  # accept sockets, never send a frame
        self.servable = spec.get("servable", True)
        self.reject_chunk_at = spec.get("rejectChunkAt")  # offset answered with code -2
        self.fail_chunk_at = spec.get("failChunkAt")  # offset answered HTTP 500
        self.print_steps = int(spec.get("printSteps", 3))
        self.push_interval = float(spec.get("pushInterval", 0.3))
        self.attributes = {"MachineName": spec.get("machineName", "Centauri Carbon"),
                           "FirmwareVersion": spec.get("firmware", "V1.1.25"),
                           "CameraStatus": spec.get("cameraAttr", 1)}
        self.history = spec.get("history", [])  # [{"id", "TaskStatus", "EndTime"}]
        self.print_status = int(spec.get("printStatus", 0))
        self.machine = 0
        self.progress = 0
        self.ticks = 0
        self.filename = ""
        self.task = ""
        self.sockets = set()
        self.uploads = {}
        self.job_task = None

    def status(self):
        return {"CurrentStatus": [self.machine], "TempOfNozzle": 215.5 if self.machine else 25.0,
                "TempTargetNozzle": 215 if self.machine else 0, "TempOfHotbed": 60.2 if self.machine else 24.0,
                "TempTargetHotbed": 60 if self.machine else 0, "TempOfBox": 30, "TempTargetBox": 0,
                "PrintInfo": {"Status": self.print_status, "CurrentLayer": self.progress // 10, "TotalLayer": 10,
                              "CurrentTicks": self.ticks, "TotalTicks": 300, "Progress": self.progress,
                              "Filename": self.filename, "TaskId": self.task, "ErrorNumber": 0,
                              "PrintSpeedPct": 100}}

    def envelope(self, topic, **rest):
        frame = {"MainboardID": self.mainboard, "TimeStamp": int(time.time()), "Topic": topic}
        frame.update(rest)
        return json.dumps(frame)

    async def broadcast(self, text):
        for ws in list(self.sockets):
            try:
                await ws.send_str(text)
            except Exception:
                pass

    async def push_status(self):
        await self.broadcast(self.envelope("sdcp/status/" + self.mainboard, Status=self.status()))

    async def respond(self, ws, cmd, request_id, data):
        payload = {"Ack": 0}
        payload.update(data)
        await ws.send_str(self.envelope("sdcp/response/" + self.mainboard, Id="",
                                        Data={"Cmd": cmd, "Data": payload, "RequestID": request_id,
                                              "MainboardID": self.mainboard, "TimeStamp": int(time.time())}))

    async def run_job(self):
        for step in range(1, self.print_steps + 1):
            await asyncio.sleep(self.push_interval)
            while self.print_status == 5:
                await asyncio.sleep(self.push_interval)
            if self.print_status != 13:
                return
            self.progress = min(100, step * 100 // self.print_steps)
            self.ticks = step * 300 // self.print_steps
            await self.push_status()
        await asyncio.sleep(self.push_interval)
        self.print_status, self.machine = 9, 0
        self.history.insert(0, {"id": self.task, "TaskStatus": 1, "EndTime": int(time.time())})
        self.record({"type": "job", "action": "completed", "file": self.filename})
        await self.push_status()

    async def command(self, ws, cmd, data, request_id):
        self.record({"type": "cmd", "cmd": cmd, "data": data})
        if cmd == 0:
            await self.respond(ws, cmd, request_id, {})
            await ws.send_str(self.envelope("sdcp/status/" + self.mainboard, Status=self.status()))
        elif cmd == 1:
            await self.respond(ws, cmd, request_id, {})
            await ws.send_str(self.envelope("sdcp/attributes/" + self.mainboard, Attributes=self.attributes))
        elif cmd == 64:
            await ws.close()
        elif cmd == 128:
            name = str(data.get("Filename", ""))
            base = name[len("/local/"):] if name.startswith("/local/") else name
            if self.print_status in (13, 5, 6, 7) or base not in self.files:
                await self.respond(ws, cmd, request_id, {"Ack": 1})
                return
            self.print_status, self.machine, self.progress, self.ticks = 13, 1, 0, 0
            self.filename, self.task = base, "task-%d" % int(time.time() * 1000)
            self.record({"type": "job", "action": "start", "file": base})
            await self.respond(ws, cmd, request_id, {})
            await self.push_status()
            self.job_task = asyncio.ensure_future(self.run_job())
        elif cmd in (129, 130, 131):
            self.print_status = {129: 5, 130: 0, 131: 13}[cmd]
            if cmd == 130:
                self.machine = 0
            self.record({"type": "job", "action": {129: "pause", 130: "stop", 131: "resume"}[cmd]})
            await self.respond(ws, cmd, request_id, {})
            await self.push_status()
        elif cmd == 320:
            await self.respond(ws, cmd, request_id, {"HistoryData": [h["id"] for h in self.history]})
        elif cmd == 321:
            wanted = (data.get("Id") or [None])[0]
            details = [{"TaskId": h["id"], "TaskStatus": h["TaskStatus"], "EndTime": h["EndTime"]}
                       for h in self.history if h["id"] == wanted]
            await self.respond(ws, cmd, request_id, {"HistoryDetailList": details})
        else:
            await self.respond(ws, cmd, request_id, {})

    async def websocket(self, request):
        ws_count = self.counter("ws")
        if ws_count.open >= self.ws_max:
            self.record({"type": "ws", "refused": True})
            return web.Response(status=503, text="too many connections")
        ws = web.WebSocketResponse(autoping=True, heartbeat=None)
        await ws.prepare(request)
        ws_count.up()
        self.sockets.add(ws)
        try:
            async for msg in ws:
                if msg.type != 1:  # TEXT
                    continue
                if self.silent:
                    continue
                if msg.data == "ping":
                    await ws.send_str("pong")
                    continue
                try:
                    frame = json.loads(msg.data)
                    inner = frame["Data"]
                    await self.command(ws, int(inner["Cmd"]), inner.get("Data") or {}, inner.get("RequestID"))
                except (ValueError, KeyError, TypeError) as error:
                    self.record({"type": "bad-frame", "error": str(error)})
        finally:
            self.sockets.discard(ws)
            ws_count.down()
        return ws

    async def upload(self, request):
        http = self.counter("http")
        http.up()
        try:
            reader = await request.multipart()
            fields, md5, size, name = {}, hashlib.md5(), 0, None
            async for part in reader:
                if part.name == "File":
                    name = part.filename
                    while True:
                        chunk = await part.read_chunk(65536)
                        if not chunk:
                            break
                        md5.update(chunk)
                        size += len(chunk)
                else:
                    fields[part.name] = (await part.read()).decode()
            offset = int(fields.get("Offset", "-1"))
            self.record({"type": "chunk", "fields": fields, "name": name, "size": size,
                         "accept": request.headers.get("Accept")})
            if self.fail_chunk_at is not None and offset == self.fail_chunk_at:
                return web.Response(status=500, text="storage failure")
            upload = self.uploads.setdefault(fields.get("Uuid"), {"received": 0, "md5": hashlib.md5()})
            if (self.reject_chunk_at is not None and offset == self.reject_chunk_at) or offset != upload["received"]:
                return web.json_response({"code": "111111", "messages": [{"field": "common_field", "message": -2}],
                                          "data": None, "success": False})
            upload["received"] += size
            total = int(fields.get("TotalSize", "0"))
            if upload["received"] >= total:
                self.files[name] = total
                self.record({"type": "upload", "name": name, "size": total, "md5": fields.get("S-File-MD5")})
                del self.uploads[fields.get("Uuid")]
            return web.json_response({"code": "000000", "messages": None, "data": {}, "success": True})
        finally:
            http.down()

    async def local(self, request):
        name = request.match_info["name"]
        if self.servable and name in self.files:
            return web.Response(status=200, body=b"")
        return web.Response(status=404)

    async def start(self):
        app = web.Application(client_max_size=8 * 1024 * 1024)
        app.router.add_get("/websocket", self.websocket)
        app.router.add_post("/uploadFile/upload", self.upload)
        app.router.add_route("HEAD", "/local/{name}", self.local)
        self.port = await self.serve(app, self.port)
        cam = web.Application()
        cam.router.add_get("/video", self.mjpeg)
        self.camera_port = await self.serve(cam, self.camera_port)

    async def set(self, cmd):
        for key, attr in (("printStatus", "print_status"), ("machine", "machine"), ("history", "history"),
                          ("servable", "servable"), ("rejectChunkAt", "reject_chunk_at"),
                          ("failChunkAt", "fail_chunk_at"), ("silent", "silent")):
            if key in cmd:
                setattr(self, attr, cmd[key])
        if "attributes" in cmd:
            self.attributes = cmd["attributes"]
        if cmd.get("push"):
            await self.push_status()
        if "raw" in cmd:
            await self.broadcast(cmd["raw"])

    def state(self):
        s = self.base_state()
        s.update({"port": self.port, "cameraPort": self.camera_port, "printStatus": self.print_status})
        return s

    async def stop(self):
        for ws in list(self.sockets):
            await ws.close()
        if self.job_task:
            self.job_task.cancel()
        await super().stop()


# --- Centauri Carbon 2 (MQTT) -----------------------------------------------------------------

class Cc2(Base):
    NEW = re.compile(r"New client connected from \S+ as (\S+) \(")
    GONE = re.compile(r"(?:Client (\S+) (?:disconnected|closed its connection|has exceeded timeout)|"
                      r"Socket error on client (\S+), disconnecting)")

    def __init__(self, spec):
        super().__init__(spec)
        self.serial = spec.get("serial", "CC2-" + self.id)
        self.code = spec.get("accessCode", "12345678")
        self.mqtt_port = int(spec.get("mqttPort", 1883))
        self.http_port = int(spec.get("httpPort", 80))
        self.camera_port = int(spec.get("cameraPort", 8080))
        self.max_clients = int(spec.get("maxClients", 2))
        self.register_error = spec.get("registerError")  # forced registration answer
        self.print_steps = int(spec.get("printSteps", 3))
        self.push_interval = float(spec.get("pushInterval", 0.3))
        self.canvas = spec.get("canvas")
        self.chunk_error = spec.get("chunkError")  # error_code for every chunk
        self.machine = {"status": 1, "sub_status": 0, "progress": 0}
        self.print = {"state": "", "current_layer": 0, "total_layer": 10, "print_duration": 0,
                      "remaining_time_sec": 0, "filename": ""}
        self.clients = set()
        self.registered = []
        self.broker = None
        self.mqtt = None
        self.loop = None
        self.dir = tempfile.TemporaryDirectory()
        self.job_task = None
        self.uploads = {}

    # broker
    async def start_broker(self):
        passwd = os.path.join(self.dir.name, "passwd")
        with open(passwd, "w") as f:
            f.write("elegoo:%s\n" % self.code)
        os.chmod(passwd, 0o600)
        proc = await asyncio.create_subprocess_exec("mosquitto_passwd", "-U", passwd)
        await proc.wait()
        conf = os.path.join(self.dir.name, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d %s\npersistence false\nallow_anonymous false\npassword_file %s\n"
                    "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
                    "connection_messages true\nset_tcp_nodelay true\n" % (self.mqtt_port, self.host, passwd))
            if os.geteuid() == 0:
                f.write("user root\n")
        self.broker = await asyncio.create_subprocess_exec("mosquitto", "-c", conf,
                                                           stderr=asyncio.subprocess.PIPE,
                                                           stdout=asyncio.subprocess.DEVNULL)
        asyncio.ensure_future(self.read_broker_log())
        for _ in range(100):
            try:
                _, writer = await asyncio.open_connection(self.host, self.mqtt_port)
                writer.close()
                return
            except OSError:
                await asyncio.sleep(0.05)
        raise RuntimeError("mosquitto did not start")

    async def read_broker_log(self):
        while True:
            line = await self.broker.stderr.readline()
            if not line:
                return
            text = line.decode(errors="replace")
            new = self.NEW.search(text)
            gone = self.GONE.search(text)
            if new and not new.group(1).startswith("elegoo-printer"):
                self.clients.add(new.group(1))
                self.counter("mqtt").up()
            elif gone:
                cid = gone.group(1) or gone.group(2)
                if cid in self.clients:
                    self.clients.discard(cid)
                    self.counter("mqtt").down()
                    if cid in self.registered:
                        self.registered.remove(cid)
            elif "not authorised" in text or "not authorized" in text:
                self.record({"type": "login-refused"})

    def start_printer_client(self):
        import paho.mqtt.client as mqtt
        client = mqtt.Client(client_id="elegoo-printer-" + self.id, clean_session=True)
        client.username_pw_set("elegoo", self.code)
        base = "elegoo/%s/" % self.serial

        def on_connect(c, userdata, flags, rc):
            c.subscribe(base + "api_register", 0)
            c.subscribe(base + "+/api_request", 0)

        def on_message(c, userdata, msg):
            self.loop.call_soon_threadsafe(self.on_message, msg.topic, bytes(msg.payload))

        client.on_connect = on_connect
        client.on_message = on_message
        client.connect(self.host, self.mqtt_port, keepalive=30)
        client.loop_start()
        self.mqtt = client

    def publish(self, topic, obj):
        self.mqtt.publish("elegoo/%s/%s" % (self.serial, topic), json.dumps(obj), qos=0)

    def status(self):
        return {"machine_status": dict(self.machine), "print_status": dict(self.print),
                "extruder": {"temperature": 210.5 if self.machine["status"] == 2 else 26.0,
                             "target": 210 if self.machine["status"] == 2 else 0},
                "heater_bed": {"temperature": 55.0, "target": 55 if self.machine["status"] == 2 else 0},
                "ztemperature_sensor": {"temperature": 29.0}}

    def on_message(self, topic, payload):
        try:
            message = json.loads(payload.decode("latin-1"))
        except ValueError:
            self.record({"type": "bad-message", "topic": topic})
            return
        if topic.endswith("/api_register"):
            cid, rid = message.get("client_id"), message.get("request_id")
            error = self.register_error
            if error is None:
                error = "ok" if len(self.clients) <= self.max_clients else "too many clients"
            if error == "ok" and cid not in self.registered:
                self.registered.append(cid)
            self.record({"type": "register", "clientId": cid, "answer": error})
            self.publish("%s/register_response" % rid, {"error": error})
            return
        if message.get("type") == "PING":
            return
        client_id = topic.split("/")[2]
        method = message.get("method")
        self.record({"type": "request", "method": method, "params": message.get("params"), "id": message.get("id")})
        result = self.answer(method, message.get("params") or {})
        if result is not None:
            self.publish("%s/api_response" % client_id, {"id": message.get("id"), "method": method,
                                                         "result": result})

    def answer(self, method, params):
        if method == 1001:
            return {"error_code": 0, "machine_model": "Centauri Carbon 2",
                    "software_version": {"ota_version": "01.03.02.11"}, "sn": self.serial}
        if method == 1002:
            r = {"error_code": 0}
            r.update(self.status())
            return r
        if method == 1020:
            name = params.get("filename")
            if self.machine["status"] == 2:
                return {"error_code": 1009}
            if name not in self.files:
                return {"error_code": 1021}
            self.machine = {"status": 2, "sub_status": 0, "progress": 0}
            self.print.update({"state": "printing", "current_layer": 0, "filename": name, "print_duration": 0,
                               "remaining_time_sec": 300})
            self.record({"type": "job", "action": "start", "file": name,
                         "slotMap": params.get("config", {}).get("slot_map")})
            self.job_task = asyncio.ensure_future(self.run_job())
            return {"error_code": 0}
        if method in (1021, 1022, 1023):
            if method == 1021:
                self.print["state"] = "paused"
            elif method == 1023:
                self.print["state"] = "printing"
            else:
                self.print["state"] = "stopped"
                self.machine = {"status": 1, "sub_status": 0, "progress": 0}
            self.record({"type": "job", "action": {1021: "pause", 1022: "stop", 1023: "resume"}[method]})
            self.publish("api_status", self.status())
            return {"error_code": 0}
        if method == 2005:
            if self.canvas is None:
                return {"error_code": 0, "canvas_info": {"canvas_list": []}}
            return {"error_code": 0, "canvas_info": self.canvas}
        return {"error_code": 0}

    async def run_job(self):
        for step in range(1, self.print_steps + 1):
            await asyncio.sleep(self.push_interval)
            while self.print["state"] == "paused":
                await asyncio.sleep(self.push_interval)
            if self.print["state"] != "printing":
                return
            self.machine["progress"] = step * 100 // self.print_steps
            self.print.update({"current_layer": step, "print_duration": step * 100,
                               "remaining_time_sec": 300 - step * 100})
            # A partial push: only the sections that changed.
            self.publish("api_status", {"print_status": dict(self.print),
                                        "machine_status": {"progress": self.machine["progress"]}})
        await asyncio.sleep(self.push_interval)
        self.machine = {"status": 1, "sub_status": 2077, "progress": 100}
        self.print["state"] = "complete"
        self.record({"type": "job", "action": "completed", "file": self.print["filename"]})
        self.publish("api_status", self.status())

    async def upload(self, request):
        http = self.counter("http")
        http.up()
        try:
            token = request.headers.get("X-Token")
            rng = re.match(r"bytes (\d+)-(\d+)/(\d+)$", request.headers.get("Content-Range", ""))
            name = request.headers.get("X-File-Name", "")
            body = await request.read()
            self.record({"type": "chunk", "range": request.headers.get("Content-Range"), "name": name,
                         "size": len(body), "md5": request.headers.get("X-File-MD5"),
                         "contentType": request.headers.get("Content-Type")})
            if token != self.code:
                return web.json_response({"error_code": 1000})
            if self.chunk_error is not None:
                return web.json_response({"error_code": self.chunk_error})
            if not rng:
                return web.json_response({"error_code": 9000})
            first, last, total = (int(g) for g in rng.groups())
            from urllib.parse import unquote
            name = unquote(name)
            upload = self.uploads.setdefault(name, {"received": 0, "md5": hashlib.md5()})
            if first != upload["received"] or last - first + 1 != len(body):
                del self.uploads[name]
                return web.json_response({"error_code": 9000})
            upload["received"] += len(body)
            upload["md5"].update(body)
            if upload["received"] == total:
                del self.uploads[name]
                if upload["md5"].hexdigest() != request.headers.get("X-File-MD5"):
                    return web.json_response({"error_code": 9004})
                self.files[name] = total
                self.record({"type": "upload", "name": name, "size": total})
            return web.json_response({"error_code": 0})
        finally:
            http.down()

    async def start(self):
        self.loop = asyncio.get_running_loop()
        await self.start_broker()
        self.start_printer_client()
        app = web.Application(client_max_size=8 * 1024 * 1024)
        app.router.add_put("/upload", self.upload)
        self.http_port = await self.serve(app, self.http_port)
        cam = web.Application()
        cam.router.add_get("/", self.mjpeg)
        self.camera_port = await self.serve(cam, self.camera_port)

    async def set(self, cmd):
        for key, attr in (("registerError", "register_error"), ("maxClients", "max_clients"),
                          ("canvas", "canvas"), ("chunkError", "chunk_error"), ("cameraStatus", "camera_status")):
            if key in cmd:
                setattr(self, attr, cmd[key])
        if "machine" in cmd:
            self.machine.update(cmd["machine"])
        if "print" in cmd:
            self.print.update(cmd["print"])
        if "publish" in cmd:
            self.publish("api_status", cmd["publish"])
        if "raw" in cmd:
            self.mqtt.publish("elegoo/%s/api_status" % self.serial, cmd["raw"].encode("latin-1"), qos=0)
        if cmd.get("push"):
            self.publish("api_status", self.status())

    def state(self):
        s = self.base_state()
        s.update({"machine": self.machine, "print": self.print, "registered": list(self.registered),
                  "clients": sorted(self.clients)})
        return s

    async def stop(self):
        if self.job_task:
            self.job_task.cancel()
        if self.mqtt:
            self.mqtt.loop_stop()
            self.mqtt.disconnect()
        if self.broker and self.broker.returncode is None:
            self.broker.kill()
            await self.broker.wait()
        await super().stop()
        self.dir.cleanup()


# --- cloud file host --------------------------------------------------------------------------

class Files(Base):
    """The cloud's file host: GET /files/<name> serves `content[name]`."""

    def __init__(self, spec):
        super().__init__(spec)
        self.port = int(spec.get("port", 8000))
        self.content = spec.get("content", {})

    async def get(self, request):
        name = request.match_info["name"]
        if name not in self.content:
            return web.Response(status=404)
        return web.Response(body=self.content[name].encode(), content_type="application/octet-stream")

    async def start(self):
        app = web.Application()
        app.router.add_get("/files/{name}", self.get)
        self.port = await self.serve(app, self.port)

    async def set(self, cmd):
        self.content.update(cmd.get("content", {}))

    def state(self):
        return {"port": self.port}


KINDS = {"sdcp": Sdcp, "cc2": Cc2, "files": Files}


class Peer(CommandPeer):
    line_limit = 16 * 1024 * 1024

    async def add(self, cmd):
        printer = KINDS[cmd.get("kind", "sdcp")](cmd)
        try:
            await printer.start()
        except Exception:
            await printer.stop()
            raise
        self.printers[printer.id] = printer
        return printer.state()

    async def printer_command(self, name, printer, cmd):
        if name == "set":
            await printer.set(cmd)
        elif name == "get":
            return printer.state()
        else:
            raise KeyError("unknown command %r" % name)
        return {}

    def error_text(self, error):
        return "%s: %s" % (type(error).__name__, error)


if __name__ == "__main__":
    asyncio.run(Peer().run())
