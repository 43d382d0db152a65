// What every component may read besides the store: the language with its lookup, and the theme.
import { createContext } from "preact";
import { useContext, useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import { translate, type Locale, type Vars } from "./i18n";
import type { DashboardState, Store } from "./store";
import type { ThemePref } from "./theme";

export interface Ui {
  locale: Locale;
  setLocale(locale: Locale): void;
  theme: ThemePref;
  setTheme(theme: ThemePref): void;
  store: Store;
}

export const UiContext = createContext<Ui | null>(null);

export function useUi(): Ui {
  const ui = useContext(UiContext);
  if (!ui) throw new Error("UiContext is missing");
  return ui;
}

export type Translate = (key: string, vars?: Vars) => string;

export function useT(): Translate {
  const { locale } = useUi();
  return (key, vars) => translate(locale, key, vars);
}

/**
 * The store's state; the component re-renders on every change. A change that lands between the
 * render and the subscription (a fast first reply does) is caught when subscribing, so a view
 * never keeps showing a state that the store has already left.
 */
export function useDashboard(): DashboardState {
  const { store } = useUi();
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const state = store.getState();
  const shown = useRef(state);
  shown.current = state;
  useLayoutEffect(() => {
    const check = () => {
      if (store.getState() !== shown.current) rerender(undefined);
    };
    const stop = store.subscribe(check);
    check();
    return stop;
  }, [store]);
  return state;
}

/** True while the page is hidden (a background tab, a window minimised or in the tray). */
export function usePageHidden(): boolean {
  const [hidden, setHidden] = useState(() => document.visibilityState === "hidden");
  useEffect(() => {
    const update = () => setHidden(document.visibilityState === "hidden");
    document.addEventListener("visibilitychange", update);
    update();
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return hidden;
}

/**
 * One re-render at the browser time `at` (milliseconds), for a text that changes then; none
 * while the page is hidden (showing it again re-renders at once through the hidden state).
 */
export function useRenderAt(at: number | null): void {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const hidden = usePageHidden();
  // After every render: a timer that fired a little early finds the same instant and waits
  // again for the rest.
  useEffect(() => {
    if (hidden || at === null) return;
    const timer = setTimeout(() => rerender(undefined), Math.max(0, at - Date.now()));
    return () => clearTimeout(timer);
  });
}
