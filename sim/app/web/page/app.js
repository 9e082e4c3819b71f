// carsim's page: the car's state as carsim streams it, and controls that go back to carsim
// as one line of text each (carctl's words for the car, standard input's for the board).
import { CarView } from "./view.js";
import { Plot } from "./plot.js";
import { WorldView } from "./world.js";

const $ = (id) => document.getElementById(id);
const SERVOS = [1, 2, 3, 4, 7, 8];
const MODE_NAMES = ["none", "track", "line", "infrared", "ultrasonic", "distance", "climate"];

const view = new CarView($("view"));
const plot = new Plot($("plot"));
let state = null;
let lastTraffic = 0;
let worldView = null;

// The world, when carsim has one: drawn once, then only the car and its path move.
async function loadWorld() {
  try {
    const w = await (await fetch("/world")).json();
    if (!w) return;
    worldView = new WorldView($("world"), w);
    $("world-name").textContent = w.name;
    $("world-panel").hidden = false;
  } catch { /* without the world the page shows the car alone */ }
}

function showError(text) {
  const e = $("error");
  e.textContent = text;
  e.hidden = !text;
}

// Sends one control; the reply (or the error) is shown on the page.
export async function send(text) {
  try {
    const r = await fetch("/control", { method: "POST", headers: { "Content-Type": "text/plain" }, body: text });
    const reply = await r.json();
    if (!reply.ok) { showError(`${text}: ${reply.message}`); return reply; }
    showError("");
    $("last-reply").textContent = `${text}: ${reply.message || "done"}`;
    return reply;
  } catch (err) {
    showError(`${text}: carsim does not answer (${err.message})`);
    return { ok: false, message: String(err) };
  }
}
window.carsim = { send };  // for the console and the tests

// ---- controls ----
for (const b of document.querySelectorAll("button[data-control]"))
  if (b.id !== "pause" && b.id !== "save-state") b.addEventListener("click", () => send(b.dataset.control));
$("save-state").addEventListener("click", async () => {
  const r = await send("save-state");
  if (r.ok) showNote(r.message);
});
function showNote(text) {
  const n = $("state-note");
  n.textContent = text;
  n.hidden = !text;
}
$("pause").addEventListener("click", () => send(state?.paused ? "resume" : "pause"));

const servoTable = $("servos");
for (const n of SERVOS) {
  const tr = servoTable.insertRow();
  tr.innerHTML = `<td>${n}</td><td id="servo-${n}-pin"></td><td id="servo-${n}-angle">–</td>` +
    `<td id="servo-${n}-width">–</td><td><input type="range" id="servo-${n}" min="0" max="180" value="90"></td>`;
  const slider = tr.querySelector("input");
  slider.addEventListener("change", () => send(`servo ${n} ${slider.value}`));
}
for (const side of ["left", "right"]) {
  const s = $(`speed-${side}`);
  s.addEventListener("input", () => { $(`speed-${side}-out`).textContent = s.value; });
  s.addEventListener("change", () => send(`speed ${side} ${s.value}`));
}
$("mode").addEventListener("change", () => send(`mode ${$("mode").value}`));
$("distance-set").addEventListener("click", () => send(`distance ${$("distance").value}`));
$("distance").addEventListener("keydown", (e) => { if (e.key === "Enter") send(`distance ${$("distance").value}`); });
for (const sel of document.querySelectorAll("select[data-command]"))
  sel.addEventListener("change", () => send(`${sel.dataset.command} ${sel.value}`));
for (const pair of ["line", "track"])
  for (const which of ["a", "b"])
    $(`${pair}-${which}`).addEventListener("change",
      () => send(`${pair} ${$(`${pair}-a`).value} ${$(`${pair}-b`).value}`));
$("dht-set").addEventListener("click",
  () => send(`dht ${$("dht-h").value} ${$("dht-t").value}${$("dht-bad").checked ? " bad" : ""}`));
$("console").addEventListener("submit", (e) => {
  e.preventDefault();
  const t = $("console-text").value.trim();
  if (t) send(t);
});

const KEYS = { w: "forward", ArrowUp: "forward", s: "back", ArrowDown: "back", a: "left", ArrowLeft: "left",
               d: "right", ArrowRight: "right", " ": "stop" };
document.addEventListener("keydown", (e) => {
  if (e.target.closest("input, select, textarea") || e.ctrlKey || e.altKey || e.metaKey) return;
  const c = KEYS[e.key] ?? KEYS[e.key.toLowerCase?.()];
  if (!c || e.repeat) return;
  e.preventDefault();
  send(c);
});

// ---- what the car shows ----
function modeReads(s) {
  const ir = `infrared ${s.ir}`, dist = `distance ${fmtDistance(s.distance_mm)}`;
  switch (s.mode) {
    case 1: return `track ${s.track.join(" ")}, ${ir}`;
    case 2: return `line ${s.line.join(" ")}`;
    case 3: return ir;
    case 4: return `${dist} (stops under 150 mm)`;
    case 5: return `${dist} (reported)`;
    case 6: return s.dht ? `DHT11 ${s.dht.humidity} % ${s.dht.temperature} °C` : "DHT11 (not fitted)";
    default: return "only the drive commands";
  }
}
const signedPercent = (v) => `${v > 0 ? "+" : ""}${(v * 100).toFixed(1)} %`;
const fmtDistance = (d) => d == null ? "none" : `${Math.round(d)} mm`;
const active = (el) => document.activeElement === el;

function render(s) {
  $("image").textContent = `${s.image.split("/").pop()}${s.build ? ` (${s.build} build)` : ""}`;
  $("time").textContent = `${s.t.toFixed(3)} s`;
  $("rate").textContent = s.rate ? s.rate.toFixed(2) : "–";
  const rs = $("run-state");
  rs.textContent = s.paused ? "paused" : s.booting ? "start-up (38 s)" : "running";
  rs.className = `badge ${s.paused ? "paused" : s.booting ? "booting" : "running"}`;
  $("pause").textContent = s.paused ? "resume" : "pause";
  if (!s.motors) return;
  s.motors.forEach((m, i) => {
    const k = i ? "B" : "A";
    const st = $(`motor${k}-state`);
    st.textContent = m.state;
    st.className = `state-${m.state}`;
    $(`motor${k}-duty`).textContent = `${(m.duty * 100).toFixed(1)} %`;
    $(`motor${k}-drive`).textContent = signedPercent(m.drive);
    $(`motor${k}-wheel`).textContent = m.wheel_drive == null ? "no world"
      : `${signedPercent(m.wheel_drive)}, ${Math.round(m.wheel_speed)} mm/s`;
  });
  if (worldView && s.pose) {
    worldView.update(s);
    $("pose").textContent = `${Math.round(s.pose.x)}, ${Math.round(s.pose.y)} mm, heading ${Math.round(s.pose.heading)}°`;
    $("car-speed").textContent = `${Math.round(s.speed)} mm/s`;
    $("sees").textContent = s.sees ? `${s.sees.name} at ${Math.round(s.sees.distance)} mm` : "nothing within 4 m";
    $("contact").textContent = s.off_floor ? "OFF THE FLOOR" : s.contact ? `HIT ${s.contact}` : "";
  }
  s.servos.forEach((sv) => {
    $(`servo-${sv.number}-pin`).textContent = sv.pin;
    $(`servo-${sv.number}-angle`).textContent = sv.angle == null ? "–" : `${sv.angle.toFixed(1)}°`;
    $(`servo-${sv.number}-width`).textContent = sv.angle == null ? "–" : `${sv.width_us.toFixed(0)} µs`;
    const slider = $(`servo-${sv.number}`);
    if (sv.angle != null && !active(slider)) slider.value = Math.round(sv.angle);
  });
  $("light").textContent = s.light ? "on" : "off";
  $("distance-reading").textContent = fmtDistance(s.distance_mm);
  $("ultrasonic-reading").textContent = s.ultrasonic;
  $("ir-reading").textContent = { "1": "1 (clear)", "0": "0 (blocked)", nc: "not connected" }[s.ir];
  $("line-reading").textContent = s.line.join(" ");
  $("track-reading").textContent = s.track.join(" ");
  $("dht-reading").textContent = s.dht ? `${s.dht.humidity} % ${s.dht.temperature} °C${s.dht.fault !== "ok" ? ` (${s.dht.fault})` : ""}` : "not fitted";
  if (s.mode != null && MODE_NAMES[s.mode] && !active($("mode"))) $("mode").value = MODE_NAMES[s.mode];
  $("mode-now").textContent = s.mode == null ? "–" : `${s.mode} ${MODE_NAMES[s.mode] ?? ""}`;
  $("mode-reads").textContent = s.mode == null ? "–" : modeReads(s);
  view.update(s);
  plot.add(s.t, s.distance_mm, Math.abs(s.motors[0].drive), Math.abs(s.motors[1].drive));

  const body = $("traffic");
  for (const f of s.traffic) {
    if (f.seq <= lastTraffic) continue;
    lastTraffic = f.seq;
    const tr = body.insertRow(0);
    tr.className = f.to_car ? "to-car" : "from-car";
    tr.innerHTML = "<td></td><td></td><td></td><td></td>";
    tr.cells[0].textContent = `${f.t.toFixed(3)} s`;
    tr.cells[1].textContent = f.to_car ? `→ car (${f.source})` : "← car";
    tr.cells[2].textContent = f.bytes;
    tr.cells[3].textContent = f.text;
  }
  while (body.rows.length > 200) body.deleteRow(body.rows.length - 1);
}

let frameQueued = false;
function connect() {
  const es = new EventSource("/events");
  es.onmessage = (ev) => {
    state = JSON.parse(ev.data);
    render(state);
    document.body.dataset.updates = String(Number(document.body.dataset.updates ?? 0) + 1);
    if (!frameQueued) { frameQueued = true; requestAnimationFrame(() => { frameQueued = false; plot.draw(); }); }
  };
  es.onerror = () => {
    const rs = $("run-state");
    rs.textContent = "carsim gone";
    rs.className = "badge gone";
  };
}
loadWorld().then(connect);
