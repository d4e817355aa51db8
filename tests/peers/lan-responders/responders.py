#!/usr/bin/python3
"""Printers' LAN announcements: the answers a Bambu printer gives to SSDP searches (and its open
FTPS and MQTT ports), and the answers of Elegoo printers to the SDCP and Centauri Carbon 2
discovery datagrams. Driven by JSON lines on stdin; see README.md.

Meant to run inside a network namespace that a test created: it binds the discovery ports on the
wildcard address and joins the SSDP multicast group on the printers' own addresses.
"""

import asyncio
import json
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from command_peer import CommandPeer, report  # noqa: E402

SSDP_GROUP = "239.255.255.250"


def udp_socket(host, port, group_on=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind((host, port))
    if group_on:
        membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(group_on))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sock.setblocking(False)
    return sock


class Listener(asyncio.DatagramProtocol):
    """Receives on a wildcard port; answers from a socket bound to the printer's address."""

    def __init__(self, printer):
        self.printer = printer

    def datagram_received(self, data, addr):
        answer = self.printer.answer(data)
        if answer is None:
            return
        report({"type": "probe", "printer": self.printer.id, "kind": self.printer.kind, "from": addr[0]})
        self.printer.reply.sendto(answer, addr)


class Printer:
    def __init__(self, spec):
        self.id = spec["id"]
        self.kind = spec["kind"]  # bambu | sdcp | cc2
        self.host = spec["host"]
        self.spec = spec
        self.reply = udp_socket(self.host, 0)
        self.transports = []
        self.servers = []

    def answer(self, data):
        s = self.spec
        if self.kind == "bambu":
            if not data.startswith(b"M-SEARCH") or b"urn:bambulab-com:device:3dprinter:1" not in data:
                return None
            return ("HTTP/1.1 200 OK\r\n"
                    "Server: UPnP/1.0\r\n"
                    "Location: %s\r\n"
                    "ST: urn:bambulab-com:device:3dprinter:1\r\n"
                    "USN: %s\r\n"
                    "DevModel.bambu.com: %s\r\n"
                    "DevName.bambu.com: %s\r\n"
                    "\r\n" % (self.host, s["serial"], s.get("model", "C11"), s.get("name", "Lab printer"))).encode()
        if self.kind == "sdcp":
            if data != b"M99999":
                return None
            attributes = {"Name": s.get("name", "Lab CC"), "MachineName": s.get("machineName", "Centauri Carbon"),
                          "MainboardIP": self.host, "MainboardID": s["mainboardId"]}
            return json.dumps({"Id": "0", "Data": {"Attributes": attributes}}).encode()
        if self.kind == "cc2":
            try:
                request = json.loads(data)
            except ValueError:
                return None
            if not isinstance(request, dict) or request.get("method") != 7000:
                return None
            result = {"sn": s["sn"], "machine_model": s.get("model", "Centauri Carbon 2"),
                      "host_name": s.get("hostName", "lab-cc2"), "token_status": 0, "lan_status": 1}
            return json.dumps({"id": request.get("id", 0), "result": result}).encode()
        return None

    async def start(self):
        loop = asyncio.get_running_loop()
        if self.kind == "bambu":
            sock = udp_socket("0.0.0.0", 2021, group_on=self.host)
            for port in (self.spec.get("ftpsPort", 990), self.spec.get("mqttPort", 8883)):
                self.servers.append(await asyncio.start_server(self.accepted, self.host, port))
        else:
            sock = udp_socket("0.0.0.0", 3000 if self.kind == "sdcp" else 52700)
        transport, _ = await loop.create_datagram_endpoint(lambda: Listener(self), sock=sock)
        self.transports.append(transport)

    async def accepted(self, reader, writer):
        writer.close()

    def stop(self):
        for transport in self.transports:
            transport.close()
        for server in self.servers:
            server.close()
        self.reply.close()


class Peer(CommandPeer):
    async def command(self, cmd):
        name = cmd.get("cmd")
        if name == "add":
            printer = Printer(cmd)
            await printer.start()
            self.printers[printer.id] = printer
        elif name == "remove":
            self.printers.pop(cmd["id"]).stop()
        elif name != "ping":
            raise KeyError("unknown command %r" % name)
        return {}

    async def stop_all(self):
        for printer in self.printers.values():
            printer.stop()


if __name__ == "__main__":
    asyncio.run(Peer().run())
