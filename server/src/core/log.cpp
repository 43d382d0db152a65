/*
 * Filters log events by target and level, formats each as one line and hands it to a sink or to
 * standard output. Callers ask enabled() first, since write_event() does not consult the filter
 * itself. The filter, colour flag and sink sit in one shared pipeline that install() replaces
 * under a lock. Without a sink, lines go through a bounded queue to a background thread, so
 * flush() is needed before exit if the last lines matter.
 */
#include "norvik/server/core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace norvik::server::log {
namespace {

// The names must stay in lower case: parse_level() lowers only the text it is given.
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

// What install() swaps as a unit. A null sink means standard output through the LineWriter.
struct Pipeline {
    Filter filter = Filter::default_filter();
    bool color = true;
    void (*sink)(std::string_view) = nullptr;
};

std::shared_mutex pipeline_mutex;
Pipeline pipeline;
// Upper bound over all directives, read without the lock to reject events cheaply. The starting
// value matches the most verbose directive of the default filter, debug, so the two agree before
// install() runs.
std::atomic<Level> max_level{Level::debug};

// Writes the whole line or gives up (a closed or failing standard output loses the line).
void write_stdout(std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        // The rest of the line is abandoned here; retrying a broken output would hold the writer
        // thread for good.
        if (n <= 0)
            return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Declared early because LineWriter::run() needs it, while its body needs format_line().
std::string dropped_line(std::uint64_t count, bool color);

// Standard output is written by one thread of its own: the threads that log only hand a line
// over, so a slow or stalled reader of the output never stops them. When the queue is full,
// lines are dropped and counted; once the queue has drained, one line says how many.
class LineWriter {
  public:
    static constexpr std::size_t max_bytes = 1024 * 1024;
    static constexpr std::size_t max_lines = 8192;

    void push(std::string line, bool color) {
        {
            std::unique_lock lock(mutex_);
            // The thread is started by the first line pushed, not at construction. After one
            // failed start every push takes the direct path below.
            if (!started_ && !start(lock)) {
                // No thread to be had: write in place, as whole lines.
                lock.unlock();
                // The queue's mutex is released first, and this one keeps lines from different
                // threads from mixing.
                std::lock_guard direct(direct_mutex_);
                write_stdout(line);
                return;
            }
            // Both limits count only lines still queued, not the batch being written. The new line
            // is the one dropped, so lines already accepted keep their order.
            if (lines_.size() >= max_lines || bytes_ + line.size() > max_bytes) {
                ++dropped_;
                return;
            }
            bytes_ += line.size();
            lines_.push_back(std::move(line));
            color_ = color;
        }
        wake_.notify_one();
    }

    // Waits, at most `limit`, until every line handed over so far has been written.
    void flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // No thread means nothing was ever queued, as direct writes are finished when push()
        // returns.
        if (!started_) return;
        drained_.wait_for(lock, limit, [&] { return lines_.empty() && !writing_; });
    }

  private:
    // Takes the lock only to show that the caller holds mutex_, which guards the flags. The new
    // thread blocks on that mutex in run() until push() lets go.
    bool start(std::unique_lock<std::mutex>&) {
        if (start_failed_) return false;
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
            start_failed_ = true;
        }
        return started_;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !lines_.empty(); });
            std::deque<std::string> batch;
            // Taking the whole queue at once lets the slow writes run without the lock, while
            // push() fills an empty queue with its full allowance.
            batch.swap(lines_);
            bytes_ = 0;
            // The queue now looks empty although its lines are not out yet; this flag keeps
            // flush() waiting for them.
            writing_ = true;
            lock.unlock();
            for (const auto& line : batch)
                write_stdout(line);
            lock.lock();
            // The note is written directly, so it cannot itself be dropped. The count is cleared
            // before unlocking, so drops during the write are kept for the next note.
            if (lines_.empty() && dropped_ > 0) {
                auto note = dropped_line(dropped_, color_);
                dropped_ = 0;
                lock.unlock();
                write_stdout(note);
                lock.lock();
            }
            writing_ = false;
            // Lines that arrived during the writing need another round before a waiting flush()
            // may return.
            if (lines_.empty()) drained_.notify_all();
        }
    }

    std::mutex mutex_;
    std::mutex direct_mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    bool color_ = false;
    bool started_ = false;
    bool start_failed_ = false;
    bool writing_ = false;
};

// Never destroyed: the writer thread may still run while the process exits.
LineWriter& line_writer() {
    static auto* writer = new LineWriter;
    return *writer;
}

// Caps of one event's texts, in bytes; what is cut is said with a marker.
constexpr std::size_t max_message_bytes = 4096;
constexpr std::size_t max_field_bytes = 1024;

// Appends `text` with its control characters escaped (a line feed as \n, a carriage return as
// \r, a tab as \t, any other as \xHH), so that no event can start a line of its own or drive
// the terminal; at most `cap` bytes of it, cut at a character boundary.
void append_clean(fmt::memory_buffer& out, std::string_view text, std::size_t cap) {
    std::size_t keep = text.size();
    if (keep > cap) {
        keep = cap;
        // text[keep] is the first byte cut off. While it is a continuation byte the cut lies
        // inside a character: with a cap of 1024 and a three-byte character starting at 1023, keep
        // drops to 1023 and the character is left out whole.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
    }
    for (std::size_t i = 0; i < keep; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. An escape byte, 0x1b,
        // is written as the four characters \x1b.
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\n':
                fmt::format_to(std::back_inserter(out), "\\n");
                break;
            case '\r':
                fmt::format_to(std::back_inserter(out), "\\r");
                break;
            case '\t':
                fmt::format_to(std::back_inserter(out), "\\t");
                break;
            default:
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        }
    }
    if (keep < text.size())
        fmt::format_to(std::back_inserter(out), "...[{} more bytes]", text.size() - keep);
}

// Every text is five characters wide, so that targets line up.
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

// Reads comma-separated directives: "info" sets a level for all targets, "a::b" alone means trace
// for that target, and "a::b=warn" sets both. Empty parts are skipped, but one malformed part
// rejects the whole text.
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
            // Levels are tried first, so a bare "debug" is never taken as a target. The empty
            // target it stores is a prefix of every target.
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
    // Dereferenced without a check, so this text must remain one that parse() accepts.
    return *parse("norvik_server=info,norvik_server::ingress=debug,norvik_server::http=info");
}

// The longest matching prefix decides, and among equals the later one. By default
// "norvik_server::ingress::x" gets debug from the ingress directive although "norvik_server" also
// matches. A target that matches nothing is off.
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
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1
    // microsecond, seconds is 0 and the fraction -1; they become -1 and 999999, which prints as
    // 23:59:59.999999 of the day before.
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
    // Message and field values are cleaned and capped; the line feed added at the end is then the
    // only one they can leave in the line.
    append_clean(out, message, max_message_bytes);
    for (const auto& [name, value] : fields) {
        if (color) {
            fmt::format_to(it, " {}{}{}{}={}", italic, name, reset, dim, reset);
        } else {
            fmt::format_to(it, " {}=", name);
        }
        append_clean(out, value, max_field_bytes);
    }
    out.push_back('\n');
    return fmt::to_string(out);
}

void install(Filter filter, bool color, void (*sink)(std::string_view)) {
    std::unique_lock lock(pipeline_mutex);
    // Must come before the next statement, which moves the filter away.
    max_level.store(filter.max_level(), std::memory_order_relaxed);
    pipeline = Pipeline{std::move(filter), color, sink};
}

void init_from_env() {
    const char* no_color = std::getenv("NO_COLOR");
    // NO_COLOR counts only when set to something non-empty.
    bool color = !(no_color && *no_color);
    std::optional<Filter> filter;
    if (const char* text = std::getenv("RUST_LOG"))
        filter = Filter::parse(text);
    // An unset or malformed RUST_LOG falls back to the default filter.
    install(filter ? std::move(*filter) : Filter::default_filter(), color);
}

bool enabled(Level level, std::string_view target) {
    // Most verbose is highest, so a level above the bound cannot pass any directive and needs no
    // lock.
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
        // The settings are copied so that formatting and the sink run without the lock; a sink may
        // therefore log or call install() without deadlock.
        std::shared_lock lock(pipeline_mutex);
        color = pipeline.color;
        sink = pipeline.sink;
    }
    auto line =
        format_line(std::chrono::system_clock::now(), level, target, message, fields, color);
    if (sink) {
        // Runs on the logging thread, and the view it gets is valid only during the call.
        sink(line);
    } else {
        line_writer().push(std::move(line), color);
    }
}

// Gives up after two seconds, so a stalled reader of standard output cannot hold up the caller
// forever.
void flush() {
    line_writer().flush(std::chrono::seconds(2));
}

namespace {

std::string dropped_line(std::uint64_t count, bool color) {
    return format_line(std::chrono::system_clock::now(), Level::warn, "norvik_server",
                       fmt::format("{} log lines dropped: standard output did not keep up", count),
                       {}, color);
}

}  // namespace

}  // namespace norvik::server::log
