// Fuzz target: whatever answers on the control port, as the shell's probe judges it. A reply is
// never "nothing listens", and only a reply that names the server counts as ours.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvik/app/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view reply(reinterpret_cast<const char*>(data), size);
    auto outcome = norvik::app::judge_probe_reply(reply);
    using Kind = norvik::app::ProbeOutcome::Kind;
    if (outcome.kind == Kind::not_listening) std::abort();
    if (outcome.kind == Kind::ours &&
        (outcome.server || reply.find("norvik-server") == std::string_view::npos))
        std::abort();
    if (outcome.server && outcome.server->empty()) std::abort();
    return 0;
}
