// Process entry of norvik-server: installs logging, reads the command line and runs the chosen
// subcommand on the runtime, then turns its result into the exit status.
#include <cstdio>
#include <cstring>
#include <exception>

#include "norvik/server/error.hpp"
#include "norvik/server/log.hpp"

namespace {

norvik::server::Result<> main_body(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("norvik-server 0.2.0\n", stdout);
        return {};
    }
    return norvik::server::fail("serve is not available yet");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        norvik::server::log::init_from_env();
        auto result = main_body(argc, argv);
        if (!result) {
            auto report = result.error().report();
            std::fwrite(report.data(), 1, report.size(), stderr);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fatal error: %s\n", e.what());
        return 101;
    }
}
