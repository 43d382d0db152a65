// The overview: six figures from the metrics and the first live tunnels.
import { Card, CardHeader, CopyButton, ErrorText, KindBadge, PageHeading, Skeleton } from "../components/ui";
import { useDashboard, useT, useUi } from "../context";
import { asText, formatBytes, unknown_text as unknown } from "../format";
import { ActivityIcon, AlertIcon, ArrowDownIcon, ArrowUpIcon, ChartIcon, InboxIcon, RouteIcon, UsersIcon } from "../icons";
import { navigate } from "../router";
import type { ComponentChildren } from "preact";

export const overview_tunnel_limit = 5;

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function Figure(props: {
  label: string;
  icon: ComponentChildren;
  value: string;
  hint?: string;
  tone?: "success" | "warning";
  testId: string;
}) {
  return (
    <Card class="figure">
      <div class="figure-top">
        <span class="figure-label">{props.label}</span>
        <span class="figure-icon">{props.icon}</span>
      </div>
      <div class={props.tone ? `figure-value tone-text-${props.tone}` : "figure-value"} data-testid={props.testId}>
        {props.value}
      </div>
      {props.hint !== undefined && <div class="figure-hint">{props.hint}</div>}
    </Card>
  );
}

export function Overview() {
  const t = useT();
  const { locale } = useUi();
  const { loading, error, metrics, tunnels, clients, lastSync } = useDashboard();
  const synced = lastSync === null ? unknown : new Date(lastSync).toLocaleTimeString(locale);
  const waiting = loading && metrics === null;
  // Before the first successful refresh nothing is known: a failed first refresh shows "—"
  // beside its error, never figures of an empty server.
  const known = metrics !== null;
  const figure = (value: string) => (known ? value : unknown);
  const agents = count(metrics?.agents_online);
  const http = count(metrics?.http_tunnels);
  const tcp = count(metrics?.tcp_tunnels);

  return (
    <>
      <PageHeading title={t("nav.overview")} description={t("overview.syncedAt", { time: synced })} />
      {error !== null && (
        <Card class="error-card">
          <p class="error-line" data-testid="error-card" role="alert">
            <AlertIcon />
            <span>
              <ErrorText error={error} />
            </span>
          </p>
        </Card>
      )}
      <div class="figures" aria-busy={waiting}>
        {waiting ? (
          Array.from({ length: 6 }, (_, i) => <Skeleton key={i} class="figure-placeholder" />)
        ) : (
          <>
            <Figure
              testId="figure-agents"
              label={t("overview.agentsOnline")}
              icon={<UsersIcon />}
              value={figure(String(agents))}
              tone={known ? (agents === 0 ? "warning" : "success") : undefined}
              hint={t("overview.connected", { n: figure(String(clients.length)) })}
            />
            <Figure
              testId="figure-tunnels"
              label={t("overview.tunnels")}
              icon={<RouteIcon />}
              value={figure(String(http + tcp))}
              hint={t("overview.httpTcp", { http: figure(String(http)), tcp: figure(String(tcp)) })}
            />
            <Figure
              testId="figure-connections"
              label={t("overview.activeConnections")}
              icon={<ActivityIcon />}
              value={figure(String(count(metrics?.active_connections)))}
            />
            <Figure
              testId="figure-traffic-in"
              label={t("overview.trafficIn")}
              icon={<ArrowUpIcon />}
              value={figure(formatBytes(metrics?.traffic_in_bytes))}
            />
            <Figure
              testId="figure-traffic-out"
              label={t("overview.trafficOut")}
              icon={<ArrowDownIcon />}
              value={figure(formatBytes(metrics?.traffic_out_bytes))}
            />
            <Figure
              testId="figure-requests"
              label={t("overview.httpRequests")}
              icon={<ChartIcon />}
              value={figure(String(count(metrics?.requests_total)))}
            />
          </>
        )}
      </div>
      <Card>
        <CardHeader title={t("overview.liveTunnels")} description={t("overview.liveTunnelsDesc")} />
        <div class="live-tunnels" data-testid="live-tunnels">
          {waiting ? (
            Array.from({ length: 3 }, (_, i) => <Skeleton key={i} class="line-placeholder" />)
          ) : !known ? (
            <p class="muted empty-line">{unknown}</p>
          ) : tunnels.length === 0 ? (
            <p class="muted empty-line">
              <InboxIcon />
              <span>{t("overview.noTunnels")}</span>
            </p>
          ) : (
            <>
              <ul class="tunnel-list">
                {tunnels.slice(0, overview_tunnel_limit).map((tunnel, i) => (
                  <li key={`${tunnel.type}:${tunnel.name}-${i}`} class="tunnel-line" data-testid="live-tunnel">
                    <KindBadge type={asText(tunnel.type)} />
                    <bdi class="mono remote">{asText(tunnel.remote)}</bdi>
                    <CopyButton value={asText(tunnel.remote)} />
                    <span class="traffic figures-text">
                      {"↑ "}
                      {formatBytes(tunnel.in_bytes)}
                      {" · ↓ "}
                      {formatBytes(tunnel.out_bytes)}
                    </span>
                  </li>
                ))}
              </ul>
              {tunnels.length > overview_tunnel_limit && (
                <button type="button" class="link-button" data-testid="view-all" onClick={() => navigate("/tunnels")}>
                  {t("overview.viewAll")}
                </button>
              )}
            </>
          )}
        </div>
      </Card>
    </>
  );
}
