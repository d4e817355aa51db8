#!/usr/bin/python3
"""A printer's RTSP camera for tests: GStreamer's RTSP server with a moving test pattern encoded
as H.264 at /streaming/live/1, open only to the user bblp with the access code (taken from the
environment variable BAMBU_RTSP_ACCESS_CODE, never from the command line).

The server speaks plain RTSP on --host:--port; the launcher puts TLS (socat) in front of it. Every
request it receives is printed to stdout as one JSON line {"type": "request", "method", "uri" (as
in the request line), "authorized"}; {"type": "ready"} is printed once the server listens. The peer
ends when its standard input closes or at SIGTERM."""

import argparse
import json
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def on_stdin(loop):
    if not os.read(sys.stdin.fileno(), 4096):
        loop.quit()
        return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--auth", choices=["basic", "digest"], default="digest")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--fps", type=int, default=10)
    args = parser.parse_args()
    code = os.environ.get("BAMBU_RTSP_ACCESS_CODE", "")
    if not code:
        print("BAMBU_RTSP_ACCESS_CODE is not set", file=sys.stderr)
        return 2

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.host)
    server.set_service(str(args.port))

    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "bblp")
    if args.auth == "digest":
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        auth.add_digest("bblp", code, token)
    else:
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic("bblp", code), token)
    server.set_auth(auth)

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=%d bitrate=400 "
        "! rtph264pay name=pay0 pt=96 config-interval=1 )" % (args.width, args.height, args.fps, args.fps))
    factory.set_shared(True)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_role_from_structure(
        Gst.Structure.from_string("bblp, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
    factory.set_permissions(permissions)
    server.get_mount_points().add_factory("/streaming/live/1", factory)

    def on_client(_server, client):
        def on_request(_client, ctx, method):
            request = ctx.request
            _res, _method, uri, _version = request.parse_request()
            _res, value = request.get_header(GstRtsp.RTSPHeaderField.AUTHORIZATION, 0)
            emit({"type": "request", "method": method, "uri": uri, "authorized": value is not None})

        for name, method in (("options-request", "OPTIONS"), ("describe-request", "DESCRIBE"),
                             ("setup-request", "SETUP"), ("play-request", "PLAY"),
                             ("teardown-request", "TEARDOWN")):
            client.connect(name, lambda c, ctx, m=method: on_request(c, ctx, m))

    server.connect("client-connected", on_client)
    if server.attach(None) == 0:
        print("cannot listen on %s:%d" % (args.host, args.port), file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    # The peer ends when its standard input closes (the test's launcher went away).
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: on_stdin(loop))
    emit({"type": "ready", "port": server.get_bound_port()})
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
