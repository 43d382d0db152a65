#include "norvik/server/serve.hpp"

namespace norvik::server {

Result<> serve(const std::filesystem::path&) {
    return fail("serve is not available yet");
}

}  // namespace norvik::server
