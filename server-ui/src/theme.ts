// Light, dark or system colour theme: the same key and rules as the pre-paint script
// (public/theme.js), which has already set the class before this code runs.
import { readPref, theme_key, writePref } from "./prefs";

export const theme_prefs = ["light", "dark", "system"] as const;
export type ThemePref = (typeof theme_prefs)[number];
export const default_theme: ThemePref = "system";

const dark_query = "(prefers-color-scheme: dark)";
const switching_class = "theme-switching";

export function toThemePref(value: string | null): ThemePref {
  return theme_prefs.includes(value as ThemePref) ? (value as ThemePref) : default_theme;
}

export function isDark(pref: ThemePref, systemDark: boolean): boolean {
  return pref === "dark" || (pref === "system" && systemDark);
}

export function readTheme(): ThemePref {
  return toThemePref(readPref(theme_key));
}

export function storeTheme(pref: ThemePref): void {
  writePref(theme_key, pref);
}

function systemPrefersDark(): boolean {
  try {
    return window.matchMedia(dark_query).matches;
  } catch {
    return false;
  }
}

/** Sets the class and colour scheme for pref, with every CSS transition off for the switch. */
export function applyTheme(pref: ThemePref): void {
  const root = document.documentElement;
  const dark = isDark(pref, systemPrefersDark());
  if (root.classList.contains("dark") === dark && root.style.colorScheme === (dark ? "dark" : "light"))
    return;
  // The style sheet turns every transition off under this class (the page's policy allows no
  // style element of its own).
  root.classList.add(switching_class);
  root.classList.toggle("dark", dark);
  root.style.colorScheme = dark ? "dark" : "light";
  // Styles must be computed with transitions off before they come back.
  void window.getComputedStyle(root).color;
  requestAnimationFrame(() => requestAnimationFrame(() => root.classList.remove(switching_class)));
}

/**
 * Calls onChange when another page of this origin stores a new theme, and re-applies the
 * current one when the system's preference changes. Returns the function that stops both.
 */
export function watchTheme(current: () => ThemePref, onStored: (pref: ThemePref) => void): () => void {
  const query = window.matchMedia(dark_query);
  const onSystem = () => {
    if (current() === "system") applyTheme("system");
  };
  const onStorage = (event: StorageEvent) => {
    if (event.key === theme_key || event.key === null) onStored(readTheme());
  };
  query.addEventListener("change", onSystem);
  window.addEventListener("storage", onStorage);
  return () => {
    query.removeEventListener("change", onSystem);
    window.removeEventListener("storage", onStorage);
  };
}
