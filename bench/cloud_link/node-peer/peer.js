#!/usr/bin/env node
// The cloud link benchmark's reference: N Node socket.io-client sockets (one per simulated
// printer, as the bridge has) that send the same status pairs as the bridge's clients, on the
// same schedule, to the same fake Ostrel Cloud.
//
//   node peer.js --url http://127.0.0.1:PORT [--clients N] [--groups G] [--ramp-ms MS]
//
// Connects every socket (WebSocket transport only, a new manager each, no reconnection), ramped
// over --ramp-ms, and reports {"type":"ready",...} on stdout. A line "go SECONDS" on stdin starts
// the window: every socket sends one `status` and one `statusUpdate` per second, driven by G
// timers spread over the second (socket i on timer i % G). At the end it reports
// {"type":"done",...} with the process's CPU time over the window, closes every socket and exits.
// It also exits when stdin closes. It only ever connects to the given loopback address.
"use strict";

const readline = require("readline");
const { io } = require("socket.io-client");

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const url = arg("--url", "");
const count = Math.max(1, Number(arg("--clients", "200")));
const groups = Math.min(count, Math.max(1, Number(arg("--groups", String(count)))));
const rampMs = Math.max(0, Number(arg("--ramp-ms", "2000")));

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(url)) {
  out({ type: "error", message: "--url must be http://127.0.0.1:PORT" });
  process.exit(2);
}

// The payloads of the bridge benchmark's buildStatus and buildStatusUpdate, built afresh for
// every pair as a driver would.
function statusOf(c) {
  return {
    serialNumber: c.serial,
    status: 3,
    progress: "Printing",
    progressDetail: "Printing Job: J1 Percent Complete: 42.0%",
    tool0: c.hot ? 215.4 : 209.87,
    targetTool0: 215,
    bed: 60.0,
    targetBed: 60,
    printSeconds: 1234,
    estimatedTime: 2345,
    jobId: "J1",
    filamentUsed: 456,
    bytesRead: 0,
    fileSize: 123456,
  };
}

function statusUpdateOf(c) {
  return {
    serialNumber: c.serial,
    status: 3,
    progress: "0",
    progressDetail: "printer:42%",
    estimatedTime: 2345,
    filamentUsed: 456,
    printSeconds: 1234,
    bytesRead: 0,
    fileSize: 123456,
    startTime: 1760000000000,
    temperature: c.hot ? 215.4 : 209.87,
    targetTemperature: 215,
    temperature_bed: 60.0,
    targetTemperature_bed: 60,
    door: 0,
    file: "J1",
    jobId: "J1",
    jobID: "J1",
  };
}

const rssBaseBytes = process.memoryUsage().rss;
const drops = {}; // disconnect reason -> count
const clients = [];
let settled = 0;

function reportReadyWhenSettled() {
  if (settled !== count) return;
  const times = clients.filter((c) => c.welcomeMs >= 0).map((c) => c.welcomeMs - c.startMs);
  out({
    type: "ready",
    connected: times.length,
    failures: count - times.length,
    connectMs: times,
    rssBaseBytes,
    rssBytes: process.memoryUsage().rss,
  });
}

for (let i = 0; i < count; ++i) {
  const c = { serial: "PEER" + String(i).padStart(6, "0"), hot: false, socket: null, startMs: -1, welcomeMs: -1 };
  clients.push(c);
  setTimeout(() => {
    c.startMs = performance.now();
    c.socket = io(url, { transports: ["websocket"], forceNew: true, reconnection: false, timeout: 20000 });
    let done = false;
    const settle = () => {
      if (done) return;
      done = true;
      ++settled;
      reportReadyWhenSettled();
    };
    c.socket.on("welcome", () => {
      if (c.welcomeMs < 0) c.welcomeMs = performance.now();
      settle();
    });
    c.socket.on("connect_error", settle);
    c.socket.on("disconnect", (reason) => {
      drops[reason] = (drops[reason] || 0) + 1;
    });
  }, Math.floor((rampMs * i) / count));
}

function tick(g) {
  for (let i = g; i < count; i += groups) {
    const c = clients[i];
    if (!c.socket || !c.socket.connected) continue;
    c.hot = !c.hot;
    c.socket.emit("status", statusOf(c));
    c.socket.emit("statusUpdate", statusUpdateOf(c));
    ++pairs;
  }
}

let pairs = 0;
const timers = [];

function runWindow(seconds) {
  const cpuStart = process.cpuUsage();
  const wallStart = performance.now();
  for (let g = 0; g < groups; ++g) {
    timers.push(
      setTimeout(() => {
        timers.push(setInterval(() => tick(g), 1000));
      }, Math.floor((1000 * g) / groups)),
    );
  }
  setTimeout(() => {
    const cpu = process.cpuUsage(cpuStart);
    const wallMs = performance.now() - wallStart;
    for (const t of timers) clearTimeout(t);
    out({
      type: "done",
      cpuUserUs: cpu.user,
      cpuSystemUs: cpu.system,
      wallMs,
      pairs,
      connected: clients.filter((c) => c.socket && c.socket.connected).length,
      drops,
      rssBytes: process.memoryUsage().rss,
    });
    for (const c of clients) if (c.socket) c.socket.close();
    setTimeout(() => process.exit(0), 200);
  }, seconds * 1000);
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const m = /^go (\d+)$/.exec(line.trim());
  if (m) runWindow(Number(m[1]));
}).on("close", () => process.exit(0));
