// Fuzz target: replies that the command-line client reads from whatever answers on the dashboard
// port. The first byte picks the reader; the rest is the reply. Rows that read must print as JSON
// that reads back to the same rows, and a parsed reply's body is the tail of what arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvik/server/admin/api_records.hpp"
#include "norvik/server/admin/instance_client.hpp"
#include "norvik/server/admin/terminal_text.hpp"

using namespace norvik::server;

namespace {

template <class Rows, class Read>
void round_trip(const Rows& rows, Read read) {
    std::string text;
    write_rows_pretty(rows, text);
    auto again = read(text);
    if (!again || *again != rows) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            auto body = parse_http_response(input);
            if (body && !input.ends_with(*body)) std::abort();
            break;
        }
        case 1:
            if (auto rows = read_client_rows(input)) round_trip(*rows, read_client_rows);
            break;
        case 2:
            if (auto response = read_tunnels_response(input)) {
                round_trip(response->tunnels,
                           [](std::string_view text) -> json::Result<std::vector<TunnelRow>> {
                               auto again =
                                   read_tunnels_response("{\"tunnels\":" + std::string(text) + "}");
                               if (!again) return std::unexpected(again.error());
                               return again->tunnels;
                           });
            }
            break;
        case 3:
            if (auto value = read_json_value(input)) {
                (void)instance_from_value(*value);
                std::string text;
                write_pretty(*value, text);
                if (!read_json_value(text)) std::abort();
            }
            break;
        case 4: {
            // Escaped text has no control character left and never grows a cut cell past its width.
            std::string text = shown(input);
            for (char c : text) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
            }
            if (scalar_count(truncate_cell(text, 7)) > 7) std::abort();
            break;
        }
    }
    return 0;
}
