// Process entry of norvik-server: installs logging, reads the command line, resolves the
// configuration path and hands over to the serve path or the command-line client, then turns
// the result into the exit status (0, 1 after the error report, 101 on an internal failure).
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "norvik/server/admin/admin.hpp"
#include "norvik/server/admin/cli.hpp"
#include "norvik/server/admin/config_path.hpp"
#include "norvik/server/core/error.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/serve/serve.hpp"

namespace {

using namespace norvik::server;

Result<> main_body(int argc, char** argv) {
    log::init_from_env();
    Cli cli = parse_cli(argc, argv);
    auto config_path = resolve_config_path(cli);
    if (!cli.command || std::holds_alternative<ServeCommand>(*cli.command)) {
        return serve(config_path);
    }
    return run_cli_client(*cli.command, config_path, cli.json);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output (norvik-server | head -1) must not end the process: writes to it
    // fail with EPIPE instead, and the logger drops those lines.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocks of a megabyte or more (peers' large messages) are mapped on their own and go back to
    // the system when freed; left to itself the allocator raises this bound after such a free
    // and keeps them in its per-thread heaps.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    try {
        auto result = main_body(argc, argv);
        log::flush();
        if (!result) {
            auto report = result.error().report();
            std::fwrite(report.data(), 1, report.size(), stderr);
            std::fflush(stderr);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        log::flush();
        std::fprintf(stderr, "fatal error: %s\n", e.what());
        return 101;
    } catch (...) {
        std::fputs("fatal error: unknown exception\n", stderr);
        return 101;
    }
}
