// The two preferences the dashboard keeps in the browser's local storage. Storage may be
// missing or refuse access (private windows, blocked cookies); the page then simply forgets.

export const locale_key = "norvik-ui-locale";
export const theme_key = "norvik-ui-theme";

export function readPref(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writePref(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Nothing to do: the choice holds for this page only.
  }
}
