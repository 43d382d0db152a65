// The desktop shell's only channel for problems and for its server child's output: whole lines on
// standard error, "[norvik-server-app] " before the shell's own texts and "[norvik-server] "
// before the child's lines. Every part of the shell that reports something calls these, from any
// thread; each line is one write, so lines of different threads never mix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norvik::app {

inline constexpr std::string_view shell_prefix = "[norvik-server-app] ";
inline constexpr std::string_view child_prefix = "[norvik-server] ";

// "[norvik-server-app] " + text + line feed.
void report(std::string_view text);
// "[norvik-server] " + line + line feed.
void report_child_line(std::string_view line);

// How a path appears in the shell's texts: UTF-8, with what is not valid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace norvik::app
