#include "norvik/server/admin/api_records.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

namespace norvik::server {
namespace {

using json::Number;
using json::Reader;
using json::Value;

// ---- scalars ----

// A number as an unsigned field of at most `max`: negative integers are invalid values,
// fractions and numbers beyond 64 bits are of the wrong type.
std::expected<std::uint64_t, std::string> unsigned_in_range(const Number& n, std::uint64_t max,
                                                            std::string_view expected) {
    switch (n.kind) {
        case Number::Kind::unsigned_int:
            if (n.u <= max) return n.u;
            return std::unexpected(json::invalid_value(n.describe(), expected));
        case Number::Kind::negative_int:
            return std::unexpected(json::invalid_value(n.describe(), expected));
        case Number::Kind::floating:
            break;
    }
    return std::unexpected(json::invalid_type(n.describe(), expected));
}

json::Result<void> read_into(Reader& r, std::string& out) {
    auto text = r.read_text();
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
}

json::Result<void> read_into(Reader& r, std::uint64_t& out) {
    auto c = r.peek();
    if (!c) return std::unexpected(r.error_next("EOF while parsing a value"));
    if (*c != '-' && (*c < '0' || *c > '9')) return std::unexpected(r.invalid_type_here("u64"));
    auto number = r.read_number_token();
    if (!number) return std::unexpected(std::move(number.error()));
    auto value = unsigned_in_range(*number, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!value) return std::unexpected(r.error_here(std::move(value.error())));
    out = *value;
    return {};
}

// ---- records read from text ----

template <class T>
struct Field {
    std::string_view key;
    json::Result<void> (*read)(Reader&, T&);
};

template <class T>
struct RecordShape {
    std::string_view expecting;  // "struct ClientRow": the record in invalid-type errors
    std::span<const Field<T>> fields;

    std::string sequence_expecting() const {
        return fmt::format("{} with {} element{}", expecting, fields.size(),
                           fields.size() == 1 ? "" : "s");
    }
};

constexpr std::size_t max_fields = 8;

// A record's reader stopped with `result`; a semantic error (without a position) surfaces where
// the reader stands after it tried to close the container, as success does.
template <class T, class End>
json::Result<T> finish(Reader& r, json::Result<T> result, End end) {
    if (result) {
        if (auto closed = end(); !closed) return std::unexpected(std::move(closed.error()));
        return result;
    }
    if (result.error().positioned) return result;
    (void)end();
    return std::unexpected(r.place(std::move(result.error())));
}

template <class T>
json::Result<T> read_record_object(Reader& r, const RecordShape<T>& shape) {
    T out{};
    std::bitset<max_fields> seen;
    bool first = true;
    std::string key;
    for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto field = std::find_if(shape.fields.begin(), shape.fields.end(),
                                  [&](const auto& f) { return f.key == key; });
        if (auto colon = r.expect_colon(); !colon) return std::unexpected(colon.error());
        if (field == shape.fields.end()) {
            if (auto skipped = r.skip_value(); !skipped) return std::unexpected(skipped.error());
            continue;
        }
        auto index = static_cast<std::size_t>(field - shape.fields.begin());
        if (seen[index]) return json::fail(json::duplicate_field(key));
        if (auto read = field->read(r, out); !read) return std::unexpected(read.error());
        seen[index] = true;
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!seen[i]) return json::fail(json::missing_field(shape.fields[i].key));
    }
    return out;
}

template <class T>
json::Result<T> read_record_array(Reader& r, const RecordShape<T>& shape) {
    T out{};
    bool first = true;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return json::fail(json::invalid_length(i, shape.sequence_expecting()));
        if (auto read = shape.fields[i].read(r, out); !read) return std::unexpected(read.error());
    }
    return out;
}

template <class T>
json::Result<T> read_record(Reader& r, const RecordShape<T>& shape) {
    auto c = r.peek();
    if (!c) return std::unexpected(r.error_next("EOF while parsing a value"));
    if (*c != '[' && *c != '{') return std::unexpected(r.invalid_type_here(shape.expecting));
    if (auto entered = r.enter(); !entered) return std::unexpected(entered.error());
    r.bump();
    auto result = *c == '['
                      ? finish(r, read_record_array(r, shape), [&] { return r.end_array(); })
                      : finish(r, read_record_object(r, shape), [&] { return r.end_object(); });
    r.leave();
    return result;
}

template <class T>
json::Result<std::vector<T>> read_list(Reader& r, const RecordShape<T>& shape) {
    auto c = r.peek();
    if (!c) return std::unexpected(r.error_next("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(r.invalid_type_here("a sequence"));
    if (auto entered = r.enter(); !entered) return std::unexpected(entered.error());
    r.bump();
    std::vector<T> rows;
    bool first = true;
    json::Result<std::vector<T>> result;
    for (;;) {
        auto more = r.next_element(first);
        if (!more) {
            result = std::unexpected(std::move(more.error()));
            break;
        }
        if (!*more) {
            result = finish(r, json::Result<std::vector<T>>(std::move(rows)),
                            [&] { return r.end_array(); });
            break;
        }
        auto row = read_record(r, shape);
        if (!row) {
            result = std::unexpected(std::move(row.error()));
            break;
        }
        rows.push_back(std::move(*row));
    }
    r.leave();
    return result;
}

const Field<ClientRow> client_fields[] = {
    {"agent_id", [](Reader& r, ClientRow& row) { return read_into(r, row.agent_id); }},
    {"sub_domain", [](Reader& r, ClientRow& row) { return read_into(r, row.sub_domain); }},
    {"online_secs", [](Reader& r, ClientRow& row) { return read_into(r, row.online_secs); }},
};
const RecordShape<ClientRow> client_shape{"struct ClientRow", client_fields};

const Field<TunnelRow> tunnel_fields[] = {
    {"name", [](Reader& r, TunnelRow& row) { return read_into(r, row.name); }},
    {"type", [](Reader& r, TunnelRow& row) { return read_into(r, row.type); }},
    {"remote", [](Reader& r, TunnelRow& row) { return read_into(r, row.remote); }},
    {"status", [](Reader& r, TunnelRow& row) { return read_into(r, row.status); }},
    {"in_bytes", [](Reader& r, TunnelRow& row) { return read_into(r, row.in_bytes); }},
    {"out_bytes", [](Reader& r, TunnelRow& row) { return read_into(r, row.out_bytes); }},
};
const RecordShape<TunnelRow> tunnel_shape{"struct TunnelRow", tunnel_fields};

const Field<TunnelsResponse> tunnels_response_fields[] = {
    {"tunnels",
     [](Reader& r, TunnelsResponse& response) -> json::Result<void> {
         auto rows = read_list(r, tunnel_shape);
         if (!rows) return std::unexpected(std::move(rows.error()));
         response.tunnels = std::move(*rows);
         return {};
     }},
};
const RecordShape<TunnelsResponse> tunnels_response_shape{"struct TunnelsResponse",
                                                          tunnels_response_fields};

using Snapshot = MetricsSnapshot;
const Field<Snapshot> metrics_fields[] = {
    {"agents_online", [](Reader& r, Snapshot& m) { return read_into(r, m.agents_online); }},
    {"active_connections",
     [](Reader& r, Snapshot& m) { return read_into(r, m.active_connections); }},
    {"http_tunnels", [](Reader& r, Snapshot& m) { return read_into(r, m.http_tunnels); }},
    {"tcp_tunnels", [](Reader& r, Snapshot& m) { return read_into(r, m.tcp_tunnels); }},
    {"requests_total", [](Reader& r, Snapshot& m) { return read_into(r, m.requests_total); }},
    {"traffic_in_bytes", [](Reader& r, Snapshot& m) { return read_into(r, m.traffic_in_bytes); }},
    {"traffic_out_bytes", [](Reader& r, Snapshot& m) { return read_into(r, m.traffic_out_bytes); }},
};
const RecordShape<Snapshot> metrics_shape{"struct MetricsSnapshot", metrics_fields};

// Reads the whole body with `read`; only white space may follow the value.
template <class Read>
auto read_body(std::string_view body, Read read) -> decltype(read(std::declval<Reader&>())) {
    Reader r(body);
    auto result = read(r);
    if (!result) {
        if (!result.error().positioned) return std::unexpected(r.place(std::move(result.error())));
        return result;
    }
    if (auto end = r.end_of_input(); !end) return std::unexpected(std::move(end.error()));
    return result;
}

// ---- the instance record, from a value tree ----

json::Result<std::string> take_text(const Value& v) {
    if (v.kind() == Value::Kind::text) return v.text();
    return json::fail(json::invalid_type(v.describe(), "a string"));
}

json::Result<std::uint64_t> take_unsigned(const Value& v, std::uint64_t max,
                                          std::string_view expected) {
    if (v.kind() != Value::Kind::number)
        return json::fail(json::invalid_type(v.describe(), expected));
    auto n = unsigned_in_range(v.number(), max, expected);
    if (!n) return json::fail(std::move(n.error()));
    return *n;
}

struct InstanceField {
    std::string_view key;
    json::Result<void> (*take)(const Value&, Instance&);
};

template <std::string Instance::*Member>
json::Result<void> take_text_into(const Value& v, Instance& out) {
    auto text = take_text(v);
    if (!text) return std::unexpected(std::move(text.error()));
    out.*Member = std::move(*text);
    return {};
}

template <class N, N Instance::*Member>
json::Result<void> take_unsigned_into(const Value& v, Instance& out) {
    constexpr std::string_view expected = sizeof(N) == 4 ? "u32" : "u64";
    auto n = take_unsigned(v, std::numeric_limits<N>::max(), expected);
    if (!n) return std::unexpected(std::move(n.error()));
    out.*Member = static_cast<N>(*n);
    return {};
}

constexpr std::string_view instance_expecting = "struct Instance";
const InstanceField instance_fields[] = {
    {"app", take_text_into<&Instance::app>},
    {"version", take_text_into<&Instance::version>},
    {"pid", take_unsigned_into<std::uint32_t, &Instance::pid>},
    {"control_addr", take_text_into<&Instance::control_addr>},
    {"dashboard_url", take_text_into<&Instance::dashboard_url>},
    {"uptime_secs", take_unsigned_into<std::uint64_t, &Instance::uptime_secs>},
    {"started_unix", take_unsigned_into<std::uint64_t, &Instance::started_unix>},
};
constexpr std::size_t instance_field_count = std::size(instance_fields);

// ---- value trees ----

Value text_value(std::string text) {
    return Value::make_text(std::move(text));
}

Value number_value(std::uint64_t n) {
    return Value::make_number(Number{.kind = Number::Kind::unsigned_int, .u = n});
}

Value row_value(const ClientRow& row) {
    return Value::make_map({{"agent_id", text_value(row.agent_id)},
                            {"sub_domain", text_value(row.sub_domain)},
                            {"online_secs", number_value(row.online_secs)}});
}

Value row_value(const TunnelRow& row) {
    return Value::make_map({{"name", text_value(row.name)},
                            {"type", text_value(row.type)},
                            {"remote", text_value(row.remote)},
                            {"status", text_value(row.status)},
                            {"in_bytes", number_value(row.in_bytes)},
                            {"out_bytes", number_value(row.out_bytes)}});
}

template <class Row>
Value rows_value(const std::vector<Row>& rows) {
    Value::List items;
    items.reserve(rows.size());
    for (const auto& row : rows)
        items.push_back(row_value(row));
    return Value::make_list(std::move(items));
}

// A JSON string. Beyond the usual escapes, DEL and the C1 controls (U+0080 to U+009F) are
// written as \u escapes too: the value stays the same, and a terminal that shows the output
// never sees them raw.
void append_text(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        unsigned control = 0;
        std::size_t length = 0;
        if (b == 0x7F) {
            control = b;
            length = 1;
        } else if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                control = next;
                length = 2;
            }
        }
        if (length == 0) continue;
        json::append_escaped(out, text.substr(plain, i - plain));
        out += fmt::format("\\u{:04x}", control);
        i += length - 1;
        plain = i + 1;
    }
    json::append_escaped(out, text.substr(plain));
    out += '"';
}

void append_indent(std::string& out, std::size_t level) {
    out.append(2 * level, ' ');
}

void append_pretty(std::string& out, const Value& value, std::size_t level) {
    switch (value.kind()) {
        case Value::Kind::list: {
            const auto& items = value.items();
            if (items.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                out += i == 0 ? "\n" : ",\n";
                append_indent(out, level + 1);
                append_pretty(out, items[i], level + 1);
            }
            out += '\n';
            append_indent(out, level);
            out += ']';
            return;
        }
        case Value::Kind::map: {
            const auto& pairs = value.pairs();
            if (pairs.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                out += i == 0 ? "\n" : ",\n";
                append_indent(out, level + 1);
                append_text(out, pairs[i].first);
                out += ": ";
                append_pretty(out, pairs[i].second, level + 1);
            }
            out += '\n';
            append_indent(out, level);
            out += '}';
            return;
        }
        case Value::Kind::text:
            append_text(out, value.text());
            return;
        default: {
            json::Writer scalar(16);
            scalar.value(value);
            out += scalar.text();
            return;
        }
    }
}

}  // namespace

json::Result<std::vector<ClientRow>> read_client_rows(std::string_view body) {
    return read_body(body, [](Reader& r) { return read_list(r, client_shape); });
}

json::Result<TunnelsResponse> read_tunnels_response(std::string_view body) {
    return read_body(body, [](Reader& r) { return read_record(r, tunnels_response_shape); });
}

json::Result<MetricsSnapshot> read_metrics_snapshot(std::string_view body) {
    return read_body(body, [](Reader& r) { return read_record(r, metrics_shape); });
}

json::Result<json::Value> read_json_value(std::string_view body) {
    return read_body(body, [](Reader& r) { return r.read_value(); });
}

json::Result<Instance> instance_from_value(const json::Value& value) {
    // One value per field; in an object the last of a repeated key counts.
    std::array<const Value*, instance_field_count> given{};
    if (value.kind() == Value::Kind::map) {
        for (const auto& [key, member] : value.pairs()) {
            for (std::size_t i = 0; i < instance_field_count; ++i) {
                if (instance_fields[i].key == key) given[i] = &member;
            }
        }
        for (std::size_t i = 0; i < instance_field_count; ++i) {
            if (!given[i]) return json::fail(json::missing_field(instance_fields[i].key));
        }
    } else if (value.kind() == Value::Kind::list) {
        const auto& items = value.items();
        if (items.size() < instance_field_count) {
            return json::fail(json::invalid_length(
                items.size(),
                fmt::format("{} with {} elements", instance_expecting, instance_field_count)));
        }
        if (items.size() > instance_field_count) {
            return json::fail(json::invalid_length(
                items.size(), fmt::format("{} elements in sequence", instance_field_count)));
        }
        for (std::size_t i = 0; i < instance_field_count; ++i)
            given[i] = &items[i];
    } else {
        return json::fail(json::invalid_type(value.describe(), instance_expecting));
    }
    Instance out;
    for (std::size_t i = 0; i < instance_field_count; ++i) {
        if (auto taken = instance_fields[i].take(*given[i], out); !taken)
            return std::unexpected(std::move(taken.error()));
    }
    return out;
}

json::Value instance_to_json_value(const Instance& instance) {
    auto value = Value::make_map({{"app", text_value(instance.app)},
                                  {"version", text_value(instance.version)},
                                  {"pid", number_value(instance.pid)},
                                  {"control_addr", text_value(instance.control_addr)},
                                  {"dashboard_url", text_value(instance.dashboard_url)},
                                  {"uptime_secs", number_value(instance.uptime_secs)},
                                  {"started_unix", number_value(instance.started_unix)}});
    sort_members(value);
    return value;
}

json::Value to_json_value(const MetricsSnapshot& m) {
    return Value::make_map({{"agents_online", number_value(m.agents_online)},
                            {"active_connections", number_value(m.active_connections)},
                            {"http_tunnels", number_value(m.http_tunnels)},
                            {"tcp_tunnels", number_value(m.tcp_tunnels)},
                            {"requests_total", number_value(m.requests_total)},
                            {"traffic_in_bytes", number_value(m.traffic_in_bytes)},
                            {"traffic_out_bytes", number_value(m.traffic_out_bytes)}});
}

json::Value to_json_value(const std::vector<ClientRow>& rows) {
    return rows_value(rows);
}

json::Value to_json_value(const std::vector<TunnelRow>& rows) {
    return rows_value(rows);
}

void sort_members(json::Value& value) {
    if (value.kind() == Value::Kind::list) {
        for (auto& item : value.items())
            sort_members(item);
    } else if (value.kind() == Value::Kind::map) {
        auto& pairs = value.pairs();
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& pair : pairs)
            sort_members(pair.second);
    }
}

void write_pretty(const json::Value& value, std::string& out) {
    append_pretty(out, value, 0);
}

void write_rows_pretty(const std::vector<ClientRow>& rows, std::string& out) {
    write_pretty(rows_value(rows), out);
}

void write_rows_pretty(const std::vector<TunnelRow>& rows, std::string& out) {
    write_pretty(rows_value(rows), out);
}

}  // namespace norvik::server
