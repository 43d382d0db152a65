// The agents view: one row per connected agent.
import { TableBody } from "../components/table";
import { Badge, Card, CardHeader, CopyButton, PageHeading } from "../components/ui";
import { useDashboard, useT } from "../context";
import { asText, formatDuration } from "../format";

export function Clients() {
  const t = useT();
  const { loading, error, clients } = useDashboard();
  return (
    <>
      <PageHeading title={t("nav.clients")} description={t("clients.description")} />
      <Card>
        <CardHeader title={t("clients.title")} description={t("clients.count", { n: clients.length })} />
        <div class="table-wrap">
          <table data-testid="clients-table">
            <thead>
              <tr>
                <th>{t("clients.columns.subdomain")}</th>
                <th>{t("clients.columns.agentId")}</th>
                <th>{t("clients.columns.online")}</th>
              </tr>
            </thead>
            <TableBody
              columns={3}
              loading={loading}
              error={error}
              rows={clients}
              empty={t("clients.empty")}
              row={(client, i) => (
                <tr key={`${client.agent_id}-${i}`} data-testid="client-row">
                  <td>
                    <span class="with-copy">
                      <Badge tone="success">{asText(client.sub_domain)}</Badge>
                      <CopyButton value={asText(client.sub_domain)} />
                    </span>
                  </td>
                  <td>
                    <span class="with-copy">
                      <span class="mono small ellipsis agent-id" title={asText(client.agent_id)}>
                        {asText(client.agent_id)}
                      </span>
                      <CopyButton value={asText(client.agent_id)} />
                    </span>
                  </td>
                  <td class="muted">{formatDuration(client.online_secs)}</td>
                </tr>
              )}
            />
          </table>
        </div>
      </Card>
    </>
  );
}
