// The query subcommands of the command-line client: status, clients, tunnels, metrics and open.
// Each asks the running instance on this machine through the instance client and prints a
// table with Chinese labels or, with --json, indented JSON for scripts. run_cli_client hands
// them over; what a command printed before it failed stays printed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/server/admin/cli.hpp"
#include "norvik/server/admin/dashboard.hpp"
#include "norvik/server/admin/instance_client.hpp"
#include "norvik/server/core/config.hpp"
#include "norvik/server/core/error.hpp"
#include "norvik/server/core/metrics.hpp"

namespace norvik::server {

// Where a command writes its standard output, piece by piece.
using Print = std::function<void(std::string_view)>;

// "1023 B", "1.5 KiB", "2.0 MiB", "1.00 GiB".
std::string format_bytes(std::uint64_t bytes);
// "59s", "1m", "1h01m", "1d01h".
std::string format_duration(std::uint64_t seconds);

// The eight lines of the configuration that status shows first, each ending in a line feed.
std::string config_summary(const Config& config, const std::filesystem::path& config_path);
// The tables and lines of the text forms, each line ending in a line feed. Texts that came from
// the instance are shown with their control characters escaped.
std::string clients_text(const std::vector<ClientRow>& rows);
std::string tunnels_text(const std::vector<TunnelRow>& rows);
std::string metrics_text(const MetricsSnapshot& snapshot);

// Opens an http or https URL in the user's default browser: the system's opener runs with the
// URL as its one argument (no shell) and the null device on its standard streams. Returns once
// the opener has started; a thread of its own waits for it.
Result<> open_in_browser(std::string_view url);

// True for the subcommands below (status, clients, tunnels, metrics, open).
bool is_query_command(const CliCommand& command);

// Runs one query subcommand against the instance at `client`'s address.
asio::awaitable<Result<>> run_query(const CliCommand& command, const Config& config,
                                    const std::filesystem::path& config_path, bool json,
                                    const InstanceClient& client, const Print& print);

// Loads the configuration at `config_path`, derives the dashboard address and runs the command
// on a runtime of its own, printing to standard output.
Result<> run_query_command(const CliCommand& command, const std::filesystem::path& config_path,
                           bool json);

}  // namespace norvik::server
