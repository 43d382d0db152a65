// The `config` subcommand of the command-line client: prints the path, the effective
// configuration, one setting or the settable keys; checks the file; sets or removes one key
// while keeping every other byte of the file. It never talks to a running server: edits take
// effect at the next start. run_cli_client hands every `config` action here.
#pragma once

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "norvik/server/admin/cli.hpp"
#include "norvik/server/core/error.hpp"
#include "norvik/tomledit/document.hpp"

namespace norvik::server {

// Runs one action on the file at `path` (as resolve_config_path found it) and prints its
// output on standard output; `json` selects the JSON forms (`path` and `keys` have none).
Result<> run_config_command(const std::filesystem::path& path, const ConfigCommand& action,
                            bool json);

// The same, with the output appended to `out` instead; on failure `out` holds what was printed
// before it.
Result<> run_config_command(const std::filesystem::path& path, const ConfigCommand& action,
                            bool json, std::string& out);

// The keys that `set` accepts, in the order `keys` lists them.
struct SettableKey {
    enum class Kind { text, socket_address, port_range, domain_list, boolean };
    std::string_view key;
    std::string_view type;  // the TYPE column of `keys`
    std::string_view description;
    Kind kind;
};
std::span<const SettableKey> settable_keys();

// The value that `set` stores for `key` and the text typed for it: trimmed of Unicode white
// space, then read as the key's kind says. Fails for a key that is not settable and for a
// value that its kind refuses.
Result<tomledit::Value> parse_setting(std::string_view key, std::string_view typed);

// The file that an edit of `path` replaces: `path` itself, or the file that its symbolic link
// (or chain of links) names, whether that file exists yet or not, so that a link stays a link.
std::filesystem::path edit_target(const std::filesystem::path& path);

// The lock file that serialises edits of the configuration file at `path`: beside it, its name
// with ".lock" appended. It stays there: removing it while another editor waits on it would let
// a third lock a new file, and two edits would run at once.
std::filesystem::path lock_path_for(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on the lock file of one configuration file, held by an edit
// from before it reads the file until the new file is on disk, so that edits at the same moment
// come one after the other and none is lost. It goes with its holder: a process that dies, or a
// lock file left behind, blocks nobody.
class ConfigLock {
  public:
    ConfigLock(ConfigLock&& other) noexcept;
    ConfigLock& operator=(ConfigLock&&) = delete;
    ~ConfigLock();

  private:
    friend Result<ConfigLock> lock_config_file(const std::filesystem::path&,
                                               std::chrono::milliseconds);
    explicit ConfigLock(int fd) : fd_(fd) {}
    int fd_;
};

// How long an edit waits for another one to finish.
constexpr std::chrono::seconds config_lock_wait{10};

// Makes the folder of `path` when it is missing, then locks its lock file, waiting at most
// `wait` while another process holds it; after that it fails with a message naming the file.
Result<ConfigLock> lock_config_file(const std::filesystem::path& path,
                                    std::chrono::milliseconds wait = config_lock_wait);

// The steps of an atomic write, in order, for tests that make one of them fail.
enum class WriteStep {
    create_directory,
    open_temporary,
    write,
    sync,
    link,
    rename,
    sync_directory,
};
// Called before each step; a non-zero errno makes that step fail with it.
using WriteFault = std::function<int(WriteStep)>;

// Replaces the file at `path` with `text` so that a reader, or a crash, sees the old file or
// the new one and never a mix: the text goes to a new file beside it (the path with its
// extension replaced by "tmp." and the process id), which takes the old file's permission bits
// and owner, is flushed to disk and renamed over the old file; then the directory is flushed.
// On any failure the temporary file is removed. Missing parent directories are made first.
Result<> write_config_atomically(const std::filesystem::path& path, std::string_view text,
                                 const WriteFault& fault = {});

// The temporary file that write_config_atomically uses for `path`.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

}  // namespace norvik::server
