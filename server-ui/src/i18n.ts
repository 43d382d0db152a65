// The dashboard's texts in Chinese (the default) and English, the choice of language at start,
// and the lookup with {{name}} placeholders. Texts are rendered as text nodes, never as HTML,
// so the values put into the placeholders need no escaping.
import { locale_key, readPref, writePref } from "./prefs";

export const locales = ["zh-CN", "en"] as const;
export type Locale = (typeof locales)[number];
export const default_locale: Locale = "zh-CN";

type Texts = Record<string, string>;

const server: Record<Locale, Texts> = {
  "zh-CN": {
    title: "norvik",
    "nav.overview": "总览",
    "nav.clients": "客户端",
    "nav.tunnels": "隧道",
    "overview.syncedAt": "同步于 {{time}} · 每 3 秒自动刷新",
    "overview.agentsOnline": "在线 agent",
    "overview.connected": "{{n}} 个已连接",
    "overview.tunnels": "隧道",
    "overview.httpTcp": "{{http}} HTTP · {{tcp}} TCP",
    "overview.activeConnections": "活跃连接",
    "overview.trafficIn": "入站流量",
    "overview.trafficOut": "出站流量",
    "overview.httpRequests": "HTTP 请求",
    "overview.liveTunnels": "活跃隧道",
    "overview.liveTunnelsDesc": "当前服务端上的 HTTP / TCP 隧道",
    "overview.viewAll": "查看全部",
    "overview.noTunnels": "当前没有隧道。运行一个 agent 就会出现在这里。",
    "clients.description": "当前连接到本服务端的 agent",
    "clients.title": "在线 agent",
    "clients.count": "{{n}} 个已连接",
    "clients.columns.subdomain": "子域",
    "clients.columns.agentId": "Agent ID",
    "clients.columns.online": "在线时长",
    "clients.empty": "没有已连接的 agent。",
    "clients.allSubdomains": "全部子域",
    "tunnels.description": "本服务端注册的全部隧道",
    "tunnels.title": "活跃隧道",
    "tunnels.count": "共 {{n}} 条",
    "tunnels.columns.type": "类型",
    "tunnels.columns.publicEntry": "公网入口",
    "tunnels.columns.trafficIn": "入站",
    "tunnels.columns.trafficOut": "出站",
    "tunnels.columns.status": "状态",
    "tunnels.empty": "没有已注册的隧道。",
  },
  en: {
    title: "norvik",
    "nav.overview": "Overview",
    "nav.clients": "Clients",
    "nav.tunnels": "Tunnels",
    "overview.syncedAt": "synced at {{time}} · auto-refresh 3s",
    "overview.agentsOnline": "Agents online",
    "overview.connected": "{{n}} connected",
    "overview.tunnels": "Tunnels",
    "overview.httpTcp": "{{http}} http · {{tcp}} tcp",
    "overview.activeConnections": "Active connections",
    "overview.trafficIn": "Traffic in",
    "overview.trafficOut": "Traffic out",
    "overview.httpRequests": "HTTP requests",
    "overview.liveTunnels": "Live tunnels",
    "overview.liveTunnelsDesc": "Current http/tcp tunnels on this server",
    "overview.viewAll": "View all",
    "overview.noTunnels": "No tunnels right now. Run an agent to see it here.",
    "clients.description": "Agents currently connected to this server",
    "clients.title": "Online agents",
    "clients.count": "{{n}} connected",
    "clients.columns.subdomain": "Subdomain",
    "clients.columns.agentId": "Agent ID",
    "clients.columns.online": "Online",
    "clients.empty": "No agents connected.",
    "clients.allSubdomains": "All sub-domains",
    "tunnels.description": "All tunnels registered on this server",
    "tunnels.title": "Active tunnels",
    "tunnels.count": "{{n}} total",
    "tunnels.columns.type": "Type",
    "tunnels.columns.publicEntry": "Public entry",
    "tunnels.columns.trafficIn": "Traffic in",
    "tunnels.columns.trafficOut": "Traffic out",
    "tunnels.columns.status": "Status",
    "tunnels.empty": "No tunnels registered.",
  },
};

const common: Record<Locale, Texts> = {
  "zh-CN": {
    "status.online": "在线",
    "kind.http": "HTTP",
    "kind.tcp": "TCP",
    "action.refresh": "刷新",
    "action.copy": "复制",
    "action.copied": "已复制",
    "action.theme": "主题",
    "action.themeLight": "浅色",
    "action.themeDark": "深色",
    "action.themeSystem": "跟随系统",
    "action.language": "语言",
    "live.connecting": "连接中…",
    "live.connected": "已连接",
    "live.connectedAgo": "已连接 · {{seconds}} 秒前",
    "live.disconnected": "连接断开",
    "error.api": "无法连接服务端接口",
  },
  en: {
    "status.online": "Online",
    "kind.http": "HTTP",
    "kind.tcp": "TCP",
    "action.refresh": "Refresh",
    "action.copy": "Copy",
    "action.copied": "Copied",
    "action.theme": "Theme",
    "action.themeLight": "Light",
    "action.themeDark": "Dark",
    "action.themeSystem": "System",
    "action.language": "Language",
    "live.connecting": "Connecting…",
    "live.connected": "Connected",
    "live.connectedAgo": "Connected · {{seconds}}s ago",
    "live.disconnected": "Disconnected",
    "error.api": "Cannot reach the server API",
  },
};

/** The names of the languages in their own script, as the language menu lists them. */
export const locale_names: Record<Locale, string> = { "zh-CN": "中文", en: "English" };

export type Vars = Record<string, string | number>;

function lookup(locale: Locale, key: string): string | undefined {
  return server[locale][key] ?? common[locale][key];
}

/** The text of key in locale, falling back to Chinese and then to the key itself. */
export function translate(locale: Locale, key: string, vars?: Vars): string {
  const text = lookup(locale, key) ?? lookup(default_locale, key) ?? key;
  if (!vars) return text;
  return text.replace(/\{\{(\w+)\}\}/g, (whole, name: string) =>
    name in vars ? String(vars[name]) : whole,
  );
}

/** True when key has a text (in any language), e.g. to tell "kind.http" from an unknown kind. */
export function hasText(key: string): boolean {
  return lookup(default_locale, key) !== undefined;
}

export function isLocale(value: unknown): value is Locale {
  return locales.includes(value as Locale);
}

/** The stored choice when it is valid, else the browser's first language, else Chinese. */
export function pickLocale(stored: string | null, browserLanguage: string | undefined): Locale {
  if (isLocale(stored)) return stored;
  const language = (browserLanguage ?? "").toLowerCase();
  if (language.startsWith("zh")) return "zh-CN";
  if (language.startsWith("en")) return "en";
  return default_locale;
}

export function startLocale(): Locale {
  const browser = typeof navigator === "undefined" ? undefined : navigator.languages?.[0] ?? navigator.language;
  return pickLocale(readPref(locale_key), browser);
}

export function storeLocale(locale: Locale): void {
  writePref(locale_key, locale);
}
