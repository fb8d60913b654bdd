// The web panel's page: login, the display and its soft keys, the status,
// the plots and (on the simulator) the world's controls. Plain script, no
// build step; every file comes from the unit itself.
"use strict";
(() => {
  const PANEL_HEADER = { "X-Hfamp-Panel": "1" };
  const DISPLAY_POLL_MS = 100;
  const STATUS_POLL_MS = 1000;
  const HISTORY_POLL_MS = 5000;
  const HISTORY_SECONDS = 900;
  const TUNES_POLL_MS = 30000;
  const WORLD_POLL_MS = 1000;
  // The unit lets go of a key that got no "down" for 2 s.
  const KEY_REPEAT_MS = 500;
  // Longer than the front panel's debounce: a quick tap still counts, and
  // two quick taps stay two presses.
  const MIN_HOLD_MS = 80;
  const MIN_RELEASE_MS = 60;

  const $ = id => document.getElementById(id);
  const display = $("display");
  const g = display.getContext("2d");

  let view = "starting";
  class LoggedOut extends Error {}

  // Every call to the unit. A 401 anywhere but the login means the session
  // is gone (expired, logged out elsewhere, passphrase changed).
  async function api(path, { method = "GET", json, form } = {}) {
    const init = { method, cache: "no-store", credentials: "same-origin", headers: {} };
    if (method !== "GET") Object.assign(init.headers, PANEL_HEADER);
    if (json !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(json);
    } else if (form !== undefined) {
      init.body = new URLSearchParams(form);
    }
    const r = await fetch(path, init);
    if (r.status === 401 && path !== "/api/login") {
      if (view === "panel") showLogin("Your session has ended: log in again.");
      throw new LoggedOut();
    }
    return r;
  }

  async function errorText(r) {
    try {
      const b = await r.json();
      if (b && typeof b.error === "string") return b.error;
    } catch (e) { /* not JSON */ }
    return "HTTP " + r.status;
  }

  // A task run every periodMs while the panel is shown and the page visible.
  // The task may return the delay before its next run (a back-off).
  function loop(periodMs, task) {
    let timer = 0, run = 0, on = false;
    const tick = async mine => {
      if (mine !== run) return;
      const start = performance.now();
      let next;
      try {
        next = await task();
      } catch (e) {
        if (e instanceof LoggedOut) return;
        next = Math.max(periodMs, 1000);
        console.warn(e);
      }
      if (mine !== run) return;
      const wait = typeof next === "number" ? next : periodMs - (performance.now() - start);
      timer = setTimeout(() => tick(mine), Math.max(0, wait));
    };
    return {
      set(want) {
        if (want === on) return;
        on = want;
        run++;
        clearTimeout(timer);
        if (on) tick(run);
      },
    };
  }

  // ---- The display ----------------------------------------------------

  let frame = 0;
  let framesDrawn = 0;
  const link = $("link");

  function setLink(text, lost) {
    if (link.textContent !== text) link.textContent = text;
    link.classList.toggle("lost", !!lost);
  }

  // The body: per tile big-endian u16 x, y, width, height, u32 length, PNG.
  function parseTiles(buf) {
    const v = new DataView(buf);
    const tiles = [];
    let p = 0;
    while (p < buf.byteLength) {
      if (buf.byteLength - p < 12) throw new Error("display: a tile's header is cut short");
      const t = { x: v.getUint16(p), y: v.getUint16(p + 2), w: v.getUint16(p + 4), h: v.getUint16(p + 6) };
      const n = v.getUint32(p + 8);
      p += 12;
      if (n > buf.byteLength - p) throw new Error("display: a tile is cut short");
      t.png = new Uint8Array(buf, p, n);
      p += n;
      tiles.push(t);
    }
    return tiles;
  }

  function decodePng(bytes) {
    const blob = new Blob([bytes], { type: "image/png" });
    if (window.createImageBitmap) return createImageBitmap(blob);
    return new Promise((resolve, reject) => {
      const img = new Image();
      const url = URL.createObjectURL(blob);
      img.onload = () => { URL.revokeObjectURL(url); resolve(img); };
      img.onerror = () => { URL.revokeObjectURL(url); reject(new Error("display: a tile is not a PNG")); };
      img.src = url;
    });
  }

  async function pollDisplay() {
    let r;
    try {
      r = await api("/api/display?after=" + frame);
    } catch (e) {
      if (e instanceof LoggedOut) throw e;
      setLink("no connection to the unit, trying again…", true);
      return 1000;
    }
    if (r.status === 204) {
      setLink("connected · frame " + frame);
      return undefined;
    }
    if (!r.ok) {
      setLink("the display: " + (await errorText(r)), true);
      return 1000;
    }
    const next = Number(r.headers.get("X-Frame"));
    const wasWhole = frame === 0;
    let images;
    try {
      const tiles = parseTiles(await r.arrayBuffer());
      images = await Promise.all(tiles.map(t => decodePng(t.png).then(img => ({ t, img }))));
    } catch (e) {
      frame = 0;  // the whole picture next time
      setLink(e.message || "the display could not be read", true);
      return 1000;
    }
    if (view !== "panel") return undefined;
    // A display of another size than the canvas: its whole picture sets it.
    const first = images[0];
    if (wasWhole && first && first.t.x === 0 && first.t.y === 0 &&
        (first.img.width !== display.width || first.img.height !== display.height) &&
        first.img.width > 0 && first.img.height > 0) {
      display.width = first.img.width;
      display.height = first.img.height;
    }
    for (const { t, img } of images) {
      g.drawImage(img, t.x, t.y);
      if (img.close) img.close();
    }
    if (Number.isSafeInteger(next) && next > 0) frame = next;
    framesDrawn++;
    document.body.dataset.frame = String(frame);
    setLink("connected · frame " + frame);
    return undefined;
  }

  function clearDisplay() {
    g.fillStyle = "#000";
    g.fillRect(0, 0, display.width, display.height);
    frame = 0;
    document.body.dataset.frame = "0";
  }

  // ---- The soft keys ---------------------------------------------------

  // One state per key, whatever holds it (pointer, keyboard). Key requests
  // go out one after another, so an "up" never overtakes its "down".
  const keys = {};
  let keyQueue = Promise.resolve();
  let lastUpMs = -Infinity;
  let keyAnswers = 0;
  const sleep = ms => new Promise(done => setTimeout(done, ms));

  function sendKey(k, dir) {
    const s = keys[k];
    s.inFlight++;
    keyQueue = keyQueue
      .then(() => (dir === "down" ? sleep(lastUpMs + MIN_RELEASE_MS - performance.now()) : undefined))
      .then(() => api("/api/keys/" + k + "/" + dir, { method: "POST" }))
      .then(r => { if (!r.ok) setLink("key " + k + ": HTTP " + r.status, true); })
      .catch(e => { if (!(e instanceof LoggedOut)) setLink("no connection to the unit", true); })
      .finally(() => {
        s.inFlight--;
        if (dir === "up") lastUpMs = performance.now();
        document.body.dataset.keyAnswers = String(++keyAnswers);
      });
  }

  function keyButton(k) { return document.querySelector('#keys button[data-key="' + k + '"]'); }

  function keyDown(k) {
    if (view !== "panel") return;
    const s = keys[k] || (keys[k] = { down: false, since: 0, repeat: 0, inFlight: 0, upTimer: 0 });
    if (s.down) return;
    s.down = true;
    s.since = performance.now();
    keyButton(k).classList.add("held");
    // Still going up from a tap just before: the two become one press.
    if (s.upTimer) {
      clearTimeout(s.upTimer);
      s.upTimer = 0;
    } else {
      sendKey(k, "down");
    }
    s.repeat = setInterval(() => { if (!s.inFlight) sendKey(k, "down"); }, KEY_REPEAT_MS);
  }

  function keyUp(k, send = true) {
    const s = keys[k];
    if (!s || !s.down) return;
    s.down = false;
    clearInterval(s.repeat);
    const up = () => {
      s.upTimer = 0;
      keyButton(k).classList.remove("held");
      if (send) sendKey(k, "up");
    };
    const wait = MIN_HOLD_MS - (performance.now() - s.since);
    if (send && wait > 0) s.upTimer = setTimeout(up, wait);
    else up();
  }

  function releaseKeys(send) {
    for (const k of Object.keys(keys)) {
      keyUp(k, send);
      if (!send && keys[k].upTimer) {
        clearTimeout(keys[k].upTimer);
        keys[k].upTimer = 0;
        keyButton(k).classList.remove("held");
      }
    }
  }

  for (const b of document.querySelectorAll("#keys button")) {
    const k = b.dataset.key;
    b.addEventListener("pointerdown", e => {
      if (e.pointerType === "mouse" && e.button !== 0) return;
      e.preventDefault();
      keyDown(k);
    });
    for (const ev of ["pointerup", "pointercancel", "pointerleave"]) b.addEventListener(ev, () => keyUp(k));
    b.addEventListener("contextmenu", e => e.preventDefault());
    // A click without a pointer (Enter or Space on the focused button, a
    // screen reader's activation): a short press.
    b.addEventListener("click", e => {
      if (e.detail !== 0) return;
      keyDown(k);
      keyUp(k);
    });
  }

  function typingInField(e) {
    const t = e.target;
    return t && (t.tagName === "INPUT" || t.tagName === "SELECT" || t.tagName === "TEXTAREA" || t.isContentEditable);
  }
  document.addEventListener("keydown", e => {
    if (view !== "panel" || e.ctrlKey || e.altKey || e.metaKey || typingInField(e)) return;
    if (e.key < "1" || e.key > "6" || e.key.length !== 1) return;
    e.preventDefault();
    if (!e.repeat) keyDown(e.key);
  });
  document.addEventListener("keyup", e => {
    if (e.key.length === 1 && e.key >= "1" && e.key <= "6") keyUp(e.key);
  });
  window.addEventListener("blur", () => releaseKeys(true));

  // ---- The status ------------------------------------------------------

  const isNum = v => typeof v === "number" && Number.isFinite(v);
  const fixed = (v, d, unit) => (isNum(v) ? v.toFixed(d) + unit : "–");
  const watts = v => (isNum(v) ? v.toFixed(Math.abs(v) >= 100 ? 0 : 1) + " W" : "–");
  const text = v => (v === undefined || v === null || v === "" ? "–" : String(v));
  const onOff = v => (typeof v === "boolean" ? (v ? "on" : "off") : text(v));

  const statusShown = {
    screen: s => text(s.screen),
    transmitting: s => (typeof s.transmitting === "boolean" ? (s.transmitting ? "transmitting" : "receiving") : "–"),
    forwardW: s => watts(s.forwardW),
    reflectedW: s => watts(s.reflectedW),
    inputW: s => watts(s.inputW),
    swr: s => fixed(s.swr, 2, ""),
    heatsinkC: s => fixed(s.heatsinkC, 1, " °C"),
    boardC: s => fixed(s.boardC, 1, " °C"),
    currentA: s => fixed(s.currentA, 1, " A"),
    supplyV: s => fixed(s.supplyV, 1, " V"),
    band: s => text(s.band),
    frequencyKHz: s => (isNum(s.frequencyKHz) ? (Number.isInteger(s.frequencyKHz) ? String(s.frequencyKHz)
      : s.frequencyKHz.toFixed(1)) + " kHz" : "–"),
    antenna: s => text(s.antenna),
    bank: s => text(s.bank),
    attenuator: s => onOff(s.attenuator),
    tune: s => {
      const t = s.tune || {};
      if (t.text && t.state && String(t.text).toLowerCase() !== String(t.state).toLowerCase()) return t.text + " (" + t.state + ")";
      return text(t.text || t.state);
    },
    mode: s => text(s.mode),
  };
  const statusCells = {};
  for (const dd of document.querySelectorAll("#status dd[data-field]")) statusCells[dd.dataset.field] = dd;
  let alarmsShown = null;

  // Only what changed is touched, so a screen reader reads only that.
  function showStatus(s) {
    for (const [name, show] of Object.entries(statusShown)) {
      const t = show(s);
      if (statusCells[name].textContent !== t) statusCells[name].textContent = t;
    }
    const alarms = Array.isArray(s.alarms) ? s.alarms : [];
    const key = JSON.stringify(alarms);
    if (key === alarmsShown) return;
    alarmsShown = key;
    const list = $("alarms");
    list.replaceChildren();
    for (const a of alarms) {
      const li = document.createElement("li");
      li.className = "alarm";
      li.textContent = text(a && a.text) + (a && a.code ? " (" + a.code + ")" : "");
      list.append(li);
    }
    if (!alarms.length) {
      const li = document.createElement("li");
      li.textContent = "none";
      list.append(li);
    }
  }

  async function pollStatus() {
    const r = await api("/api/status");
    if (!r.ok) throw new Error("status: " + (await errorText(r)));
    const s = await r.json();
    showStatus(s);
    if (isNum(s.bank) && isNum(s.antenna) && (s.bank !== tunesOf.bank || s.antenna !== tunesOf.antenna)) {
      tunesOf.bank = s.bank;
      tunesOf.antenna = s.antenna;
      refreshTunes();
    }
  }

  function clearStatus() {
    alarmsShown = null;
    showStatus({});
  }

  // ---- The plots -------------------------------------------------------

  const COLUMNS = ["forwardW", "reflectedW", "swr", "heatsinkC", "boardC", "currentA"];
  const history = {};
  let historyFetchedMs = 0;
  const plots = {};
  const tunesOf = { bank: null, antenna: null };
  const tuneUnits = { l: "", c: "" };
  let tunesBusy = false, tunesAgain = false;

  function clearHistory() {
    history.t = [];
    for (const c of COLUMNS) history[c] = [];
    historyFetchedMs = 0;
  }
  clearHistory();

  const num = v => (isNum(v) ? v : null);

  // New samples after the last one kept; the last 15 minutes stay.
  function mergeHistory(h) {
    if (!h || !Array.isArray(h.t)) throw new Error("history: no samples");
    const n = h.t.length;
    for (const c of COLUMNS) if (!Array.isArray(h[c]) || h[c].length !== n) throw new Error("history: " + c);
    const last = history.t.length ? history.t[history.t.length - 1] : -Infinity;
    if (n && h.t[n - 1] < last) {
      // The unit's clock went back: start again from what it has.
      clearHistory();
      return mergeHistory(h);
    }
    for (let i = 0; i < n; i++) {
      const t = h.t[i];
      if (!isNum(t) || t <= (history.t.length ? history.t[history.t.length - 1] : -Infinity)) continue;
      history.t.push(t);
      for (const c of COLUMNS) history[c].push(num(h[c][i]));
    }
    if (history.t.length) {
      const from = history.t[history.t.length - 1] - HISTORY_SECONDS;
      let drop = 0;
      while (drop < history.t.length && history.t[drop] <= from) drop++;
      if (drop) {
        history.t.splice(0, drop);
        for (const c of COLUMNS) history[c].splice(0, drop);
      }
    }
    return undefined;
  }

  function drawHistory() {
    if (!plots.power) return;
    const t = history.t;
    plots.power.setData([t, history.forwardW, history.reflectedW]);
    plots.swr.setData([t, history.swr]);
    plots.heat.setData([t, history.heatsinkC, history.boardC, history.currentA]);
  }

  async function pollHistory() {
    // After a pause (page hidden) ask for the whole gap.
    let seconds = HISTORY_SECONDS;
    if (history.t.length && historyFetchedMs)
      seconds = Math.min(HISTORY_SECONDS, Math.max(10, Math.ceil((performance.now() - historyFetchedMs) / 1000) + 5));
    const asked = performance.now();
    const r = await api("/api/history?seconds=" + seconds);
    if (!r.ok) throw new Error("history: " + (await errorText(r)));
    mergeHistory(await r.json());
    historyFetchedMs = asked;
    drawHistory();
  }

  async function refreshTunes() {
    if (tunesBusy) { tunesAgain = true; return; }
    tunesBusy = true;
    try {
      do {
        tunesAgain = false;
        const q = isNum(tunesOf.bank) && isNum(tunesOf.antenna)
          ? "?bank=" + tunesOf.bank + "&antenna=" + tunesOf.antenna : "";
        const r = await api("/api/tunes" + q);
        if (!r.ok) {
          $("tunesNote").textContent = "The tune memory: " + (await errorText(r));
          continue;
        }
        showTunes(await r.json());
      } while (tunesAgain);
    } catch (e) {
      if (!(e instanceof LoggedOut)) $("tunesNote").textContent = "The tune memory could not be read.";
    } finally {
      tunesBusy = false;
    }
  }

  function showTunes(m) {
    const cols = ["kHz", "swr", "l", "c"];
    const n = Array.isArray(m.kHz) ? m.kHz.length : 0;
    for (const c of cols) if (!Array.isArray(m[c]) || m[c].length !== n) throw new Error("tunes: " + c);
    const rows = [];
    for (let i = 0; i < n; i++) if (isNum(m.kHz[i])) rows.push(cols.map(c => num(m[c][i])));
    rows.sort((a, b) => a[0] - b[0]);
    tuneUnits.l = typeof m.lUnit === "string" ? m.lUnit : "";
    tuneUnits.c = typeof m.cUnit === "string" ? m.cUnit : "";
    $("tunesTitle").textContent = "Tune memory of bank " + text(m.bank) + ", antenna " + text(m.antenna) +
      ": SWR, L and C over frequency (kHz)";
    $("tunesNote").textContent = rows.length ? rows.length + " tunes stored." : "No tunes stored.";
    if (!plots.tunes) return;
    plots.tunes.axes[2].label = "L" + (tuneUnits.l ? " (" + tuneUnits.l + ")" : "");
    plots.tunes.axes[3].label = "C" + (tuneUnits.c ? " (" + tuneUnits.c + ")" : "");
    plots.tunes.setData(cols.map((_, j) => rows.map(r => r[j])));
  }

  function plotHeight() { return window.innerWidth < 600 ? 170 : 230; }

  function makePlots() {
    if (plots.power || typeof uPlot === "undefined") {
      if (typeof uPlot === "undefined") $("tunesNote").textContent = "The plotting library did not load.";
      return;
    }
    const ink = "#c8cbd2", grid = { stroke: "#3c3f46", width: 1 }, ticks = { stroke: "#3c3f46", width: 1 };
    const axis = more => Object.assign({ stroke: ink, grid, ticks }, more);
    const rightAxis = more => axis(Object.assign({ side: 1, grid: { show: false } }, more));
    const val = (d, unit) => (u, v) => (v == null ? "–" : v.toFixed(d) + unit);
    const fromZero = (u, min, max) => [0, max > 0 ? max * 1.1 : 1];
    const line = (label, stroke, more) => Object.assign({ label, stroke, width: 2, points: { show: false } }, more);
    const make = (id, opts, data) => {
      const el = $(id);
      el.replaceChildren();
      return new uPlot(Object.assign({ width: Math.max(200, el.clientWidth), height: plotHeight() }, opts), data, el);
    };
    const timeAxis = axis({});
    const empty = n => Array.from({ length: n }, () => []);

    plots.power = make("plotPower", {
      scales: { y: { range: fromZero } },
      series: [{}, line("Forward", "#f0a030", { value: val(1, " W") }),
        line("Reflected", "#e85a5a", { value: val(1, " W") })],
      axes: [timeAxis, axis({ label: "W" })],
    }, empty(3));
    // SWR reads 0 while there is nothing to measure: shown as it is.
    const swrRange = (u, min, max) => [min != null && min < 1 ? 0 : 1, Math.max(2, (max || 1) * 1.1)];
    plots.swr = make("plotSwr", {
      scales: { y: { range: swrRange } },
      series: [{}, line("SWR", "#5ab0f0", { value: val(2, "") })],
      axes: [timeAxis, axis({})],
    }, empty(2));
    plots.heat = make("plotHeat", {
      scales: { C: {}, A: { range: fromZero } },
      series: [{}, line("Heat sink", "#f07050", { scale: "C", value: val(1, " °C") }),
        line("Board", "#e0c040", { scale: "C", value: val(1, " °C") }),
        line("Current", "#70d070", { scale: "A", value: val(1, " A") })],
      axes: [timeAxis, axis({ scale: "C", label: "°C" }), rightAxis({ scale: "A", label: "A" })],
    }, empty(4));
    const unitVal = (d, which) => (u, v) => (v == null ? "–" : v.toFixed(d) + (tuneUnits[which] ? " " + tuneUnits[which] : ""));
    plots.tunes = make("plotTunes", {
      scales: { x: { time: false }, swr: { range: swrRange },
        L: { range: fromZero }, C: { range: fromZero } },
      series: [{ label: "kHz", value: (u, v) => (v == null ? "–" : v.toFixed(0) + " kHz") },
        line("SWR", "#5ab0f0", { scale: "swr", width: 1, points: { show: true, size: 6 }, value: val(2, "") }),
        line("L", "#f0a030", { scale: "L", width: 1, points: { show: true, size: 6 }, value: unitVal(2, "l") }),
        line("C", "#c080f0", { scale: "C", width: 1, points: { show: true, size: 6 }, value: unitVal(1, "c") })],
      axes: [axis({ label: "kHz" }), axis({ scale: "swr", label: "SWR" }), rightAxis({ scale: "L", label: "L" }),
        rightAxis({ scale: "C", label: "C" })],
    }, empty(4));

    const resize = () => {
      for (const [name, id] of [["power", "plotPower"], ["swr", "plotSwr"], ["heat", "plotHeat"], ["tunes", "plotTunes"]]) {
        const w = Math.max(200, $(id).clientWidth);
        const p = plots[name];
        if (p && (p.width !== w || p.height !== plotHeight())) p.setSize({ width: w, height: plotHeight() });
      }
    };
    let pending = 0;
    const later = () => { if (!pending) pending = requestAnimationFrame(() => { pending = 0; resize(); }); };
    window.addEventListener("resize", later);
    if (window.ResizeObserver) {
      const ro = new ResizeObserver(later);
      for (const f of document.querySelectorAll("#plots figure")) ro.observe(f);
    }
  }

  // ---- The simulator's world (hfamp-sim only) ----------------------------

  let worldShown = false;
  const field = id => $(id);

  async function readWorld(controlsToo) {
    const r = await api("/world");
    if (!r.ok) throw new Error("world: HTTP " + r.status);
    const w = await r.json();
    const set = (id, v) => { if (controlsToo || document.activeElement !== field(id)) field(id).value = v; };
    if (controlsToo) {
      set("drive", w.drive);
      set("load", w.load);
      if (isNum(w.frequency)) set("frequency", (w.frequency / 1e6).toFixed(6).replace(/0+$/, "").replace(/\.$/, ""));
      set("ambient", w.ambient);
      field("transmit").checked = !!w.transmit;
    }
    field("readings").textContent = (w.transmitting ? "TX" : "RX") +
      " · in " + fixed(w.inputW, 1, " W") + " · forward " + fixed(w.forwardW, 1, " W") +
      " · reflected " + fixed(w.reflectedW, 1, " W") + " · SWR " + fixed(w.swr, 2, "") +
      " · " + fixed(w.currentA, 1, " A") + " · heat sink " + fixed(w.heatsinkC, 1, " °C") +
      " · board " + fixed(w.boardC, 1, " °C");
  }

  async function sendWorld(name, value) {
    try {
      const r = await api("/world", { method: "POST", form: { [name]: value } });
      field("worldError").textContent = r.ok ? "" : (await r.text()).trim();
      await readWorld(true);
    } catch (e) {
      if (!(e instanceof LoggedOut)) field("worldError").textContent = "no connection to the unit";
    }
  }
  field("drive").addEventListener("change", e => sendWorld("drive", e.target.value));
  field("transmit").addEventListener("change", e => sendWorld("transmit", e.target.checked ? "1" : "0"));
  field("load").addEventListener("change", e => sendWorld("load", e.target.value));
  field("frequency").addEventListener("change", e =>
    sendWorld("frequency", String(Math.round(Number(e.target.value) * 1e6))));
  field("ambient").addEventListener("change", e => sendWorld("ambient", e.target.value));
  field("trip").addEventListener("click", () => sendWorld("trip", field("tripKind").value));

  async function findWorld() {
    try {
      await readWorld(true);
      worldShown = true;
    } catch (e) {
      if (e instanceof LoggedOut) return;
      worldShown = false;  // the unit itself has no world
    }
    $("world").hidden = !worldShown;
    follow();
  }

  // ---- Views -----------------------------------------------------------

  const loops = {
    display: loop(DISPLAY_POLL_MS, pollDisplay),
    status: loop(STATUS_POLL_MS, pollStatus),
    history: loop(HISTORY_POLL_MS, pollHistory),
    tunes: loop(TUNES_POLL_MS, refreshTunes),
    world: loop(WORLD_POLL_MS, () => readWorld(false)),
  };

  // Polls only while the panel is shown and the page visible.
  function follow() {
    const on = view === "panel" && document.visibilityState === "visible";
    for (const [name, l] of Object.entries(loops)) l.set(on && (name !== "world" || worldShown));
  }
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible") releaseKeys(true);
    follow();
  });

  function setView(v) {
    view = v;
    document.body.dataset.view = v;
    $("login").hidden = v !== "login";
    $("panel").hidden = v !== "panel";
    $("logout").hidden = v !== "panel";
  }

  function showLogin(message) {
    releaseKeys(false);
    setView("login");
    follow();
    clearDisplay();
    clearStatus();
    clearHistory();
    drawHistory();
    tunesOf.bank = tunesOf.antenna = null;
    worldShown = false;
    $("fingerprint").textContent = "–";
    setLoginMessage(message || "");
    $("passphrase").focus();
  }

  function showInfo(info) {
    if (info && typeof info.name === "string" && info.name) {
      $("unitName").textContent = info.name;
      document.title = info.name + " · web panel";
    }
    $("fingerprint").textContent = info && info.fingerprint ? info.fingerprint : "–";
    $("version").textContent = info && info.version ? "Software version " + info.version : "";
  }

  async function showPanel(info) {
    setView("panel");
    clearDisplay();
    clearHistory();
    makePlots();
    showInfo(info);
    follow();
    tunesOf.bank = tunesOf.antenna = null;
    findWorld();
  }

  // ---- Login -----------------------------------------------------------

  let waitTimer = 0;
  function setLoginMessage(t) { $("loginMessage").textContent = t; }

  function waitBeforeTrying(seconds) {
    clearInterval(waitTimer);
    const until = performance.now() + seconds * 1000;
    const button = $("loginButton");
    button.disabled = true;
    const show = () => {
      const left = Math.ceil((until - performance.now()) / 1000);
      if (left <= 0) {
        clearInterval(waitTimer);
        waitTimer = 0;
        button.disabled = false;
        setLoginMessage("too many attempts: you can try again now");
        return;
      }
      setLoginMessage("too many attempts, wait " + left + " s");
    };
    show();
    waitTimer = setInterval(show, 250);
  }

  $("loginForm").addEventListener("submit", async e => {
    e.preventDefault();
    if (waitTimer) return;
    const button = $("loginButton");
    button.disabled = true;
    setLoginMessage("");
    let r;
    try {
      r = await api("/api/login", { method: "POST", json: { passphrase: $("passphrase").value } });
    } catch (err) {
      button.disabled = false;
      setLoginMessage("no connection to the unit");
      return;
    }
    button.disabled = false;
    document.body.dataset.loginAnswers = String(Number(document.body.dataset.loginAnswers || 0) + 1);
    if (r.ok) {
      $("passphrase").value = "";
      await start();
      return;
    }
    if (r.status === 429) {
      let wait = NaN;
      try { wait = Number((await r.json()).retryAfter); } catch (err) { /* the header then */ }
      if (!Number.isFinite(wait)) wait = Number(r.headers.get("Retry-After"));
      waitBeforeTrying(Number.isFinite(wait) && wait > 0 ? wait : 1);
    } else if (r.status === 401) {
      setLoginMessage("wrong passphrase");
    } else {
      setLoginMessage(await errorText(r));
    }
    $("passphrase").select();
  });

  $("logout").addEventListener("click", async () => {
    releaseKeys(true);
    try {
      await sleep(MIN_HOLD_MS);
      await keyQueue;
      await api("/api/logout", { method: "POST" });
    } catch (e) { /* logged out either way */ }
    if (view === "panel") showLogin("Logged out.");
  });

  // A session the browser still has opens the panel straight away.
  async function start() {
    try {
      const r = await api("/api/info");
      if (r.ok) return showPanel(await r.json());
      showLogin(r.status === 401 ? "" : await errorText(r));
    } catch (e) {
      showLogin(e instanceof LoggedOut ? "" : "no connection to the unit");
    }
    return undefined;
  }
  start();
})();
