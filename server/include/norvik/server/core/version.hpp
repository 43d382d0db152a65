// The program's name and version, as the command line and the instance record show them.
#pragma once

#include <string_view>

namespace norvik::server {

inline constexpr std::string_view program_name = "norvik-server";
inline constexpr std::string_view program_version = "0.2.0";

}  // namespace norvik::server
