// carsim's page in a real browser (headless chromium through puppeteer-core).
//   node page_test.mjs drive|refuse|world CARSIM IMAGE.elf ARTEFACT_DIR
// Exit status 77 (CTest's skip) when chromium or puppeteer-core is missing.
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import net from "node:net";

const [which, carsimPath, image, outDir] = process.argv.slice(2);
const SKIP = 77;

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}
function findChromium() {
  for (const c of [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"])
    if (c && fs.existsSync(c)) return c;
  try { return execFileSync("sh", ["-c", "command -v chromium"]).toString().trim() || null; } catch { return null; }
}
const chromium = findChromium();
if (!chromium) skip("chromium is not installed (scripts/setup installs it; or set CHROMIUM=PATH)");
let puppeteer;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch {
  skip("puppeteer-core is not installed in tests/web (scripts/setup runs npm ci there)");
}

fs.mkdirSync(outDir, { recursive: true });
const logPath = path.join(outDir, `${which}.log.jsonl`);
fs.rmSync(logPath, { force: true });

let failures = 0;
let lastCheck = "(none yet)";
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"}  ${what}`);
  if (!ok) failures++;
  lastCheck = what;
  return ok;
}
// Ahead of CTest's 240 s: say where the test stood, rather than being killed without a word.
setTimeout(() => {
  console.log(`FAIL  the test did not end within 200 s; the last check was: ${lastCheck}`);
  try { carsim.kill("SIGKILL"); } catch {}  // chromium goes with this process (puppeteer's exit handler)
  process.exit(1);
}, 200000).unref();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function eventually(pred, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) return v;
    await sleep(50);
  }
}
const logLines = () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, "utf8").split("\n").filter(Boolean) : [])
  .map((l) => JSON.parse(l));
const logHas = (device, change) => logLines().some((e) => e.device === device && e.change === change);

// ---- carsim ----
// The world test puts the car in the room facing its north wall (its face at y 2440).
const stateDir = path.join(outDir, `${which}-states`);
fs.rmSync(stateDir, { recursive: true, force: true });
fs.mkdirSync(stateDir);
const extra = [...(which === "world" ? ["--world", "room", "--pose", "2000,1500,90"] : []), "--web-state-dir", stateDir];
const carsim = spawn(carsimPath, ["--fast", "--web", "--no-status", "--log", logPath, ...extra, image],
  { stdio: ["pipe", "pipe", "inherit"] });
let carsimOut = "";
carsim.stdout.on("data", (d) => { carsimOut += d; });
// The URL comes after the start-up, which runs through (about 10 s, far more on a loaded
// machine) when the boot cache does not have it yet.
const url = await eventually(() => carsimOut.match(/^web: (http:\/\/127\.0\.0\.1:\d+\/)$/m)?.[1], 150000);
if (!url) {
  console.log(`FAIL  carsim printed no URL:\n${carsimOut}`);
  carsim.kill("SIGKILL");  // it may still be in its start-up, which a SIGTERM does not cut short
  process.exit(1);
}
console.log(`page at ${url}`);

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "carsim-web-"));
const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`, "--window-size=1400,1300"];
if (process.getuid?.() === 0) args.push("--no-sandbox");  // chromium refuses root without it
const browser = await puppeteer.launch({ executablePath: chromium, args, headless: true });

// A carsim that has ended already sends no "exit" any more, and one that does not end on
// SIGTERM must not hold the test until CTest's time-out (which would hide this output).
async function finish() {
  await Promise.race([browser.close().catch(() => {}), sleep(15000)]);
  if (carsim.exitCode === null && carsim.signalCode === null) {
    const ended = new Promise((r) => carsim.once("exit", r));
    carsim.kill("SIGTERM");
    if (await Promise.race([ended.then(() => true), sleep(15000).then(() => false)]) === false) {
      check(false, "carsim ends on SIGTERM within 15 s");
      carsim.kill("SIGKILL");
      await ended;
    }
  } else {
    check(false, `carsim was still running at the end (it ended with ${carsim.exitCode ?? carsim.signalCode})`);
  }
  fs.rmSync(profile, { recursive: true, force: true });
  console.log(failures ? `${failures} check(s) failed` : "all checks passed");
  process.exit(failures ? 1 : 0);
}

try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1250 });
  page.on("pageerror", (e) => check(false, `no script error on the page (${e.message})`));
  await page.goto(url);
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const waitText = (sel, want, ms = 15000) =>
    eventually(async () => { const t = await text(sel); return (typeof want === "string" ? t === want : want.test(t)) && t; }, ms);
  // Save state: carsim names the file, in the folder its command line gave; the page shows
  // the name and carsim's output the same. Returns the file and the car time of the save.
  const saveState = async () => {
    await page.click("#save-state");
    const note = await waitText("#state-note", /^state saved at [\d.]+ s to /);
    const saved = note ? note.replace(/^state saved at [\d.]+ s to /, "") : "";
    check(saved && path.dirname(saved) === stateDir && fs.existsSync(saved),
      `the page names the state file written in the state folder (${saved})`);
    check(saved && fs.readFileSync(saved).length > 1000, "the state file holds the car");
    check(await eventually(() => carsimOut.includes(`to ${saved}`)), "carsim's output names the same file");
    return { saved, at: note ? parseFloat(note.match(/at ([\d.]+) s/)[1]) : 0 };
  };
  const started = await waitText("#run-state", "running", 120000);
  if (!check(started, "the page shows the car running after its start-up")) throw new Error("no start-up");

  if (which === "drive") {
    // Drive forward with the pad: the page and the log see both motors go forward.
    await page.click("#drive-forward");
    check(await waitText("#motorA-state", "forward") && await waitText("#motorB-state", "forward"),
      "after the forward button the page shows both motors forward");
    check(await eventually(() => logHas("motors", "A forward") && logHas("motors", "B forward")),
      "carsim's log has both motors forward");
    check(logLines().some((e) => e.device === "link" && e.change === "received from the page: FF 00 01 00 FF"),
      "the page's frame reached the car's link as carctl's forward frame");
    check(await eventually(async () => (await text("#traffic")).includes("FF 00 01 00 FF")),
      "the serial view lists the frame sent to the car");

    // The stop key.
    await page.keyboard.press("Space");
    check(await waitText("#motorA-state", "stopped") && await waitText("#motorB-state", "stopped"),
      "space stops both motors");
    await page.keyboard.press("KeyW");
    check(await waitText("#motorA-state", "forward"), "W drives forward again");

    // Servo 1 (PA7) to 45 degrees: a 1000 us pulse on the page and the angle in the log.
    await page.$eval("#servo-1", (s) => { s.value = "45"; s.dispatchEvent(new Event("change")); });
    check(await waitText("#servo-1-width", /^100\d µs$|^99\d µs$/), "the page shows servo 1's pulse near 1000 us");
    const servoChange = await eventually(() => logLines().find((e) => e.device === "servo1" && /^angle 4[45]\./.test(e.change)));
    const width = servoChange ? 500 + parseFloat(servoChange.change.slice(6)) * 2000 / 180 : NaN;
    check(Math.abs(width - 1000) < 10, `carsim's log has servo 1's new pulse (${width.toFixed(1)} us)`);
    check(await text("#servo-1-pin") === "PA7", "servo 1 is shown on PA7");

    // Mode 4 goes forward while the way is clear and stops when the distance control puts
    // something within 150 mm.
    await page.$eval("#distance", (e) => { e.value = "800"; });
    await page.click("#distance-set");
    check(await waitText("#distance-reading", "800 mm"), "the distance control sets the page's reading");
    await page.select("#mode", "ultrasonic");
    check(await waitText("#mode-now", "4 ultrasonic"), "the page shows mode 4 in force");
    check(await waitText("#motorA-state", "forward"), "in mode 4 with the way clear the car drives");
    await page.$eval("#distance", (e) => { e.value = "100"; });
    await page.click("#distance-set");
    check(await waitText("#distance-reading", "100 mm"), "the page reads the new distance");
    check(await waitText("#motorA-state", "stopped") && await waitText("#motorB-state", "stopped"),
      "mode 4 stops the car with an obstacle at 100 mm");
    check(await eventually(() => logHas("motors", "A stopped")), "carsim's log has the stop");

    // Updates keep coming while the car runs.
    const u0 = Number(await page.$eval("body", (b) => b.dataset.updates));
    await sleep(1000);
    const u1 = Number(await page.$eval("body", (b) => b.dataset.updates));
    console.log(`page updates in one second of host time: ${u1 - u0}`);
    check(u1 - u0 >= 20, "the page got at least 20 updates in a second");
    await sleep(300);  // the plot has a few points
    await page.screenshot({ path: path.join(outDir, "page.png"), fullPage: true });
    console.log(`screenshot: ${path.join(outDir, "page.png")}`);

    // Without a world there is no world to draw, and the motor model has nothing to say.
    check(await page.$eval("#world-panel", (e) => e.hidden), "no world panel without a world");
    check(await text("#motorA-wheel") === "no world", "no wheel figures without a world");

    await saveState();
  } else if (which === "world") {
    check(await eventually(() => page.$eval("#world-panel", (e) => !e.hidden)), "the page shows the world");
    const names = new Set(await page.$$eval("#world .obstacle", (es) => es.map((e) => e.dataset.name)));
    check(["walls", "crate", "carton", "bin"].every((n) => names.has(n)),
      `the room's obstacles are drawn (${[...names].join(", ")})`);
    const carAt = () => page.$eval("#world-car", (e) => e.getAttribute("transform"));
    check(/^translate\(2000 1500\) rotate\(90\)$/.test(await carAt()), `the car is drawn at its pose (${await carAt()})`);
    const pose = async () => (await text("#pose")).match(/^(-?\d+), (-?\d+) mm, heading (-?\d+)°$/)?.slice(1).map(Number);

    // At half speed, mode 4, then forward: the car drives at the wall and stops short of it.
    for (const side of ["left", "right"])
      await page.$eval(`#speed-${side}`, (e) => { e.value = "50"; e.dispatchEvent(new Event("change")); });
    await page.select("#mode", "ultrasonic");
    check(await waitText("#mode-now", "4 ultrasonic"), "the page shows mode 4 in force");
    // The drive to the wall lasts a few car seconds, which a fast run may pass in well under
    // a second: the page's motor figures are recorded at every update it renders, so that
    // the checks see each one the page showed, however slowly this test's polls come round.
    await page.evaluate(() => {
      const get = (id) => document.getElementById(id).textContent;
      window.seenMotors = [];
      new MutationObserver(() => window.seenMotors.push(Object.fromEntries(["A", "B"].flatMap((k) =>
        ["state", "duty", "wheel"].map((f) => [`${k}${f}`, get(`motor${k}-${f}`)])))))
        .observe(document.body, { attributes: true, attributeFilter: ["data-updates"] });
    });
    const seen = (pred) => eventually(async () => (await page.evaluate(() => window.seenMotors)).find(pred));
    await page.click("#drive-forward");
    check(await seen((s) => s.Astate === "forward" && s.Bstate === "forward"), "the car drives");
    // What reaches the wheel is the enable duty less the motor's dead band (10 %), as a share
    // of full speed: about 55 % at half speed, where the enable input is high about 60 %.
    for (const k of ["A", "B"]) {
      const figuresOf = (s) => {
        const duty = s[`${k}duty`].match(/^(\d+\.\d) %$/)?.[1];
        const wheel = s[`${k}wheel`].match(/^\+(\d+\.\d) %, ([1-9]\d*) mm\/s$/);
        return duty && wheel && Number(duty) > 50 && Number(duty) < 70 && [Number(duty), Number(wheel[1]), Number(wheel[2])];
      };
      const figures = figuresOf(await seen(figuresOf) ?? { [`${k}duty`]: "", [`${k}wheel`]: "" });
      check(figures && Math.abs(figures[1] - (figures[0] - 10) / 0.9) < 0.2 && figures[2] < 500 * figures[1] / 100 + 1,
        `motor ${k}: the wheel gets the duty past the dead band (${figures})`);
    }
    check(await eventually(async () => ((await pose())?.[1] ?? 0) > 1600), "the page shows the car moving north");
    check(await waitText("#motorA-state", "stopped", 30000) && await waitText("#motorB-state", "stopped"),
      "mode 4 stops both motors");
    const rest = await eventually(() => logLines().find((e) => e.device === "car" && e.change.startsWith("at rest at")));
    const logged = rest?.change.match(/at rest at (-?\d+),(-?\d+) heading (-?\d+)/)?.slice(1).map(Number);
    await sleep(300);
    const shown = await pose();
    console.log(`at rest: log ${logged}, page ${shown}`);
    check(logged && logged[1] + 140 < 2440 && logged[1] > 2000, "the log has the car at rest short of the wall");
    check(shown && logged && Math.abs(shown[0] - logged[0]) <= 1 && Math.abs(shown[1] - logged[1]) <= 1,
      "the page shows the car where the log has it");
    check(!logLines().some((e) => e.device === "car" && e.change.startsWith("collision")) && await text("#contact") === "",
      "no collision, in the log or on the page");
    const trail = await page.$eval("#world-path", (e) => e.getAttribute("points").trim().split(/\s+/).length);
    check(trail > 10, `the path so far is drawn (${trail} points)`);

    // A state saved in the world goes on in the same world, and is refused without it.
    const { saved, at } = await saveState();
    const load = (world) => spawnSync(carsimPath, ["--fast", "--no-status", ...world, "--load-state", saved,
      "--for", String(at + 0.2), image], { encoding: "utf8", timeout: 60000 });
    const same = load(["--world", "room"]);
    check(same.status === 0, `carsim --load-state with --world room takes the page's file (status ${same.status}) ${same.stderr}`);
    const none = load([]);
    check(none.status !== 0 && /world/.test(none.stderr), `without the world it is refused (${none.stderr.trim()})`);
    await page.screenshot({ path: path.join(outDir, "world.png"), fullPage: true });
    console.log(`screenshot: ${path.join(outDir, "world.png")}`);
  } else {
    // Bad control messages: an error on the page, nothing sent to the car, nothing changed.
    const before = logLines().length;
    const snap = async () => page.evaluate(() => JSON.stringify({
      a: document.getElementById("motorA-state").textContent, s: document.getElementById("servo-7-angle").textContent,
      d: document.getElementById("distance-reading").textContent, m: document.getElementById("mode-now").textContent }));
    const was = await snap();
    await page.type("#console-text", "servo 5 90");
    await page.click("#console button");
    check(await waitText("#error", /^servo 5 90: .*servo/), "a bad control typed on the page shows an error");
    const bad = ["servo 7 181", "speed left 101", "speed up 50", "distance -5", "distance 12 parsecs", "mode 9",
      "dht 300 20", "light dim", "quit", "at 50 forward", "forward\nstop", "bogus", "", "ir maybe", "line 0"];
    for (const m of bad) {
      const r = await page.evaluate((t) => window.carsim.send(t), m);
      check(!r.ok && r.message, `refused: ${JSON.stringify(m)} (${r.message})`);
    }
    check(await eventually(async () => (await text("#error")).startsWith("line 0:")), "the last error is on the page");
    await sleep(300);
    check(logLines().slice(before).every((e) => !(e.device === "link" && e.change.includes("from the page"))),
      "no bytes went from the page to the car");
    check(logLines().slice(before).every((e) => !["ultrasonic", "infrared", "line1", "dht"].includes(e.device)),
      "no sensor changed");
    check(await snap() === was, "the page shows the car as it was");

    // Another site's page, and files that are not the page's, are refused.
    const foreign = await fetch(`${url}control`, { method: "POST", body: "forward", headers: { Origin: "http://example.com" } });
    check(foreign.status === 403, `a control from another origin is refused (${foreign.status})`);
    for (const p of ["CMakeLists.txt", "../../../etc/passwd", "%2e%2e/%2e%2e/etc/passwd", "app.js/../../x"]) {
      const r = await fetch(url + p);
      check(r.status === 404 || r.status === 400, `${p} is not served (${r.status})`);
    }

    // A reader that never reads costs the car nothing: car time still goes on.
    const sock = net.connect(Number(new URL(url).port), "127.0.0.1");
    sock.pause();
    sock.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${new URL(url).port}\r\n\r\n`);
    const t0 = parseFloat(await text("#time"));
    await sleep(3000);
    const t1 = parseFloat(await text("#time"));
    check(t1 > t0 + 1, `car time goes on with a stalled reader (${t0} s -> ${t1} s)`);
    sock.destroy();

    // A good control afterwards clears the error.
    await page.evaluate(() => window.carsim.send("forward"));
    check(await waitText("#motorA-state", "forward"), "a good control still drives the car");
    check(await page.$eval("#error", (e) => e.hidden), "and the error is gone");
  }
} catch (e) {
  check(false, `test ran to its end (${e.stack})`);
}
await finish();
