#include "norvik/server/core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace norvik::server::log {
namespace {

constexpr std::array<std::pair<std::string_view, Level>, 6> level_names{{
    {"off", Level::off},
    {"error", Level::error},
    {"warn", Level::warn},
    {"info", Level::info},
    {"debug", Level::debug},
    {"trace", Level::trace},
}};

std::optional<Level> parse_level(std::string_view text) {
    for (auto [name, level] : level_names) {
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return level;
    }
    return std::nullopt;
}

bool is_target(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
               c == '.';
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

struct Pipeline {
    Filter filter = Filter::default_filter();
    bool color = true;
    void (*sink)(std::string_view) = nullptr;
};

std::shared_mutex pipeline_mutex;
Pipeline pipeline;
std::atomic<Level> max_level{Level::debug};
std::mutex write_mutex;

void write_stdout(std::string_view line) {
    std::lock_guard lock(write_mutex);
    while (!line.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

constexpr std::string_view level_text(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return " WARN";
        case Level::info:
            return " INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
        case Level::off:
            break;
    }
    return "  OFF";
}

constexpr std::string_view level_color(Level level) {
    switch (level) {
        case Level::error:
            return "\x1b[31m";
        case Level::warn:
            return "\x1b[33m";
        case Level::info:
            return "\x1b[32m";
        case Level::debug:
            return "\x1b[34m";
        case Level::trace:
            return "\x1b[35m";
        case Level::off:
            break;
    }
    return "";
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";
constexpr std::string_view reset = "\x1b[0m";

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty())
            continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) {
                filter.directives_.push_back({"", *level});
            } else if (is_target(part)) {
                filter.directives_.push_back({std::string(part), Level::trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        auto target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !is_target(target))
            return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
    }
    return filter;
}

Filter Filter::default_filter() {
    return *parse("norvik_server=info,norvik_server::ingress=debug,norvik_server::http=info");
}

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target))
            continue;
        if (!best || d.target.size() >= best->target.size())
            best = &d;
    }
    return best ? best->level : Level::off;
}

Level Filter::max_level() const {
    Level max = Level::off;
    for (const auto& d : directives_)
        max = std::max(max, d.level);
    return max;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool color) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    auto fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);

    fmt::memory_buffer out;
    auto it = std::back_inserter(out);
    if (color)
        fmt::format_to(it, "{}", dim);
    fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    if (color) {
        fmt::format_to(it, "{} {}{}{} {}{}:{} ", reset, level_color(level), level_text(level),
                       reset, dim, target, reset);
    } else {
        fmt::format_to(it, " {} {}: ", level_text(level), target);
    }
    fmt::format_to(it, "{}", message);
    for (const auto& [name, value] : fields) {
        if (color) {
            fmt::format_to(it, " {}{}{}{}={}{}", italic, name, reset, dim, reset, value);
        } else {
            fmt::format_to(it, " {}={}", name, value);
        }
    }
    out.push_back('\n');
    return fmt::to_string(out);
}

void install(Filter filter, bool color, void (*sink)(std::string_view)) {
    std::unique_lock lock(pipeline_mutex);
    max_level.store(filter.max_level(), std::memory_order_relaxed);
    pipeline = Pipeline{std::move(filter), color, sink};
}

void init_from_env() {
    const char* no_color = std::getenv("NO_COLOR");
    bool color = !(no_color && *no_color);
    std::optional<Filter> filter;
    if (const char* text = std::getenv("RUST_LOG"))
        filter = Filter::parse(text);
    install(filter ? std::move(*filter) : Filter::default_filter(), color);
}

bool enabled(Level level, std::string_view target) {
    if (level > max_level.load(std::memory_order_relaxed))
        return false;
    std::shared_lock lock(pipeline_mutex);
    return pipeline.filter.enabled(level, target);
}

void write_event(Level level, std::string_view target, std::string_view message,
                 const std::vector<Field>& fields) {
    bool color;
    void (*sink)(std::string_view);
    {
        std::shared_lock lock(pipeline_mutex);
        color = pipeline.color;
        sink = pipeline.sink;
    }
    auto line =
        format_line(std::chrono::system_clock::now(), level, target, message, fields, color);
    if (sink) {
        sink(line);
    } else {
        write_stdout(line);
    }
}

}  // namespace norvik::server::log
