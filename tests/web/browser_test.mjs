// The live view in a real browser: Debian's chromium, headless, driven by
// puppeteer-core, beside a debugger (a small remote-protocol client here)
// on the same sieve-sim.
//
//   node browser_test.mjs SIEVE_SIM IMAGE NM [SCREENSHOT.png]
//
// Exit 77 (skipped) with a message when no chromium is found.
import { spawn, execFileSync } from "node:child_process";
import net from "node:net";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const [sim, image, nm, screenshot] = process.argv.slice(2);
const require = createRequire(import.meta.url);

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {}
    }
  }
  return null;
}

const chromium = findChromium();
if (!chromium) {
  console.log("skipped: no chromium on the PATH (make deps installs Debian's; CHROMIUM=PATH names another)");
  process.exit(77);
}
let puppeteer;
try {
  puppeteer = require("puppeteer-core");
} catch {
  console.log("skipped: puppeteer-core is not installed (make deps runs npm ci)");
  process.exit(77);
}

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
  if (!ok) failures++;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await fn();
    if (got) return got;
    if (Date.now() > end) throw new Error(`not seen within ${ms} ms: ${what}`);
    await sleep(100);
  }
}

// Addresses from the image's symbols, to read what the board holds.
const symbols = new Map();
for (const line of execFileSync(nm, ["-C", image], { encoding: "utf8" }).split("\n")) {
  const m = line.match(/^([0-9a-f]+) \w (\S+)$/);
  if (m) symbols.set(m[2], parseInt(m[1], 16));
}

// --- a debugger: just enough of the remote protocol ------------------------
class Remote {
  constructor(port) {
    this.buf = "";
    this.waiting = [];
    this.packets = [];
    this.sock = net.connect(port, "127.0.0.1");
    this.sock.setEncoding("latin1");
    this.sock.on("data", (d) => {
      this.buf += d;
      for (;;) {
        this.buf = this.buf.replace(/^[+-]+/, "");
        const m = this.buf.match(/^\$([^#]*)#[0-9a-fA-F]{2}/);
        if (!m) break;
        this.buf = this.buf.slice(m[0].length);
        this.sock.write("+");
        // Runs: "c*N" is c and N - 29 more of it.
        this.packets.push(m[1].replace(/(.)\*(.)/g, (_, c, n) => c.repeat(n.charCodeAt(0) - 28)));
        this.wake();
      }
    });
  }
  wake() {
    while (this.waiting.length && this.packets.length) this.waiting.shift()(this.packets.shift());
  }
  reply(ms = 20000) {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error("no reply from the debugger server")), ms);
      this.waiting.push((p) => { clearTimeout(t); resolve(p); });
      this.wake();
    });
  }
  send(payload) {
    let sum = 0;
    for (const c of payload) sum = (sum + c.charCodeAt(0)) & 0xff;
    this.sock.write(`$${payload}#${sum.toString(16).padStart(2, "0")}`);
  }
  async request(payload) {
    this.send(payload);
    return this.reply();
  }
  async read(address, length) {
    const hex = await this.request(`m${address.toString(16)},${length.toString(16)}`);
    const bytes = Buffer.from(hex, "hex");
    if (bytes.length !== length) throw new Error(`memory read at ${address}: ${hex}`);
    return bytes;
  }
  interrupt() { this.sock.write("\x03"); }
  close() { this.sock.destroy(); }
}

// --- the simulator -----------------------------------------------------------
const proc = spawn(sim, ["--gdb", "127.0.0.1:0", image, "--web", "127.0.0.1:0", "--web-rate", "100000"],
                   { stdio: ["ignore", "ignore", "pipe"] });
let log = "";
proc.stderr.setEncoding("utf8");
proc.stderr.on("data", (d) => { log += d; });
const ready = await waitFor("the server's addresses", () => {
  const url = log.match(/live view at (http:\/\/\S+)/);
  const gdb = log.match(/debugger server listening on 127\.0\.0\.1:(\d+)/);
  return url && gdb ? { url: url[1], gdbPort: Number(gdb[1]) } : null;
}, 60000);
const base = ready.url.replace(/\?.*$/, "");

const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--window-size=1280,1100"];
if (process.getuid?.() === 0) args.push("--no-sandbox");  // Chromium will not start as root without it
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "live-view-profile-"));
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: profile,
                                         defaultViewport: { width: 1280, height: 1100 } });
const remote = new Remote(ready.gdbPort);
try {
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));

  // The token opens the page; without it, or with another, nothing.
  let res = await page.goto(base);
  check(res.status() === 403, `the page without the token is refused (${res.status()})`);
  res = await page.goto(base + "?token=" + "0".repeat(32));
  check(res.status() === 403, `the page with another token is refused (${res.status()})`);
  res = await page.goto(ready.url);
  check(res.status() === 200, "the page with the token loads");
  await waitFor("the page shows the board halted at reset", () => page.$eval("#run", (e) => e.textContent === "halted"));
  check(true, "the page shows the board halted at reset");

  await remote.request("?");
  // The console's text comes as O packets before the OK, or as the reply.
  let started = await remote.request("qRcmd," + Buffer.from("start-secondary").toString("hex"));
  let said = "";
  while (started.startsWith("O") && started !== "OK") {
    said += Buffer.from(started.slice(1), "hex").toString();
    started = await remote.reply();
  }
  if (started !== "OK") said += Buffer.from(started, "hex").toString();
  check(/second core \(core 1\) started/.test(said), `the debugger starts the second core (${said.trim()})`);
  remote.send("c");  // runs until interrupted: no reply now
  await waitFor("the page shows the cores running", () => page.$eval("#run", (e) => e.textContent === "running"));
  check(true, "the page shows the cores running once the debugger continues");
  await waitFor("rows of plot1", () => page.evaluate(() => (window.liveView.series("plot1")?.pass.length || 0) > 200));

  // The chart draws: its canvas changes while the board runs.
  const chart = await page.$('#series div[data-name="plot1"] canvas');
  const first = await chart.screenshot();
  await sleep(1500);
  const second = await chart.screenshot();
  check(!first.equals(second), "the plot1 chart's pixels change between two screenshots while the board runs");

  // Steering: period 100 from the page makes the wave ten times as steep.
  const slope = (s, after) => {
    const counts = new Map();
    for (let i = 1; i < s.pass.length; i++) {
      if (s.pass[i] <= after || s.pass[i] - s.pass[i - 1] !== 1) continue;
      const d = Math.abs(s.values[i] - s.values[i - 1]);
      counts.set(d, (counts.get(d) || 0) + 1);
    }
    return [...counts.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  };
  const before = await page.evaluate(() => window.liveView.series("plot1"));
  check(slope(before, 0) === 60, `plot1 moves by 60 a pass at period 1000 (most often ${slope(before, 0)})`);
  await page.$eval("#set-text", (e) => { e.value = ""; });
  await page.type("#set-text", "period=100");
  await page.click("#set-button");
  const written = await waitFor("the page lists the write", () => page.evaluate(() =>
    [...document.querySelectorAll("#writes li")].map((li) => li.textContent).find((t) => t.startsWith("period written"))));
  const at = Number(written.match(/after pass (\d+)/)[1]);
  await waitFor("rows after the write", () => page.evaluate((at) => {
    const s = window.liveView.series("plot1");
    return s && s.pass.length && s.pass[s.pass.length - 1] > at + 300;
  }, at));
  const afterWrite = await page.evaluate(() => window.liveView.series("plot1"));
  check(slope(afterWrite, at + 1) === 600, `plot1 moves by 600 a pass after period=100 from the page (most often ${slope(afterWrite, at + 1)})`);

  if (screenshot) {
    // The picture for the docs: both periods within the 3000 passes shown.
    await waitFor("rows well after the write", () => page.evaluate((at) => window.liveView.pass() > at + 900, at));
    await sleep(300);
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(`screenshot in ${screenshot}`);
  }

  // Halting through the debugger shows "halted" and the values the board holds.
  remote.interrupt();
  const stop = await remote.reply();
  check(/^[TS]/.test(stop), `the debugger got its stop reply (${stop.slice(0, 3)})`);
  await waitFor("the page shows the halt", () => page.$eval("#run", (e) => e.textContent === "halted"));
  check(true, "the page shows halted when the debugger halts the board");
  await sleep(700);  // a published state after the halt has reached the page
  const board = {
    plot1: (await remote.read(symbols.get("plot1"), 2)).readInt16LE(0),
    mcount: (await remote.read(symbols.get("mcount"), 4)).readInt32LE(0),
    sinewave16: (await remote.read(symbols.get("sinewave") + 32, 2)).readInt16LE(0),
    period: (await remote.read(symbols.get("period"), 4)).readInt32LE(0),
  };
  const shown = await page.evaluate(() => ({
    plot1: window.liveView.watched("plot1"),
    mcount: window.liveView.watched("mcount"),
    sinewave16: window.liveView.element("sinewave", 16),
    period: window.liveView.watched("period"),
  }));
  check(shown.plot1 === String(board.plot1), `plot1 on the page (${shown.plot1}) is the board's (${board.plot1})`);
  check(shown.mcount === String(board.mcount), `mcount on the page (${shown.mcount}) is the board's (${board.mcount})`);
  check(shown.sinewave16 === board.sinewave16 && board.sinewave16 === 23548,
        `sinewave[16] on the page (${shown.sinewave16}) is the board's (${board.sinewave16})`);
  check(shown.period === "100" && board.period === 100, `period on the page (${shown.period}) and on the board (${board.period}) is 100`);

  // The debugger continues: the page moves on.
  remote.send("c");
  await waitFor("the page runs again", () => page.$eval("#run", (e) => e.textContent === "running"));
  await waitFor("passes after the halt", () => page.evaluate((m) => window.liveView.pass() > m + 100, board.mcount));
  check(true, "the page moves on when the debugger continues");
  await waitFor("core 1's counters drawn", () => page.evaluate(() =>
    (window.liveView.series("background::bcnt1")?.values || []).some((v) => v > 0)));
  check(true, "core 1's counters reach the page");
  // The debugger runs core 0 alone: the page shows core 1 halted.
  remote.interrupt();
  await remote.reply();
  remote.send("vCont;c:1");
  const coreStates = () => page.$$eval("#cores tbody tr", (rows) => rows.map((r) => r.cells[1].textContent));
  const alone = await waitFor("core 0 running alone", async () => {
    const s = await coreStates();
    return s[0] === "running" && s[1] === "halted" ? s : null;
  });
  check(alone[0] === "running" && alone[1] === "halted", `with core 0 continued alone the page shows ${alone.join(", ")}`);

  // A reset through the debugger starts the passes again: so do the charts.
  remote.interrupt();
  await remote.reply();
  let reset = await remote.request("qRcmd," + Buffer.from("reset").toString("hex"));
  while (reset.startsWith("O") && reset !== "OK") reset = await remote.reply();
  const before_reset = await page.evaluate(() => window.liveView.pass());
  remote.send("c");
  const restarted = await waitFor("passes from the start again", () => page.evaluate((b) => {
    const s = window.liveView.series("plot1");
    return s && s.pass.length > 20 && s.pass[s.pass.length - 1] < b ? s : null;
  }, before_reset));
  check(restarted.pass.every((p, i) => i === 0 || p > restarted.pass[i - 1]) && restarted.values[0] !== undefined,
        `after a reset the charts start again from pass ${restarted.pass[0]} (the passes grow)`);
  check(pageErrors.length === 0, `no script errors on the page (${pageErrors.join("; ")})`);
  remote.interrupt();
  await remote.reply();
} catch (e) {
  console.log(`FAILED: ${e.message}`);
  failures++;
} finally {
  remote.close();
  await browser.close();
  proc.kill("SIGTERM");
  fs.rmSync(profile, { recursive: true, force: true });
}
if (failures) console.log(`sieve-sim's log:\n${log}`);
console.log(`${failures ? "FAILED" : "passed"}: the live view in ${chromium}`);
process.exit(failures ? 1 : 0);
