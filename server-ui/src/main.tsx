// Entry of the dashboard: picks the language and theme, creates the store and renders the frame.
import "@fontsource-variable/montserrat/wght.css";
import "./styles.css";
import { render } from "preact";
import { App } from "./App";
import { startLocale } from "./i18n";
import { createStore } from "./store";
import { readTheme } from "./theme";

const root = document.getElementById("root");
if (root) {
  const store = createStore({ fetch: (url, init) => window.fetch(url, init), now: () => Date.now() });
  render(<App store={store} initialLocale={startLocale()} initialTheme={readTheme()} />, root);
  // Polling lasts as long as the page.
  store.startPolling();
}
