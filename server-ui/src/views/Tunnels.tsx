// The tunnels view: every live tunnel with its public entry and traffic.
import { TableBody } from "../components/table";
import { Card, CardHeader, CopyButton, KindBadge, OnlineBadge, PageHeading } from "../components/ui";
import { useDashboard, useT } from "../context";
import { asText, formatBytes, unknown_text } from "../format";

export function Tunnels() {
  const t = useT();
  const { loading, error, tunnels, lastSync } = useDashboard();
  return (
    <>
      <PageHeading title={t("nav.tunnels")} description={t("tunnels.description")} />
      <Card>
        <CardHeader
          title={t("tunnels.title")}
          description={t("tunnels.count", { n: lastSync === null ? unknown_text : tunnels.length })}
        />
        <div class="table-wrap">
          <table data-testid="tunnels-table">
            <thead>
              <tr>
                <th>{t("tunnels.columns.type")}</th>
                <th>{t("tunnels.columns.publicEntry")}</th>
                <th class="right">{t("tunnels.columns.trafficIn")}</th>
                <th class="right">{t("tunnels.columns.trafficOut")}</th>
                <th>{t("tunnels.columns.status")}</th>
              </tr>
            </thead>
            <TableBody
              columns={5}
              loading={loading}
              error={error}
              rows={tunnels}
              empty={t("tunnels.empty")}
              row={(tunnel, i) => (
                <tr key={`${tunnel.type}:${tunnel.name}-${i}`} data-testid="tunnel-row">
                  <td>
                    <KindBadge type={asText(tunnel.type)} />
                  </td>
                  <td>
                    <span class="with-copy">
                      <bdi class="mono">{asText(tunnel.remote)}</bdi>
                      <CopyButton value={asText(tunnel.remote)} />
                    </span>
                  </td>
                  <td class="right tabular">{formatBytes(tunnel.in_bytes)}</td>
                  <td class="right tabular">{formatBytes(tunnel.out_bytes)}</td>
                  <td>
                    <OnlineBadge />
                  </td>
                </tr>
              )}
            />
          </table>
        </div>
      </Card>
    </>
  );
}
