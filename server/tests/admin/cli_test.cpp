/*
 * Checks how command line words become either a filled Cli record or a CliExit holding a text, a
 * stream and an exit code. Most tests call parse_command_line in this process, through a helper
 * that puts the program name in front, and compare whole records, whole help pages or pieces of a
 * message. The last test starts the real program in a child process with its output sent to files,
 * to see that texts reach the right stream and that the exit code is passed on. It is skipped
 * unless NORVIK_SERVER_BIN is set.
 */
#include "norvik/server/admin/cli.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvik::server {
namespace {

// Cases list only the words after the program name. The name put in front is a full path, while
// the expected messages say plain "norvik-server". The words are taken by value, so the case keeps
// its own list for failure output.
std::expected<Cli, CliExit> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/local/bin/norvik-server");
    return parse_command_line(words);
}

// The brackets make empty words visible in failure output: {"--config", ""} prints as
// [--config][].
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words)
        out += "[" + w + "]";
    return out;
}

// Records are compared as a whole, so a field not named in `expected` must hold its default. A
// word that lands in the wrong field fails the case even if the right field is also filled.
struct ParseCase {
    std::vector<std::string> words;
    Cli expected;
};

// A first free word that names a subcommand selects it; another word becomes legacy_config, and a
// subcommand may still follow, as in "old.toml status". An option takes its value before that
// choice is made, so "-c status" names a file and leaves the command unset. In the same way "help"
// after "config get" is the key, because get is waiting for one.
TEST(CliParse, ReadsWordsIntoTheRecord) {
    const std::vector<ParseCase> cases = {
        {{}, {}},
        {{"serve"}, {.command = ServeCommand{}}},
        {{"/etc/norvik/server.toml"}, {.legacy_config = "/etc/norvik/server.toml"}},
        {{"old.toml", "status"}, {.legacy_config = "old.toml", .command = StatusCommand{}}},
        {{"status", "--json", "-c", "a.toml"},
         {.config = "a.toml", .command = StatusCommand{}, .json = true}},
        {{"--json", "clients"}, {.command = ClientsCommand{}, .json = true}},
        {{"--config=a.toml", "tunnels"}, {.config = "a.toml", .command = TunnelsCommand{}}},
        {{"-ca.toml"}, {.config = "a.toml"}},
        {{"-c", "status"}, {.config = "status"}},
        {{"metrics"}, {.command = MetricsCommand{}}},
        {{"metrics", "--prometheus"}, {.command = MetricsCommand{.prometheus = true}}},
        {{"open", "--print-only", "--json"},
         {.command = OpenCommand{.print_only = true}, .json = true}},
        {{"config", "show", "--json"}, {.command = ConfigCommand{ConfigShow{}}, .json = true}},
        {{"config", "--json", "path"}, {.command = ConfigCommand{ConfigPath{}}, .json = true}},
        {{"config", "get", "relay.serve"}, {.command = ConfigCommand{ConfigGet{"relay.serve"}}}},
        {{"config", "set", "public_host", ""},
         {.command = ConfigCommand{ConfigSet{"public_host", ""}}}},
        {{"config", "set", "k", "--", "-1"}, {.command = ConfigCommand{ConfigSet{"k", "-1"}}}},
        {{"config", "get", "help"}, {.command = ConfigCommand{ConfigGet{"help"}}}},
        {{"config", "unset", "k"}, {.command = ConfigCommand{ConfigUnset{"k"}}}},
        {{"config", "keys"}, {.command = ConfigCommand{ConfigKeys{}}}},
        {{"config", "validate", "-c", "x"},
         {.config = "x", .command = ConfigCommand{ConfigValidate{}}}},
        // The deepest level's value wins when the option is written at two levels.
        {{"-c", "a", "status", "-c", "b"}, {.config = "b", .command = StatusCommand{}}},
        // After "--" a subcommand name is a plain value.
        {{"--", "status"}, {.legacy_config = "status"}},
        {{"-"}, {.legacy_config = "-"}},
        {{"-c", "\xff.toml"}, {.config = "\xff.toml"}},
    };
    for (const auto& c : cases) {
        auto result = parse(c.words);
        // Must stop the test, because *result below needs a value. The streamed error() is
        // evaluated only when the assertion fails, which is when an error exists.
        ASSERT_TRUE(result) << joined(c.words) << "\n" << result.error().text;
        EXPECT_EQ(*result, c.expected) << joined(c.words);
    }
}

// Each piece in `contains` must occur somewhere in the text; their order is not checked.
struct ExitCase {
    std::vector<std::string> words;
    CliExit::Stream stream;
    int exit_code;
    std::vector<std::string> contains;
};

// Help and version requests go to the out stream with code 0, usage errors to err with code 2. An
// option written twice at one level is an error, although the test above accepts -c once at each
// of two levels. Options belong to their level: --version is known only at the top, --prometheus
// only after metrics. A config path is likewise accepted before a subcommand but not after it.
TEST(CliParse, HelpVersionAndUsageErrors) {
    using enum CliExit::Stream;
    const std::string try_help = "\n\nFor more information, try '--help'.\n";
    const std::vector<ExitCase> cases = {
        {{"--version"}, out, 0, {"norvik-server 0.2.0\n"}},
        {{"-V"}, out, 0, {"norvik-server 0.2.0\n"}},
        {{"status", "--version"},
         err,
         2,
         {"error: unexpected argument '--version' found\n", "Usage: norvik-server status",
          try_help}},
        {{"status", "-V"}, err, 2, {"unexpected argument '-V' found"}},
        {{"--prometheus", "metrics"}, err, 2, {"unexpected argument '--prometheus' found"}},
        {{"-c", "a", "-c", "b"},
         err,
         2,
         {"the argument '--config <FILE>' cannot be used multiple times"}},
        {{"--json", "--json"}, err, 2, {"'--json' cannot be used multiple times"}},
        {{"status", "--json", "--json"}, err, 2, {"'--json' cannot be used multiple times"}},
        {{"--config", ""}, err, 2, {"a value is required for '--config <FILE>'"}},
        {{"--config=", "status"}, err, 2, {"a value is required for '--config <FILE>'"}},
        {{"-c"}, err, 2, {"a value is required for '--config <FILE>'"}},
        {{"-c", "--json"}, err, 2, {"a value is required for '--config <FILE>'"}},
        {{""}, err, 2, {"a value is required for '[CONFIG]'"}},
        {{"--json=yes"}, err, 2, {"unexpected value 'yes' for '--json'"}},
        {{"--bogus"}, err, 2, {"unexpected argument '--bogus' found"}},
        {{"a.toml", "b.toml"}, err, 2, {"error: "}},
        {{"status", "a.toml"}, err, 2, {"unexpected argument 'a.toml' found"}},
        {{"config", "get"},
         err,
         2,
         {"the following required arguments were not provided:\n  <KEY>\n",
          "Usage: norvik-server config get <KEY>"}},
        {{"config", "set", "k"}, err, 2, {"not provided:\n  <VALUE>\n"}},
        {{"config", "--json"},
         err,
         2,
         {"'norvik-server config' requires a subcommand",
          "[subcommands: path, show, get, set, unset, keys, validate]\n"}},
        {{"config", "nope"}, err, 2, {"unrecognized subcommand 'nope'"}},
        {{"config", "get", "\xff"}, err, 2, {"invalid UTF-8 was detected"}},
        {{"help", "nope"}, err, 2, {"unrecognized subcommand 'nope'"}},
        {{"status", "help"}, err, 2, {"unexpected argument 'help' found"}},
        // `config` alone shows its help as an error.
        {{"config"},
         err,
         2,
         {"查看或修改服务器配置(保留 TOML 注释)。\n\nUsage: norvik-server config [OPTIONS] "
          "<COMMAND>\n"}},
        {{"-c", "x", "config"}, err, 2, {"Usage: norvik-server config [OPTIONS] <COMMAND>"}},
        {{"config", "-h"}, out, 0, {"Usage: norvik-server config [OPTIONS] <COMMAND>"}},
        {{"help", "config", "get"},
         out,
         0,
         {"读取一个配置项,例如 `public_host` / `relay.serve`。\n",
          "Usage: norvik-server config get [OPTIONS] <KEY>\n", "Arguments:\n  <KEY>\n"}},
        {{"config", "help", "set"},
         out,
         0,
         {"Usage: norvik-server config set [OPTIONS] <KEY> <VALUE>\n"}},
        {{"metrics", "--help"},
         out,
         0,
         {"查看服务指标。\n",
          "      --prometheus     输出 Prometheus 文本格式(给抓取器或 `curl` 用)。\n"}},
        {{"open", "-h"}, out, 0, {"      --print-only     只打印 URL,不调起浏览器。\n"}},
        // Words are read left to right: a help request after an error is never reached.
        {{"--bogus", "--help"}, err, 2, {"unexpected argument '--bogus'"}},
        {{"--help", "--bogus"}, out, 0, {"Usage: norvik-server [OPTIONS] [COMMAND]"}},
    };
    for (const auto& c : cases) {
        auto result = parse(c.words);
        // error() may only be read when there is no value, so a case that parses has to end the
        // test here.
        ASSERT_FALSE(result) << joined(c.words);
        const auto& exit = result.error();
        EXPECT_EQ(exit.stream, c.stream) << joined(c.words) << "\n" << exit.text;
        EXPECT_EQ(exit.exit_code, c.exit_code) << joined(c.words) << "\n" << exit.text;
        for (const auto& part : c.contains) {
            EXPECT_NE(exit.text.find(part), std::string::npos)
                << joined(c.words) << " lacks: " << part << "\n"
                << exit.text;
        }
        // `config` without a subcommand also exits with 2 but prints its help page, which has
        // neither the "error: " start nor the closing hint, so word lists ending in config are
        // left out. back() relies on each case having at least one word.
        if (c.exit_code == 2 && c.words != std::vector<std::string>{"config"} &&
            c.words.back() != "config") {
            EXPECT_TRUE(exit.text.starts_with("error: ")) << exit.text;
            EXPECT_TRUE(exit.text.ends_with(try_help)) << exit.text;
        }
    }
}

// The whole page is compared, so any change to wording, order or column spacing has to be made
// here too.
TEST(CliParse, TopLevelHelpPage) {
    auto result = parse({"--help"});
    ASSERT_FALSE(result);
    const std::string expected =
        "norvik tunnel server: control plane + edge ingress\n"
        "\n"
        "Usage: norvik-server [OPTIONS] [COMMAND]\n"
        "\n"
        "Commands:\n"
        "  serve    前台运行 control server + edge ingress(默认)。\n"
        "  status   查看配置、运行状态和流量摘要。\n"
        "  clients  列出当前在线的 agent。\n"
        "  tunnels  列出当前活动的 HTTP/TCP 隧道。\n"
        "  metrics  查看服务指标。\n"
        "  open     在浏览器里打开 dashboard。\n"
        "  config   查看或修改服务器配置(保留 TOML 注释)。\n"
        "  help     Print this message or the help of the given subcommand(s)\n"
        "\n"
        "Options:\n"
        "  -c, --config <FILE>  TOML 配置文件路径。默认依次查找 `./server.toml`、"
        "`/etc/norvik/server.toml`、 `~/.norvik/server.toml`。\n"
        "      --json           以 JSON 输出(用于脚本;适用于运维子命令)。\n"
        "  -h, --help           Print help\n"
        "  -V, --version        Print version\n";
    EXPECT_EQ(result.error().text, expected);
    EXPECT_EQ(parse({"help"}).error().text, expected);
    EXPECT_EQ(parse({"-h"}).error().text, expected);
    // The free config path is accepted but not advertised. The search is case-sensitive, so the
    // `config` subcommand and --config do not match; a "[CONFIG]" in the usage line would.
    EXPECT_EQ(result.error().text.find("CONFIG"), std::string::npos);
}

TEST(CliParse, ConfigHelpListsItsSubcommandsInOrder) {
    auto text = parse({"config", "--help"}).error().text;
    std::size_t at = text.find("Commands:");
    ASSERT_NE(at, std::string::npos) << text;
    for (std::string name : {"path", "show", "get", "set", "unset", "keys", "validate", "help"}) {
        // Each search starts at the previous hit, so a name listed too early is not found and the
        // order is checked along with the presence. The line break and the spaces around the name
        // pin a whole row, which keeps "set" from matching inside "unset".
        auto next = text.find("\n  " + name + " ", at);
        ASSERT_NE(next, std::string::npos) << name << "\n" << text;
        at = next;
    }
}

// 0x1B starts a terminal escape sequence. With colour off by default, the other tests can compare
// plain text.
TEST(CliParse, ColorOnlyWhenAsked) {
    std::vector<std::string> words = {"norvik-server", "--bogus"};
    EXPECT_EQ(parse_command_line(words).error().text.find('\x1b'), std::string::npos);
    EXPECT_NE(parse_command_line(words, true).error().text.find('\x1b'), std::string::npos);
}

// For config the name is joined with its action, as in "config set". Flags and arguments, such as
// --prometheus or the key, are not part of it.
TEST(CliParse, CommandNames) {
    EXPECT_EQ(command_name(StatusCommand{}), "status");
    EXPECT_EQ(command_name(MetricsCommand{.prometheus = true}), "metrics");
    EXPECT_EQ(command_name(ConfigCommand{ConfigSet{"a", "b"}}), "config set");
    EXPECT_EQ(command_name(ConfigCommand{ConfigValidate{}}), "config validate");
}

// The real binary: streams and exit codes as a shell sees them.
struct Run {
    std::string out;
    std::string err;
    // Holds -1 when the program did not exit by itself, for example when a signal ended it.
    int code;
};

// A file that cannot be opened reads as empty. Inserting an empty buffer sets the fail bit on the
// string stream, but str() still gives the empty text.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with its two streams going to separate files, waits for it, then reads them
// back. With files nothing has to be drained while the child runs, whereas a full pipe would block
// it.
Run run_server(const std::vector<std::string>& words) {
    // Used without a check, so the caller has to make sure the variable is set.
    const char* bin = std::getenv("NORVIK_SERVER_BIN");
    // The process id keeps test processes running side by side apart. Runs within one process
    // follow each other and can reuse the name, since the directory is removed at the end.
    auto dir =
        std::filesystem::temp_directory_path() / ("norvik-cli-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto out_path = dir / "out", err_path = dir / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // execv takes pointers to non-const char but leaves the strings alone. They point into
        // `words`, which stays alive until the program image is replaced.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(bin));
        for (const auto& w : words)
            argv.push_back(const_cast<char*>(w.c_str()));
        // The null ends the list for execv. That call returns only on failure, and _exit(127) then
        // ends the child without flushing buffers or running exit handlers copied from the test
        // process.
        argv.push_back(nullptr);
        ::execv(bin, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The files are read only after waitpid, when the output is complete. WEXITSTATUS has a
    // meaning only if WIFEXITED is true.
    Run run{slurp(out_path), slurp(err_path), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    std::filesystem::remove_all(dir);
    return run;
}

TEST(CliBinary, StreamsAndExitCodes) {
    if (!std::getenv("NORVIK_SERVER_BIN"))
        GTEST_SKIP() << "NORVIK_SERVER_BIN not set";
    struct Case {
        std::vector<std::string> words;
        int code;
        // An empty prefix means the stream must stay empty. That needs the extra checks below, as
        // starts_with("") is true for any text.
        std::string out_prefix;
        std::string err_prefix;
    };
    // A failure while running a command, such as a missing config file, gives code 1 and "Error:
    // ". The parser's usage errors give code 2 and a lower-case "error: ".
    const std::vector<Case> cases = {
        {{"--version"}, 0, "norvik-server 0.2.0\n", ""},
        {{"--help"}, 0, "norvik tunnel server: control plane + edge ingress\n", ""},
        {{"config"}, 2, "", "查看或修改服务器配置(保留 TOML 注释)。\n"},
        {{"--prometheus", "metrics"}, 2, "", "error: unexpected argument '--prometheus'"},
        {{"status", "-c", "/nonexistent/x.toml"}, 1, "", "Error: "},
    };
    for (const auto& c : cases) {
        auto run = run_server(c.words);
        EXPECT_EQ(run.code, c.code) << joined(c.words) << "\n" << run.err;
        EXPECT_TRUE(run.out.starts_with(c.out_prefix)) << joined(c.words) << "\n" << run.out;
        EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << joined(c.words) << "\n" << run.err;
        if (c.out_prefix.empty()) {
            EXPECT_EQ(run.out, "") << joined(c.words);
        }
        if (c.err_prefix.empty()) {
            EXPECT_EQ(run.err, "") << joined(c.words);
        }
    }
}

}  // namespace
}  // namespace norvik::server
