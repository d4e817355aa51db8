#!/usr/bin/python3
"""A fake Moonraker: scriptable Klipper printers on loopback, driven by JSON lines on stdin.

Each printer listens on its own loopback address (127.x.y.z), port 7125, and where its camera
needs it also on port 80 of the same address. See README.md.
"""

import asyncio
import hashlib
import os
import shlex
import sys
import time

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from command_peer import CommandPeer, report  # noqa: E402

SNAPSHOT = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")


def error(status, message):
    return web.json_response({"error": {"code": status, "message": message}}, status=status)


def result(value, status=200):
    return web.json_response({"result": value}, status=status)


class Printer:
    def __init__(self, spec):
        self.id = spec["id"]
        self.host = spec.get("host", "127.0.0.1")
        self.port = int(spec.get("port", 7125))
        self.key = spec.get("key", "")
        self.quiet = spec.get("quiet", False)
        self.kind = spec.get("kind", "plain")  # plain | qidi | snapmaker
        self.system_info = spec.get("systemInfo", {"product_info": {"serial_number": "sn-" + self.id}})
        self.hostname = spec.get("hostname", "klipper-" + self.id)
        self.software_version = spec.get("softwareVersion", "v0.12.0-1")
        self.klippy = spec.get("klippy", "ready")
        self.chamber = spec.get("chamber", False)
        self.extra_extruders = int(spec.get("extraExtruders", 0))
        self.camera = spec.get("camera", "none")  # none | relative | absolute | foreign | html | fallback
        self.printing_reads = int(spec.get("printingReads", 3))
        self.history_end = spec.get("historyEnd")  # seconds since the epoch, or None
        self.print_state = spec.get("printState", "standby")
        self.filename = spec.get("filename", "")
        self.progress = 0.0
        self.duration = 0.0
        self.filament = 0.0
        self.reads = 0
        self.files = dict(spec.get("files", {}))  # name -> metadata
        self.metadata_extra = spec.get("metadata", {})
        self.box = spec.get("box")  # {"count", "enable", "slots": [{"runout", "filament", "color"}]}
        self.filament_list = spec.get("filamentList")  # text of officiall_filas_list.cfg
        self.tools = spec.get("tools")  # {"exist": [...], "types": [...], "colors": [...]}
        self.content = spec.get("content", {})  # kind "cloudfiles": name -> text served at /files/<name>
        self.variables = {}
        self.runners = []

    # --- documents -----------------------------------------------------------------------

    def objects(self):
        names = ["webhooks", "print_stats", "virtual_sdcard", "display_status", "extruder", "toolhead",
                 "heater_bed", "gcode_move"]
        names += ["extruder%d" % i for i in range(1, self.extra_extruders + 1)]
        if self.chamber:
            names.append("heater_generic chamber")
        if self.kind == "qidi" and self.box:
            names += ["box_extras", "save_variables"]
            names += ["box_stepper slot%d" % i for i in range(len(self.box.get("slots", [])))]
        if self.kind == "snapmaker":
            names.append("print_task_config")
        return names

    def advance(self):
        """One status read while printing moves the job on."""
        if self.print_state != "printing":
            return
        self.reads += 1
        if self.reads > 1:
            self.filament += 150.0
        self.duration += 60.0
        self.progress = min(1.0, self.progress + 0.25)
        if self.printing_reads and self.reads >= self.printing_reads:
            self.print_state = "complete"
            self.progress = 1.0
            self.history_end = time.time()
            report({"type": "job", "printer": self.id, "action": "complete", "state": self.print_state})

    def status(self, wanted):
        self.advance()
        printing = self.print_state in ("printing", "paused")
        full = {
            "webhooks": {"state": self.klippy, "state_message": "Printer is ready"},
            "print_stats": {"state": self.print_state, "filename": self.filename, "message": "",
                            "print_duration": self.duration, "filament_used": self.filament,
                            "info": {"current_layer": int(self.progress * 40), "total_layer": 40}},
            "virtual_sdcard": {"progress": self.progress, "file_size": self.files.get(self.filename, {}).get(
                "size", 0), "is_active": printing},
            "display_status": {"progress": self.progress},
            "extruder": {"temperature": 215.0 if printing else 24.0, "target": 215.0 if printing else 0.0},
            "toolhead": {"extruder": "extruder"},
            "heater_bed": {"temperature": 60.0 if printing else 23.0, "target": 60.0 if printing else 0.0},
        }
        for i in range(1, self.extra_extruders + 1):
            full["extruder%d" % i] = {"temperature": 30.0 + i, "target": 0.0}
        if self.chamber:
            full["heater_generic chamber"] = {"temperature": 35.5, "target": 40.0}
        if self.kind == "qidi" and self.box:
            variables = dict(self.variables)
            variables.update({"box_count": self.box.get("count", 1), "enable_box": self.box.get("enable", 1)})
            for i, slot in enumerate(self.box.get("slots", [])):
                variables["filament_slot%d" % i] = slot.get("filament", 0)
                variables["color_slot%d" % i] = slot.get("color", 0)
                entry = {}
                if "runout" in slot:
                    entry["runout_button"] = slot["runout"]
                full["box_stepper slot%d" % i] = entry
            full["save_variables"] = {"variables": variables}
        if self.kind == "snapmaker" and self.tools:
            full["print_task_config"] = {"filament_exist": self.tools.get("exist", []),
                                         "filament_type": self.tools.get("types", []),
                                         "filament_color_rgba": self.tools.get("colors", [])}
        out = {}
        for name, fields in wanted.items():
            if name not in full:
                continue
            obj = full[name]
            out[name] = {k: v for k, v in obj.items() if not fields or k in fields}
        return {"eventtime": time.monotonic(), "status": out}

    def webcams(self):
        base = "http://%s:%d" % (self.host, self.port)
        urls = {"relative": "/webcam/?action=snapshot", "absolute": base + "/webcam/snapshot",
                "foreign": "ftp://%s:%d/webcam/snapshot" % (self.host, self.port), "html": base + "/webcam/html"}
        if self.camera not in urls:
            return {"webcams": []}
        return {"webcams": [{"name": "off", "enabled": False, "snapshot_url": base + "/never"},
                            {"name": "cam", "enabled": True, "snapshot_url": urls[self.camera]}]}

    def start_print(self, name):
        if self.print_state not in ("standby", "complete", "cancelled", "error"):
            return False
        self.print_state = "printing"
        self.filename = name
        self.progress = self.duration = self.filament = 0.0
        self.reads = 0
        report({"type": "job", "printer": self.id, "action": "start", "state": self.print_state, "file": name})
        return True

    # --- the request handlers ------------------------------------------------------------

    async def handle(self, request):
        body_info = None
        if request.path == "/server/files/upload" and request.method == "POST":
            body_info = await self.read_upload(request)
        response = self.answer(request, body_info)
        if not self.quiet:
            report({"type": "request", "printer": self.id, "method": request.method, "path": request.path,
                    "query": request.query_string, "apiKey": "X-Api-Key" in request.headers,
                    "status": response.status})
        return response

    async def handle_web(self, request):
        """Port 80: the printer's web server with the camera stream."""
        if "X-Api-Key" in request.headers:
            report({"type": "leak", "printer": self.id, "path": request.path,
                    "why": "API key sent to the camera"})
        if not self.quiet:
            report({"type": "request", "printer": self.id, "method": request.method, "path": request.path,
                    "query": request.query_string, "apiKey": "X-Api-Key" in request.headers, "status": 200,
                    "port": 80})
        if request.path == "/webcam/" and request.query.get("action") == "snapshot" and \
                self.camera in ("relative", "fallback"):
            return web.Response(body=SNAPSHOT, content_type="image/jpeg")
        return web.Response(status=404, text="not found")

    async def read_upload(self, request):
        reader = await request.multipart()
        info = {"fields": {}}
        while True:
            part = await reader.next()
            if part is None:
                break
            if part.filename is not None:
                digest = hashlib.sha256()
                size = 0
                head = b""
                while True:
                    chunk = await part.read_chunk(65536)
                    if not chunk:
                        break
                    digest.update(chunk)
                    size += len(chunk)
                    if len(head) < 4096:
                        head += chunk[:4096 - len(head)]
                info.update({"name": part.filename, "size": size, "sha256": digest.hexdigest(),
                             "contentType": part.headers.get("Content-Type"), "field": part.name,
                             "head": head.decode("utf-8", "replace")})
            else:
                info["fields"][part.name] = (await part.read()).decode("utf-8")
        return info

    def authorised(self, request):
        return not self.key or request.headers.get("X-Api-Key") == self.key

    def answer(self, request, upload):
        path, method = request.path, request.method
        if self.kind == "cloudfiles":
            if "X-Api-Key" in request.headers:
                report({"type": "leak", "printer": self.id, "path": path, "why": "API key sent to the file host"})
            name = path[len("/files/"):] if path.startswith("/files/") else None
            if method != "GET" or name not in self.content:
                return web.Response(status=404, text="no such file")
            return web.Response(body=self.content[name].encode("utf-8"), content_type="application/octet-stream")
        if path == "/webcam/snapshot" and self.camera == "absolute":
            if "X-Api-Key" in request.headers:
                report({"type": "leak", "printer": self.id, "path": path, "why": "API key sent to the camera"})
            return web.Response(body=SNAPSHOT, content_type="image/jpeg")
        if path == "/webcam/html":
            return web.Response(text="<html>camera offline</html>", content_type="text/html")
        if not self.authorised(request):
            return web.Response(status=401, text="Unauthorized")
        if path == "/server/info" and method == "GET":
            return result({"klippy_connected": self.klippy != "disconnected", "klippy_state": self.klippy,
                           "moonraker_version": "v0.9.3"})
        if path == "/machine/system_info" and method == "GET":
            return result({"system_info": self.system_info})
        if path == "/server/webcams/list" and method == "GET":
            return result(self.webcams())
        if path == "/server/history/list" and method == "GET":
            jobs = [] if self.history_end is None else [{"end_time": self.history_end, "status": "completed"}]
            return result({"count": len(jobs), "jobs": jobs})
        if path == "/server/files/config/officiall_filas_list.cfg" and method == "GET":
            if self.filament_list is None:
                return error(404, "File does not exist")
            return web.Response(text=self.filament_list)
        if path == "/server/files/metadata" and method == "GET":
            name = request.query.get("filename", "")
            if name not in self.files:
                return error(404, "Metadata not available for <%s>" % name)
            meta = {"filename": name}
            meta.update(self.files[name])
            return result(meta)
        if path == "/server/files/upload" and method == "POST":
            return self.upload(upload)
        if path.startswith("/printer/") and self.klippy != "ready":
            return error(503, "Klippy Host not connected" if self.klippy == "disconnected"
                         else "Klippy is %s" % self.klippy)
        if path == "/printer/info" and method == "GET":
            return result({"state": self.klippy, "hostname": self.hostname,
                           "software_version": self.software_version})
        if path == "/printer/objects/list" and method == "GET":
            return result({"objects": self.objects()})
        if path == "/printer/objects/query" and method == "GET":
            wanted = {}
            for key, value in request.query.items():
                wanted[key] = [f for f in value.split(",") if f] if value else []
            return result(self.status(wanted))
        if path == "/printer/gcode/script" and method == "POST":
            return self.gcode(request.query.get("script", ""))
        if path.startswith("/printer/print/") and method == "POST":
            return self.job_control(path[len("/printer/print/"):])
        return error(404, "Not Found")

    def upload(self, info):
        name = info.get("name", "")
        print_it = info["fields"].get("print") == "true"
        self.files[name] = dict(self.metadata_extra, size=info.get("size", 0))
        started = self.start_print(name) if print_it else False
        report({"type": "upload", "printer": self.id, "name": name, "size": info.get("size"),
                "sha256": info.get("sha256"), "root": info["fields"].get("root"),
                "print": info["fields"].get("print"), "contentType": info.get("contentType"),
                "field": info.get("field"), "printStarted": started})
        return web.json_response({"result": {"item": {"path": name, "root": "gcodes"}, "print_started": started,
                                             "print_queued": False, "action": "create_file"}}, status=201)

    def gcode(self, script):
        commands = [line for line in script.split("\n")]
        parsed = []
        for command in commands:
            try:
                words = shlex.split(command)
            except ValueError as e:
                parsed.append({"error": str(e)})
                continue
            parsed.append(words)
        report({"type": "gcode", "printer": self.id, "script": script, "commands": commands, "parsed": parsed})
        for command, words in zip(commands, parsed):
            if not isinstance(words, list) or not words:
                continue
            name = words[0].upper()
            params = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            if name == "SDCARD_RESET_FILE" and self.print_state in ("complete", "cancelled", "error"):
                self.print_state = "standby"
                self.filename = ""
                self.progress = self.duration = self.filament = 0.0
            elif name == "SDCARD_PRINT_FILE_WITH_PARAMETERS":
                if not self.start_print(params.get("FILENAME", "")):
                    return error(400, "Print already in progress")
            elif name == "SAVE_VARIABLE":
                self.variables[params.get("VARIABLE", "")] = params.get("VALUE", "")
        return result("ok")

    def job_control(self, action):
        moves = {"pause": ("printing", "paused"), "resume": ("paused", "printing"),
                 "cancel": (None, "cancelled")}
        if action not in moves:
            return error(404, "Not Found")
        before, after = moves[action]
        if before and self.print_state != before or not before and self.print_state not in ("printing", "paused"):
            return error(400, "Cannot %s: printer is %s" % (action, self.print_state))
        self.print_state = after
        report({"type": "job", "printer": self.id, "action": action, "state": self.print_state})
        return result("ok")

    # --- lifecycle -----------------------------------------------------------------------

    async def start(self):
        app = web.Application(client_max_size=1024 ** 3)
        app.router.add_route("*", "/{tail:.*}", self.handle)
        await self.serve(app, self.port)
        if self.camera in ("relative", "fallback"):
            web_app = web.Application()
            web_app.router.add_route("*", "/{tail:.*}", self.handle_web)
            await self.serve(web_app, 80)

    async def serve(self, app, port):
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        self.runners.append(runner)
        try:
            site = web.TCPSite(runner, self.host, port)
            await site.start()
        except OSError:
            await self.stop()
            raise

    async def stop(self):
        for runner in self.runners:
            await runner.cleanup()
        self.runners = []


class Peer(CommandPeer):
    async def add(self, cmd):
        printer = Printer(cmd)
        await printer.start()
        self.printers[printer.id] = printer
        return {"port": printer.port}

    async def printer_command(self, name, printer, cmd):
        if name == "offline":
            await printer.stop()
        elif name == "online":
            await printer.start()
        elif name == "set":
            for key, attr in (("printState", "print_state"), ("filename", "filename"), ("klippy", "klippy"),
                              ("key", "key"), ("camera", "camera"), ("historyEnd", "history_end"),
                              ("printingReads", "printing_reads"), ("box", "box"), ("tools", "tools"),
                              ("filamentList", "filament_list"), ("files", "files"),
                              ("filament", "filament"), ("duration", "duration"), ("progress", "progress"),
                              ("metadata", "metadata_extra")):
                if key in cmd:
                    setattr(printer, attr, cmd[key])
        elif name == "get":
            return {"printState": printer.print_state, "filename": printer.filename,
                    "variables": printer.variables, "files": printer.files}
        else:
            raise KeyError("unknown command %r" % name)
        return {}


if __name__ == "__main__":
    asyncio.run(Peer().run())
