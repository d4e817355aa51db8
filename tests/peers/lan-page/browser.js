"use strict";
// A headless Chromium (Debian's, through playwright-core) driven over stdin/stdout JSON lines,
// for the tests of the LAN status page. It writes {"type":"ready"} once the browser runs, answers
// each command (which carries "ackId") with {"type":"ack","id":...} and exits when stdin closes.
// Browsing stays on the page's own server: any request elsewhere is blocked and recorded.
//
// Commands: open {url}; waitForText {selector, text, timeoutMs} → {elapsedMs, text};
// watchText {selector, text}; waitForWatch {selector, text, timeoutMs} → {seenAt} (epoch ms);
// text {selector} → {text}; count {selector} → {count}; cameraFrame {selector, timeoutMs} →
// {width, height, distinctColours}; screenshot {path}; report → {consoleErrors, foreignRequests}.
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const { chromium } = require("playwright-core");

const executablePath = process.env.ROREDI_CHROMIUM || "/usr/bin/chromium";
let browser = null;
let page = null;
let origin = null;
const consoleErrors = [];
const foreignRequests = [];

function send(object) {
  process.stdout.write(JSON.stringify(object) + "\n");
}

async function open(url) {
  origin = new URL(url).origin;
  page = await browser.newPage();
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  await page.route("**/*", (route) => {
    const target = route.request().url();
    if (new URL(target).origin !== origin) {
      foreignRequests.push(target);
      return route.abort();
    }
    return route.continue();
  });
  await page.goto(url, { waitUntil: "load", timeout: 15000 });
  return {};
}

async function waitForText(cmd) {
  const started = Date.now();
  await page.waitForFunction(
    ([selector, text]) => {
      const node = document.querySelector(selector);
      return node !== null && node.textContent.includes(text);
    },
    [cmd.selector, cmd.text],
    { timeout: cmd.timeoutMs || 10000, polling: 50 });
  const text = await page.textContent(cmd.selector);
  return { elapsedMs: Date.now() - started, text: text };
}

// Records, from now on, the wall-clock time (ms since the epoch) at which the element's text first
// holds `text`, as the page changes: no polling delay of the driver counts.
async function watchText(cmd) {
  await page.evaluate(([selector, text]) => {
    const key = selector + "\u0000" + text;
    window.__rorediWatches = window.__rorediWatches || {};
    const check = () => {
      const node = document.querySelector(selector);
      if (window.__rorediWatches[key] === null && node !== null && node.textContent.includes(text))
        window.__rorediWatches[key] = Date.now();
    };
    window.__rorediWatches[key] = null;
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true });
    check();
  }, [cmd.selector, cmd.text]);
  return {};
}

async function waitForWatch(cmd) {
  const key = cmd.selector + "\u0000" + cmd.text;
  await page.waitForFunction((k) => window.__rorediWatches && window.__rorediWatches[k] !== null, key,
                             { timeout: cmd.timeoutMs || 10000, polling: 50 });
  return { seenAt: await page.evaluate((k) => window.__rorediWatches[k], key) };
}

// Waits for the camera image to show a decoded frame, then reads its pixels back.
async function cameraFrame(cmd) {
  await page.waitForFunction(
    (selector) => {
      const img = document.querySelector(selector);
      return img !== null && img.complete !== undefined && img.naturalWidth > 0;
    },
    cmd.selector,
    { timeout: cmd.timeoutMs || 15000, polling: 100 });
  return await page.evaluate((selector) => {
    const img = document.querySelector(selector);
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    const colours = new Set();
    for (let i = 0; i < pixels.length && colours.size < 64; i += 4 * 97)
      colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    return { width: img.naturalWidth, height: img.naturalHeight, distinctColours: colours.size };
  }, cmd.selector);
}

async function handle(cmd) {
  switch (cmd.cmd) {
    case "open": return await open(cmd.url);
    case "waitForText": return await waitForText(cmd);
    case "watchText": return await watchText(cmd);
    case "waitForWatch": return await waitForWatch(cmd);
    case "text": return { text: await page.textContent(cmd.selector) };
    case "count": return { count: await page.locator(cmd.selector).count() };
    case "cameraFrame": return await cameraFrame(cmd);
    case "screenshot": await page.screenshot({ path: cmd.path, fullPage: true }); return {};
    case "report": return { consoleErrors: consoleErrors, foreignRequests: foreignRequests };
    default: throw new Error("unknown command " + cmd.cmd);
  }
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "roredi-chromium-"));
  browser = await chromium.launch({
    executablePath: executablePath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
           "--disable-component-update", "--disable-sync", "--disable-default-apps",
           "--user-data-dir=" + profile],
  }).catch(async () => {
    // Older playwright-core refuses --user-data-dir in launch(): use a persistent context then.
    return null;
  });
  if (!browser) {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: executablePath,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
             "--disable-component-update", "--disable-sync", "--disable-default-apps"],
    });
    browser = { newPage: () => context.newPage(), close: () => context.close() };
  }
  send({ type: "ready" });
  const lines = readline.createInterface({ input: process.stdin });
  let queue = Promise.resolve();
  lines.on("line", (line) => {
    queue = queue.then(async () => {
      let cmd;
      try {
        cmd = JSON.parse(line);
      } catch (e) {
        return;
      }
      try {
        send(Object.assign({ type: "ack", id: cmd.ackId, ok: true }, await handle(cmd)));
      } catch (e) {
        send({ type: "ack", id: cmd.ackId, ok: false, error: String(e && e.message || e) });
      }
    });
  });
  lines.on("close", () => {
    queue.then(async () => {
      await browser.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
      process.exit(0);
    });
  });
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + "\n");
  process.exit(1);
});
