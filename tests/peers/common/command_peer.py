"""What the scriptable test peers share: JSON lines to the test on stdout, and the test's commands
on stdin, one JSON object a line, each answered with an ack.

A peer script imports it after putting this folder on its path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
    from command_peer import CommandPeer, report
"""

import asyncio
import json
import os
import sys


def report(obj):
    """Writes one JSON line to the test."""
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class CommandPeer:
    """Simulated printers driven by commands on stdin.

    First reports {"type": "ready", "pid": ...}; then answers every command line with
    {"type": "ack", "id": <its ackId>, "ok": true, ...what the command returns} or, when the command
    raised, {"ok": false, "error": error_text(exception)}: a failed command is never fatal. Lines
    that are not JSON are passed over. At the end of stdin every printer is stopped.

    The commands "ping", "add" (self.add), "remove" and, for a known "id", the peer's own
    (self.printer_command) are dispatched here; a peer with other rules overrides command().
    """

    line_limit = 2 ** 16  # longest command line

    def __init__(self):
        self.printers = {}

    async def add(self, cmd):
        raise NotImplementedError

    async def printer_command(self, name, printer, cmd):
        raise KeyError("unknown command %r" % name)

    async def command(self, cmd):
        name = cmd.get("cmd")
        if name == "ping":
            return {}
        if name == "add":
            return await self.add(cmd)
        printer = self.printers.get(cmd.get("id"))
        if printer is None:
            raise KeyError("unknown printer %r" % cmd.get("id"))
        if name == "remove":
            await printer.stop()
            del self.printers[printer.id]
            return {}
        return await self.printer_command(name, printer, cmd) or {}

    def error_text(self, error):
        return str(error)

    async def stop_all(self):
        for printer in list(self.printers.values()):
            await printer.stop()

    async def run(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader(limit=self.line_limit)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        report({"type": "ready", "pid": os.getpid()})
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                cmd = json.loads(line)
            except ValueError:
                continue
            ack = {"type": "ack", "id": cmd.get("ackId")}
            try:
                ack.update(await self.command(cmd))
                ack["ok"] = True
            except Exception as error:  # reported to the test, never fatal
                ack.update({"ok": False, "error": self.error_text(error)})
            report(ack)
        await self.stop_all()
