// The records of the dashboard API as the command-line client reads them back (agents, tunnels,
// metrics, the instance record) and the indented JSON in which it prints them. Called by the
// instance client, which reads the reply bodies, and by the query subcommands, which print.
//
// Reading follows one rule for every record: an object whose keys are matched exactly (other
// keys skipped, a repeated key refused, every key required) or an array of the fields in
// declared order. Errors are the JSON reader's, with line and column for text input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "norvik/protocol/json.hpp"
#include "norvik/server/admin/dashboard.hpp"
#include "norvik/server/core/metrics.hpp"

namespace norvik::server {

namespace json = protocol::json;

// Bodies of GET /api/clients, /api/tunnels and /api/metrics; only white space may follow.
json::Result<std::vector<ClientRow>> read_client_rows(std::string_view body);
json::Result<TunnelsResponse> read_tunnels_response(std::string_view body);
json::Result<MetricsSnapshot> read_metrics_snapshot(std::string_view body);
// Any one JSON text, as the instance probe reads GET /api/instance first.
json::Result<json::Value> read_json_value(std::string_view body);
// The instance record from that value. A key given twice counts with its last value; `pid`
// must fit in 32 bits. Errors carry no position.
json::Result<Instance> instance_from_value(const json::Value& value);

// Value trees for printing. The instance's keys come in ascending byte order; the others keep
// the declared order of their records.
json::Value instance_to_json_value(const Instance& instance);
json::Value to_json_value(const MetricsSnapshot& snapshot);
json::Value to_json_value(const std::vector<ClientRow>& rows);
json::Value to_json_value(const std::vector<TunnelRow>& rows);
// Sorts the members of every object in the tree by name, byte by byte.
void sort_members(json::Value& value);

// Indented JSON: two spaces per level, one member or element per line, ": " after a name,
// "[]" and "{}" for empty containers, no final line break. Texts escape the quote, the
// backslash and every control character (below U+0020, DEL, U+0080 to U+009F); everything
// else, non-ASCII text included, is written as it is.
void write_pretty(const json::Value& value, std::string& out);
// The rows as write_pretty writes them, with exactly the keys of the record.
void write_rows_pretty(const std::vector<ClientRow>& rows, std::string& out);
void write_rows_pretty(const std::vector<TunnelRow>& rows, std::string& out);

}  // namespace norvik::server
