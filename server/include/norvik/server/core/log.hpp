// The server's logger: structured events with a target (the module path, e.g.
// "norvik_server::ingress"), a message and fields, filtered by a target-prefix filter read from
// RUST_LOG. Every module logs through the helpers at the bottom:
//     log::info(target, "ingress listening", "addr", addr);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace norvik::server::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Comma-separated directives, each "target=level", "target" (all levels) or "level" (every
// target); the directive with the longest matching target prefix wins.
class Filter {
  public:
    // nullopt when any directive does not parse. An empty text is a valid filter that
    // enables nothing.
    static std::optional<Filter> parse(std::string_view text);
    // "norvik_server=info,norvik_server::ingress=debug,norvik_server::http=info"
    static Filter default_filter();

    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const {
        return level != Level::off && level <= level_for(target);
    }
    Level max_level() const;

  private:
    struct Directive {
        std::string target;  // empty: every target
        Level level;
    };
    std::vector<Directive> directives_;
};

using Field = std::pair<std::string_view, std::string>;

// One formatted line, ending in a line feed. Control characters of the message and the field
// values are escaped and each is capped in length, so that no peer's text can forge a line.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool color);

// Installs the process-wide pipeline from RUST_LOG and NO_COLOR. Called once, first thing.
void init_from_env();
// For tests and embedding: replaces the filter, colour switch and line sink.
void install(Filter filter, bool color, void (*sink)(std::string_view line) = nullptr);

// Lines go to standard output through a bounded queue and a writer thread of their own; a
// logging thread never waits for the output. flush() waits (at most two seconds) until what was
// logged so far is written; the process calls it before it exits.
void flush();

bool enabled(Level level, std::string_view target);
void write_event(Level level, std::string_view target, std::string_view message,
                 const std::vector<Field>& fields);

// "<redacted N bytes>": how secrets (tokens, sessions, signatures) appear in logs.
inline std::string redacted(std::size_t size) {
    return fmt::format("<redacted {} bytes>", size);
}

namespace detail {
template <class V>
std::string to_text(const V& value) {
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return std::string(std::string_view(value));
    } else {
        return fmt::format("{}", value);
    }
}

inline void collect(std::vector<Field>&) {}

template <class V, class... Rest>
void collect(std::vector<Field>& fields, std::string_view name, const V& value,
             const Rest&... rest) {
    fields.emplace_back(name, to_text(value));
    collect(fields, rest...);
}

template <class... A>
void event(Level level, std::string_view target, std::string_view message, const A&... args) {
    static_assert(sizeof...(A) % 2 == 0, "fields come as name, value pairs");
    if (!enabled(level, target))
        return;
    std::vector<Field> fields;
    fields.reserve(sizeof...(A) / 2);
    collect(fields, args...);
    write_event(level, target, message, fields);
}
}  // namespace detail

template <class... A>
void error(std::string_view target, std::string_view message, const A&... fields) {
    detail::event(Level::error, target, message, fields...);
}
template <class... A>
void warn(std::string_view target, std::string_view message, const A&... fields) {
    detail::event(Level::warn, target, message, fields...);
}
template <class... A>
void info(std::string_view target, std::string_view message, const A&... fields) {
    detail::event(Level::info, target, message, fields...);
}
template <class... A>
void debug(std::string_view target, std::string_view message, const A&... fields) {
    detail::event(Level::debug, target, message, fields...);
}
template <class... A>
void trace(std::string_view target, std::string_view message, const A&... fields) {
    detail::event(Level::trace, target, message, fields...);
}

}  // namespace norvik::server::log
