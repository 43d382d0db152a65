// The client side of norvik-webengine-driver (server-ui/tests/webengine): one Qt WebEngine
// window, the desktop shell's engine, behind a small page-like interface. The driver must run
// on an X display (DISPLAY in env).
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

/** Starts the driver; resolves once it answers. */
export async function startWebEngine(driverPath, env = process.env) {
  const child = spawn(driverPath, [], { env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  const consoleMessages = [];
  let next = 1;
  let ended = null;
  child.on("exit", (code, signal) => {
    ended = new Error(`norvik-webengine-driver ended (${signal ?? code})`);
    for (const { reject } of waiting.values()) reject(ended);
    waiting.clear();
  });
  createInterface({ input: child.stdout }).on("line", (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return; // Qt's own chatter on standard output
    }
    if (message.event === "console") {
      consoleMessages.push(message);
      return;
    }
    const pending = waiting.get(message.id);
    if (!pending) return;
    waiting.delete(message.id);
    if (message.ok) pending.resolve(message.value);
    else pending.reject(new Error(`${pending.op}: ${message.error}`));
  });

  function send(op, fields = {}, timeoutMs = 30_000) {
    if (ended) return Promise.reject(ended);
    const id = next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`${op}: no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      const done = (fn) => (value) => {
        clearTimeout(timer);
        fn(value);
      };
      waiting.set(id, { op, resolve: done(resolve), reject: done(reject) });
      child.stdin.write(JSON.stringify({ id, op, ...fields }) + "\n");
    });
  }

  const engine = {
    pid: child.pid,
    consoleMessages,
    goto: (url) => send("load", { url }),
    /** Runs fn (a function without free variables) in the page with the JSON-able args. */
    evaluate: async (fn, ...args) => {
      const json = await send("eval", { js: `JSON.stringify((${fn})(...${JSON.stringify(args)}))` });
      return json === undefined || json === null ? undefined : JSON.parse(json);
    },
    screenshot: (path) => send("shot", { path }),
    show: () => send("show"),
    hide: () => send("hide"),
    resize: (width, height) => send("resize", { width, height }),
    async close() {
      if (ended) return;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      await send("quit", {}, 5000).catch(() => child.kill("SIGKILL"));
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
  await engine.evaluate(() => navigator.userAgent);
  return engine;
}
