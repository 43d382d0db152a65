// UTF-8 checks shared by the command line and the web asset replies.
#pragma once

#include <string>
#include <string_view>

namespace norvik::server::utf8 {

bool valid(std::string_view text);

// `text` with every invalid sequence (its longest valid-looking prefix) replaced by U+FFFD.
std::string lossy(std::string_view text);

}  // namespace norvik::server::utf8
