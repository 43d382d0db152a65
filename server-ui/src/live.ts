// What the connection indicator in the top bar says, from the store's error and last sync.
import type { Vars } from "./i18n";
import type { DashboardState } from "./store";

export type LiveState = "connecting" | "connected" | "disconnected";

export interface LiveText {
  state: LiveState;
  key: string;
  vars?: Vars;
  /** The browser time at which the text changes by itself next, or null. */
  next: number | null;
}

/** Whole seconds since the last successful refresh, never below 0 (the clock may step back). */
function secondsSince(lastSync: number, now: number): number {
  return Math.max(0, Math.floor((now - lastSync) / 1000));
}

/**
 * Until the first reply nothing is known about the server, so nothing claims a connection;
 * after it the seconds since the last reply count up, the text changing at each whole second.
 */
export function liveText(state: Pick<DashboardState, "error" | "lastSync">, now: number): LiveText {
  if (state.error !== null) return { state: "disconnected", key: "live.disconnected", next: null };
  if (state.lastSync === null) return { state: "connecting", key: "live.connecting", next: null };
  const seconds = secondsSince(state.lastSync, now);
  return { state: "connected", key: "live.connectedAgo", vars: { seconds }, next: state.lastSync + (seconds + 1) * 1000 };
}
