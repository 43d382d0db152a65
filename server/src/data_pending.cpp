// Stands in for the data plane's open_stream until the data plane's own implementation is merged
// (then this file goes). Weak, so that the real definition wins wherever both are linked.
#include "norvik/server/data.hpp"

namespace norvik::server {

__attribute__((weak)) asio::awaitable<Result<yamux::stream>> open_stream(DataSessionSender,
                                                                         std::string_view) {
    co_return fail(std::string(data_connection_gone));
}

}  // namespace norvik::server
