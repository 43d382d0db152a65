// The shell's per-user folder and its one preference, close_to_tray: whether closing the window
// only hides it. The window and tray code owns one PrefsStore, loads it at start-up, reads it on
// every close request and flips it from the tray menu; the server configuration code takes its
// default location from config_dir().
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "norvik/server/core/error.hpp"

namespace norvik::app {

using norvik::server::Error;
using norvik::server::Result;

// Names the shell's per-user folder.
inline constexpr std::string_view app_identifier = "net.wexmoor.norvik-server";

// xdg: Linux and the other desktops that follow the XDG base directory rules.
enum class Platform { xdg, macos, windows };

Platform current_platform();

// What the per-user folder is made from; empty members were not found.
struct UserFolders {
    std::filesystem::path home;              // HOME, else the user database
    std::filesystem::path xdg_data_home;     // XDG_DATA_HOME
    std::filesystem::path roaming_app_data;  // the known folder RoamingAppData
};

// The identifier's folder in the platform's per-user data location: XDG_DATA_HOME (when it is
// absolute) or ~/.local/share on Linux, ~/Library/Application Support on macOS, RoamingAppData
// on Windows. "." when the location cannot be found.
std::filesystem::path config_dir_for(Platform platform, const UserFolders& folders);
// The same for this process, from its environment.
std::filesystem::path config_dir();

struct Prefs {
    bool close_to_tray = true;

    bool operator==(const Prefs&) const = default;
};

// One JSON object whose member "close_to_tray" is true or false, once; other members are ignored
// and only white space may follow. nullopt for anything else.
std::optional<Prefs> parse_prefs(std::string_view text);
// The file's three-line form, without a final line feed.
std::string prefs_text(const Prefs& prefs);

std::filesystem::path prefs_path(const std::filesystem::path& config_dir);

// The preference of the running shell, backed by prefs.json. Safe to use from any thread; the
// lock is never held during file access.
class PrefsStore {
  public:
    explicit PrefsStore(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    // Reads the file; a missing, unreadable or malformed file gives the default, silently.
    void load();
    // True until load() has run.
    bool close_to_tray() const;
    // Stores `value` and, when it changed, writes the file (its folder created as needed). A
    // failed write leaves the value in force for this run and returns "写 {path} 失败: {error}".
    Result<> set_close_to_tray(bool value);

  private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::optional<Prefs> prefs_;
};

}  // namespace norvik::app
