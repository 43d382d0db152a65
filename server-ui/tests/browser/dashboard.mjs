// The dashboard in a real browser: Debian's chromium driven by playwright-core against a
// running norvik-server. tests/e2e/web_ui_test.go starts the server and a test agent and
// passes, in the environment:
//   NORVIK_DASHBOARD_URL  the page, "http://127.0.0.1:PORT/"
//   NORVIK_STEPS_URL      where to POST /tunnel/add, /tunnel/remove, /server/stop, /server/start
//   NORVIK_EXPECT         JSON: agent_id, sub_domain, remotes, metrics as the API gives them
//   NORVIK_SCREENSHOTS    folder for the screenshots
//   CHROMIUM              the browser to run
// Prints one line per passed check; exits non-zero on the first failure. The same looks are
// checked in the desktop shell's engine by webengine.mjs.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { checkLooks } from "./looks.mjs";
import { checkMotion } from "./motion.mjs";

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

const policy = "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page's state with the API stubbed: what shows before, without and out of order of the
// replies. Each case loads the page afresh in a page of its own.
async function stateChecks(context) {
  const canned = (agents) => ({
    "/api/clients": [{ agent_id: "000000042", sub_domain: "web", online_secs: 5 }],
    "/api/tunnels": { tunnels: [{ name: "web", type: "http", remote: "web", status: "online", in_bytes: 10, out_bytes: 20 }] },
    "/api/metrics": { agents_online: agents, active_connections: 1, http_tunnels: 1, tcp_tunnels: 0, requests_total: 9,
      traffic_in_bytes: 10, traffic_out_bytes: 20 },
  });
  const json = (body) => ({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  const apiPath = (route) => new URL(route.request().url()).pathname;
  async function fresh(handler) {
    const page = await context.newPage();
    await page.route("**/api/**", handler);
    return page;
  }

  // A reply that comes at once shows at once, on every load, not with the next poll.
  let slowest = 0;
  for (let i = 0; i < 10; i++) {
    const page = await fresh((route) => route.fulfill(json(canned(42)[apiPath(route)])));
    await page.goto(base);
    slowest = Math.max(slowest, await until(async () => (await text(page.getByTestId("figure-agents"))) === "42", 3000,
      `load ${i + 1}: the instant first reply shows`));
    await page.close();
  }
  check(slowest <= 500, `an instant first reply shows within 500 ms on each of 10 loads (slowest ${slowest} ms)`);

  // A first reply that hangs: nothing is known, nothing claims a connection, no zeros.
  {
    const hung = [];
    const page = await fresh((route) => (apiPath(route) === "/api/metrics" ? hung.push(route) : route.fulfill(json(canned(1)[apiPath(route)]))));
    await page.goto(base);
    await until(async () => hung.length > 0, 2000, "the first metrics request hangs");
    await page.waitForTimeout(500);
    const live = page.getByTestId("live");
    check((await live.getAttribute("data-state")) === "connecting" && (await text(live)) === "连接中…",
      "while the first reply hangs the indicator says connecting");
    check((await text(page.locator(".page-heading p"))).startsWith("同步于 — "), "synced at —");
    await checkMotion(page, check, "still", "connecting");
    check((await page.locator(".figures .skeleton").count()) === 6 && (await page.locator(".figure-value").count()) === 0,
      "the figures are placeholders, not zeros");
    await page.getByTestId("nav-clients").click();
    check((await text(page.locator(".card-description"))) === "— 个已连接", "the agents count is —");
    await page.getByTestId("nav-tunnels").click();
    check((await text(page.locator(".card-description"))) === "共 — 条", "the tunnels count is —");
    await page.close();
  }

  // A first refresh that fails: the error, and "—" beside it rather than an empty server.
  {
    const page = await fresh((route) =>
      apiPath(route) === "/api/metrics" ? route.fulfill({ status: 500, body: "down" }) : route.fulfill(json(canned(1)[apiPath(route)])));
    await page.goto(base);
    const card = page.getByTestId("error-card");
    await until(async () => (await card.count()) === 1, 2000, "a failed first refresh shows the error");
    await checkLooks(page, "error", check);
    const figures = await page.locator(".figure-value").allTextContents();
    check(figures.length === 6 && figures.every((value) => value === "\u2014"), `the six figures are — (${figures.join(" ")})`);
    check((await text(page.getByTestId("live-tunnels"))) === "\u2014", "the tunnel card says —, not that there are none");
    check((await page.getByText("0 B").count()) === 0, "no 0 B anywhere");
    await page.setViewportSize({ width: 390, height: 844 });
    const clipped = await card.evaluate((el) => el.scrollWidth > el.clientWidth ||
      el.querySelector(".error-line > span").getBoundingClientRect().right > el.getBoundingClientRect().right);
    check(!clipped, "the error text fits the card on a phone");
    await shot(page, "overview-error-phone-zh");
    await page.close();
  }

  // A slow old reply that ends after a newer one was shown is dropped.
  {
    const firsts = new Set();
    let late;
    const oldDone = new Promise((resolve) => (late = resolve));
    let delayed = 0;
    const page = await fresh((route) => {
      const path = apiPath(route);
      if (firsts.has(path)) return route.fulfill(json(canned(7)[path]));
      firsts.add(path);
      setTimeout(async () => {
        await route.fulfill(json(canned(1)[path])).catch(() => {});
        if (++delayed === 3) late();
      }, 1500);
    });
    await page.goto(base);
    await page.getByTestId("refresh").click();
    await until(async () => (await text(page.getByTestId("figure-agents"))) === "7", 1000, "the newer reply shows");
    await oldDone;
    await page.waitForTimeout(300);
    check((await text(page.getByTestId("figure-agents"))) === "7", "the older reply that ends later is dropped");
    await page.close();
  }

  // After a reply the indicator counts the whole seconds since it, once a second, also past the
  // poll interval while the next replies keep it waiting.
  {
    let answered = 0;
    const page = await fresh((route) => (answered++ < 3 ? route.fulfill(json(canned(5)[apiPath(route)])) : undefined));
    await page.goto(base);
    const live = page.getByTestId("live");
    const ago = async () => Number(/^已连接 · (\d+) 秒前$/.exec(await text(live))?.[1] ?? NaN);
    await until(async () => (await ago()) === 0, 2000, "the indicator counts from 0 s at the first reply");
    const seen = [0];
    await until(async () => {
      const seconds = await ago();
      if (seconds !== seen.at(-1)) seen.push(seconds);
      return seconds >= 4;
    }, 6000, "and goes on counting while the next replies hang");
    // A sample missed on a busy machine may skip a value; a count that moved less often would skip half.
    check(seen.every((seconds, i) => i === 0 || seconds > seen[i - 1]) && seen.length >= 4,
      `one second at a time (${seen.join(", ")})`);
    await page.close();
  }

  // With less motion asked for, not even the indicator moves: its dot keeps still, connected.
  {
    const page = await fresh((route) => route.fulfill(json(canned(3)[apiPath(route)])));
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(base);
    await until(async () => (await text(page.getByTestId("figure-agents"))) === "3" &&
      (await page.getByTestId("live").getAttribute("data-state")) === "connected", 2000, "data with reduced motion");
    await checkMotion(page, check, "still", "reduced motion");
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await checkMotion(page, check, "beating", "motion allowed again");
    await page.close();
  }
}

async function shot(page, name) {
  // Let hover and highlight transitions end first.
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  console.log(`ok  screenshot ${name}.png`);
}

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
  // The browser reports what the page's policy refused here; failed API requests of the fakes
  // below are no fault of the page.
  page.on("console", (message) => {
    if (message.type() === "error" && !/Failed to load resource/.test(message.text())) pageErrors.push(message.text());
  });
  const testId = (id) => page.getByTestId(id);
  const html = page.locator("html");


  // Overview, Chinese by default, with the agent's two tunnels and the metrics.
  const landing = await page.goto(base);
  check(landing.headers()["content-security-policy"] === policy, "the page comes with its security policy");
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
  await checkMotion(page, check, "beating", "connected");
  check(/^同步于 \d{2}:\d{2}:\d{2} · /.test(await text(page.locator(".page-heading p"))), "the time of day in Chinese");
  // The per-tunnel lines read "↑ in · ↓ out"; the traffic cards point the same ways.
  const arrow = async (id) => page.locator(`.figure:has([data-testid="${id}"]) .figure-icon path`).getAttribute("d");
  check((await arrow("figure-traffic-in")).startsWith("M12 20V4") && (await arrow("figure-traffic-out")).startsWith("M12 4v16"),
    "traffic in points up and traffic out down, as on the tunnel lines");
  await checkLooks(page, "overview", check);
  await shot(page, "overview-light-zh");

  // Agents view, by in-page navigation.
  await testId("nav-clients").click();
  check(new URL(page.url()).pathname === "/clients", "the agents view is at /clients");
  await until(async () => (await testId("client-row").count()) === 1, within_ms, "one agent row");
  const row = testId("client-row");
  check((await row.getByText(expected.agent_id, { exact: true }).getAttribute("title")) === expected.agent_id,
    "the agent id with its tooltip");
  check((await row.getByText(expected.sub_domain, { exact: true }).count()) === 1, "the agent's sub-domain");
  await checkLooks(page, "clients", check);
  await shot(page, "clients-light-zh");

  // Tunnels view; a tunnel added and removed by the agent comes and goes within one poll.
  await testId("nav-tunnels").click();
  check(new URL(page.url()).pathname === "/tunnels", "the tunnels view is at /tunnels");
  check((await testId("tunnel-row").count()) === expected.remotes.length, "one row per tunnel");
  check((await testId("tunnels-table").getByText("在线").count()) === expected.remotes.length, "status online");
  await checkLooks(page, "tunnels", check);
  await shot(page, "tunnels-light-zh");
  // The bar blurs what scrolls beneath it, and only then.
  const blur = () => page.evaluate(() => getComputedStyle(document.querySelector(".topbar")).backdropFilter);
  check((await blur()) === "none", "no blur behind the bar at the top of the page");
  await page.setViewportSize({ width: 1280, height: 240 });
  await page.mouse.wheel(0, 120);
  await until(async () => (await blur()) === "blur(8px)", 1000, "the bar blurs the rows that scroll beneath it");
  await page.evaluate(() => window.scrollTo(0, 0));
  await until(async () => (await blur()) === "none", 1000, "and stops at the top again");
  await page.setViewportSize({ width: 1280, height: 900 });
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
  check(/^synced at \d{1,2}:\d{2}:\d{2}\s?[AP]M · /.test(await text(page.locator(".page-heading p"))),
    "the time of day follows the English texts, not the browser's Chinese");
  await shot(page, "overview-light-en");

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
  await checkLooks(page, "overview", check);
  await shot(page, "overview-dark-en");
  await page.getByRole("button", { name: "Language" }).click();
  await page.getByRole("menuitemradio", { name: "中文" }).click();
  await until(async () => (await text(page.locator("h1"))) === "总览", 1000, "back to Chinese");
  await shot(page, "overview-dark-zh");
  await testId("nav-clients").click();
  await until(async () => (await testId("client-row").count()) === 1, within_ms, "the agent's row in the dark");
  await checkLooks(page, "clients", check);
  await shot(page, "clients-dark-zh");
  await testId("nav-overview").click();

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
  await checkMotion(page, check, "still", "disconnected");
  check((await text(testId("figure-agents"))) === String(m.agents_online), "the last figures stay");
  check((await testId("live-tunnel").count()) === expected.remotes.length, "the last tunnels stay");
  await shot(page, "overview-error-zh");
  await testId("nav-tunnels").click();
  check((await text(testId("table-message"))).startsWith("无法连接服务端接口: "), "the table shows the error");
  await testId("nav-overview").click();
  expected = await step("/server/start");
  await until(async () => (await errorCard.count()) === 0, within_ms, "the error goes when the server is back");
  await checkMotion(page, check, "beating", "connected again");
  await until(async () => (await testId("live-tunnel").count()) === expected.remotes.length, within_ms,
    "the agent's tunnels are back");
  check((await text(testId("live"))).startsWith("已连接"), "the indicator says connected again");
  // On a page left open the indicator goes on beating at each reply, alone: the online dots keep still.
  await testId("nav-tunnels").click();
  await checkMotion(page, check, "beating", "the tunnels view left open");
  await testId("nav-overview").click();

  // Replies the real server does not give here, faked in the browser: markup in agent-chosen
  // texts, a failing endpoint, an empty server and more tunnels than the overview lists.
  const fake = async (path, status, body) =>
    page.route(`**${path}`, (route) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) }));
  const markup = '<img src="/x" onerror="window.__injected=1">';
  const many = Array.from({ length: 10 }, (_, i) => `service-${i}`);
  await fake("/api/clients", 200, [
    { agent_id: markup, sub_domain: `<b>${markup}</b>`, online_secs: 61 },
    { agent_id: "000000002", sub_domain: "", online_secs: 3600 },
    { agent_id: "000000003", sub_domain: many.join(", "), online_secs: 5 },
    // A right-to-left override that is never closed, in a name and in an id.
    { agent_id: "\u202E000000004", sub_domain: "\u202Eabc, def", online_secs: 7 },
  ]);
  await testId("nav-clients").click();
  await until(async () => (await testId("client-row").getByText(markup, { exact: true }).count()) === 1, within_ms,
    "an agent id with markup shows as text");
  check((await page.locator("#root img:not(.brand-icon)").count()) === 0 &&
    !(await page.evaluate(() => "__injected" in window)), "no markup of the agent's reaches the page");
  check((await text(testId("client-row").first().locator("td").nth(2))) === "1m 1s", "online time formatted");
  const noHttp = testId("client-row").nth(1);
  check((await text(noHttp.locator("td").first())) === "\u2014" && (await noHttp.locator("td").first().locator("button").count()) === 0 &&
    (await noHttp.locator(".badge").count()) === 0 && (await text(noHttp.locator("td").nth(2))) === "1h 0m",
    "an agent without HTTP tunnels shows — and no copy button");

  // Ten sub-domains fold to two and "+8"; the id and the online time stay in view.
  const manyRow = testId("client-row").nth(2);
  check((await text(manyRow.locator(".subdomain-badge"))) === "service-0, service-1" &&
    (await text(manyRow.getByTestId("more-names"))) === "+8", "ten sub-domains fold to two and +8");
  const fits = await page.evaluate(() => {
    const wrap = document.querySelector(".table-wrap");
    return wrap.scrollWidth <= wrap.clientWidth;
  });
  check(fits, "the agents table fits its card at desktop width");
  await manyRow.getByTestId("more-names").hover();
  await until(async () => (await text(testId("names-popup"))) === many.join(""), 1000, "hovering +8 shows all ten");
  await page.mouse.move(0, 0);
  await until(async () => (await testId("names-popup").count()) === 0, 1000, "and hides them again");
  await manyRow.getByTestId("more-names").focus();
  await until(async () => (await testId("names-popup").count()) === 1, 1000, "focusing +8 shows them too");
  await page.keyboard.press("Escape");
  await until(async () => (await testId("names-popup").count()) === 0, 1000, "Escape hides them");
  check((await manyRow.getByRole("button", { name: "复制" }).count()) === 2, "the folded list keeps its copy button");

  // Agent-chosen texts are isolated: an override inside one cannot reorder what follows it.
  const order = await testId("client-row").nth(3).evaluate((row) => {
    const [first, second] = row.querySelectorAll(".subdomain-badge bdi");
    const id = row.querySelector(".agent-id");
    const copy = id.parentElement.querySelector("button");
    return first.getBoundingClientRect().right <= second.getBoundingClientRect().left &&
      id.getBoundingClientRect().right <= copy.getBoundingClientRect().left;
  });
  check(order, "a right-to-left override stays inside its own name and id");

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

  // A reload or a bookmark of a view's path gets the page, showing that view.
  for (const [path, heading, rowId] of [["/tunnels", "隧道", "tunnel-row"], ["/clients", "客户端", "client-row"]]) {
    const direct = await page.goto(new URL(path, base).href);
    check(direct.status() === 200 && direct.headers()["content-security-policy"] === policy, `${path} answers with the page`);
    await until(async () => (await text(page.locator("h1"))) === heading && (await testId(rowId).count()) > 0, within_ms,
      `a reload of ${path} shows its view with data`);
  }

  await stateChecks(context);

  check(foreign.length === 0, `no request to another origin (${foreign.join(", ")})`);
  check(pageErrors.length === 0, `no script error on the page (${pageErrors.join("; ")})`);
  console.log("browser checks passed");
} finally {
  await browser.close();
}
