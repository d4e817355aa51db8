#!/usr/bin/python3
"""The Bambu MQTT benchmark's reference peer: a minimal Python bridge.

One paho-mqtt client per printer, logged in like the bridge (TLS without certificate checks,
user "bblp" and the access code from BAMBU_PEER_ACCESS_CODE), subscribed to the printer's report
topic at QoS 0. Every report is decoded with json.loads and merged into the printer's state with a
dict update. All clients run on one thread through paho's external-loop calls and a selector.

Reports on stdout, one JSON object per line: {"type": "ready", ...} once every client is
subscribed (or {"type": "failed", ...}), {"type": "stats", ...} for each "stats" line on stdin.
Exits when stdin closes.
"""
import argparse
import json
import os
import selectors
import ssl
import sys
import time

import paho.mqtt.client as mqtt


def emit(kind, **fields):
    sys.stdout.write(json.dumps(dict(type=kind, **fields), separators=(",", ":")) + "\n")
    sys.stdout.flush()


class Printer:
    def __init__(self, serial):
        self.serial = serial
        self.state = {}
        self.subscribed = False
        self.reports = 0
        self.bad = 0


def on_connect(client, printer, flags, rc):
    if rc == 0:
        client.subscribe("device/%s/report" % printer.serial, 0)


def on_subscribe(client, printer, mid, granted):
    printer.subscribed = True


def on_message(client, printer, message):
    try:
        report = json.loads(message.payload)
    except ValueError:
        printer.bad += 1
        return
    if not isinstance(report, dict):
        printer.bad += 1
        return
    part = report.get("print")
    printer.state.update(part if isinstance(part, dict) else report)
    printer.reports += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=8883)
    parser.add_argument("--serial", action="append", required=True)
    args = parser.parse_args()
    access_code = os.environ.get("BAMBU_PEER_ACCESS_CODE", "")

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ, None)

    def watch(client, sock, write):
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if write else 0)
        try:
            selector.modify(sock, events, client)
        except KeyError:
            selector.register(sock, events, client)

    printers = []
    clients = []
    for serial in args.serial:
        printer = Printer(serial)
        client = mqtt.Client(client_id="paho_%s_%d" % (serial, time.time_ns() // 1000000),
                             clean_session=True, userdata=printer, protocol=mqtt.MQTTv311)
        client.username_pw_set("bblp", access_code)
        client.tls_set_context(context)
        client.on_connect = on_connect
        client.on_subscribe = on_subscribe
        client.on_message = on_message
        client.on_socket_open = lambda c, u, sock: watch(c, sock, False)
        client.on_socket_close = lambda c, u, sock: selector.unregister(sock)
        client.on_socket_register_write = lambda c, u, sock: watch(c, sock, True)
        client.on_socket_unregister_write = lambda c, u, sock: watch(c, sock, False)
        try:
            client.connect(args.host, args.port, keepalive=30)
        except OSError as error:
            emit("failed", serial=serial, error=str(error))
            return 1
        printers.append(printer)
        clients.append(client)

    ready = False
    started = time.monotonic()
    next_misc = started + 1.0
    while True:
        timeout = max(0.0, next_misc - time.monotonic())
        for key, events in selector.select(timeout):
            if key.data is None:
                line = sys.stdin.readline()
                if not line:
                    return 0
                if line.strip() == "stats":
                    emit("stats", reports=sum(p.reports for p in printers),
                         bad=sum(p.bad for p in printers))
                continue
            client = key.data
            if events & selectors.EVENT_READ:
                client.loop_read()
            if events & selectors.EVENT_WRITE:
                client.loop_write()
        if time.monotonic() >= next_misc:
            next_misc += 1.0
            for client in clients:
                client.loop_misc()
        if not ready:
            if all(p.subscribed for p in printers):
                ready = True
                emit("ready", clients=len(printers), seconds=round(time.monotonic() - started, 2))
            elif time.monotonic() - started > 120:
                emit("failed", error="not every client subscribed within 120 s",
                     subscribed=sum(p.subscribed for p in printers))
                return 1


if __name__ == "__main__":
    sys.exit(main())
