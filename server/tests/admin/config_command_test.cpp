/*
 * Checks reading, editing and validating a TOML server config through run_config_command, and the
 * parts under it: parsing of typed values, following of links, the lock file and the atomic write.
 * Most tests use a fixture that gives each its own empty directory, run a command on a file there
 * and compare the whole file, the printed text or the error. The write tests call
 * write_config_atomically directly with a callback that is asked at each step and can make the
 * step fail or end the process. The rule they share is that a refused or interrupted edit leaves a
 * whole file, old or new.
 */
#include "norvik/server/admin/config_command.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvik::server {
namespace {

namespace fs = std::filesystem;

// The directory name holds the process id and the test's name, so tests running in parallel
// processes do not meet in the same files.
class ConfigCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("norvik-config-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left files under the same name, and several
        // tests compare the full directory listing.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Only builds the path; nothing is created.
    fs::path file(const std::string& name = "server.toml") const { return dir_ / name; }

    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the caller goes on. An existing file is truncated and keeps its inode and mode.
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A missing file reads as empty text, so tests that care about the difference check for
    // existence as well.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Sorted because the directory iterator has no fixed order. Links and lock files are listed
    // too, so a leftover of any kind shows up; subdirectories are not entered.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    fs::path dir_;
};

// error() may only be read on failure, so success gets a fixed text.
std::string message_of(const Result<>& result) {
    return result ? std::string("(success)") : result.error().to_string();
}

// Typed text is trimmed before it is checked, including the wide space U+3000, and messages quote
// the trimmed text: " Maybe " is reported as `Maybe`. A blank relay.acme is an empty list, but an
// empty item beside a comma is refused, so "a, ,b" fails. Keys are case-sensitive, and a section
// name such as "relay" cannot be set.
TEST(ParseSettingTest, ValuesByKind) {
    using List = std::vector<std::string>;
    const struct {
        const char* key;
        const char* typed;
        // The type counts as well as the text: "YES" has to be stored as the boolean true and
        // relay.acme as a list. Without a value the case expects a refusal. A range is stored
        // without inner blanks, so "20000 - 20010" becomes "20000-20010".
        std::optional<tomledit::Value> stored;
        const char* error;  // Error::to_string when refused
    } cases[] = {
        {"control_addr", " \u3000127.0.0.1:9009\t", std::string("127.0.0.1:9009"), ""},
        {"control_addr", "[::1]:9009", std::string("[::1]:9009"), ""},
        {"control_addr", "localhost:9009", std::nullopt,
         "`localhost:9009` 不是合法的 `IP:端口` 地址: invalid socket address syntax"},
        {"relay.serve", "0.0.0.0", std::nullopt,
         "`0.0.0.0` 不是合法的 `IP:端口` 地址: invalid socket address syntax"},
        {"tcp_port_range", "20000 - 20010", std::string("20000-20010"), ""},
        {"tcp_port_range", "5-3", std::nullopt, "`5-3` 不是合法的端口范围: start 5 > end 3"},
        {"tcp_port_range", "8080", std::nullopt,
         "`8080` 不是合法的端口范围: expected START-END, got 8080"},
        {"relay.acme", "  ", List{}, ""},
        {"relay.acme", "a.example, b.example", List{"a.example", "b.example"}, ""},
        {"relay.acme", ",a.example", std::nullopt, "`relay.acme` 里的域名不能为空"},
        {"relay.acme", "a.example,", std::nullopt, "`relay.acme` 里的域名不能为空"},
        {"relay.acme", "a, ,b", std::nullopt, "`relay.acme` 里的域名不能为空"},
        {"relay.acme_staging", "YES", true, ""},
        {"relay.acme_staging", " Off ", false, ""},
        {"relay.acme_staging", "1", true, ""},
        {"relay.acme_staging", " Maybe ", std::nullopt, "`Maybe` 不是布尔值;用 true / false"},
        {"public_host", "", std::string(""), ""},
        {"dataroot", " ~/x ", std::string("~/x"), ""},
        {"Control_Addr", "127.0.0.1:1", std::nullopt,
         "未知配置项 `Control_Addr`;用 `norvik-server config keys` 查看可用的键"},
        {"relay", "x", std::nullopt,
         "未知配置项 `relay`;用 `norvik-server config keys` 查看可用的键"},
    };
    for (const auto& c : cases) {
        auto value = parse_setting(c.key, c.typed);
        if (c.stored) {
            ASSERT_TRUE(value) << c.key << " " << c.typed << ": " << value.error().to_string();
            EXPECT_EQ(*value, *c.stored) << c.key << " " << c.typed;
        } else {
            ASSERT_FALSE(value) << c.key << " " << c.typed;
            EXPECT_EQ(value.error().to_string(), c.error);
        }
    }
}

TEST(ParseSettingTest, EveryListedKeyIsSettable) {
    // Adding or removing a key means changing this count.
    ASSERT_EQ(settable_keys().size(), 16u);
    for (const auto& row : settable_keys()) {
        // The three kinds named here check the form of their text; the remaining ones have to
        // accept a plain "x".
        const char* sample = row.kind == SettableKey::Kind::socket_address ? "127.0.0.1:1"
                             : row.kind == SettableKey::Kind::port_range   ? "1-2"
                             : row.kind == SettableKey::Kind::boolean      ? "true"
                                                                           : "x";
        EXPECT_TRUE(parse_setting(row.key, sample)) << row.key;
    }
}

// The comments and the blank line show whether an edit keeps the layout. There is no [relay]
// section, so setting a relay key has to add one.
const std::string sample =
    "# norvik\n"
    "control_addr = \"0.0.0.0:9009\"   # dashboard too\n"
    "\n"
    "public_host = \"example.com\"\n";

// Each edit on a real file: the whole file afterwards, or the refusal with the file untouched.
TEST_F(ConfigCommandTest, EditsOfTheFile) {
    // The check runs on the text as it would be after the edit. That is why removing `bogus`
    // itself succeeds, while removing public_host from the same file is refused: `bogus` would
    // still be there.
    const struct {
        const char* name;
        std::string before;  // empty: no file
        ConfigCommand action;
        // Not looked at when there was no file and the edit is refused; the file must then still
        // be absent.
        std::string after;
        // The start of the refusal, or empty when the edit must succeed. "{}" stands for the
        // file's path, which is known only at run time.
        const char* error;
        const char* out;
    } cases[] = {
        {"set keeps the comment", sample, ConfigSet{"control_addr", " 127.0.0.1:1 "},
         "# norvik\ncontrol_addr = \"127.0.0.1:1\"   # dashboard too\n\npublic_host = "
         "\"example.com\"\n",
         "", "已更新 control_addr =  127.0.0.1:1 \n配置文件:{}\n重启 norvik-server 后生效。\n"},
        {"set of a relay key appends the section", sample, ConfigSet{"relay.url", "https://r"},
         sample + "\n[relay]\nurl = \"https://r\"\n", "", nullptr},
        {"set creates the file", "", ConfigSet{"relay.acme_staging", "on"},
         "[relay]\nacme_staging = true\n", "", nullptr},
        {"set through an inline table", "relay = { url = \"x\" }\n", ConfigSet{"relay.url", "y"},
         "relay = { url = \"x\" }\n", "`relay` 不是 TOML table,无法写入 `relay.url`", nullptr},
        {"set with an unknown key in the file", sample + "bogus = 1\n",
         ConfigSet{"public_host", "x"}, sample + "bogus = 1\n",
         "写入 `public_host` 后配置校验失败,文件未修改: TOML parse error", nullptr},
        {"unset of another key with an unknown key in the file", sample + "bogus = 1\n",
         ConfigUnset{"public_host"}, sample + "bogus = 1\n",
         "删除 `public_host` 后配置校验失败,文件未修改: TOML parse error", nullptr},
        {"unset of the unknown key", sample + "bogus = 1\n", ConfigUnset{"bogus"}, sample, "",
         "已删除 bogus,将回落到默认值\n配置文件:{}\n重启 norvik-server 后生效。\n"},
        {"unset keeps the rest", sample, ConfigUnset{"control_addr"},
         "# norvik\n\npublic_host = \"example.com\"\n", "", nullptr},
        {"unset of what is not set", sample, ConfigUnset{"relay.url"}, sample, "",
         "relay.url 本来就没有显式设置\n"},
        {"unset without a file", "", ConfigUnset{"relay.url"}, "", "配置文件不存在:{}", nullptr},
        {"unset of an empty key", sample, ConfigUnset{""}, sample, "配置项不能为空", nullptr},
        {"unset through a value", sample, ConfigUnset{"public_host.x"}, sample,
         "`public_host` 不是 TOML table,无法删除 `public_host.x`", nullptr},
        {"set of a file that is not TOML", "a = = 1\n", ConfigSet{"public_host", "x"}, "a = = 1\n",
         "无法解析 {}: TOML parse error at line 1, column 5\n  |\n1 | a = = 1\n  |     ^\n",
         nullptr},
        {"unset in a file that is not TOML", "a = [\n", ConfigUnset{"a"}, "a = [\n",
         "无法解析 {}: TOML parse error at line 1, column 7\n  |\n1 | a = [\n  |       ^\n",
         nullptr},
        {"set of a file that is not UTF-8", "a = \"\xff\"\n", ConfigSet{"public_host", "x"},
         "a = \"\xff\"\n", "无法读取 {}: stream did not contain valid UTF-8", nullptr},
    };
    for (const auto& c : cases) {
        const fs::path path = file();
        // The cases share one path, so the file of the previous case has to go first; otherwise a
        // case meant to start without a file would find one.
        fs::remove(path);
        if (!c.before.empty()) write(path, c.before);
        std::string out;
        auto result = run_config_command(path, c.action, false, out);
        // Replaces the first "{}" only, which is enough as no expected text has two.
        auto fill = [&](std::string text) {
            if (auto at = text.find("{}"); at != std::string::npos)
                text.replace(at, 2, path.string());
            return text;
        };
        if (*c.error) {
            ASSERT_FALSE(result) << c.name;
            // Only the start is compared, since the parser's own details may follow.
            EXPECT_TRUE(result.error().to_string().starts_with(fill(c.error)))
                << c.name << ": " << result.error().to_string();
        } else {
            EXPECT_TRUE(result) << c.name << ": " << message_of(result);
        }
        if (c.before.empty() && *c.error) {
            EXPECT_FALSE(fs::exists(path)) << c.name;
        } else {
            EXPECT_EQ(read(path), c.after) << c.name;
        }
        if (c.out) {
            EXPECT_EQ(out, fill(c.out)) << c.name;
        }
        const bool no_file = c.before.empty() && *c.error;
        auto names = listing();
        // The lock file may stay behind after an edit. Once it is taken out, the config file must
        // be the only entry, which shows that no temporary file was left.
        std::erase(names, "server.toml.lock");
        EXPECT_EQ(names.size(), no_file ? 0u : 1u) << c.name;
    }
}

TEST_F(ConfigCommandTest, SetMakesMissingDirectories) {
    const fs::path path = dir_ / "a" / "b" / "server.toml";
    std::string out;
    ASSERT_TRUE(run_config_command(path, ConfigSet{"public_host", "x.example"}, false, out));
    EXPECT_EQ(read(path), "public_host = \"x.example\"\n");

    // A plain file stands where a directory is needed. message() holds only the outer text;
    // to_string() would add the cause.
    write(dir_ / "plain", "");
    auto result = run_config_command(dir_ / "plain" / "server.toml", ConfigSet{"public_host", "x"},
                                     false, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "无法创建目录 " + (dir_ / "plain").string());
}

TEST_F(ConfigCommandTest, ValuesAreStoredAsOneStringAndLinksStayLinks) {
    write(file("real.toml"), sample);
    fs::create_symlink("real.toml", file());
    // Pasted into the file as it is, this value would close the string and open a [relay] section
    // of its own. It has to be stored escaped, as one string, so that get returns exactly this
    // text and relay.serve stays unset.
    const std::string sneaky = "x\"\n[relay]\nserve = \"0.0.0.0:1";
    std::string out;
    ASSERT_TRUE(run_config_command(file(), ConfigSet{"public_host", sneaky}, false, out));
    // The write has to replace the file the link points to. A rename onto the link itself would
    // turn it into a regular file and leave real.toml unchanged.
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read(file("real.toml")),
              "# norvik\ncontrol_addr = \"0.0.0.0:9009\"   # dashboard too\n\npublic_host = "
              "\"x\\\"\\n[relay]\\nserve = \\\"0.0.0.0:1\"\n");
    out.clear();
    ASSERT_TRUE(run_config_command(file(), ConfigGet{"public_host"}, false, out));
    EXPECT_EQ(out, sneaky + "\n");
    auto serve = run_config_command(file(), ConfigGet{"relay.serve"}, false, out);
    ASSERT_FALSE(serve);
    EXPECT_TRUE(serve.error().message().starts_with("配置项 `relay.serve` 不存在"));
    // The lock sits beside the real file and not beside the link, so edits through either name
    // take the same lock.
    EXPECT_EQ(listing(), (std::vector<std::string>{"real.toml", "real.toml.lock", "server.toml"}));
}

// A link whose file is missing: the edit makes that file, as for a missing file, and the link
// stays; a chain of links ends at the same file, and a loop of links is refused unchanged.
TEST_F(ConfigCommandTest, DanglingLinksAreFollowed) {
    // A relative link target counts from the link's own directory. `conf` does not exist yet
    // either, so the edit has to create it before the file.
    fs::create_symlink("conf/real.toml", file());
    // The chain is second.toml to server.toml to conf/real.toml.
    fs::create_symlink(file(), file("second.toml"));
    std::string out;
    ASSERT_TRUE(
        run_config_command(file("second.toml"), ConfigSet{"public_host", "x.example"}, false, out));
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_TRUE(fs::is_symlink(file("second.toml")));
    EXPECT_EQ(read(dir_ / "conf" / "real.toml"), "public_host = \"x.example\"\n");
    EXPECT_EQ(edit_target(file("second.toml")), dir_ / "conf" / "real.toml");
    // A path that is neither a link nor an existing file comes back unchanged.
    EXPECT_EQ(edit_target(file("absent.toml")), file("absent.toml"));

    // The two links point at each other, so following them never reaches a file.
    fs::create_symlink("loop-b.toml", file("loop-a.toml"));
    fs::create_symlink("loop-a.toml", file("loop-b.toml"));
    auto loop = run_config_command(file("loop-a.toml"), ConfigSet{"public_host", "x"}, false, out);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message(), "无法读取 " + file("loop-a.toml").string());
    EXPECT_TRUE(fs::is_symlink(file("loop-a.toml")));
}

// The lock file: a second holder waits at most its bound and then names the file; a holder
// that dies, or the file left behind, keeps nobody waiting.
TEST_F(ConfigCommandTest, EditsTakeTheLockInTurn) {
    using namespace std::chrono_literals;
    const fs::path path = file();
    const fs::path lock = lock_path_for(path);
    EXPECT_EQ(lock, file("server.toml.lock"));
    {
        auto held = lock_config_file(path);
        ASSERT_TRUE(held) << held.error().to_string();
        const auto start = std::chrono::steady_clock::now();
        // The same process asks again and must still be refused, so the lock cannot belong to the
        // process as POSIX fcntl record locks do. 300ms appears in the message as 0.3 seconds.
        auto second = lock_config_file(path, 300ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().to_string(),
                  "等了 0.3 秒仍没拿到配置文件锁 " + lock.string() +
                      ";另一个 `norvik-server config` 正在修改这个文件,等它结束后再试");
        // Only the lower bound is checked, as a busy machine can make the wait longer.
        EXPECT_GE(waited, 300ms);
    }
    // The file outlives the lock, so its presence alone must not be read as somebody holding it.
    EXPECT_TRUE(fs::exists(lock));
    // `held` was released at the end of the block. With 0ms there is no time to wait, so this
    // succeeds only if the lock is free; the returned lock is a temporary and is released again at
    // the end of the statement.
    EXPECT_TRUE(lock_config_file(path, 0ms));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the destructor of `held`, so the lock goes away only because the process ends.
    // The exit code tells the parent that the child really held it; otherwise the last check would
    // prove nothing.
    if (child == 0) {
        auto held = lock_config_file(path);
        ::_exit(held ? 0 : 1);  // dies holding it
    }
    int status = 0;
    // Once the child is reaped its descriptors are closed, so the next attempt needs no wait.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(lock_config_file(path, 0ms));
}

// A folder that cannot be written: the message names the folder and says what it needs; the
// file that could not be made follows as the cause. (The end-to-end tests meet a real one.)
TEST_F(ConfigCommandTest, AFolderThatCannotBeWrittenIsNamed) {
    const fs::path path = file();
    const std::string must = "无法在目录 " + dir_.string() + " 里写入;该目录必须可写";
    // The callback's result is taken as an errno: 0 lets the step go on, another value makes it
    // fail with that error. This also works for a test run as root, whom directory permissions
    // would not stop. EACCES is 13 on Linux, hence "os error 13".
    auto result = write_config_atomically(path, "a = 1\n", [](WriteStep step) {
        return step == WriteStep::open_temporary ? EACCES : 0;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), must + ": 无法写入 " + temporary_path_for(path).string() +
                                              ": Permission denied (os error 13)");
}

TEST_F(ConfigCommandTest, UnsetOfWhatIsNotSetLeavesTheFileAlone) {
    write(file(), sample);
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    std::string out;
    // Removing a key that is not set counts as success; the JSON reply tells the difference with
    // "removed":false.
    ASSERT_TRUE(run_config_command(file(), ConfigUnset{"relay.url"}, true, out));
    EXPECT_EQ(out,
              "{\"key\":\"relay.url\",\"path\":\"" + file().string() + "\",\"removed\":false}\n");
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    // An atomic write puts a new file in place by rename, which changes the inode. The same inode
    // shows that nothing was written, which comparing the text could not tell from a rewrite with
    // equal content.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(ConfigCommandTest, ReadsTheEffectiveConfiguration) {
    write(file(), "[relay]\nacme = [\"a.example\", \"b.example\"]\n");
    const struct {
        ConfigCommand action;
        bool json;
        std::string out;
        const char* error;
    } cases[] = {
        {ConfigGet{"control_addr"}, false, "0.0.0.0:9009\n", ""},
        {ConfigGet{"relay.acme"}, false, "a.example, b.example\n", ""},
        {ConfigGet{"relay"}, false, "acme = [\"a.example\", \"b.example\"]\nacme_staging = false\n",
         ""},
        {ConfigGet{"relay.acme_staging"}, true,
         "{\n  \"key\": \"relay.acme_staging\",\n  \"value\": false\n}\n", ""},
        {ConfigGet{"relay.acme"}, true,
         "{\n  \"key\": \"relay.acme\",\n  \"value\": [\n    \"a.example\",\n    "
         "\"b.example\"\n  ]\n}\n",
         ""},
        {ConfigGet{"relay.url"}, false, "",
         "配置项 `relay.url` 不存在;用 `norvik-server config keys` 查看可用的键"},
        {ConfigGet{"control_addr.x"}, false, "",
         "配置项 `control_addr.x` 不存在;用 `norvik-server config keys` 查看可用的键"},
        {ConfigValidate{}, false, "配置有效:" + file().string() + "\n", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        auto result = run_config_command(file(), c.action, c.json, out);
        if (*c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.error);
        } else {
            ASSERT_TRUE(result) << message_of(result);
            EXPECT_EQ(out, c.out);
        }
    }
    std::string out;
    // Validating a missing file is an error; the defaults do not stand in for it.
    auto missing = run_config_command(file("missing.toml"), ConfigValidate{}, false, out);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot read config " + file("missing.toml").string());
}

// Each step of the write failing in turn: the old file stays whole and no temporary file is left.
TEST_F(ConfigCommandTest, WriteFailingAtEachStep) {
    const fs::path path = file();
    const std::string temporary = temporary_path_for(path).string();
    const struct {
        WriteStep step;
        std::string message;
        // True only for the directory sync, which comes after the rename: the new text is already
        // in place, but the call still reports an error.
        bool replaced;
    } cases[] = {
        {WriteStep::create_directory, "无法创建目录 " + dir_.string(), false},
        {WriteStep::open_temporary, "无法写入 " + temporary, false},
        {WriteStep::write, "无法写入 " + temporary, false},
        {WriteStep::sync, "无法写入 " + temporary, false},
        {WriteStep::link, "无法写入 " + temporary, false},
        {WriteStep::rename, "无法替换 " + path.string(), false},
        {WriteStep::sync_directory,
         "已替换 " + path.string() + ",但无法把目录 " + dir_.string() + " 同步到磁盘", true},
    };
    ::chmod(dir_.c_str(), 0755);
    for (const auto& c : cases) {
        // Each round starts from the old text, as the last case replaces it.
        write(path, "old = 1\n");
        ::chmod(path.c_str(), 0640);
        // Tells a step that was never asked from one that failed to report its error. Only the
        // link step may be skipped; for any other step the check below fails.
        bool reached = false;
        auto result = write_config_atomically(path, "new = 2\n", [&](WriteStep step) {
            reached |= step == c.step;
            return step == c.step ? EIO : 0;
        });
        if (!reached) {
            // The named fallback has no link step.
            EXPECT_EQ(c.step, WriteStep::link);
            continue;
        }
        ASSERT_FALSE(result) << static_cast<int>(c.step);
        EXPECT_EQ(result.error().message(), c.message);
        // EIO is errno 5 on Linux; the message itself names only the file, so the cause is looked
        // for in the full text.
        EXPECT_NE(result.error().to_string().find("os error 5"), std::string::npos);
        EXPECT_EQ(read(path), c.replaced ? "new = 2\n" : "old = 1\n");
        // The write is called directly here, without the command that takes the lock, so no lock
        // file is expected either.
        EXPECT_EQ(listing(), std::vector<std::string>{"server.toml"});
    }
    ASSERT_TRUE(write_config_atomically(path, "new = 3\n"));
    EXPECT_EQ(read(path), "new = 3\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. The mode 0640 set on the old
    // file must carry over to the one that replaces it.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listing(), std::vector<std::string>{"server.toml"});
}

// The process killed at each step of the write: the old text or the new one, never a mix.
// Only a kill right between naming the finished temporary file and renaming it leaves that
// file behind, holding the whole new text.
TEST_F(ConfigCommandTest, WriteKilledAtEachStep) {
    const fs::path path = file();
    const std::string old_text = "old = 1\n";
    // The comment line alone is 65536 bytes, and the changed key comes after it, so a file cut
    // short would lack the last line and match neither text.
    const std::string new_text = std::string(1 << 16, '#') + "\nnew = 2\n";
    for (const WriteStep step :
         {WriteStep::create_directory, WriteStep::open_temporary, WriteStep::write, WriteStep::sync,
          WriteStep::link, WriteStep::rename, WriteStep::sync_directory}) {
        // A kill can leave a temporary file behind, so each round begins with a new directory.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write(path, old_text);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)write_config_atomically(path, new_text, [&](WriteStep at) {
                // _exit ends the child inside the write, before the step at hand is carried out.
                // It also keeps the child from returning into the test framework, where TearDown
                // would delete the directory the parent is about to inspect.
                if (at == step) ::_exit(0);
                return 0;
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string text = read(path);
        EXPECT_TRUE(text == old_text || text == new_text) << static_cast<int>(step);
        // The rename is what makes the new text visible. A kill when rename is asked still finds
        // the old text; one at the directory sync, the step after it, finds the new one.
        EXPECT_EQ(text == new_text, step == WriteStep::sync_directory) << static_cast<int>(step);
        auto names = listing();
        if (step == WriteStep::rename && names.size() == 2) {
            // The temporary name ends in the process id of the writer, which here is the child.
            const std::string temporary = "server.tmp." + std::to_string(child);
            EXPECT_EQ(names, (std::vector<std::string>{temporary, "server.toml"}));
            EXPECT_EQ(read(dir_ / temporary), new_text);
        } else {
            EXPECT_EQ(names, std::vector<std::string>{"server.toml"}) << static_cast<int>(step);
        }
    }
}

}  // namespace
}  // namespace norvik::server
