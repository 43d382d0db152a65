#include "norvik/server/control.hpp"

namespace norvik::server {

Router control_routes(ControlOptions) {
    Router router;
    router.get("/api/healthz",
               [](const HttpRequest&) { return HttpResponse::text(http::status::ok, "ok"); });
    return router;
}

}  // namespace norvik::server
