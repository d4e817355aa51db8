#!/usr/bin/env node
// A scriptable stand-in for Ostrel Cloud's printer endpoint (see README.md in this folder).
//
// One HTTP server on 127.0.0.1 serves the Socket.IO endpoint (/socket.io/) and the upload
// targets it hands out (POST /upload/<token>). The process is driven by JSON lines on stdin and
// reports by JSON lines on stdout; it exits when stdin closes.
"use strict";

const http = require("http");
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const readline = require("readline");
const { Server } = require("socket.io");

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(arg("--port", "0"));
// Tests that move a virtual clock far ahead ask for rare pings.
const pingInterval = Number(arg("--ping-interval", "25000"));
const pingTimeout = Number(arg("--ping-timeout", "20000"));
const host = "127.0.0.1";

// Behaviour, changed with {"cmd":"config", ...}.
const config = {
  connect: "accept", // accept | reject (connect_error with connectMessage)
  connectMessage: "not authorized",
  welcome: "random", // random | empty | none
  register: "normal", // normal | fail | silent
  registerReason: "account rejected",
  hello: "normal", // normal | deleted | fail | silent
  helloMessage: "hello refused",
  getUrl: "normal", // normal | silent | reject | wrongTypeFirst | wrongSerialFirst
  uploadStatus: 204,
  uploadBody: "",
  uploadDir: null,
  expires: 3600,
  capabilities: ["camera", "jog", "customCommands"],
  quiet: [], // event names that are counted but not reported line by line
};

const printers = new Map(); // serial -> { publicKey, deleted }
const sockets = new Map(); // connection id -> socket
const counts = {};
let nextConn = 1;
let nextSerial = 1;
let lastConn = null;

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function verifySignature(serial, challenge, signature) {
  const printer = printers.get(serial);
  if (!printer || typeof challenge !== "string" || typeof signature !== "string") return false;
  try {
    const key = crypto.createPublicKey({ key: printer.publicKey, format: "pem", type: "pkcs1" });
    return crypto.verify("sha256", Buffer.from(challenge, "utf8"), key, Buffer.from(signature, "base64"));
  } catch (e) {
    return false;
  }
}

function uploadTarget(socket, type, serial) {
  const token = crypto.randomBytes(8).toString("hex");
  return {
    type,
    status: "SUCCESS",
    serialNumber: serial,
    url: `http://${host}:${server.address().port}/upload/${token}`,
    fields: { key: `${serial}/${type}/${token}.jpg`, policy: "test-policy", "x-token": token },
    expires: config.expires,
  };
}

function handleEvent(socket, id, event, payload) {
  counts[event] = (counts[event] || 0) + 1;
  const record = { type: "event", conn: id, event, payload };
  if (event === "register") {
    record.accepted = config.register === "normal";
    if (config.register === "normal") {
      const serial = `OC${String(nextSerial++).padStart(6, "0")}`;
      printers.set(serial, { publicKey: payload && payload.publicKey, deleted: false });
      socket.data.serial = serial;
      record.serialNumber = serial;
      socket.emit("registerResponse", { status: "SUCCESS", serialNumber: serial });
    } else if (config.register === "fail") {
      socket.emit("registerResponse", { status: "FAILED", reason: config.registerReason });
    }
  } else if (event === "hello") {
    const serial = payload && payload.serialNumber;
    const printer = printers.get(serial);
    const verified = verifySignature(serial, socket.data.challenge, payload && payload.signature);
    record.verified = verified;
    record.challenge = socket.data.challenge;
    if (config.hello === "silent") {
      // no answer
    } else if (config.hello === "deleted" || (printer && printer.deleted)) {
      socket.emit("helloResponse", { status: "DELETED" });
    } else if (config.hello === "fail") {
      socket.emit("helloResponse", { status: "FAILED", message: config.helloMessage });
    } else if (!printer) {
      socket.emit("helloResponse", { status: "FAILED", message: "unknown printer" });
    } else if (!verified) {
      socket.emit("helloResponse", { status: "FAILED", message: "Invalid signature for this printer" });
    } else {
      socket.data.serial = serial;
      socket.emit("helloResponse", { status: "SUCCESS" });
    }
  } else if (event === "getUrl") {
    const type = payload && payload.type;
    const serial = payload && payload.serialNumber;
    if (config.getUrl === "reject") {
      socket.emit("getUrlResponse", { status: "FAILED", serialNumber: serial });
    } else if (config.getUrl !== "silent") {
      if (config.getUrl === "wrongTypeFirst")
        socket.emit("getUrlResponse", uploadTarget(socket, type === "idle" ? "printing" : "idle", serial));
      if (config.getUrl === "wrongSerialFirst") socket.emit("getUrlResponse", uploadTarget(socket, type, "OTHER"));
      socket.emit("getUrlResponse", uploadTarget(socket, type, serial));
    }
  } else if (event === "capabilities") {
    socket.emit("capabilitiesResponse", {
      serialNumber: payload && payload.serialNumber,
      capabilities: config.capabilities,
    });
  }
  if (!config.quiet.includes(event)) out(record);
}

// The [name, payload] of a Socket.IO event packet in the main namespace ("2" then an optional
// acknowledgement id, then the JSON array), or null for any other packet.
function socketIoEvent(data) {
  const m = /^2\d*(\[.*)$/s.exec(data);
  if (!m) return null;
  try {
    const args = JSON.parse(m[1]);
    return Array.isArray(args) && typeof args[0] === "string" ? [args[0], args[1]] : null;
  } catch (e) {
    return null;
  }
}

function sendWelcome(socket, challenge) {
  socket.data.challenge = challenge;
  socket.emit("welcome", { challenge });
}

const server = http.createServer((req, res) => {
  if (req.method === "POST" && req.url.startsWith("/upload/")) return receiveUpload(req, res);
  res.writeHead(404).end();
});

const io = new Server(server, { transports: ["websocket"], maxHttpBufferSize: 1e6, pingInterval, pingTimeout });

io.use((socket, next) => {
  if (config.connect === "reject") return next(new Error(config.connectMessage));
  next();
});

io.on("connection", (socket) => {
  const id = nextConn++;
  lastConn = id;
  sockets.set(id, socket);
  socket.data.conn = id;
  out({ type: "connected", conn: id });
  if (config.welcome === "random") sendWelcome(socket, crypto.randomBytes(16).toString("hex"));
  else if (config.welcome === "empty") sendWelcome(socket, "");
  socket.onAny((event, payload) => handleEvent(socket, id, event, payload));
  // Events that reach the transport after a drop began are thrown away by Socket.IO; report them
  // so a driver can tell "the client never sent it" from "the cloud closed the socket under it".
  socket.conn.transport.on("packet", (packet) => {
    if (!socket.data.dropping || packet.type !== "message" || typeof packet.data !== "string") return;
    const event = socketIoEvent(packet.data);
    if (event) out({ type: "eventWhileClosing", conn: id, event: event[0], payload: event[1] });
  });
  socket.on("disconnect", (reason) => {
    sockets.delete(id);
    out({ type: "disconnected", conn: id, reason });
  });
});

// A minimal multipart/form-data reader: fields in order, and the file parts.
function parseMultipart(body, boundary) {
  const delimiter = Buffer.from(`--${boundary}`);
  const parts = [];
  let pos = body.indexOf(delimiter);
  while (pos >= 0) {
    pos += delimiter.length;
    if (body.slice(pos, pos + 2).toString() === "--") break;
    pos += 2; // CRLF
    const headEnd = body.indexOf("\r\n\r\n", pos);
    if (headEnd < 0) break;
    const head = body.slice(pos, headEnd).toString("utf8");
    const next = body.indexOf(delimiter, headEnd + 4);
    if (next < 0) break;
    const content = body.slice(headEnd + 4, next - 2);
    const headers = {};
    for (const line of head.split("\r\n")) {
      const c = line.indexOf(":");
      if (c > 0) headers[line.slice(0, c).trim().toLowerCase()] = line.slice(c + 1).trim();
    }
    const disposition = headers["content-disposition"] || "";
    const name = (/name="([^"]*)"/.exec(disposition) || [])[1];
    const filename = (/filename="([^"]*)"/.exec(disposition) || [])[1];
    parts.push({ name, filename, contentType: headers["content-type"], content });
    pos = next;
  }
  return parts;
}

function receiveUpload(req, res) {
  const chunks = [];
  let size = 0;
  req.on("data", (c) => {
    size += c.length;
    if (size <= 64 * 1024 * 1024) chunks.push(c);
  });
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(req.headers["content-type"] || "");
    const record = { type: "upload", path: req.url, contentType: req.headers["content-type"] || "", fields: {}, fieldOrder: [] };
    if (m) {
      for (const part of parseMultipart(body, m[1] || m[2])) {
        if (part.filename !== undefined || part.name === "file") {
          record.file = {
            name: part.name,
            filename: part.filename,
            contentType: part.contentType,
            size: part.content.length,
            sha256: crypto.createHash("sha256").update(part.content).digest("hex"),
          };
          if (config.uploadDir) {
            const file = path.join(config.uploadDir, `upload-${crypto.randomBytes(6).toString("hex")}`);
            fs.writeFileSync(file, part.content);
            record.file.savedAs = file;
          }
        } else {
          record.fields[part.name] = part.content.toString("utf8");
          record.fieldOrder.push(part.name);
        }
      }
    }
    record.status = config.uploadStatus;
    out(record);
    res.writeHead(config.uploadStatus, { "Content-Type": "text/plain" }).end(config.uploadBody);
  });
}

function targets(cmd) {
  if (cmd.conn === "all") return [...sockets.values()];
  if (cmd.serial !== undefined) return [...sockets.values()].filter((s) => s.data.serial === cmd.serial);
  const id = cmd.conn === undefined || cmd.conn === "last" ? lastConn : Number(cmd.conn);
  const s = sockets.get(id);
  return s ? [s] : [];
}

function runCommand(cmd) {
  switch (cmd.cmd) {
    case "config":
      for (const [k, v] of Object.entries(cmd)) if (k !== "cmd" && k !== "id") config[k] = v;
      return {};
    case "emit": {
      const list = targets(cmd);
      for (const s of list) s.emit(cmd.event, cmd.payload);
      return { sent: list.length };
    }
    case "welcome": {
      const list = targets(cmd);
      for (const s of list) sendWelcome(s, cmd.challenge !== undefined ? cmd.challenge : crypto.randomBytes(16).toString("hex"));
      return { sent: list.length };
    }
    case "drop": {
      const list = targets(cmd);
      // "server": a Socket.IO disconnect packet; "close": the transport closes under the client.
      for (const s of list) {
        s.data.dropping = true;
        cmd.mode === "close" ? s.conn.close() : s.disconnect(true);
      }
      return { dropped: list.length };
    }
    case "addPrinter":
      printers.set(cmd.serial, { publicKey: cmd.publicKey, deleted: false });
      return {};
    case "deletePrinter": {
      const p = printers.get(cmd.serial);
      if (p) p.deleted = true;
      return { found: !!p };
    }
    case "printer": {
      const p = printers.get(cmd.serial);
      return p ? { publicKey: p.publicKey, deleted: p.deleted } : { missing: true };
    }
    case "stats":
      return { counts, connections: sockets.size, printers: printers.size };
    default:
      throw new Error(`unknown command ${cmd.cmd}`);
  }
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  let cmd;
  try {
    cmd = JSON.parse(line);
    const result = runCommand(cmd);
    out({ type: "ack", id: cmd.id, ok: true, ...result });
  } catch (e) {
    out({ type: "ack", id: cmd && cmd.id, ok: false, error: String(e.message || e) });
  }
}).on("close", () => process.exit(0));

server.listen(port, host, () => {
  out({ type: "listening", port: server.address().port });
});
