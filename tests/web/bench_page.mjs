// What carsim's page costs the simulation: the same run of car time as fast as the simulator
// can (--fast --for), without --web, with --web and no page open, and with the page open in
// headless chromium; runs interleaved, best and median wall time of each printed. Twice:
// the car alone, and the car following the oval world's line (mode 2 from 39 s), where the
// page also draws the world, the car's pose and its growing path.
//   node bench_page.mjs CARSIM IMAGE.elf [CAR_SECONDS=45] [ROUNDS=3] [-- CARSIM_ARGS...]
// (CARSIM_ARGS in place of the two set-ups: one set-up with those arguments.)
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const argv = process.argv.slice(2);
const dashes = argv.indexOf("--");
const [carsim, image, carSecondsArg = "45", roundsArg = "3"] = dashes < 0 ? argv : argv.slice(0, dashes);
const setups = dashes >= 0 ? [{ label: argv.slice(dashes + 1).join(" "), args: argv.slice(dashes + 1) }] : [
  { label: "the car alone", args: [] },
  { label: "in the oval world, following its line (mode 2 from 39 s)",
    args: ["--world", "oval", "--set", "at 39 frame 0x13 0x02 0x00"] },
];
const carSeconds = Number(carSecondsArg), rounds = Number(roundsArg);
const chromium = [process.env.CHROMIUM, "/usr/bin/chromium"].find((c) => c && fs.existsSync(c));
let puppeteer = null;
try { puppeteer = (await import("puppeteer-core")).default; } catch { /* page runs left out */ }

let browser = null, profile = null;
if (chromium && puppeteer) {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "carsim-bench-"));
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({ executablePath: chromium, args, headless: true });
} else {
  console.log("bench_page: no chromium or puppeteer-core: the run with a page open is left out");
}

async function run(kind, extra) {
  const args = ["--fast", "--for", String(carSeconds), "--no-status", ...extra, image];
  if (kind !== "plain") args.unshift("--web");
  const t0 = process.hrtime.bigint();
  const p = spawn(carsim, args, { stdio: ["ignore", "pipe", "inherit"] });
  let out = "", page = null, updates = 0;
  p.stdout.on("data", async (d) => {
    out += d;
    const m = out.match(/^web: (http\S+)$/m);
    if (m && kind === "page" && !page) {
      page = browser.newPage();
      const pg = await page;
      await pg.exposeFunction("countUpdate", () => { updates++; });
      await pg.evaluateOnNewDocument(() => {
        const ES = window.EventSource;
        window.EventSource = class extends ES {
          constructor(...a) { super(...a); this.addEventListener("message", () => window.countUpdate()); }
        };
      });
      await pg.goto(m[1]).catch(() => {});
    }
  });
  await new Promise((r) => p.once("exit", r));
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  if (page) await (await page).close().catch(() => {});
  return { wall, updates };
}

const kinds = ["plain", "web", ...(browser ? ["page"] : [])];
const label = { plain: "without --web", web: "--web, no page open", page: "--web, page open" };
const sorted = (a) => [...a].sort((x, y) => x - y);
for (const setup of setups) {
  const results = Object.fromEntries(kinds.map((k) => [k, []]));
  const updates = [];
  for (let i = 0; i < rounds; i++)
    for (const k of kinds) {
      const r = await run(k, setup.args);
      results[k].push(r.wall);
      if (k === "page") updates.push(r.updates / r.wall);
    }
  const base = sorted(results.plain)[0];
  console.log(`${carSeconds} s of car time on ${path.basename(image)}, ${setup.label}, --fast, ${rounds} interleaved rounds`);
  for (const k of kinds) {
    const s = sorted(results[k]);
    const best = s[0], median = s[Math.floor(s.length / 2)];
    console.log(`  ${label[k].padEnd(22)} best ${best.toFixed(2)} s (${(carSeconds / best).toFixed(2)}x real time), ` +
      `median ${median.toFixed(2)} s, best vs without: ${(((best / base) - 1) * 100).toFixed(1)} %`);
  }
  if (updates.length)
    console.log(`  page updates per second of host time: ${sorted(updates)[0].toFixed(1)} to ${sorted(updates).at(-1).toFixed(1)}`);
}
if (browser) await browser.close();
if (profile) fs.rmSync(profile, { recursive: true, force: true });
