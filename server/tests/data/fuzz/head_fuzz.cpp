// Fuzz target: the ingress's request-head scanner. The input is a public client's first bytes,
// arriving in segments whose sizes the input chooses; scanning them as they arrive must give
// what one scan of all of them gives, and a host found must be routable text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvik/server/data/ingress.hpp"

using namespace norvik::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t segment = data[0] % 64 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (bytes.size() > max_request_head) bytes = bytes.substr(0, max_request_head);
    const HeadScan whole = scan_request_head(bytes);

    RequestHeadScanner scanner;
    HeadScan last;
    for (std::size_t n = 0; n < bytes.size();) {
        n = std::min(bytes.size(), n + segment);
        last = scanner.scan(bytes.substr(0, n));
        if (last.status != HeadStatus::partial) break;
    }
    if (!bytes.empty() && (last.status != whole.status || last.host != whole.host)) std::abort();
    if (whole.host) {
        if (whole.status != HeadStatus::complete) std::abort();
        if (whole.host->data() < bytes.data() ||
            whole.host->data() + whole.host->size() > bytes.data() + bytes.size())
            std::abort();
        (void)sub_domain_of(*whole.host, "tunnels.example");
        (void)sub_domain_of(*whole.host, "");
    }
    return 0;
}
