// The three views live at their own browser paths; moving between them goes through the
// history interface, so the page (and its store) stays.
import { useEffect, useState } from "preact/hooks";

export const routes = ["/", "/clients", "/tunnels"] as const;
export type Route = (typeof routes)[number];

const listeners = new Set<() => void>();

export function currentPath(): string {
  return window.location.pathname;
}

export function navigate(path: Route): void {
  if (currentPath() !== path) window.history.pushState(null, "", path);
  for (const listener of listeners) listener();
}

export function usePath(): string {
  const [path, setPath] = useState(currentPath);
  useEffect(() => {
    const update = () => setPath(currentPath());
    listeners.add(update);
    window.addEventListener("popstate", update);
    return () => {
      listeners.delete(update);
      window.removeEventListener("popstate", update);
    };
  }, []);
  return path;
}

/** A click that the page handles itself: plain left click without a modifier. */
export function isPlainClick(event: MouseEvent): boolean {
  return event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey;
}
