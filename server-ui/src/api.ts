// The records of the dashboard API that the UI reads, and the one request helper the store uses.

export interface ClientRow {
  agent_id: string;
  sub_domain: string;
  online_secs: number;
}

export interface TunnelRow {
  name: string;
  type: string;
  remote: string;
  status: string;
  in_bytes: number;
  out_bytes: number;
}

export interface TunnelsResponse {
  tunnels: TunnelRow[];
}

export interface MetricsSnapshot {
  agents_online: number;
  active_connections: number;
  http_tunnels: number;
  tcp_tunnels: number;
  requests_total: number;
  traffic_in_bytes: number;
  traffic_out_bytes: number;
}

export const clients_url = "/api/clients";
export const tunnels_url = "/api/tunnels";
export const metrics_url = "/api/metrics";

// A server that accepts and never answers would otherwise pile up one pending request per
// poll; after this long a request counts as failed.
export const request_timeout_ms = 10_000;

export type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

/** GET url and decode its JSON body; fails with "<url>: HTTP <status>" on a non-2xx reply. */
export async function getJson(fetcher: Fetch, url: string): Promise<unknown> {
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new Error(`${url}: no answer within ${request_timeout_ms / 1000} s`)),
    request_timeout_ms,
  );
  try {
    const reply = await fetcher(url, {
      signal: controller.signal,
      cache: "no-store",
      headers: { Accept: "application/json" },
    });
    if (!reply.ok) throw new Error(`${url}: HTTP ${reply.status}`);
    return await reply.json();
  } finally {
    clearTimeout(timer);
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The views index into these records; a reply of another shape is a failed refresh rather
// than a page that breaks.
export function asClients(body: unknown): ClientRow[] {
  if (!Array.isArray(body) || !body.every(isObject)) throw new Error(`${clients_url}: unexpected reply`);
  return body as unknown as ClientRow[];
}

export function asTunnels(body: unknown): TunnelRow[] {
  if (!isObject(body) || !Array.isArray(body.tunnels) || !body.tunnels.every(isObject))
    throw new Error(`${tunnels_url}: unexpected reply`);
  return body.tunnels as unknown as TunnelRow[];
}

export function asMetrics(body: unknown): MetricsSnapshot {
  if (!isObject(body)) throw new Error(`${metrics_url}: unexpected reply`);
  return body as unknown as MetricsSnapshot;
}
