// UTF-8 checks shared by the command line and the web asset replies.
#pragma once

#include <string>
#include <string_view>

namespace norvik::server::utf8 {

bool valid(std::string_view text);

// `text` with every invalid sequence (its longest valid-looking prefix) replaced by U+FFFD.
std::string lossy(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space property, U+3000
// included).
std::string_view trim_white_space(std::string_view text);

}  // namespace norvik::server::utf8
