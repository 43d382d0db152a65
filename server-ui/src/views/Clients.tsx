// The agents view: one row per connected agent.
import { TableBody } from "../components/table";
import { Card, CardHeader, CopyButton, PageHeading, SubDomains } from "../components/ui";
import { useDashboard, useT } from "../context";
import { asText, formatDuration, unknown_text } from "../format";

export function Clients() {
  const t = useT();
  const { loading, error, clients, lastSync } = useDashboard();
  return (
    <>
      <PageHeading title={t("nav.clients")} description={t("clients.description")} />
      <Card>
        <CardHeader
          title={t("clients.title")}
          description={t("clients.count", { n: lastSync === null ? unknown_text : clients.length })}
        />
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
                    <SubDomains value={asText(client.sub_domain)} />
                  </td>
                  <td>
                    <span class="with-copy">
                      <bdi class="mono small ellipsis agent-id" title={asText(client.agent_id)}>
                        {asText(client.agent_id)}
                      </bdi>
                      <CopyButton value={asText(client.agent_id)} />
                    </span>
                  </td>
                  <td class="muted nowrap">{formatDuration(client.online_secs)}</td>
                </tr>
              )}
            />
          </table>
        </div>
      </Card>
    </>
  );
}
