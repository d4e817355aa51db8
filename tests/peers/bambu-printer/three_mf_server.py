#!/usr/bin/python3
"""Serves generated 3MF projects over HTTP on loopback, for cloud print tests.

Run with /usr/bin/python3. See README.md: control operations on stdin, events on stdout.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import urllib.parse
import zipfile

OUT_LOCK = threading.Lock()


def emit(event, **fields):
    line = json.dumps(dict(event=event, **fields), separators=(",", ":"))
    with OUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def slice_info_xml(filaments, plate_index=1, nozzles=None):
    """Slice information of one plate: filaments is a list of {"id", "group_id"?}."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<config>", "  <plate>",
             '    <metadata key="index" value="%d"/>' % plate_index]
    for f in filaments:
        attrs = 'id="%s" type="PLA" color="#FFFFFF"' % f["id"]
        if "group_id" in f:
            attrs += ' group_id="%s"' % f["group_id"]
        lines.append("    <filament %s/>" % attrs)
    for nozzle_id, extruder_id in (nozzles or {}).items():
        lines.append('    <nozzle id="%s" extruder_id="%s"/>' % (nozzle_id, extruder_id))
    lines += ["  </plate>", "</config>"]
    return "\n".join(lines)


def build_project(path, spec):
    entries = dict(spec.get("entries", {}))
    if "slice_info" in spec:
        entries["Metadata/slice_info.config"] = spec["slice_info"]
    elif "filaments" in spec:
        entries["Metadata/slice_info.config"] = slice_info_xml(
            spec["filaments"], spec.get("plate", 1), spec.get("nozzles"))
    if spec.get("project_settings") is not None:
        entries["Metadata/project_settings.config"] = json.dumps(spec["project_settings"])
    for plate in spec.get("plates", [spec.get("plate", 1)]):
        entries.setdefault("Metadata/plate_%d.gcode" % plate, "; plate %d\nG28\nG1 X10 Y10\n" % plate)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in entries.items():
            archive.writestr(name, text)


class Server:
    def __init__(self, directory):
        self.directory = directory
        self.status = {}   # name -> forced HTTP status

    def handler(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                name = os.path.basename(urllib.parse.unquote(self.path.split("?")[0]))
                forced = server.status.get(name)
                path = os.path.join(server.directory, name)
                if forced is None and (not name or not os.path.isfile(path)):
                    forced = 404
                emit("get", path=self.path, status=forced or 200)
                if forced:
                    self.send_response(forced)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with open(path, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        return Handler

    def control(self, op):
        kind = op.get("op")
        if kind == "add":
            name = os.path.basename(op["name"])
            build_project(os.path.join(self.directory, name), op.get("project", {}))
            emit("added", name=name, size=os.path.getsize(os.path.join(self.directory, name)))
        elif kind == "raw":
            name = os.path.basename(op["name"])
            with open(os.path.join(self.directory, name), "wb") as f:
                f.write(op.get("text", "").encode("latin-1"))
            emit("added", name=name)
        elif kind == "status":
            self.status[op["name"]] = op.get("status")
            emit("status_set", name=op["name"])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    server = Server(args.dir)
    httpd = http.server.ThreadingHTTPServer((args.host, 0), server.handler())
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    emit("ready", port=httpd.server_address[1])
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            server.control(json.loads(line))
        except Exception as error:
            emit("control_error", error=str(error), line=line)
    os._exit(0)


if __name__ == "__main__":
    main()
