// Checks that the page looks as its theme says, in any engine: a few computed colours compared
// with the theme's own values (read from the style sheet's source, so a colour that an engine
// cannot parse shows up as a wrong one), and the contrast of text on its background. Used by
// dashboard.mjs (chromium) and webengine.mjs (the desktop shell's Qt WebEngine); `page` is
// anything with evaluate(fn, arg), fn running in the page.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const styles = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "styles.css");

/** The custom properties of the light set (:root) and the dark one (.dark), unresolved. */
export function themeSets(css = readFileSync(styles, "utf8")) {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const block = (selector) => {
    const start = text.indexOf(`${selector} {`);
    if (start < 0) throw new Error(`the style sheet has no ${selector} block`);
    const body = text.slice(text.indexOf("{", start) + 1, text.indexOf("}", start));
    return Object.fromEntries(
      [...body.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1], m[2].replace(/\s+/g, " ").trim()]),
    );
  };
  const light = block(":root");
  return { light, dark: { ...light, ...block(".dark") } };
}

/** "oklch(62% .15 152)" or "oklch(100% 0 0 / 10%)" as sRGB bytes and alpha (0..1), clipped. */
export function oklchToRgba(value) {
  const m = /^oklch\(\s*([\d.]+)(%?)\s+([\d.]+)\s+([\d.]+)\s*(?:\/\s*([\d.]+)(%?))?\s*\)$/.exec(value);
  if (!m) throw new Error(`not an oklch colour: ${value}`);
  const L = Number(m[1]) / (m[2] ? 100 : 1);
  const C = Number(m[3]);
  const h = (Number(m[4]) * Math.PI) / 180;
  const alpha = m[5] === undefined ? 1 : Number(m[5]) / (m[6] ? 100 : 1);
  const a = C * Math.cos(h);
  const b = C * Math.sin(h);
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const mm = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const linear = [
    4.0767416621 * l - 3.3077115913 * mm + 0.2309699292 * s,
    -1.2684380046 * l + 2.6097574011 * mm - 0.3413193965 * s,
    -0.0041960863 * l - 0.7034186147 * mm + 1.707614701 * s,
  ];
  const gamma = (v) => (v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055);
  return [...linear.map((v) => Math.round(Math.min(1, Math.max(0, gamma(v))) * 255)), alpha];
}

/** The colour of property `name` in a set, following var() references. */
export function themeColour(set, name) {
  let value = set[name];
  for (let i = 0; value && value.startsWith("var(") && i < 5; i++) value = set[value.slice(4, -1).trim()];
  if (!value) throw new Error(`the theme has no ${name}`);
  return oklchToRgba(value);
}

const over = ([r, g, b, a], [R, G, B]) => [
  Math.round(r * a + R * (1 - a)),
  Math.round(g * a + G * (1 - a)),
  Math.round(b * a + B * (1 - a)),
];

/**
 * Runs in the page (and in an engine as old as Chrome 102): measures what `request` names.
 * colours: [{name, selector, property, base}] → the element's colour painted over `base` (a CSS
 * colour, or nothing) as sRGB bytes, or null for a colour that the engine does not know. texts:
 * [selector] → the contrast of the first visible match's text on what lies behind it. Colours
 * are painted on a one-pixel canvas, so every engine turns its own notation into the same bytes.
 */
function measurePage(request) {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const paint = (layers) => {
    ctx.clearRect(0, 0, 1, 1);
    for (const css of layers) {
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
    }
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const known = (css) => {
    ctx.fillStyle = "#010203";
    ctx.fillStyle = css;
    return ctx.fillStyle !== "#010203";
  };
  const visible = (el) => {
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const find = (selector) => Array.from(document.querySelectorAll(selector)).find(visible) || null;
  const luminance = (rgb) => {
    const c = rgb.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const result = { colours: {}, contrast: [], missing: [] };
  for (const c of request.colours) {
    const el = find(c.selector);
    if (!el) {
      result.missing.push(c.selector);
      continue;
    }
    const value = getComputedStyle(el)[c.property];
    result.colours[c.name] = { value, rgb: known(value) ? paint(c.base ? [c.base, value] : [value]) : null };
  }
  for (const selector of request.texts) {
    const el = find(selector);
    if (!el) {
      result.missing.push(selector);
      continue;
    }
    // Behind the text: the canvas (white), then the background colours from the root down.
    const layers = ["#fff"];
    for (let node = el; node; node = node.parentElement) layers.splice(1, 0, getComputedStyle(node).backgroundColor);
    const bg = paint(layers);
    const fg = paint(layers.concat([getComputedStyle(el).color]));
    const [hi, lo] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
    result.contrast.push({ selector, ratio: (hi + 0.05) / (lo + 0.05), fg, bg });
  }
  return result;
}

const hex = ([r, g, b]) => "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("");

// The elements whose colours the theme fixes, and what each one's colour is composed over. The
// status dot is checked in the connected state, whose green every engine shows alike (the red
// lies outside sRGB, and engines bring it in differently).
const colour_checks = [
  { name: "body text", selector: "body", property: "color", theme: "--foreground" },
  { name: "page background", selector: "body", property: "backgroundColor", theme: "--background" },
  { name: "card border", selector: ".card:not(.error-card)", property: "borderTopColor", theme: "--border", base: "--card" },
  { name: "status dot", selector: '[data-testid="live"][data-state="connected"] .dot', property: "backgroundColor",
    theme: "--success", connected: true },
];

/** Texts of each view whose contrast is checked; every one must be on the page. */
export const contrast_texts = {
  overview: ["h1", ".page-heading p", ".nav-item:not(.active)", ".nav-item.active", '[data-testid="live"] > span:last-child',
    ".figure-label", ".figure-hint", '[data-testid="figure-agents"]', ".card-description", ".badge.tone-success",
    ".badge.tone-warning", ".remote", ".traffic"],
  clients: ["th", ".subdomain-badge", ".agent-id", "td.muted"],
  tunnels: ["th", ".badge.tone-success", ".status-badge", "td.right"],
  error: [".error-line"],
};

/**
 * Measures `view` and checks it against the theme of the page's current scheme; check(ok, what)
 * records each result.
 */
export async function checkLooks(page, view, check, texts = contrast_texts[view]) {
  const [dark, state] = await page.evaluate(() => [document.documentElement.classList.contains("dark"),
    document.querySelector('[data-testid="live"]').getAttribute("data-state")]);
  const scheme = dark ? "dark" : "light";
  const set = themeSets()[scheme];
  const checks = colour_checks.filter((colour) => !colour.connected || state === "connected");
  const colours = checks.map((colour) => ({ ...colour, base: colour.base && hex(themeColour(set, colour.base)) }));
  const seen = await page.evaluate(measurePage, { colours, texts });
  check(seen.missing.length === 0, `${view} (${scheme}): every measured element is on the page ${seen.missing.join(", ")}`);
  for (const colour of checks) {
    const want = themeColour(set, colour.theme);
    const wantRgb = colour.base ? over(want, themeColour(set, colour.base)) : want.slice(0, 3);
    const got = seen.colours[colour.name];
    const near = got?.rgb && got.rgb.slice(0, 3).every((v, i) => Math.abs(v - wantRgb[i]) <= 3);
    check(near, `${view} (${scheme}): ${colour.name} is ${hex(wantRgb)} as the theme says (computed ${got?.value}, ` +
      `painted ${got?.rgb ? hex(got.rgb) : "nothing"})`);
  }
  for (const { selector, ratio, fg, bg } of seen.contrast)
    check(ratio >= 4.5, `${view} (${scheme}): ${selector} ${hex(fg)} on ${hex(bg)} at ${ratio.toFixed(2)}:1, at least 4.5:1`);
}
