import { describe, expect, it, vi } from "vitest";
import { pickLocale, translate } from "../src/i18n";
import { liveText } from "../src/live";
import { createStore, poll_interval_ms, type DashboardState } from "../src/store";

const clients = [{ agent_id: "000000001", sub_domain: "web", online_secs: 5 }];
const tunnels = { tunnels: [{ name: "web", type: "http", remote: "web.t.test", status: "active", in_bytes: 1, out_bytes: 2 }] };
const metrics = {
  agents_online: 1,
  active_connections: 0,
  http_tunnels: 1,
  tcp_tunnels: 0,
  requests_total: 3,
  traffic_in_bytes: 10,
  traffic_out_bytes: 20,
};

type Reply = { status: number; body: unknown } | Error;

// A fetch that answers each URL from a table that the test may change between refreshes.
function fakeFetch(replies: Record<string, Reply>) {
  const calls: string[] = [];
  const fetch = async (url: string) => {
    calls.push(url);
    const reply = replies[url];
    if (reply instanceof Error) throw reply;
    if (typeof reply.body === "string") return new Response(reply.body, { status: reply.status });
    return new Response(JSON.stringify(reply.body), { status: reply.status });
  };
  return { fetch, calls };
}

function healthy(): Record<string, Reply> {
  return {
    "/api/clients": { status: 200, body: clients },
    "/api/tunnels": { status: 200, body: tunnels },
    "/api/metrics": { status: 200, body: metrics },
  };
}

describe("store refresh", () => {
  const failures: { name: string; change: Record<string, Reply>; error: string }[] = [
    { name: "a non-2xx status", change: { "/api/tunnels": { status: 404, body: "not found" } }, error: "/api/tunnels: HTTP 404" },
    { name: "a network failure", change: { "/api/metrics": new TypeError("Failed to fetch") }, error: "Failed to fetch" },
    { name: "a body that is no JSON", change: { "/api/clients": { status: 200, body: "<html>" } }, error: "JSON" },
    { name: "a reply of another shape", change: { "/api/tunnels": { status: 200, body: [] } }, error: "/api/tunnels: unexpected reply" },
  ];

  it.each(failures)("keeps the last data and sets the error after $name", async ({ change, error }) => {
    const replies = healthy();
    const { fetch } = fakeFetch(replies);
    let now = 1000;
    const store = createStore({ fetch, now: () => now });
    expect(store.getState().loading).toBe(true);

    await store.refresh();
    const good: DashboardState = store.getState();
    expect(good).toEqual({ loading: false, error: null, clients, tunnels: tunnels.tunnels, metrics, lastSync: 1000 });

    Object.assign(replies, change);
    now = 4000;
    await store.refresh();
    const failed = store.getState();
    expect(failed.error).toContain(error);
    expect({ ...failed, error: null }).toEqual(good);

    Object.assign(replies, healthy());
    await store.refresh();
    expect(store.getState()).toMatchObject({ error: null, lastSync: 4000 });
  });

  it("ends loading on a first refresh that fails", async () => {
    const { fetch } = fakeFetch({ ...healthy(), "/api/clients": { status: 500, body: "x" } });
    const store = createStore({ fetch, now: () => 1 });
    await store.refresh();
    expect(store.getState()).toMatchObject({ loading: false, error: "/api/clients: HTTP 500", metrics: null, lastSync: null });
  });

  // Replies that the test releases one by one, in any order.
  function heldFetch() {
    const held: { url: string; release(body: unknown, status?: number): void }[] = [];
    const fetch = (url: string) =>
      new Promise<Response>((resolve) => {
        held.push({ url, release: (body, status = 200) => resolve(new Response(JSON.stringify(body), { status })) });
      });
    // Answers the three requests of one refresh (the n-th, from 0) with these metrics.
    const answer = async (n: number, agents: number, status = 200) => {
      for (const h of held.slice(3 * n, 3 * n + 3)) {
        if (h.url === "/api/metrics") h.release({ ...metrics, agents_online: agents }, status);
        else h.release((healthy()[h.url] as { body: unknown }).body);
      }
      await new Promise((resolve) => setTimeout(resolve, 0));
    };
    return { fetch, answer };
  }

  it.each([
    { name: "a success", status: 200 },
    { name: "a failure", status: 500 },
  ])("drops $name that ends after a later refresh was applied", async ({ status }) => {
    const { fetch, answer } = heldFetch();
    let now = 1;
    const store = createStore({ fetch, now: () => now++ });
    const older = store.refresh();
    const newer = store.refresh();
    await answer(1, 7);
    await newer;
    expect(store.getState()).toMatchObject({ error: null, metrics: { agents_online: 7 } });
    const shown = store.getState();
    await answer(0, 1, status);
    await older;
    expect(store.getState()).toBe(shown);
  });

  it("applies replies that end in the order they started", async () => {
    const { fetch, answer } = heldFetch();
    const store = createStore({ fetch, now: () => 1 });
    const first = store.refresh();
    const second = store.refresh();
    await answer(0, 1);
    await first;
    expect(store.getState().metrics?.agents_online).toBe(1);
    await answer(1, 2);
    await second;
    expect(store.getState().metrics?.agents_online).toBe(2);
  });

  it("polls at once and then every interval until stopped", async () => {
    vi.useFakeTimers();
    try {
      const { fetch, calls } = fakeFetch(healthy());
      const store = createStore({ fetch, now: () => 1 });
      const seen: number[] = [];
      store.subscribe(() => seen.push(calls.length));
      const stop = store.startPolling();
      expect(calls).toEqual(["/api/clients", "/api/tunnels", "/api/metrics"]);
      await vi.advanceTimersByTimeAsync(2 * poll_interval_ms);
      expect(calls.length).toBe(9);
      stop();
      await vi.advanceTimersByTimeAsync(2 * poll_interval_ms);
      expect(calls.length).toBe(9);
      expect(seen.length).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("connection indicator", () => {
  it.each([
    { name: "before the first reply", error: null, lastSync: null, now: 5000, text: "Connecting…", state: "connecting", next: null },
    { name: "at the first reply", error: null, lastSync: 1000, now: 1000, text: "Connected · 0s ago", state: "connected", next: 2000 },
    { name: "just under a second after it", error: null, lastSync: 1000, now: 1999, text: "Connected · 0s ago", state: "connected", next: 2000 },
    { name: "a second after it", error: null, lastSync: 1000, now: 2000, text: "Connected · 1s ago", state: "connected", next: 3000 },
    { name: "a reply long overdue", error: null, lastSync: 1000, now: 48_500, text: "Connected · 47s ago", state: "connected", next: 49_000 },
    { name: "a clock set back", error: null, lastSync: 9000, now: 4000, text: "Connected · 0s ago", state: "connected", next: 10_000 },
    { name: "a failure after replies", error: "down", lastSync: 1000, now: 2000, text: "Disconnected", state: "disconnected", next: null },
    { name: "a failed first refresh", error: "down", lastSync: null, now: 2000, text: "Disconnected", state: "disconnected", next: null },
  ])("$name: $text", ({ error, lastSync, now, text, state, next }) => {
    const live = liveText({ error, lastSync }, now);
    expect({ state: live.state, text: translate("en", live.key, live.vars), next: live.next }).toEqual({ state, text, next });
  });
});

describe("language", () => {
  it.each([
    [null, "en-US", "en"],
    [null, "fr", "zh-CN"],
    [null, "ZH-tw", "zh-CN"],
    [null, undefined, "zh-CN"],
    ["de", "en-GB", "en"],
    ["en", "zh-CN", "en"],
    ["zh-CN", "en", "zh-CN"],
  ])("stored %s with browser %s gives %s", (stored, browser, locale) => {
    expect(pickLocale(stored, browser)).toBe(locale);
  });

  it("fills placeholders as given and falls back to Chinese", () => {
    expect(translate("en", "live.connectedAgo", { seconds: 4 })).toBe("Connected · 4s ago");
    expect(translate("en", "overview.connected", { n: "<b>1</b>" })).toBe("<b>1</b> connected");
    expect(translate("en", "no.such.key")).toBe("no.such.key");
  });
});
