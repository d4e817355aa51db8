"use strict";
// Read-only status view: polls /api/status once a second and redraws the printer cards. Every
// text from the bridge goes into the page as text, never as markup.
(function () {
  const refreshMs = 1000;
  const cards = new Map();

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function temperature(label, value, target) {
    if (value === null || value === undefined) return null;
    let text = label + " " + value.toFixed(1) + " °C";
    if (target) text += " / " + target.toFixed(0) + " °C";
    return text;
  }

  function age(seconds) {
    if (seconds === null || seconds === undefined) return "no report yet";
    if (seconds < 60) return "last report " + seconds + " s ago";
    if (seconds < 3600) return "last report " + Math.floor(seconds / 60) + " min ago";
    return "last report " + Math.floor(seconds / 3600) + " h ago";
  }

  function duration(seconds) {
    const h = Math.floor(seconds / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    return h > 0 ? h + " h " + m + " min" : m + " min";
  }

  const connectionText = { online: "Online", lanOnly: "LAN only", offline: "Offline" };

  function makeCard(printer) {
    const card = el("article", "printer");
    card.dataset.printerId = printer.id;
    const camera = el("div", "camera");
    const body = el("div", "body");
    const title = el("div", "title");
    const parts = {
      camera: camera,
      cameraPath: null,
      name: el("span", "name"),
      connection: el("span", "badge connection"),
      model: el("div", "model muted"),
      status: el("div", "status"),
      progress: el("div", "progress"),
      bar: el("div"),
      job: el("div", "job muted"),
      temps: el("div", "temps"),
      age: el("div", "age muted"),
    };
    parts.progress.appendChild(parts.bar);
    title.append(parts.name, parts.connection);
    body.append(title, parts.model, parts.status, parts.progress, parts.job, parts.temps, parts.age);
    card.append(camera, body);
    return { card: card, parts: parts };
  }

  function setCamera(parts, path, name) {
    if (parts.cameraPath === path) return;
    parts.cameraPath = path;
    parts.camera.replaceChildren();
    if (path) {
      const img = el("img", "feed");
      img.alt = "Camera of " + name;
      img.src = path;
      parts.camera.appendChild(img);
    } else {
      parts.camera.appendChild(el("span", "none", "No camera stream"));
    }
  }

  function update(parts, printer) {
    parts.name.textContent = printer.name;
    parts.connection.textContent = connectionText[printer.connection] || printer.connection;
    parts.connection.className = "badge connection " + printer.connection;
    parts.model.textContent = printer.model + " · " + printer.family;
    parts.status.textContent = printer.detail && printer.detail !== printer.status
      ? printer.status + " — " + printer.detail : printer.status;
    const progress = printer.progressPercent;
    parts.progress.hidden = progress === null;
    parts.bar.style.width = (progress === null ? 0 : progress) + "%";
    const job = [];
    if (progress !== null) job.push(progress + " %");
    if (printer.printSeconds !== null) job.push("printing for " + duration(printer.printSeconds));
    if (printer.remainingSeconds !== null) job.push(duration(printer.remainingSeconds) + " left");
    parts.job.textContent = job.join(" · ");
    parts.job.hidden = job.length === 0;
    const t = printer.temperatures;
    const temps = [temperature("Nozzle", t.nozzle, t.nozzleTarget), temperature("Bed", t.bed, t.bedTarget),
                   temperature("Chamber", t.chamber, t.chamberTarget)].filter(Boolean);
    parts.temps.replaceChildren(...temps.map(function (text) { return el("span", "temp", text); }));
    parts.age.textContent = age(printer.lastReportAgeSeconds);
    setCamera(parts, printer.camera, printer.name);
  }

  function render(status) {
    document.getElementById("error").hidden = true;
    const cloud = document.getElementById("cloud");
    cloud.textContent = status.cloudConnected ? "Cloud connected" : "Cloud not connected";
    cloud.className = "badge " + (status.cloudConnected ? "online" : "offline");
    document.getElementById("version").textContent = status.app + " " + status.version;
    document.getElementById("empty").hidden = status.printers.length > 0;
    const list = document.getElementById("printers");
    const seen = new Set();
    status.printers.forEach(function (printer, index) {
      seen.add(printer.id);
      let entry = cards.get(printer.id);
      if (!entry) {
        entry = makeCard(printer);
        cards.set(printer.id, entry);
      }
      if (list.children[index] !== entry.card) list.insertBefore(entry.card, list.children[index] || null);
      update(entry.parts, printer);
    });
    for (const [id, entry] of cards) {
      if (!seen.has(id)) {
        entry.card.remove();
        cards.delete(id);
      }
    }
    document.getElementById("updated").textContent = "updated " + new Date().toLocaleTimeString();
  }

  async function refresh() {
    try {
      const response = await fetch("/api/status", { cache: "no-store" });
      if (!response.ok) throw new Error("the bridge answered " + response.status);
      render(await response.json());
    } catch (e) {
      const error = document.getElementById("error");
      error.textContent = "Cannot reach the bridge: " + e.message;
      error.hidden = false;
    }
    setTimeout(refresh, refreshMs);
  }

  refresh();
})();
