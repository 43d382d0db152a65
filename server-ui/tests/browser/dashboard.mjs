// The dashboard in a real browser: Debian's chromium driven by playwright-core against a
// running norvik-server. tests/e2e/web_ui_test.go starts the server and a test agent and
// passes, in the environment:
//   NORVIK_DASHBOARD_URL  the page, "http://127.0.0.1:PORT/"
//   NORVIK_STEPS_URL      where to POST /tunnel/add, /tunnel/remove, /server/stop, /server/start
//   NORVIK_EXPECT         JSON: agent_id, sub_domain, remotes, metrics as the API gives them
//   NORVIK_SCREENSHOTS    folder for the overview's screenshots
//   CHROMIUM              the browser to run
// Prints one line per passed check; exits non-zero on the first failure.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const base = process.env.NORVIK_DASHBOARD_URL;
const origin = new URL(base).origin;
const stepsUrl = process.env.NORVIK_STEPS_URL;
let expected = JSON.parse(process.env.NORVIK_EXPECT);
const shots = process.env.NORVIK_SCREENSHOTS;
mkdirSync(shots, { recursive: true });

// One polling period, plus time for the three requests and a render.
const poll_ms = 3000;
const within_ms = poll_ms + 1500;

function check(ok, what) {
  if (!ok) throw new Error(`check failed: ${what}`);
  console.log(`ok  ${what}`);
}

async function step(path) {
  const reply = await fetch(stepsUrl + path, { method: "POST" });
  if (!reply.ok) throw new Error(`${path}: HTTP ${reply.status} ${await reply.text()}`);
  return reply.json();
}

/** Waits until fn() is true, at most ms; returns the time it took. */
async function until(fn, ms, what) {
  const start = Date.now();
  for (;;) {
    if (await fn()) {
      const took = Date.now() - start;
      console.log(`ok  ${what} (${took} ms)`);
      return took;
    }
    if (Date.now() - start > ms) throw new Error(`timed out after ${ms} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const text = async (locator) => ((await locator.count()) ? (await locator.first().textContent()) ?? "" : "");

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM,
  // Chromium's sandbox refuses to start as root.
  args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
});
try {
  const context = await browser.newContext({
    locale: "zh-CN",
    colorScheme: "light",
    viewport: { width: 1280, height: 900 },
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  const page = await context.newPage();
  const foreign = [];
  page.on("request", (request) => {
    if (new URL(request.url()).origin !== origin) foreign.push(request.url());
  });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  const testId = (id) => page.getByTestId(id);
  const html = page.locator("html");

  async function shot(name) {
    // Let hover and highlight transitions end first.
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
    console.log(`ok  screenshot ${name}.png`);
  }

  // Overview, Chinese by default, with the agent's two tunnels and the metrics.
  await page.goto(base);
  const m = expected.metrics;
  await until(async () => (await testId("live-tunnel").count()) === expected.remotes.length, within_ms,
    "the overview lists the agent's tunnels");
  check((await html.getAttribute("lang")) === "zh-CN", "the page starts in Chinese");
  check((await text(page.locator("h1"))) === "总览", "the heading is 总览");
  check((await text(testId("figure-agents"))) === String(m.agents_online), "agents online figure");
  check((await text(testId("figure-tunnels"))) === String(m.http_tunnels + m.tcp_tunnels), "tunnels figure");
  check((await page.getByText(`${m.http_tunnels} HTTP · ${m.tcp_tunnels} TCP`).count()) === 1, "http/tcp hint");
  check((await text(testId("figure-requests"))) === String(m.requests_total), "requests figure");
  check(/^[1-9][\d.]* (B|KB|MB)$/.test(await text(testId("figure-traffic-in"))), "traffic in figure is formatted");
  for (const remote of expected.remotes)
    check((await testId("live-tunnels").getByText(remote, { exact: true }).count()) === 1, `live tunnel ${remote}`);
  check((await text(testId("live"))).startsWith("已连接"), "the indicator says connected");
  await shot("overview-light-zh");

  // Agents view, by in-page navigation.
  await testId("nav-clients").click();
  check(new URL(page.url()).pathname === "/clients", "the agents view is at /clients");
  await until(async () => (await testId("client-row").count()) === 1, within_ms, "one agent row");
  const row = testId("client-row");
  check((await row.getByText(expected.agent_id, { exact: true }).getAttribute("title")) === expected.agent_id,
    "the agent id with its tooltip");
  check((await row.getByText(expected.sub_domain, { exact: true }).count()) === 1, "the agent's sub-domain");
  await shot("clients-light-zh");

  // Tunnels view; a tunnel added and removed by the agent comes and goes within one poll.
  await testId("nav-tunnels").click();
  check(new URL(page.url()).pathname === "/tunnels", "the tunnels view is at /tunnels");
  check((await testId("tunnel-row").count()) === expected.remotes.length, "one row per tunnel");
  check((await testId("tunnels-table").getByText("在线").count()) === expected.remotes.length, "status online");
  await shot("tunnels-light-zh");
  const added = (await step("/tunnel/add")).remotes.filter((remote) => !expected.remotes.includes(remote));
  check(added.length === 1, "the agent added one tunnel");
  const extraRow = testId("tunnel-row").filter({ has: page.getByText(added[0], { exact: true }) });
  await until(async () => (await extraRow.count()) === 1, within_ms, "an added tunnel shows up within one poll");
  await step("/tunnel/remove");
  await until(async () => (await extraRow.count()) === 0, within_ms, "a removed tunnel goes within one poll");

  // The copy button copies the entry and says so for a moment.
  const first = testId("tunnel-row").first();
  await first.getByRole("button", { name: "复制", exact: true }).click();
  await until(async () => (await first.getByRole("button", { name: "已复制", exact: true }).count()) === 1, 1000, "copied");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check(expected.remotes.includes(copied), "the clipboard holds the public entry");
  const back = await until(async () => (await first.getByRole("button", { name: "复制", exact: true }).count()) === 1,
    2500, "the copy button returns");
  check(back >= 800, "the copied mark lasts a moment");

  // Language: English from the menu, kept across a reload.
  await page.locator(".brand").click();
  await page.getByRole("button", { name: "语言" }).click();
  await page.getByRole("menuitemradio", { name: "English" }).click();
  await until(async () => (await text(page.locator("h1"))) === "Overview", 1000, "the texts switch to English at once");
  await until(async () => (await html.getAttribute("lang")) === "en", 1000, "the language attribute follows the choice");
  await page.reload();
  await until(async () => (await text(page.locator("h1"))) === "Overview", within_ms, "English after a reload");
  check((await html.getAttribute("lang")) === "en", "lang is en after a reload");
  await until(async () => (await testId("live-tunnel").count()) === expected.remotes.length, within_ms, "data again");
  await shot("overview-light-en");

  // Theme: dark from the menu, kept across a reload (set before the first paint).
  await page.getByRole("button", { name: "Theme" }).click();
  await page.getByRole("menuitemradio", { name: "Dark" }).click();
  const isDark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
  await until(isDark, 1000, "the dark theme applies at once");
  // Without the application's script, only the page's inline script can set the class.
  await page.route("**/assets/*.js", (route) => route.abort());
  await page.reload();
  check(await page.evaluate(() => document.documentElement.classList.contains("dark") &&
    document.documentElement.style.colorScheme === "dark"), "the inline script makes a reload dark");
  await page.unroute("**/assets/*.js");
  await page.reload();
  await until(async () => (await testId("live-tunnel").count()) === expected.remotes.length, within_ms, "data again");
  await shot("overview-dark-en");
  await page.getByRole("button", { name: "Language" }).click();
  await page.getByRole("menuitemradio", { name: "中文" }).click();
  await until(async () => (await text(page.locator("h1"))) === "总览", 1000, "back to Chinese");
  await shot("overview-dark-zh");

  // A choice made in another tab of the same origin is followed.
  const other = await context.newPage();
  await other.goto(base);
  await other.getByRole("button", { name: "主题" }).click();
  await other.getByRole("menuitemradio", { name: "浅色" }).click();
  await until(async () => !(await isDark()), 1000, "a theme chosen in another tab is followed");
  await other.close();

  // System theme follows the operating system's preference.
  await page.getByRole("button", { name: "主题" }).click();
  await page.getByRole("menuitemradio", { name: "跟随系统" }).click();
  await until(async () => !(await isDark()), 1000, "system theme with a light system is light");
  await page.emulateMedia({ colorScheme: "dark" });
  await until(isDark, 1000, "system theme turns dark with the system");
  await page.emulateMedia({ colorScheme: "light" });
  await until(async () => !(await isDark()), 1000, "and light again");

  // The server stops: the error shows with the last data; it comes back: the error goes.
  await step("/server/stop");
  const errorCard = testId("error-card");
  await until(async () => (await errorCard.count()) === 1, within_ms, "the error card appears when the server stops");
  check((await text(errorCard)).startsWith("无法连接服务端接口: "), "the error card names the API");
  check((await text(testId("live"))) === "连接断开", "the indicator says disconnected");
  check((await text(testId("figure-agents"))) === String(m.agents_online), "the last figures stay");
  check((await testId("live-tunnel").count()) === expected.remotes.length, "the last tunnels stay");
  await shot("overview-error-zh");
  await testId("nav-tunnels").click();
  check((await text(testId("table-message"))).startsWith("无法连接服务端接口: "), "the table shows the error");
  await testId("nav-overview").click();
  expected = await step("/server/start");
  await until(async () => (await errorCard.count()) === 0, within_ms, "the error goes when the server is back");
  await until(async () => (await testId("live-tunnel").count()) === expected.remotes.length, within_ms,
    "the agent's tunnels are back");
  check((await text(testId("live"))).startsWith("已连接"), "the indicator says connected again");

  // Replies the real server does not give here, faked in the browser: markup in agent-chosen
  // texts, a failing endpoint, an empty server and more tunnels than the overview lists.
  const fake = async (path, status, body) =>
    page.route(`**${path}`, (route) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) }));
  const markup = '<img src="/x" onerror="window.__injected=1">';
  await fake("/api/clients", 200, [
    { agent_id: markup, sub_domain: `<b>${markup}</b>`, online_secs: 61 },
    { agent_id: "000000002", sub_domain: "", online_secs: 3600 },
  ]);
  await testId("nav-clients").click();
  await until(async () => (await testId("client-row").getByText(markup, { exact: true }).count()) === 1, within_ms,
    "an agent id with markup shows as text");
  check((await page.locator("#root img:not(.brand-icon)").count()) === 0 &&
    !(await page.evaluate(() => "__injected" in window)), "no markup of the agent's reaches the page");
  check((await text(testId("client-row").first().locator("td").nth(2))) === "1m 1s", "online time formatted");
  const noHttp = testId("client-row").nth(1);
  check((await text(noHttp.locator(".badge"))) === "" && (await text(noHttp.locator("td").nth(2))) === "1h 0m",
    "an agent without HTTP tunnels has an empty sub-domain badge");

  await fake("/api/tunnels", 404, "not found");
  await until(async () => (await text(testId("live"))) === "连接断开", within_ms, "a 404 of /api/tunnels disconnects");
  check((await text(testId("table-message"))) === "无法连接服务端接口: /api/tunnels: HTTP 404", "the 404 in the agents table");
  await page.unroute("**/api/clients");

  await fake("/api/clients", 200, []);
  await fake("/api/tunnels", 200, { tunnels: [] });
  await fake("/api/metrics", 200, { ...m, agents_online: 0, http_tunnels: 0, tcp_tunnels: 0 });
  await until(async () => (await text(testId("table-message"))) === "没有已连接的 agent。", within_ms, "no agents");
  await testId("nav-tunnels").click();
  check((await text(testId("table-message"))) === "没有已注册的隧道。", "no tunnels");
  await testId("nav-overview").click();
  check((await text(testId("live-tunnels"))) === "当前没有隧道。运行一个 agent 就会出现在这里。", "no live tunnels");
  check((await testId("figure-agents").getAttribute("class")).includes("tone-text-warning"), "0 agents in the warning tone");

  const six = Array.from({ length: 6 }, (_, i) => ({ name: `t${i}`, type: i % 2 ? "tcp" : "http", remote: `remote-${i}`,
    status: "active", in_bytes: 1536 * i, out_bytes: 0 }));
  await fake("/api/tunnels", 200, { tunnels: six });
  await until(async () => (await testId("live-tunnel").count()) === 5, within_ms, "six tunnels: the overview lists five");
  await testId("view-all").click();
  check(new URL(page.url()).pathname === "/tunnels" && (await testId("tunnel-row").count()) === 6, "view all shows six");
  await page.unrouteAll();

  // A reload on a view path gets the server's 404, not the page.
  const direct = await page.goto(new URL("/tunnels", base).href);
  check(direct.status() === 404 && (await page.textContent("body")) === "not found", "reload on /tunnels is 404");

  check(foreign.length === 0, `no request to another origin (${foreign.join(", ")})`);
  check(pageErrors.length === 0, `no script error on the page (${pageErrors.join("; ")})`);
  console.log("browser checks passed");
} finally {
  await browser.close();
}
