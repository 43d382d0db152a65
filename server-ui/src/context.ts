// What every component may read besides the store: the language with its lookup, and the theme.
import { createContext } from "preact";
import { useContext, useEffect, useReducer } from "preact/hooks";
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

/** The store's state; the component re-renders on every change. */
export function useDashboard(): DashboardState {
  const { store } = useUi();
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => store.subscribe(() => rerender(undefined)), [store]);
  return store.getState();
}

/** A re-render every interval milliseconds, for texts that count time. */
export function useTick(interval: number): void {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const timer = setInterval(() => rerender(undefined), interval);
    return () => clearInterval(timer);
  }, [interval]);
}
