#!/usr/bin/python3
"""A fake PrusaLink: scriptable printers on loopback, driven by JSON lines on stdin.

Each printer listens on its own loopback address (127.x.y.z). See README.md.
"""

import asyncio
import hashlib
import os
import secrets
import sys

from aiohttp import web

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from command_peer import CommandPeer, report  # noqa: E402

REALM = "Printer API"
SNAPSHOT = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def parse_digest(header):
    """The parameters of an 'Authorization: Digest ...' header."""
    params = {}
    rest = header[len("Digest"):].strip()
    while rest:
        key, _, rest = rest.partition("=")
        key = key.strip().lstrip(",").strip()
        rest = rest.lstrip()
        if rest.startswith('"'):
            end = rest.find('"', 1)
            value, rest = rest[1:end], rest[end + 1:]
        else:
            value, _, rest = rest.partition(",")
            value = value.strip()
        params[key.lower()] = value
        rest = rest.lstrip().lstrip(",")
    return params


class Printer:
    def __init__(self, spec):
        self.id = spec["id"]
        self.host = spec.get("host", "127.0.0.1")
        self.port = int(spec.get("port", 0))
        # apikey | digest | html (a web server that is no PrusaLink) | basic (asks for Basic) |
        # cloudfiles (the cloud's file host: GET /files/<name> from `content`)
        self.auth = spec.get("auth", "apikey")
        self.content = spec.get("content", {})
        self.key = spec.get("key", "")
        self.user = spec.get("user", "maker")
        self.serial = spec.get("serial", "SN-" + self.id)
        self.hostname = spec.get("hostname", "prusa-" + self.id)
        self.printer_type = spec.get("printerType")
        self.firmware = spec.get("firmware", "6.1.3")
        self.original = spec.get("original", "PrusaLink MK4")
        self.camera = spec.get("camera", False)
        self.legacy_temps = spec.get("legacyTemps", False)
        self.fail_upload_once = spec.get("failUploadOnce", False)
        # how the finished screen can be left: continue | gcode | never
        self.finish_clear = spec.get("finishClear", "continue")
        # status reads while printing before the job finishes (0: until told)
        self.printing_reads = int(spec.get("printingReads", 2))
        self.quiet = spec.get("quiet", False)
        self.status_code = None  # forced status of /api/v1/status
        self.state = "IDLE"
        self.job = None
        self.next_job = 100
        self.files = {}
        self.nonces = set()
        self.runner = None

    # --- authentication ------------------------------------------------------------------

    def check_leaks(self, request, body):
        """Reports a secret that reached a host that must never see it."""
        api_key = request.headers.get("X-Api-Key")
        authz = request.headers.get("Authorization", "")
        leak = None
        if self.auth in ("html", "cloudfiles"):
            if api_key is not None or authz:
                leak = "credential header sent to a host that is not PrusaLink"
            elif self.key and (self.key.encode() in body or self.key in request.path_qs):
                leak = "secret sent to a host that is not PrusaLink"
        elif self.auth == "digest" and api_key is not None:
            leak = "Digest password sent as a clear-text X-Api-Key header"
        if authz.lower().startswith("basic"):
            leak = "credential sent with Basic authentication"
        if leak:
            report({"type": "leak", "printer": self.id, "path": request.path, "why": leak})

    def authorised(self, request):
        if self.auth == "apikey":
            return request.headers.get("X-Api-Key") == self.key
        if self.auth == "digest":
            authz = request.headers.get("Authorization", "")
            if not authz.startswith("Digest "):
                return False
            p = parse_digest(authz)
            if p.get("username") != self.user or p.get("realm") != REALM:
                return False
            if p.get("nonce") not in self.nonces:
                return False
            ha1 = md5("%s:%s:%s" % (self.user, REALM, self.key))
            ha2 = md5("%s:%s" % (request.method, p.get("uri", "")))
            if p.get("qop"):
                expected = md5(":".join([ha1, p["nonce"], p.get("nc", ""), p.get("cnonce", ""),
                                         p["qop"], ha2]))
            else:
                expected = md5("%s:%s:%s" % (ha1, p["nonce"], ha2))
            return expected == p.get("response")
        return False

    def challenge(self):
        headers = {}
        if self.auth == "digest":
            nonce = secrets.token_hex(16)
            self.nonces.add(nonce)
            headers["WWW-Authenticate"] = 'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (
                REALM, nonce)
        elif self.auth == "basic":
            headers["WWW-Authenticate"] = 'Basic realm="router"'
        return web.Response(status=401, text="Unauthorized", headers=headers)

    # --- documents -----------------------------------------------------------------------

    def info(self):
        doc = {"nozzle_diameter": 0.4, "mmu": False, "serial": self.serial, "hostname": self.hostname,
               "min_extrusion_temp": 170}
        if self.printer_type:
            doc["printer_type"] = self.printer_type
        return doc

    def version(self):
        return {"api": "2.0.0", "server": "2.1.2", "original": self.original, "text": "PrusaLink",
                "firmware": self.firmware}

    def temps(self):
        printing = self.state in ("PRINTING", "PAUSED")
        return {"temp_nozzle": 215.2 if printing else 24.5, "target_nozzle": 215.0 if printing else 0.0,
                "temp_bed": 60.1 if printing else 23.9, "target_bed": 60.0 if printing else 0.0}

    def status(self):
        if self.state == "PRINTING" and self.job:
            self.job["reads"] += 1
            if self.printing_reads and self.job["reads"] > self.printing_reads:
                self.job["progress"] = 100
                self.state = "FINISHED"
            else:
                self.job["progress"] = min(99, self.job["progress"] + 25)
                self.job["time_printing"] += 60
        printer = {"state": self.state, "axis_z": 1.2, "flow": 100, "speed": 100, "fan_hotend": 3000,
                   "fan_print": 5000}
        if not self.legacy_temps:
            printer.update(self.temps())
        doc = {"storage": {"path": "/usb/", "name": "usb", "read_only": False}, "printer": printer}
        if self.job and self.state != "IDLE":
            doc["job"] = {"id": self.job["id"], "progress": self.job["progress"],
                          "time_remaining": max(0, 600 - self.job["time_printing"]),
                          "time_printing": self.job["time_printing"]}
        if self.camera:
            doc["camera"] = {"id": "cam-1"}
        return doc

    def legacy_printer(self):
        t = self.temps()
        return {"state": {"text": self.state.capitalize(), "flags": {"link_state": self.state}},
                "temperature": {"tool0": {"actual": t["temp_nozzle"], "target": t["target_nozzle"]},
                                "bed": {"actual": t["temp_bed"], "target": t["target_bed"]}},
                "telemetry": {"temp-nozzle": t["temp_nozzle"], "temp-bed": t["temp_bed"]}}

    # --- the request handler -------------------------------------------------------------

    async def handle(self, request):
        body = await self.read_body(request)
        self.check_leaks(request, body if isinstance(body, bytes) else b"")
        response = await self.answer(request, body)
        if not self.quiet:
            report({"type": "request", "printer": self.id, "method": request.method, "path": request.path,
                    "apiKey": "X-Api-Key" in request.headers,
                    "authorization": request.headers.get("Authorization", "").split(" ")[0],
                    "status": response.status})
        return response

    async def read_body(self, request):
        if request.method != "PUT":
            return await request.read()
        digest = hashlib.sha256()
        size = 0
        head = b""
        async for chunk in request.content.iter_chunked(65536):
            digest.update(chunk)
            size += len(chunk)
            if len(head) < 4096:
                head += chunk[:4096 - len(head)]
        return {"size": size, "sha256": digest.hexdigest(), "head": head}

    async def answer(self, request, body):
        if self.auth == "html":
            return web.Response(text="<html><body>Router login</body></html>", content_type="text/html")
        if self.auth == "cloudfiles":
            name = request.path[len("/files/"):] if request.path.startswith("/files/") else None
            if request.method != "GET" or name not in self.content:
                return web.Response(status=404, text="no such file")
            return web.Response(body=self.content[name].encode("utf-8"), content_type="application/octet-stream")
        if not self.authorised(request):
            return self.challenge()
        path, method = request.path, request.method
        if path == "/api/v1/info" and method == "GET":
            return web.json_response(self.info())
        if path == "/api/version" and method == "GET":
            return web.json_response(self.version())
        if path == "/api/v1/status" and method == "GET":
            if self.status_code:
                return web.Response(status=self.status_code, text="busy")
            return web.json_response(self.status())
        if path == "/api/printer" and method == "GET":
            return web.json_response(self.legacy_printer())
        if path == "/api/v1/job" and method == "GET":
            if not self.job or self.state == "IDLE":
                return web.Response(status=204)
            return web.json_response({"id": self.job["id"], "state": self.state,
                                      "progress": self.job["progress"]})
        if path.startswith("/api/v1/job/"):
            return self.job_control(path, method)
        if path == "/api/v1/cameras" and method == "GET":
            return web.json_response([{"camera_id": "cam-1", "name": "Buddy3D"}] if self.camera else [])
        if path == "/api/v1/cameras/snap" and method == "GET":
            if not self.camera:
                return web.Response(status=404)
            return web.Response(body=SNAPSHOT, content_type="image/jpeg")
        if path.startswith("/api/v1/files/usb/"):
            return self.file_request(path[len("/api/v1/files/usb/"):], method, request, body)
        return web.Response(status=404, text="not found")

    def job_control(self, path, method):
        parts = path.split("/")
        try:
            job_id = int(parts[4])
        except (IndexError, ValueError):
            return web.Response(status=404)
        action = parts[5] if len(parts) > 5 else None
        if not self.job or self.job["id"] != job_id:
            return web.Response(status=404, text="no such job")
        if method == "DELETE" and action is None:
            if self.state not in ("PRINTING", "PAUSED"):
                return web.Response(status=409, text="not printing")
            self.state = "STOPPED"
            self.job = None
            return web.Response(status=204)
        if method != "PUT":
            return web.Response(status=405)
        if action == "pause" and self.state == "PRINTING":
            self.state = "PAUSED"
        elif action == "resume" and self.state == "PAUSED":
            self.state = "PRINTING"
        elif action == "continue" and self.state == "FINISHED" and self.finish_clear == "continue":
            self.state = "IDLE"
            self.job = None
        else:
            return web.Response(status=409, text="not possible now")
        report({"type": "job", "printer": self.id, "action": action, "state": self.state})
        return web.Response(status=204)

    def file_request(self, name, method, request, body):
        if method == "DELETE":
            existed = self.files.pop(name, None) is not None
            report({"type": "delete", "printer": self.id, "name": name})
            return web.Response(status=204 if existed else 404)
        if method != "PUT":
            return web.Response(status=405)
        if self.fail_upload_once:
            self.fail_upload_once = False
            return web.Response(status=500, text="storage busy")
        if name in self.files and request.headers.get("Overwrite") != "?1":
            return web.Response(status=409, text="file exists")
        start = request.headers.get("Print-After-Upload") == "?1"
        text = body["head"].decode("utf-8", "replace") if name.startswith("ostrel_") else None
        self.files[name] = body["size"]
        report({"type": "upload", "printer": self.id, "name": name, "size": body["size"],
                "sha256": body["sha256"], "contentType": request.headers.get("Content-Type"),
                "contentLength": request.headers.get("Content-Length"),
                "printAfterUpload": request.headers.get("Print-After-Upload"),
                "overwrite": request.headers.get("Overwrite"), "text": text})
        if name.startswith("ostrel_"):
            if (start and self.state == "FINISHED" and self.finish_clear == "gcode"
                    and text and "M1200" in text):
                self.state = "IDLE"
                self.job = None
            return web.Response(status=201)
        if start:
            if self.state not in ("IDLE", "READY", "FINISHED", "STOPPED"):
                return web.Response(status=409, text="printer busy")
            self.job = {"id": self.next_job, "progress": 0, "time_printing": 0, "reads": 0, "name": name}
            self.next_job += 1
            self.state = "PRINTING"
            report({"type": "job", "printer": self.id, "action": "start", "state": self.state,
                    "id": self.job["id"]})
        return web.Response(status=201)

    # --- lifecycle -----------------------------------------------------------------------

    async def start(self):
        app = web.Application(client_max_size=1024 ** 3)
        app.router.add_route("*", "/{tail:.*}", self.handle)
        self.runner = web.AppRunner(app, access_log=None)
        await self.runner.setup()
        site = web.TCPSite(self.runner, self.host, self.port)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    async def stop(self):
        if self.runner:
            await self.runner.cleanup()
            self.runner = None


class Peer(CommandPeer):
    async def add(self, cmd):
        printer = Printer(cmd)
        await printer.start()
        self.printers[printer.id] = printer
        return {"port": printer.port}

    async def printer_command(self, name, printer, cmd):
        if name == "set":
            for key, attr in (("state", "state"), ("statusCode", "status_code"), ("camera", "camera"),
                              ("finishClear", "finish_clear"), ("legacyTemps", "legacy_temps"),
                              ("printingReads", "printing_reads"), ("failUploadOnce", "fail_upload_once"),
                              ("key", "key")):
                if key in cmd:
                    setattr(printer, attr, cmd[key])
            if "job" in cmd:
                job = cmd["job"]
                printer.job = None if job is None else {"id": job["id"], "progress": job.get("progress", 0),
                                                        "time_printing": job.get("time_printing", 0),
                                                        "reads": 0, "name": "set"}
        elif name == "get":
            return {"state": printer.state, "job": printer.job, "files": printer.files}
        else:
            raise KeyError("unknown command %r" % name)
        return {}


if __name__ == "__main__":
    asyncio.run(Peer().run())
