// The dashboard in the desktop shell's engine: Qt 6 WebEngine (a Chromium 102 core) in a visible
// window of norvik-webengine-driver, against a running norvik-server with a test agent.
// tests/e2e/web_ui_test.go starts them and passes, in the environment:
//   NORVIK_DASHBOARD_URL     the page, "http://127.0.0.1:PORT/"
//   NORVIK_WEBENGINE_DRIVER  the driver program; DISPLAY its X display
//   NORVIK_SCREENSHOTS       folder for the screenshots
// Prints one line per passed check; exits non-zero on the first failure.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { checkLooks, contrast_texts } from "./looks.mjs";
import { checkMotion } from "./motion.mjs";
import { startWebEngine } from "./webengine-driver.mjs";

const base = process.env.NORVIK_DASHBOARD_URL;
const shots = process.env.NORVIK_SCREENSHOTS;
mkdirSync(shots, { recursive: true });

// One polling period, plus time for the three requests and a render.
const within_ms = 4500;

function check(ok, what) {
  if (!ok) throw new Error(`check failed: ${what}`);
  console.log(`ok  ${what}`);
}

async function until(fn, ms, what) {
  const start = Date.now();
  for (;;) {
    if (await fn()) {
      console.log(`ok  ${what} (${Date.now() - start} ms)`);
      return;
    }
    if (Date.now() - start > ms) throw new Error(`timed out after ${ms} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const engine = await startWebEngine(process.env.NORVIK_WEBENGINE_DRIVER);
try {
  const agent = await engine.evaluate(() => navigator.userAgent);
  console.log(`    engine: ${agent}`);
  const count = (selector) => engine.evaluate((s) => document.querySelectorAll(s).length, selector);
  const live = () => engine.evaluate(() => document.querySelector('[data-testid="live"]')?.getAttribute("data-state"));

  async function shot(name) {
    await new Promise((resolve) => setTimeout(resolve, 300));
    await engine.screenshot(join(shots, `${name}.png`));
    console.log(`ok  screenshot ${name}.png`);
  }

  const views = [
    { path: "/", view: "overview", rows: '[data-testid="live-tunnel"]' },
    // The deep link loads the page on this view, as a bookmark would.
    { path: "/clients", view: "clients", rows: '[data-testid="client-row"]', more: [".more-names"] },
    { path: "/tunnels", view: "tunnels", rows: '[data-testid="tunnel-row"]' },
  ];
  for (const theme of ["light", "dark"]) {
    await engine.goto(base);
    await engine.evaluate((value) => localStorage.setItem("norvik-ui-theme", value), theme);
    for (const { path, view, rows, more = [] } of views) {
      await engine.goto(new URL(path, base).href);
      await until(async () => (await count(rows)) > 0 && (await live()) === "connected", within_ms,
        `${path} (${theme}) shows its view with data`);
      check((await engine.evaluate(() => document.documentElement.classList.contains("dark"))) === (theme === "dark"),
        `${path} is ${theme}`);
      await checkLooks(engine, view, check, contrast_texts[view].concat(more));
      if (view !== "tunnels") await shot(`webengine-${view}-${theme}`);
    }
  }

  // At rest only the indicator's dot moves, a beat at each reply; a hidden window holds it.
  await checkMotion(engine, check, "beating", "connected and visible");
  await engine.hide();
  await until(() => engine.evaluate(() => document.visibilityState === "hidden" &&
    document.documentElement.classList.contains("page-hidden")), 2000, "a hidden window hides the page");
  await checkMotion(engine, check, "held", "hidden");
  await engine.show();
  await until(() => engine.evaluate(() => document.visibilityState === "visible" &&
    !document.documentElement.classList.contains("page-hidden")), 2000, "and shows it again");
  await checkMotion(engine, check, "beating", "visible again");

  // The indicator counts the seconds since the last reply here too.
  const liveText = () => engine.evaluate(() => document.querySelector('[data-testid="live"]').textContent);
  const counted = await liveText();
  check(/^(已连接 · \d+ 秒前|Connected · \d+s ago)$/.test(counted), `the indicator counts seconds (${counted})`);
  await until(async () => (await liveText()) !== counted, 2000, "and its count moves on");

  const errors = engine.consoleMessages.filter((m) => m.level === "error");
  check(errors.length === 0, `no error on the page's console, no refusal by its policy (${errors.map((m) => m.message).join("; ")})`);
  console.log("webengine checks passed");
} finally {
  await engine.close();
}
