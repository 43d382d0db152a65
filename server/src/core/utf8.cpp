#include "norvik/server/core/utf8.hpp"

#include "config_text.hpp"
#include "norvik/text/utf8.hpp"

namespace norvik::server::utf8 {

bool valid(std::string_view text) {
    return norvik::text::valid(text);
}

std::string lossy(std::string_view text) {
    return norvik::text::lossy(text);
}

std::string_view trim_white_space(std::string_view text) {
    return config_text::trim_whitespace(text);
}

}  // namespace norvik::server::utf8
