// The frame around every view: the top bar with brand, navigation, connection indicator,
// refresh, language and theme menus, and the centred column of the current view.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ChoiceMenu, StatusDot, type Tone } from "./components/ui";
import { UiContext, useBeat, useDashboard, usePageHidden, useRenderAt, useT, useUi, type Ui } from "./context";
import { locale_names, locales, storeLocale, type Locale } from "./i18n";
import {
  GlobeIcon,
  GridIcon,
  LaptopIcon,
  MonitorIcon,
  MoonIcon,
  RefreshIcon,
  RouteIcon,
  SunIcon,
} from "./icons";
import { liveText, type LiveState } from "./live";
import { isPlainClick, navigate, usePath, type Route } from "./router";
import type { Store } from "./store";
import { applyTheme, storeTheme, watchTheme, type ThemePref } from "./theme";
import { Clients } from "./views/Clients";
import { Overview } from "./views/Overview";
import { Tunnels } from "./views/Tunnels";

const nav_items: { path: Route; key: string; icon: () => preact.JSX.Element }[] = [
  { path: "/", key: "nav.overview", icon: () => <GridIcon /> },
  { path: "/clients", key: "nav.clients", icon: () => <MonitorIcon /> },
  { path: "/tunnels", key: "nav.tunnels", icon: () => <RouteIcon /> },
];

export function App(props: { store: Store; initialLocale: Locale; initialTheme: ThemePref }) {
  const [locale, setLocaleState] = useState(props.initialLocale);
  const [theme, setThemeState] = useState(props.initialTheme);
  const themeRef = useRef(theme);
  themeRef.current = theme;

  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  useEffect(() => {
    applyTheme(theme);
  }, [theme]);

  useEffect(() => watchTheme(() => themeRef.current, setThemeState), []);

  // The style sheet holds every animation still under this class.
  const hidden = usePageHidden();
  useEffect(() => {
    document.documentElement.classList.toggle("page-hidden", hidden);
  }, [hidden]);

  // The style sheet blurs behind the bar only under this class.
  useEffect(() => {
    const update = () => document.documentElement.classList.toggle("scrolled", window.scrollY > 0);
    window.addEventListener("scroll", update, { passive: true });
    update();
    return () => window.removeEventListener("scroll", update);
  }, []);

  const ui = useMemo<Ui>(
    () => ({
      locale,
      setLocale(next) {
        storeLocale(next);
        setLocaleState(next);
      },
      theme,
      setTheme(next) {
        storeTheme(next);
        setThemeState(next);
      },
      store: props.store,
    }),
    [locale, theme, props.store],
  );

  return (
    <UiContext.Provider value={ui}>
      <TopBar />
      <main class="page">
        <CurrentView />
      </main>
    </UiContext.Provider>
  );
}

function CurrentView() {
  const path = usePath();
  if (path === "/clients") return <Clients />;
  if (path === "/tunnels") return <Tunnels />;
  return <Overview />;
}

function TopBar() {
  const t = useT();
  const ui = useUi();
  const path = usePath();
  return (
    <header class="topbar">
      <div class="topbar-inner">
        <a
          class="brand"
          href="/"
          onClick={(event) => {
            if (!isPlainClick(event)) return;
            event.preventDefault();
            navigate("/");
          }}
        >
          <img src="/icon.svg?v=6" alt="" class="brand-icon" />
          <span>{t("title")}</span>
        </a>
        <nav class="nav" aria-label={t("title")}>
          {nav_items.map((item) => {
            const active = path === item.path;
            return (
              <a
                key={item.path}
                href={item.path}
                class={active ? "nav-item active" : "nav-item"}
                aria-current={active ? "page" : undefined}
                data-testid={`nav-${item.path === "/" ? "overview" : item.path.slice(1)}`}
                onClick={(event) => {
                  if (!isPlainClick(event)) return;
                  event.preventDefault();
                  navigate(item.path);
                }}
              >
                {item.icon()}
                <span class="nav-label">{t(item.key)}</span>
              </a>
            );
          })}
        </nav>
        <div class="topbar-actions">
          <LiveIndicator />
          <button
            type="button"
            class="icon-button"
            aria-label={t("action.refresh")}
            title={t("action.refresh")}
            data-testid="refresh"
            onClick={() => void ui.store.refresh()}
          >
            <RefreshIcon />
          </button>
          <ChoiceMenu
            testId="language-menu"
            label={t("action.language")}
            icon={<GlobeIcon />}
            current={ui.locale}
            items={locales.map((value) => ({ value, label: locale_names[value] }))}
            onChoose={ui.setLocale}
          />
          <ChoiceMenu
            testId="theme-menu"
            label={t("action.theme")}
            icon={ui.theme === "dark" ? <MoonIcon /> : ui.theme === "light" ? <SunIcon /> : <LaptopIcon />}
            current={ui.theme}
            items={[
              { value: "light", label: t("action.themeLight"), icon: <SunIcon /> },
              { value: "dark", label: t("action.themeDark"), icon: <MoonIcon /> },
              { value: "system", label: t("action.themeSystem"), icon: <LaptopIcon /> },
            ]}
            onChoose={ui.setTheme}
          />
        </div>
      </div>
    </header>
  );
}

const live_tones: Record<LiveState, Tone> = {
  connecting: "muted",
  connected: "success",
  disconnected: "destructive",
};

function LiveIndicator() {
  const t = useT();
  const { error, lastSync } = useDashboard();
  const live = liveText({ error, lastSync }, Date.now());
  useRenderAt(live.next);
  const beat = useBeat(live.state === "connected" ? lastSync : null);
  return (
    <span class={`live ${live.state}`} data-testid="live" data-state={live.state}>
      {/* The one thing on the page that moves: the dot's ring beats once at each reply, so
          the pulse is the replies' own. None before the first reply, whose grey dot claims
          nothing, nor after a failed one. */}
      <StatusDot tone={live_tones[live.state]} beat={beat} />
      <span>{t(live.key, live.vars)}</span>
    </span>
  );
}
