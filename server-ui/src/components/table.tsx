// The body of the agents and tunnels tables: placeholders during the first load, one row with
// the error or the empty text, or the records in the API's order.
import type { ComponentChildren } from "preact";
import { AlertIcon, InboxIcon } from "../icons";
import { ErrorText, Skeleton } from "./ui";

const placeholder_rows = 5;

export function TableBody<Row>(props: {
  columns: number;
  loading: boolean;
  error: string | null;
  rows: Row[];
  empty: string;
  row(row: Row, index: number): ComponentChildren;
}) {
  const { columns, loading, error, rows } = props;
  if (loading && error === null && rows.length === 0) {
    return (
      <tbody aria-busy="true">
        {Array.from({ length: placeholder_rows }, (_, i) => (
          <tr key={i} class="placeholder-row">
            {Array.from({ length: columns }, (_, c) => (
              <td key={c}>
                <Skeleton class={c === 0 ? "bar wide" : "bar"} />
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    );
  }
  if (error !== null || rows.length === 0) {
    return (
      <tbody>
        <tr class="message-row">
          <td colSpan={columns}>
            <span class={error !== null ? "table-message error" : "table-message"} data-testid="table-message">
              {error !== null ? <AlertIcon /> : <InboxIcon />}
              <span>{error !== null ? <ErrorText error={error} /> : props.empty}</span>
            </span>
          </td>
        </tr>
      </tbody>
    );
  }
  return <tbody>{rows.map(props.row)}</tbody>;
}
