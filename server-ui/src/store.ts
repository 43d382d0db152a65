// The one client-side store that every view reads: the last data of the dashboard API, whether
// the first refresh is still running, and the error of the last failed refresh.
import {
  asClients,
  asMetrics,
  asTunnels,
  clients_url,
  getJson,
  metrics_url,
  tunnels_url,
  type ClientRow,
  type Fetch,
  type MetricsSnapshot,
  type TunnelRow,
} from "./api";

export interface DashboardState {
  loading: boolean;
  error: string | null;
  clients: ClientRow[];
  tunnels: TunnelRow[];
  metrics: MetricsSnapshot | null;
  lastSync: number | null;
}

export const poll_interval_ms = 3000;

export const initial_state: DashboardState = {
  loading: true,
  error: null,
  clients: [],
  tunnels: [],
  metrics: null,
  lastSync: null,
};

export interface StoreDeps {
  fetch: Fetch;
  now: () => number;
}

export interface Store {
  getState(): DashboardState;
  subscribe(listener: () => void): () => void;
  refresh(): Promise<void>;
  /** One refresh now, then one per poll interval; returns the function that stops it. */
  startPolling(): () => void;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export function createStore(deps: StoreDeps): Store {
  let state = initial_state;
  const listeners = new Set<() => void>();

  function update(patch: Partial<DashboardState>) {
    state = { ...state, ...patch };
    for (const listener of listeners) listener();
  }

  // Refreshes may overlap when the server is slow. Each is numbered as it starts; one that ends
  // after a later one was applied would show older data (or an older failure) as the current
  // state, so it is dropped.
  let started = 0;
  let applied = 0;
  function applyIfNewest(number: number, patch: Partial<DashboardState>) {
    if (number < applied) return;
    applied = number;
    update(patch);
  }

  async function refresh() {
    const number = ++started;
    try {
      const [clients, tunnels, metrics] = await Promise.all([
        getJson(deps.fetch, clients_url).then(asClients),
        getJson(deps.fetch, tunnels_url).then(asTunnels),
        getJson(deps.fetch, metrics_url).then(asMetrics),
      ]);
      applyIfNewest(number, { clients, tunnels, metrics, lastSync: deps.now(), loading: false, error: null });
    } catch (error) {
      applyIfNewest(number, { error: errorText(error), loading: false });
    }
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refresh,
    startPolling() {
      void refresh();
      const timer = setInterval(() => void refresh(), poll_interval_ms);
      return () => clearInterval(timer);
    },
  };
}
