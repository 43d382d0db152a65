// The command line of norvik-server: the record that parsing yields and the parser itself. The
// process entry calls parse_cli once, right after logging is installed; resolve_config_path reads
// the two paths and run_cli_client receives the subcommand.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace norvik::server {

// Subcommands of `config`.
struct ConfigPath {
    bool operator==(const ConfigPath&) const = default;
};
struct ConfigShow {
    bool operator==(const ConfigShow&) const = default;
};
struct ConfigGet {
    std::string key;
    bool operator==(const ConfigGet&) const = default;
};
struct ConfigSet {
    std::string key;
    std::string value;
    bool operator==(const ConfigSet&) const = default;
};
struct ConfigUnset {
    std::string key;
    bool operator==(const ConfigUnset&) const = default;
};
struct ConfigKeys {
    bool operator==(const ConfigKeys&) const = default;
};
struct ConfigValidate {
    bool operator==(const ConfigValidate&) const = default;
};
using ConfigCommand = std::variant<ConfigPath, ConfigShow, ConfigGet, ConfigSet, ConfigUnset,
                                   ConfigKeys, ConfigValidate>;

// Subcommands of the program; `config` carries its ConfigCommand.
struct ServeCommand {
    bool operator==(const ServeCommand&) const = default;
};
struct StatusCommand {
    bool operator==(const StatusCommand&) const = default;
};
struct ClientsCommand {
    bool operator==(const ClientsCommand&) const = default;
};
struct TunnelsCommand {
    bool operator==(const TunnelsCommand&) const = default;
};
struct MetricsCommand {
    bool prometheus = false;
    bool operator==(const MetricsCommand&) const = default;
};
struct OpenCommand {
    bool print_only = false;
    bool operator==(const OpenCommand&) const = default;
};
using CliCommand = std::variant<ServeCommand, StatusCommand, ClientsCommand, TunnelsCommand,
                                MetricsCommand, OpenCommand, ConfigCommand>;

struct Cli {
    std::optional<std::filesystem::path> config;         // -c / --config
    std::optional<std::filesystem::path> legacy_config;  // the older positional form
    std::optional<CliCommand> command;                   // absent: serve
    bool json = false;                                   // --json at any level
    bool operator==(const Cli&) const = default;
};

// The words that name a subcommand: "status", "metrics", "config get", ...
std::string command_name(const CliCommand& command);

// What the parser prints instead of returning a record: help, version or a usage error.
struct CliExit {
    enum class Stream { out, err };
    std::string text;
    Stream stream;
    int exit_code;  // 0 for help and version, 2 for usage errors
};

// The parser without side effects. `args` are the raw words, the program path first. With
// `color`, help and errors carry ANSI styles.
std::expected<Cli, CliExit> parse_command_line(std::span<const std::string> args,
                                               bool color = false);

// Parses the process's arguments; on help, version or a usage error it writes the text to the
// right stream and ends the process with its exit code.
Cli parse_cli(int argc, char** argv);

}  // namespace norvik::server
