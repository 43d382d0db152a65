/*
 * Turns configuration text into a Config, and a Config back into TOML or JSON. Reading starts from
 * the defaults, parses the text with toml++ and sends each key through a static field table to a
 * typed reader; the first refusal ends the walk and becomes a report that quotes the source line.
 * Writing first flattens the Config into ordered entries, and the text and tree writers work from
 * those, so they agree on which keys appear. The key names stand in both the field tables and
 * entries_of, so a new key needs an entry in each, or a written config would not read back.
 */
#include "norvik/server/core/config.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config_text.hpp"
#include "norvik/server/core/config_toml.hpp"

namespace norvik::server {

namespace {

// One leading plus sign is accepted, so "+80" gives 80 while "++80" and "-80" give nothing. Zero
// is accepted as a port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    text = config_text::trim_whitespace(text);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // The digit check rejects empty text and signs, so what from_chars can still refuse is a
    // number too large for 16 bits: 65535 passes, 65536 gives nothing.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return port;
}

}  // namespace

// Splits at the first dash, so in "1-2-3" the right half is "2-3" and is refused as a bad port.
// The start is checked before the end, and equal ends such as "80-80" make a range of one port.
// The error is a bare reason; read_port_range adds the position.
std::expected<PortRange, std::string> parse_port_range(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        return std::unexpected("expected START-END, got " + std::string(text));
    }
    const auto left = text.substr(0, dash);
    const auto right = text.substr(dash + 1);
    auto start = parse_port(left);
    if (!start)
        return std::unexpected("bad port " + std::string(left));
    auto end = parse_port(right);
    if (!end)
        return std::unexpected("bad port " + std::string(right));
    if (*end < *start)
        return std::unexpected(fmt::format("start {} > end {}", *start, *end));
    return PortRange{*start, *end};
}

// Writes the form that parse_port_range reads back: 20000 and 20100 give "20000-20100".
std::string format_port_range(const PortRange& range) {
    return fmt::format("{}-{}", range.start, range.end);
}

// USERPROFILE is asked for only when HOME has no value. With neither, the data root is
// "./.norvik", which depends on the working directory.
Config default_config(const EnvLookup& env) {
    Config config;
    auto home = env("HOME");
    if (!home)
        home = env("USERPROFILE");
    config.dataroot = std::filesystem::path(home.value_or(".")) / ".norvik";
    return config;
}

std::filesystem::path database_path(const Config& config) {
    return config.dataroot / "server.sqlite";
}

// A configured cache path is used as it stands, not placed under the data root, so a relative one
// is resolved against the working directory.
std::filesystem::path acme_cache_dir(const Config& config) {
    return config.relay.acme_cache.value_or(config.dataroot / "acme");
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// A refused key or value: the reason and where the offending text is.
struct ReadError {
    std::string reason;
    // A line or column of zero means the position is unknown; report then names the key path
    // instead of quoting the line.
    toml::source_region where;
    // Dotted path from the document's root, with array items by index, such as "relay.acme.0".
    std::string key_path;
};

// Carries a position rather than a finished message, because the readers see only nodes;
// parse_config_text holds the source text that the report quotes.
template <class T>
using Read = std::expected<T, ReadError>;

// Returns std::unexpected and not a Read, so that one helper can be returned from readers of
// different value types.
std::unexpected<ReadError> refuse(std::string reason, const toml::source_region& where,
                                  std::string_view key_path) {
    return std::unexpected(ReadError{std::move(reason), where, std::string(key_path)});
}

// Switching on the type first is what makes the as_ pointers below non-null. Strings are quoted as
// JSON, so the found value stays distinct from the words around it.
std::string describe_found(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + config_text::json_quote(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        case toml::node_type::array:
            return "array";
        default:
            return "table";
    }
}

// With `control_addr = 5` the reason reads: invalid type: integer `5`, expected socket address.
std::unexpected<ReadError> wrong_type(const toml::node& node, std::string_view expected,
                                      std::string_view key_path) {
    return refuse(fmt::format("invalid type: {}, expected {}", describe_found(node), expected),
                  node.source(), key_path);
}

// Also serves the path and optional text members: read_member converts the string when it assigns
// it.
Read<std::string> read_string(const toml::node& node, std::string_view key_path) {
    if (auto* s = node.as_string())
        return s->get();
    return wrong_type(node, "a string", key_path);
}

Read<SocketAddr> read_socket_addr(const toml::node& node, std::string_view key_path) {
    auto* s = node.as_string();
    if (!s)
        return wrong_type(node, "socket address", key_path);
    if (auto addr = SocketAddr::parse(s->get()))
        return *addr;
    // The node is a string here, so the reason is its syntax and not its type.
    return refuse("invalid socket address syntax", node.source(), key_path);
}

Read<bool> read_bool(const toml::node& node, std::string_view key_path) {
    if (auto* b = node.as_boolean())
        return b->get();
    return wrong_type(node, "a boolean", key_path);
}

Read<std::vector<std::string>> read_string_list(const toml::node& node, std::string_view key_path) {
    auto* array = node.as_array();
    if (!array)
        return wrong_type(node, "an array of strings", key_path);
    std::vector<std::string> list;
    for (std::size_t i = 0; i < array->size(); ++i) {
        // Each item gets its own path and position, so a wrong second item in `acme` is reported
        // under that item, not under the whole array. The first wrong item ends the reading.
        auto item = read_string(*array->get(i), fmt::format("{}.{}", key_path, i));
        if (!item)
            return std::unexpected(std::move(item.error()));
        list.push_back(std::move(*item));
    }
    return list;
}

// One row of a field table: a key and the function that reads it into a Record. A plain function
// pointer is enough, since read_member fixes the member and the reader at compile time.
template <class Record>
struct Field {
    std::string_view name;
    Read<void> (*read)(Record&, const toml::node&, std::string_view key_path);
};

// Recovers the class from a pointer to member: &RelayConfig::url gives RelayConfig. This lets
// read_member derive its record type from Member alone.
template <class>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
    using type = R;
};

// Reads one key into `Member` of its record with `Reader`.
template <auto Member, auto Reader>
Read<void> read_member(typename member_of<decltype(Member)>::type& record, const toml::node& node,
                       std::string_view key_path) {
    // On failure the member is left as it was, and the reader's error passes on with its position.
    auto value = Reader(node, key_path);
    if (!value)
        return std::unexpected(std::move(value.error()));
    // The assignment may convert, for example from a string to a path, so Reader need not return
    // the member's exact type.
    record.*Member = std::move(*value);
    return {};
}

// The order of the rows is the order in which unknown_field lists the names. Lookup is by exact
// name, so case matters.
const Field<RelayConfig> relay_fields[] = {
    {"serve", read_member<&RelayConfig::serve, read_socket_addr>},
    {"url", read_member<&RelayConfig::url, read_string>},
    {"tls_cert", read_member<&RelayConfig::tls_cert, read_string>},
    {"tls_key", read_member<&RelayConfig::tls_key, read_string>},
    {"https_addr", read_member<&RelayConfig::https_addr, read_socket_addr>},
    {"quic_addr", read_member<&RelayConfig::quic_addr, read_socket_addr>},
    {"acme", read_member<&RelayConfig::acme, read_string_list>},
    {"acme_email", read_member<&RelayConfig::acme_email, read_string>},
    {"acme_staging", read_member<&RelayConfig::acme_staging, read_bool>},
    {"acme_cache", read_member<&RelayConfig::acme_cache, read_string>},
};

// Declared ahead because the calls form a loop: read_table calls a field's reader, which for
// `relay` is read_relay, which calls read_table for the nested table.
template <class Record, std::size_t N>
Read<void> read_table(Record& record, const toml::table& table, const Field<Record> (&fields)[N],
                      std::string_view prefix);

Read<RelayConfig> read_relay(const toml::node& node, std::string_view key_path) {
    auto* table = node.as_table();
    if (!table)
        return wrong_type(node, "struct RelayConfig", key_path);
    // Keys left out of the relay table keep the defaults of a fresh RelayConfig. The result
    // reaches the Config as a whole, once the table has been read without a refusal.
    RelayConfig relay;
    auto read = read_table(relay, *table, relay_fields, "relay.");
    if (!read)
        return std::unexpected(std::move(read.error()));
    return relay;
}

Read<PortRange> read_port_range(const toml::node& node, std::string_view key_path) {
    auto text = read_string(node, key_path);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto range = parse_port_range(*text);
    // The position is that of the whole string, so the carets mark the full value even when only
    // one half of the range is bad.
    if (!range)
        return refuse(std::move(range.error()), node.source(), key_path);
    return *range;
}

// Stands after the readers it names, since they must be declared before they can be template
// arguments.
const Field<Config> top_fields[] = {
    {"dataroot", read_member<&Config::dataroot, read_string>},
    {"control_addr", read_member<&Config::control_addr, read_socket_addr>},
    {"ingress_addr", read_member<&Config::ingress_addr, read_socket_addr>},
    {"data_addr", read_member<&Config::data_addr, read_socket_addr>},
    {"public_host", read_member<&Config::public_host, read_string>},
    {"tcp_port_range", read_member<&Config::tcp_port_range, read_port_range>},
    {"relay", read_member<&Config::relay, read_relay>},
};

// For a key `foo` the message begins: unknown field `foo`, expected one of `dataroot`,
// `control_addr`. Taking the table as an array reference supplies N, so the list follows the table
// when rows are added.
template <class Record, std::size_t N>
std::string unknown_field(std::string_view key, const Field<Record> (&fields)[N]) {
    std::string message = fmt::format("unknown field `{}`, expected one of ", key);
    for (std::size_t i = 0; i < N; ++i) {
        message += fmt::format("{}`{}`", i == 0 ? "" : ", ", fields[i].name);
    }
    return message;
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Reads the keys of `table` in document order (the library keeps them sorted by name).
template <class Record, std::size_t N>
Read<void> read_table(Record& record, const toml::table& table, const Field<Record> (&fields)[N],
                      std::string_view prefix) {
    // The pointers refer into `table`, which must stay alive and unchanged during the walk.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [key, node] : table)
        entries.emplace_back(&key, &node);
    // Since the walk stops at the first refusal, this order decides which of several mistakes is
    // reported: the one nearest the top of the document. Keys with equal positions keep the
    // library's order.
    std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    for (auto [key, node] : entries) {
        const std::string key_path = std::string(prefix) + std::string(key->str());
        auto field = std::ranges::find(fields, key->str(), &Field<Record>::name);
        if (field == std::end(fields)) {
            // An unknown key is marked at the key itself; a refused value is marked at the value.
            return refuse(unknown_field(key->str(), fields), key->source(), key_path);
        }
        // Members read before a refusal stay set in `record`. Both callers drop the record on an
        // error, and a new caller must do the same.
        auto read = field->read(record, *node, key_path);
        if (!read)
            return read;
    }
    return {};
}

// The result is never empty: an empty text gives one empty line, and "a\r\nb\n" gives "a", "b" and
// "". The views point into `text`, so they are valid only as long as it is.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        auto newline = text.find('\n');
        // On the last line `newline` is npos, which substr takes as the rest of the text.
        auto line = text.substr(0, newline);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos)
            break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

// The reader's report: position, source line, carets under the offending text, reason.
std::string report(std::string_view text, const toml::source_region& where, std::string_view reason,
                   std::string_view key_path) {
    const auto& begin = where.begin;
    if (begin.line == 0 || begin.column == 0) {
        return fmt::format("{}\nin `{}`\n", reason, key_path);
    }
    const auto lines = split_lines(text);
    // Lines count from 1. A position past the last line gives an empty line instead of an index
    // out of range.
    const std::string_view line = begin.line <= lines.size() ? lines[begin.line - 1] : "";
    // Counted in characters because toml++ counts columns that way; a byte count would draw too
    // many carets on a line with non-ASCII text.
    const std::size_t line_chars = config_text::char_count(line);
    std::size_t carets = 1;
    if (where.end.line == begin.line && where.end.column > begin.column) {
        // The end column is exclusive: a region from column 8 to column 12 gets 4 carets. An empty
        // region keeps the single caret.
        carets = where.end.column - begin.column;
    } else if (where.end.line > begin.line && line_chars >= begin.column) {
        // A region that runs on to a later line is marked to the end of its first line: with 10
        // characters and a start at column 4, that is 7 carets.
        carets = line_chars - begin.column + 1;
    }
    const std::string number = std::to_string(begin.line);
    const std::string gutter(number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}\n",
                       begin.line, begin.column, gutter, number, line, gutter,
                       std::string(begin.column - 1, ' '), std::string(carets, '^'), reason);
}

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

std::string_view without_bom(std::string_view text) {
    if (text.starts_with(utf8_bom))
        text.remove_prefix(utf8_bom.size());
    return text;
}

// The document, or the reader's report of why `text` (without its byte-order mark) is not TOML.
std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    // toml++ reports bad syntax by throwing; the exception is turned into a value here, so callers
    // deal only with std::expected.
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(report(text, e.source(), e.description(), ""));
    }
}

}  // namespace

Result<Config> parse_config_text(std::string_view text, const EnvLookup& env) {
    // The stripped view replaces the argument, so the parser's positions and the lines quoted by
    // report come from the same text.
    text = without_bom(text);
    auto document = parse_toml(text);
    // This error is already a finished report, unlike the ReadError below, which still has to be
    // combined with the text.
    if (!document) return fail(std::move(document.error()));
    // Keys the document leaves out keep these values.
    Config config = default_config(env);
    if (auto read = read_table(config, *document, top_fields, ""); !read) {
        const auto& e = read.error();
        return fail(report(text, e.where, e.reason, e.key_path));
    }
    return config;
}

// A value means failure: nullopt says that the text parses as TOML. Unknown keys and wrong value
// types are not looked at here; parse_config_text refuses those.
std::optional<std::string> toml_syntax_report(std::string_view text) {
    auto document = parse_toml(without_bom(text));
    if (document) return std::nullopt;
    return std::move(document.error());
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// A written value: a flag, a text or a list of texts.
struct Value {
    // Says which one of the three members below holds the value; the others stay at their
    // defaults.
    enum class Kind { flag, text, list } kind;
    bool flag = false;
    std::string text;
    std::vector<std::string> list;

    Value(bool b) : kind(Kind::flag), flag(b) {}
    // Pass a std::string, not a literal: a char pointer converts to bool by a standard conversion,
    // which is preferred over building a string, so a literal would become a flag.
    Value(std::string s) : kind(Kind::text), text(std::move(s)) {}
    Value(std::vector<std::string> l) : kind(Kind::list), list(std::move(l)) {}
};
struct Entry {
    Entry(std::string_view k, Value v) : key(k), value(std::move(v)) {}
    // Only a view, so the key's text must outlive the entry. The keys in entries_of are string
    // literals, which do.
    std::string_view key;
    Value value;
};
// The relay's entries are kept apart because they are written as a nested table or object.
struct Entries {
    std::vector<Entry> top;
    std::vector<Entry> relay;
};

// TOML and JSON text must be UTF-8, while a POSIX path may hold other bytes. Such a path is an
// error, because replacing bytes would write a different path.
Result<std::string> path_text(const std::filesystem::path& path) {
    if (!config_text::is_utf8(path.native())) {
        return fail("path contains invalid UTF-8 characters");
    }
    return path.native();
}

// The keys to write, in declaration order, unset optional keys left out.
Result<Entries> entries_of(const Config& config) {
    Entries out;
    auto dataroot = path_text(config.dataroot);
    if (!dataroot)
        return std::unexpected(dataroot.error());
    // The text writers follow the order of this array. The pairs own their strings, while the keys
    // view literals and stay valid after the array is gone.
    const std::pair<std::string_view, std::string> top[] = {
        {"dataroot", *dataroot},
        {"control_addr", config.control_addr.to_string()},
        {"ingress_addr", config.ingress_addr.to_string()},
        {"data_addr", config.data_addr.to_string()},
        {"public_host", config.public_host},
        {"tcp_port_range", format_port_range(config.tcp_port_range)},
    };
    for (const auto& [key, text] : top)
        out.top.emplace_back(key, text);
    const RelayConfig& relay = config.relay;
    // TOML has no null, so an unset optional is expressed by leaving its key out, for JSON as
    // well.
    auto add_addr = [&](std::string_view key, const std::optional<SocketAddr>& addr) {
        if (addr)
            out.relay.emplace_back(key, addr->to_string());
    };
    auto add_text = [&](std::string_view key, const std::optional<std::string>& text) {
        if (text)
            out.relay.emplace_back(key, *text);
    };
    // Unlike the two helpers above, this one can fail, on a path that is not UTF-8, so its result
    // must be checked at each call.
    auto add_path = [&](std::string_view key,
                        const std::optional<std::filesystem::path>& path) -> Result<void> {
        if (!path)
            return {};
        auto text = path_text(*path);
        if (!text)
            return std::unexpected(text.error());
        out.relay.emplace_back(key, *text);
        return {};
    };
    // The order of these calls is the order of the keys in the written text.
    add_addr("serve", relay.serve);
    add_text("url", relay.url);
    if (auto r = add_path("tls_cert", relay.tls_cert); !r)
        return std::unexpected(r.error());
    if (auto r = add_path("tls_key", relay.tls_key); !r)
        return std::unexpected(r.error());
    add_addr("https_addr", relay.https_addr);
    add_addr("quic_addr", relay.quic_addr);
    // The list and the staging flag are not optional, so they are written even when empty or
    // false. The relay entries are therefore never empty.
    out.relay.emplace_back("acme", relay.acme);
    add_text("acme_email", relay.acme_email);
    out.relay.emplace_back("acme_staging", relay.acme_staging);
    if (auto r = add_path("acme_cache", relay.acme_cache); !r)
        return std::unexpected(r.error());
    return out;
}

// An empty list gives [], one item stays on the line as ["a"], and two or more take a line each
// with a comma after the last, which TOML permits in arrays.
std::string toml_value_text(const Value& value) {
    switch (value.kind) {
        case Value::Kind::flag:
            return value.flag ? "true" : "false";
        case Value::Kind::text:
            return config_text::toml_quote(value.text);
        case Value::Kind::list:
            break;
    }
    if (value.list.empty())
        return "[]";
    if (value.list.size() == 1)
        return "[" + config_text::toml_quote(value.list.front()) + "]";
    std::string text = "[\n";
    for (const auto& item : value.list)
        text += "    " + config_text::toml_quote(item) + ",\n";
    return text + "]";
}

// `indent` is the indentation of the line that holds the key: items go two spaces deeper, and the
// closing bracket returns to it.
std::string json_value_text(const Value& value, std::string_view indent) {
    switch (value.kind) {
        case Value::Kind::flag:
            return value.flag ? "true" : "false";
        case Value::Kind::text:
            return config_text::json_quote(value.text);
        case Value::Kind::list:
            break;
    }
    if (value.list.empty())
        return "[]";
    std::string text = "[";
    for (std::size_t i = 0; i < value.list.size(); ++i) {
        // JSON allows no trailing comma, so the comma is written before each item except the
        // first.
        text += fmt::format("{}\n{}  {}", i == 0 ? "" : ",", indent,
                            config_text::json_quote(value.list[i]));
    }
    return text + fmt::format("\n{}]", indent);
}

// `nested_relay` is an object already rendered, which is appended as the last member; null leaves
// it out.
std::string json_members(const std::vector<Entry>& entries, std::string_view indent,
                         const std::string* nested_relay) {
    std::string text = "{";
    bool first = true;
    for (const auto& entry : entries) {
        text += fmt::format("{}\n{}  {}: {}", first ? "" : ",", indent,
                            config_text::json_quote(entry.key),
                            json_value_text(entry.value, std::string(indent) + "  "));
        first = false;
    }
    // The comma is unconditional, so `entries` must not be empty when a relay is given. The top
    // entries meet this, as their keys are always written.
    if (nested_relay)
        text += fmt::format(",\n{}  \"relay\": {}", indent, *nested_relay);
    return text + fmt::format("\n{}}}", indent);
}

ConfigJson json_tree_of(const Value& value) {
    switch (value.kind) {
        case Value::Kind::flag:
            return ConfigJson{value.flag};
        case Value::Kind::text:
            return ConfigJson{value.text};
        case Value::Kind::list:
            break;
    }
    ConfigJson::Array array;
    for (const auto& item : value.list)
        array.push_back(ConfigJson{item});
    return ConfigJson{std::move(array)};
}

ConfigJson::Object json_object_of(const std::vector<Entry>& entries) {
    ConfigJson::Object object;
    for (const auto& entry : entries)
        object.emplace(entry.key, json_tree_of(entry.value));
    return object;
}

// The table sorts its keys by name, so the order of the entries survives only in the text writers.
toml::table toml_table_of(const std::vector<Entry>& entries) {
    toml::table table;
    for (const auto& [key, value] : entries) {
        switch (value.kind) {
            case Value::Kind::flag:
                table.insert(key, value.flag);
                break;
            case Value::Kind::text:
                table.insert(key, value.text);
                break;
            case Value::Kind::list: {
                toml::array array;
                for (const auto& item : value.list)
                    array.push_back(item);
                // insert does not replace a key that exists; the first of two equal keys would
                // win. The names in entries_of are distinct.
                table.insert(key, std::move(array));
                break;
            }
        }
    }
    return table;
}

}  // namespace

Result<std::string> to_toml_string(const Config& config) {
    auto entries = entries_of(config);
    if (!entries)
        return std::unexpected(entries.error());
    std::string text;
    for (const auto& entry : entries->top) {
        text += fmt::format("{} = {}\n", entry.key, toml_value_text(entry.value));
    }
    // The header has to follow the top-level keys: in TOML, a key written after it would belong to
    // the relay table.
    text += "\n[relay]\n";
    for (const auto& entry : entries->relay) {
        text += fmt::format("{} = {}\n", entry.key, toml_value_text(entry.value));
    }
    return text;
}

Result<std::string> to_json_string(const Config& config) {
    auto entries = entries_of(config);
    if (!entries)
        return std::unexpected(entries.error());
    // Rendered first, at the indentation of its own key, so that its closing brace lines up inside
    // the outer object.
    const std::string relay = json_members(entries->relay, "  ", nullptr);
    return json_members(entries->top, "", &relay);
}

Result<ConfigJson> to_json_value(const Config& config) {
    auto entries = entries_of(config);
    if (!entries)
        return std::unexpected(entries.error());
    ConfigJson::Object top = json_object_of(entries->top);
    // The relay's key is added here because entries_of keeps its entries in a separate list.
    top.emplace("relay", ConfigJson{json_object_of(entries->relay)});
    return ConfigJson{std::move(top)};
}

Result<toml::table> to_toml_value(const Config& config) {
    auto entries = entries_of(config);
    if (!entries)
        return std::unexpected(entries.error());
    toml::table top = toml_table_of(entries->top);
    top.insert("relay", toml_table_of(entries->relay));
    return top;
}

// The compact form, without spaces or line breaks, such as {"a":true,"b":["x","y"]}. Nested values
// are written by recursion.
std::string ConfigJson::dump() const {
    if (auto* b = std::get_if<bool>(&value))
        return *b ? "true" : "false";
    if (auto* s = std::get_if<std::string>(&value))
        return config_text::json_quote(*s);
    std::string text;
    if (auto* array = std::get_if<Array>(&value)) {
        text = "[";
        // A size above 1 means that something already follows the opening bracket, so a comma is
        // due; the object loop below uses the same test.
        for (const auto& item : *array)
            text += (text.size() > 1 ? "," : "") + item.dump();
        return text + "]";
    }
    text = "{";
    for (const auto& [name, item] : std::get<Object>(value)) {
        text += (text.size() > 1 ? "," : "") + config_text::json_quote(name) + ":" + item.dump();
    }
    return text + "}";
}

}  // namespace norvik::server
