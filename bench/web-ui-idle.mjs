// Idle CPU of the dashboard page: how much of one core the browser spends while the page just
// sits there, polling every 3 s, in Debian's chromium (headless, through playwright-core) and in
// the desktop shell's engine (Qt WebEngine, norvik-webengine-driver in a visible window under
// Xvfb), and in norvik-server-app itself (its window on a server of its own, no fake data).
// Prints one table; nothing is asserted.
//
//   node bench/web-ui-idle.mjs [build folder]      (default build/release)
//
// The page comes from the real norvik-server; a proxy in front of it answers /api/* with fake
// data of BENCH_UI_ROWS tunnels and agents (default 200), each agent owning ten sub-domains.
// Views: the overview and the tunnels view (reached by in-page navigation). The CPU time of the
// browser's whole process tree is read from /proc over BENCH_UI_SECONDS (default 20) after
// BENCH_UI_SETTLE seconds (default 5), BENCH_UI_RUNS times (default 3): median, then the range.
// Environment: CHROMIUM (default chromium on PATH), BENCH_UI_ONLY (run only the cases whose
// engine or view contains this text), BENCH_UI_THREADS=1 (after each case, where its CPU went:
// the busiest threads by process kind and thread name, summed over the runs).
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const build = resolve(process.argv[2] ?? join(root, "build", "release"));
const serverBin = join(build, "server", "norvik-server");
const driverBin = join(build, "server-ui", "tests", "webengine", "norvik-webengine-driver");
const shellBin = join(build, "server-app", "norvik-server-app");
const rows = Number(process.env.BENCH_UI_ROWS ?? 200);
const seconds = Number(process.env.BENCH_UI_SECONDS ?? 20);
const settle = Number(process.env.BENCH_UI_SETTLE ?? 5);
const runs = Number(process.env.BENCH_UI_RUNS ?? 3);

const uiRequire = createRequire(join(root, "server-ui", "package.json"));
const { chromium } = uiRequire("playwright-core");
const { startWebEngine } = await import(
  pathToFileURL(join(root, "server-ui", "tests", "browser", "webengine-driver.mjs")).href
);

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const cleanups = [];
const ownChildren = new Set();

async function freePort() {
  const server = net.createServer();
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

// ---- the server and the fake API in front of it ----

// A folder and a configuration on free ports.
async function serverConfig() {
  const dir = mkdtempSync(join(tmpdir(), "norvik-ui-idle-"));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  const [control, ingress, data] = [await freePort(), await freePort(), await freePort()];
  const config = join(dir, "server.toml");
  writeFileSync(config, `dataroot = "${dir}/data"\ncontrol_addr = "127.0.0.1:${control}"\n` +
    `ingress_addr = "127.0.0.1:${ingress}"\ndata_addr = "127.0.0.1:${data}"\n`);
  return { dir, config, control };
}

async function waitHealthy(control) {
  for (let i = 0; i < 300; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${control}/api/healthz`)).ok) return;
    } catch {}
    await sleep(100);
  }
  throw new Error("norvik-server did not start");
}

async function startServer() {
  const { dir, config, control } = await serverConfig();
  const child = spawn(serverBin, ["--config", config], { cwd: dir, stdio: "ignore" });
  ownChildren.add(child.pid);
  cleanups.push(() => child.kill());
  await waitHealthy(control);
  return control;
}

function fakeApi() {
  const tunnels = Array.from({ length: rows }, (_, i) => {
    const tcp = i % 4 === 3;
    return { name: tcp ? `tcp:${20000 + i}` : `app-${i}`, type: tcp ? "tcp" : "http",
      remote: tcp ? String(20000 + i) : `app-${i}`, status: "online", in_bytes: 1536 * i, out_bytes: 99 * i };
  });
  const clients = Array.from({ length: rows }, (_, i) => ({
    agent_id: String(i + 1).padStart(9, "0"),
    sub_domain: Array.from({ length: 10 }, (_, j) => `svc${j}-${i}`).sort().join(", "),
    online_secs: 60 * i + 7,
  }));
  const metrics = { agents_online: rows, active_connections: 3, http_tunnels: rows - rows / 4,
    tcp_tunnels: rows / 4, requests_total: 12345, traffic_in_bytes: 5 << 20, traffic_out_bytes: 7 << 20 };
  return { "/api/clients": clients, "/api/tunnels": { tunnels }, "/api/metrics": metrics };
}

async function startProxy(target) {
  const api = fakeApi();
  const server = http.createServer((req, res) => {
    const path = req.url.split("?")[0];
    if (path in api) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(api[path]));
      return;
    }
    const upstream = http.request({ host: "127.0.0.1", port: target, path: req.url, method: req.method,
      headers: req.headers }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    upstream.on("error", () => res.destroy());
    req.pipe(upstream);
  });
  const port = await freePort();
  await new Promise((done) => server.listen(port, "127.0.0.1", done));
  cleanups.push(() => server.close());
  return `http://127.0.0.1:${port}/`;
}

// ---- CPU time of a process tree ----

const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());

// A /proc stat line: the name between the parentheses, then the fields after them.
function readStat(path) {
  const stat = readFileSync(path, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), parent: Number(fields[1]),
    ticks: Number(fields[11]) + Number(fields[12]) };
}

// The processes of rootPid's tree, less those under a process named `skip`: pid → its stat.
function treeProcesses(rootPid, skip) {
  const all = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      all.set(Number(name), readStat(`/proc/${name}/stat`));
    } catch {}
  }
  const tree = new Map();
  for (const [pid, stat] of all) {
    for (let p = pid; p > 1 && all.get(p)?.name !== skip; p = all.get(p)?.parent) {
      if (p === rootPid) {
        tree.set(pid, stat);
        break;
      }
    }
  }
  return tree;
}

// The CPU ticks of rootPid and its descendants, less those under a process named `skip`.
function treeTicks(rootPid, skip) {
  let sum = 0;
  for (const stat of treeProcesses(rootPid, skip).values()) sum += stat.ticks;
  return sum;
}

// Chromium's processes share one name; their kind is the --type of their command line.
function processKind(pid, name) {
  try {
    const type = /(?:^|[\0 ])--type=([^\0 ]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "latin1"));
    return type ? `${name} ${type[1]}` : name;
  } catch {
    return name;
  }
}

// The CPU ticks of every thread of the tree: "pid/tid" → { label, ticks }.
function threadTicks(rootPid, skip) {
  const threads = new Map();
  for (const [pid, stat] of treeProcesses(rootPid, skip)) {
    const kind = processKind(pid, stat.name);
    try {
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        try {
          const thread = readStat(`/proc/${pid}/task/${tid}/stat`);
          // Pools of numbered workers (llvmpipe-0, llvmpipe-1, ...) count as one.
          threads.set(`${pid}/${tid}`, { label: `${kind}: ${thread.name.replace(/-\d+$/, "-*")}`, ticks: thread.ticks });
        } catch {}
      }
    } catch {}
  }
  return threads;
}

const showThreads = process.env.BENCH_UI_THREADS === "1";
// Per thread label, the ticks of the current case's runs.
let caseThreads = new Map();

function addThreadTicks(before, after) {
  for (const [key, { label, ticks }] of after) {
    const spent = ticks - (before.get(key)?.ticks ?? 0);
    if (spent > 0) caseThreads.set(label, (caseThreads.get(label) ?? 0) + spent);
  }
}

function printThreads(totalSeconds) {
  const top = [...caseThreads].sort((a, b) => b[1] - a[1]).slice(0, 12);
  for (const [label, ticks] of top)
    console.log(`    ${((ticks / ticksPerSecond / totalSeconds) * 100).toFixed(2).padStart(6)} %  ${label}`);
  caseThreads = new Map();
}

function childrenOf(parentPid) {
  const children = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === parentPid) children.push(Number(name));
    } catch {}
  }
  return children;
}

// The browser that playwright started: a child of this process, other than our own children.
function browserPid(known) {
  const pid = childrenOf(process.pid).find((child) => !known.has(child));
  if (pid === undefined) throw new Error("cannot find the browser's process");
  return pid;
}

async function idlePercent(rootPid, skip) {
  await sleep(settle * 1000);
  const threadsBefore = showThreads ? threadTicks(rootPid, skip) : null;
  const before = treeTicks(rootPid, skip);
  await sleep(seconds * 1000);
  const after = treeTicks(rootPid, skip);
  if (threadsBefore) addThreadTicks(threadsBefore, threadTicks(rootPid, skip));
  return ((after - before) / ticksPerSecond / seconds) * 100;
}

// ---- the two engines ----

const toTunnels = () => document.querySelector('[data-testid="nav-tunnels"]').click();
const rowsShown = () => document.querySelectorAll('[data-testid="tunnel-row"]').length;

async function chromiumRun(url, view, reducedMotion) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"]).toString().trim(),
    args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 },
      reducedMotion: reducedMotion ? "reduce" : "no-preference" });
    await page.goto(url);
    await page.waitForSelector('[data-testid="live-tunnel"]');
    if (view === "tunnels") {
      await page.evaluate(toTunnels);
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="tunnel-row"]').length === n, rows);
    }
    return await idlePercent(browserPid(ownChildren));
  } finally {
    await browser.close();
  }
}

async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  ownChildren.add(xvfb.pid);
  cleanups.push(() => xvfb.kill());
  const display = await new Promise((done, fail) => {
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) done(":" + text.trim());
    });
    xvfb.on("exit", () => fail(new Error("Xvfb did not start")));
  });
  return display;
}

async function webEngineRun(display, url, view, hidden) {
  const engine = await startWebEngine(driverBin, { ...process.env, DISPLAY: display });
  try {
    await engine.goto(url);
    for (let i = 0; !(await engine.evaluate(() => document.querySelectorAll('[data-testid="live-tunnel"]').length)); i++) {
      if (i > 100) throw new Error("the page shows no data in the shell's engine");
      await sleep(100);
    }
    if (view === "tunnels") {
      await engine.evaluate(toTunnels);
      while ((await engine.evaluate(rowsShown)) !== rows) await sleep(100);
    }
    if (hidden) await engine.hide();
    return await idlePercent(engine.pid);
  } finally {
    await engine.close();
  }
}

// The desktop shell with a server child of its own, whose CPU time is left out.
async function shellRun(display) {
  const { dir, config, control } = await serverConfig();
  const shell = spawn(shellBin, [], { cwd: dir, stdio: "ignore", env: { ...process.env, DISPLAY: display, HOME: dir,
    NORVIK_SERVER_CONFIG: config, NORVIK_SERVER_BIN: serverBin } });
  ownChildren.add(shell.pid);
  try {
    await waitHealthy(control);
    return await idlePercent(shell.pid, "norvik-server");
  } finally {
    // A terminated shell leaves its server child running: that one is stopped here too.
    const server = childrenOf(shell.pid);
    const exited = new Promise((done) => shell.once("exit", done));
    shell.kill();
    await exited;
    for (const pid of server) {
      try {
        process.kill(pid);
      } catch {}
    }
    ownChildren.delete(shell.pid);
  }
}

// ---- the table ----

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `${median.toFixed(1).padStart(6)} %   (${sorted[0].toFixed(1)}–${sorted.at(-1).toFixed(1)})`;
}

try {
  const url = await startProxy(await startServer());
  const display = await startXvfb();
  const cases = [
    ["chromium", "overview", () => chromiumRun(url, "overview", false)],
    ["chromium", "tunnels", () => chromiumRun(url, "tunnels", false)],
    ["chromium, reduced motion", "overview", () => chromiumRun(url, "overview", true)],
    ["chromium, reduced motion", "tunnels", () => chromiumRun(url, "tunnels", true)],
    ["Qt WebEngine, visible", "overview", () => webEngineRun(display, url, "overview", false)],
    ["Qt WebEngine, visible", "tunnels", () => webEngineRun(display, url, "tunnels", false)],
    ["Qt WebEngine, hidden", "overview", () => webEngineRun(display, url, "overview", true)],
    ["norvik-server-app window", "overview", () => shellRun(display)],
  ];
  console.log(`idle CPU, % of one core, ${rows} rows, ${seconds} s per run, ${runs} runs: median (range)`);
  const only = process.env.BENCH_UI_ONLY ?? "";
  for (const [engine, view, run] of cases) {
    if (!`${engine} ${view}`.includes(only)) continue;
    const values = [];
    for (let i = 0; i < runs; i++) values.push(await run());
    console.log(`${engine.padEnd(26)} ${view.padEnd(9)} ${summary(values)}`);
    if (showThreads) printThreads(runs * seconds);
  }
} finally {
  for (const cleanup of cleanups.reverse()) cleanup();
}
