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

/** How many frames one beat of the connection indicator's ring has, and how long each shows. */
export const beat_frames = 4;
const beat_frame_ms = 180;
const less_motion = "(prefers-reduced-motion: reduce)";

/**
 * One beat each time `at` changes to a time (a reply came): the frame of the beat to show, 1 to
 * beat_frames, then 0 between beats. Stepped by timers rather than by a CSS animation, because
 * while any animation runs the browser composites a frame for every screen refresh, however
 * little it changes; this way a beat is a handful of frames. None while the page is hidden (a
 * beat under way ends as it hides, and one comes as it shows again), or for those who ask for
 * less motion.
 */
export function useBeat(at: number | null): number {
  const [frame, setFrame] = useState(0);
  const hidden = usePageHidden();
  useEffect(() => {
    if (at === null || hidden || window.matchMedia(less_motion).matches) return;
    let next = 1;
    let timer = 0;
    const show = () => {
      setFrame(next <= beat_frames ? next : 0);
      if (next++ <= beat_frames) timer = window.setTimeout(show, beat_frame_ms);
    };
    show();
    return () => {
      clearTimeout(timer);
      setFrame(0);
    };
  }, [at, hidden]);
  return frame;
}
