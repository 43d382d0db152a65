/*
 * Finds the folder for the app's data and keeps the one preference stored there. config_dir
 * gathers the environment's folders and config_dir_for picks among them by platform. PrefsStore
 * holds the value in memory under a mutex: load() fills it from the file through parse_prefs, and
 * set_close_to_tray changes it and then writes the file with prefs_text. Disk work is done outside
 * the lock, so a reader never waits for it.
 */
#include "norvik/app/prefs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "norvik/app/report.hpp"
#include "norvik/protocol/json.hpp"
#include "norvik/server/core/utf8.hpp"

namespace norvik::app {
namespace fs = std::filesystem;
namespace json = norvik::protocol::json;

namespace {

fs::path env_path(const char* name) {
    // An unset variable and an empty one both give an empty path.
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

fs::path home_from_user_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when it knows no limit; 16384 bytes are used then.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return {};
    // pw_dir points into `buffer`; the returned path copies the text before the buffer goes.
    return found->pw_dir;
}

}  // namespace

Platform current_platform() {
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::xdg;
#endif
}

// Depends on its arguments alone, not on the environment. On xdg with home /home/me and
// XDG_DATA_HOME "data", the relative path is passed over and the base is /home/me/.local/share.
fs::path config_dir_for(Platform platform, const UserFolders& folders) {
    fs::path base;
    switch (platform) {
        case Platform::xdg:
            // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
            if (folders.xdg_data_home.is_absolute())
                base = folders.xdg_data_home;
            else if (folders.home.is_absolute())
                base = folders.home / ".local" / "share";
            break;
        case Platform::macos:
            if (folders.home.is_absolute()) base = folders.home / "Library" / "Application Support";
            break;
        case Platform::windows:
            base = folders.roaming_app_data;
            break;
    }
    // With no usable folder the result is the working directory itself, without the app's
    // subfolder.
    if (base.empty()) return ".";
    return base / app_identifier;
}

fs::path config_dir() {
    UserFolders folders;
    folders.home = env_path("HOME");
    // HOME comes first; the user database is asked only when it is unset or empty.
    if (folders.home.empty()) folders.home = home_from_user_database();
    folders.xdg_data_home = env_path("XDG_DATA_HOME");
    folders.roaming_app_data = env_path("APPDATA");
    return config_dir_for(current_platform(), folders);
}

// Strict about the whole text but lenient about other keys: {"close_to_tray":true,"x":1} gives
// true, while {"x":1}, a value that isn't a boolean or text after the object gives nothing.
std::optional<Prefs> parse_prefs(std::string_view text) {
    if (!norvik::server::utf8::valid(text)) return std::nullopt;
    json::Reader reader(text);
    if (reader.peek() != '{') return std::nullopt;
    reader.bump();
    std::optional<bool> close_to_tray;
    bool first = true;
    std::string key;
    while (true) {
        auto more = reader.next_key(first, key);
        if (!more) return std::nullopt;
        if (!*more) break;
        if (!reader.expect_colon()) return std::nullopt;
        if (key == "close_to_tray") {
            auto value = reader.read_bool();
            // A second close_to_tray makes the text invalid instead of overriding the first.
            if (!value || close_to_tray) return std::nullopt;
            close_to_tray = *value;
        } else if (!reader.skip_value()) {
            return std::nullopt;
        }
    }
    if (!reader.end_object() || !reader.end_of_input() || !close_to_tray) return std::nullopt;
    return Prefs{*close_to_tray};
}

// Must stay readable by parse_prefs. Keys that it skipped aren't written back.
std::string prefs_text(const Prefs& prefs) {
    return std::string("{\n  \"close_to_tray\": ") + (prefs.close_to_tray ? "true" : "false") +
           "\n}";
}

fs::path prefs_path(const fs::path& config_dir) {
    return config_dir / "prefs.json";
}

void PrefsStore::load() {
    // Read before the lock is taken: the lock never waits on the disk.
    std::optional<Prefs> parsed;
    std::ifstream in(file_, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        if (in || in.eof()) parsed = parse_prefs(text.str());
    }
    std::lock_guard lock(mutex_);
    // A file that is absent or doesn't parse gives the defaults, replacing what was in memory.
    prefs_ = parsed.value_or(Prefs{});
}

bool PrefsStore::close_to_tray() const {
    std::lock_guard lock(mutex_);
    return prefs_ ? prefs_->close_to_tray : Prefs{}.close_to_tray;
}

Result<> PrefsStore::set_close_to_tray(bool value) {
    {
        std::lock_guard lock(mutex_);
        if (!prefs_) prefs_ = Prefs{};
        // An unchanged value writes nothing, so setting the default before any change creates no
        // file.
        if (prefs_->close_to_tray == value) return {};
        prefs_->close_to_tray = value;
    }
    // A failure here isn't reported by itself: opening the file then fails and gives the reason.
    std::error_code ignored;
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ignored);
    std::string text = prefs_text(Prefs{value});
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    // errno is read right after the open, before another call can change it.
    int error = out ? 0 : errno;
    if (out) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) error = errno;
    }
    if (!out) {
        std::string reason =
            std::error_code(error ? error : EIO, std::generic_category()).message();
        return norvik::server::fail("写 " + display(file_) + " 失败: " + reason);
    }
    return {};
}

}  // namespace norvik::app
