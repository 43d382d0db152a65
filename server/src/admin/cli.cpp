// A small command-line parser for norvik-server, driven by a fixed table of commands. It reads
// words the way users of the usual Rust-style tools expect: global options after subcommands,
// subcommand names before positional values, `help` subcommands, and usage errors on stderr with
// exit code 2.
#include "norvik/server/admin/cli.hpp"
#include "norvik/server/core/version.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "norvik/server/core/utf8.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view program_about = "norvik tunnel server: control plane + edge ingress";
constexpr std::string_view help_command_about =
    "Print this message or the help of the given subcommand(s)";

enum class ValueKind { path, text };

struct OptionSpec {
    std::string_view id;
    char short_name;  // 0: long form only
    std::string_view long_name;
    std::string_view value_name;  // empty: a switch without value
    std::string_view help;
    bool global;

    bool takes_value() const { return !value_name.empty(); }
    // "--config <FILE>", as errors name it
    std::string display() const {
        return takes_value() ? fmt::format("--{} <{}>", long_name, value_name)
                             : fmt::format("--{}", long_name);
    }
};

struct PositionalSpec {
    std::string_view id;
    std::string_view value_name;
    ValueKind kind;
    bool required;
    bool hidden;
    bool repeated;
    std::string_view help;

    std::string display() const {
        auto name = required ? fmt::format("<{}>", value_name) : fmt::format("[{}]", value_name);
        return repeated ? name + "..." : name;
    }
};

struct CommandSpec {
    std::string_view name;
    std::string_view about;
    std::vector<OptionSpec> options;
    std::vector<PositionalSpec> positionals;
    std::vector<const CommandSpec*> subcommands;  // a `help` subcommand is added when non-empty
    bool subcommand_required = false;
    bool version_flag = false;
    bool help_flag = true;

    const CommandSpec* find_subcommand(std::string_view word) const;
};

const CommandSpec& help_spec() {
    static const CommandSpec def{
        .name = "help",
        .about = help_command_about,
        .positionals = {{"command", "COMMAND", ValueKind::text, false, false, true,
                         "Print help for the subcommand(s)"}},
        .help_flag = false,
    };
    return def;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
    if (subcommands.empty())
        return nullptr;
    if (word == "help")
        return &help_spec();
    for (const auto* sub : subcommands) {
        if (sub->name == word)
            return sub;
    }
    return nullptr;
}

const CommandSpec& root_spec() {
    static const CommandSpec serve{.name = "serve",
                                   .about = "前台运行 control server + edge ingress(默认)。"};
    static const CommandSpec status{.name = "status", .about = "查看配置、运行状态和流量摘要。"};
    static const CommandSpec clients{.name = "clients", .about = "列出当前在线的 agent。"};
    static const CommandSpec tunnels{.name = "tunnels", .about = "列出当前活动的 HTTP/TCP 隧道。"};
    static const CommandSpec metrics{
        .name = "metrics",
        .about = "查看服务指标。",
        .options = {{"prometheus", 0, "prometheus", "",
                     "输出 Prometheus 文本格式(给抓取器或 `curl` 用)。", false}},
    };
    static const CommandSpec open{
        .name = "open",
        .about = "在浏览器里打开 dashboard。",
        .options = {{"print_only", 0, "print-only", "", "只打印 URL,不调起浏览器。", false}},
    };
    static const PositionalSpec key{"key", "KEY", ValueKind::text, true, false, false, ""};
    static const PositionalSpec value{"value", "VALUE", ValueKind::text, true, false, false, ""};
    static const CommandSpec path{.name = "path", .about = "打印配置文件路径。"};
    static const CommandSpec show{.name = "show", .about = "打印含默认值的有效配置。"};
    static const CommandSpec get{.name = "get",
                                 .about = "读取一个配置项,例如 `public_host` / `relay.serve`。",
                                 .positionals = {key}};
    static const CommandSpec set{.name = "set",
                                 .about = "写入一个配置项;写前会做完整校验,不会留下半截配置。",
                                 .positionals = {key, value}};
    static const CommandSpec unset{
        .name = "unset", .about = "删除一个配置项,让它回落到默认值。", .positionals = {key}};
    static const CommandSpec keys{.name = "keys", .about = "列出所有可配置项。"};
    static const CommandSpec validate{.name = "validate",
                                      .about = "只校验当前配置文件,不启动服务。"};
    static const CommandSpec config{
        .name = "config",
        .about = "查看或修改服务器配置(保留 TOML 注释)。",
        .subcommands = {&path, &show, &get, &set, &unset, &keys, &validate},
        .subcommand_required = true,
    };
    static const CommandSpec root{
        .name = program_name,
        .about = program_about,
        .options =
            {
                {"config", 'c', "config", "FILE",
                 "TOML 配置文件路径。默认依次查找 `./server.toml`、`/etc/norvik/server.toml`、 "
                 "`~/.norvik/server.toml`。",
                 true},
                {"json", 0, "json", "", "以 JSON 输出(用于脚本;适用于运维子命令)。", true},
            },
        .positionals = {{"legacy_config", "CONFIG", ValueKind::path, false, true, false,
                         "兼容旧用法:`norvik-server /etc/norvik/server.toml`。"}},
        .subcommands = {&serve, &status, &clients, &tunnels, &metrics, &open, &config},
        .version_flag = true,
    };
    return root;
}

enum class Style { heading, literal, error, tip };

// One command level reached while reading the words.
struct Level {
    const CommandSpec* def;
    std::string path;  // "norvik-server config get"
    std::map<std::string_view, std::string> values;
    std::size_t positionals_taken = 0;
    bool any_word = false;
};

class Parser {
  public:
    Parser(std::span<const std::string> args, bool color) : args_(args), color_(color) {
        std::string prog(program_name);
        if (!args.empty()) {
            auto name = std::filesystem::path(args[0]).filename().string();
            if (!name.empty())
                prog = name;
        }
        levels_.push_back({&root_spec(), prog});
    }

    std::expected<Cli, CliExit> run();

  private:
    using Step = std::optional<CliExit>;  // set: stop and print

    Step read_long(std::string_view word);
    Step read_short(std::string_view word);
    Step read_plain(std::string_view word, bool after_separator);
    Step take_option(const OptionSpec& option, std::optional<std::string_view> inline_value,
                     std::string_view shown);
    Step show_help_for(std::size_t start);
    Step finish_checks();
    Cli build() const;

    const OptionSpec* find_option(std::string_view long_name, char short_name) const;
    std::optional<std::string_view> next_word();

    std::string usage(const CommandSpec& def, const std::string& path) const;
    // The help of the last command of `chain` (the root first).
    std::string help_page(std::span<const CommandSpec* const> chain, const std::string& path) const;
    CliExit help_exit(std::span<const CommandSpec* const> chain, const std::string& path,
                      CliExit::Stream stream, int code) const {
        return {help_page(chain, path), stream, code};
    }
    CliExit current_help(CliExit::Stream stream, int code) const {
        std::vector<const CommandSpec*> chain;
        for (const auto& level : levels_)
            chain.push_back(level.def);
        return help_exit(chain, levels_.back().path, stream, code);
    }
    CliExit usage_error(std::string message, std::string tip = {},
                        std::optional<std::string> usage_line = {}) const;
    CliExit unexpected_argument(std::string_view word) const;

    std::string styled(std::string_view text, Style style) const;

    std::span<const std::string> args_;
    bool color_;
    std::size_t next_ = 1;
    std::vector<Level> levels_;
};

std::string Parser::styled(std::string_view text, Style style) const {
    if (!color_)
        return std::string(text);
    std::string_view code;
    switch (style) {
        case Style::heading:
            code = "\x1b[1m\x1b[4m";
            break;
        case Style::literal:
            code = "\x1b[1m";
            break;
        case Style::error:
            code = "\x1b[1m\x1b[31m";
            break;
        case Style::tip:
            code = "\x1b[32m";
            break;
    }
    return fmt::format("{}{}\x1b[0m", code, text);
}

std::optional<std::string_view> Parser::next_word() {
    if (next_ >= args_.size())
        return std::nullopt;
    return std::string_view(args_[next_++]);
}

const OptionSpec* Parser::find_option(std::string_view long_name, char short_name) const {
    auto matches = [&](const OptionSpec& o) {
        return short_name != 0 ? o.short_name == short_name : o.long_name == long_name;
    };
    for (std::size_t d = levels_.size(); d-- > 0;) {
        for (const auto& option : levels_[d].def->options) {
            bool reachable = d + 1 == levels_.size() || option.global;
            if (reachable && matches(option))
                return &option;
        }
    }
    return nullptr;
}

std::string Parser::usage(const CommandSpec& def, const std::string& path) const {
    std::string out = path;
    if (def.help_flag || !def.options.empty())
        out += " [OPTIONS]";
    for (const auto& positional : def.positionals) {
        if (!positional.hidden)
            out += " " + positional.display();
    }
    if (!def.subcommands.empty())
        out += def.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

std::string Parser::help_page(std::span<const CommandSpec* const> chain,
                              const std::string& path) const {
    const CommandSpec& def = *chain.back();
    struct Row {
        std::string left;
        std::string_view help;
    };
    auto section = [&](std::string_view title, const std::vector<Row>& rows) {
        if (rows.empty())
            return std::string();
        std::size_t width = 0;
        for (const auto& row : rows)
            width = std::max(width, row.left.size());
        std::string out = fmt::format("\n{}\n", styled(title, Style::heading));
        for (const auto& row : rows) {
            auto line = fmt::format("  {}", styled(row.left, Style::literal));
            if (!row.help.empty()) {
                line += std::string(width - row.left.size() + 2, ' ');
                line += row.help;
            }
            out += line + "\n";
        }
        return out;
    };

    std::vector<Row> commands;
    for (const auto* sub : def.subcommands)
        commands.push_back({std::string(sub->name), sub->about});
    if (!def.subcommands.empty())
        commands.push_back({"help", help_command_about});

    std::vector<Row> arguments;
    for (const auto& positional : def.positionals) {
        if (!positional.hidden)
            arguments.push_back({positional.display(), positional.help});
    }

    std::vector<Row> options;
    auto option_row = [](const OptionSpec& o) {
        std::string left = o.short_name != 0 ? fmt::format("-{}, ", o.short_name) : "    ";
        left += "--" + std::string(o.long_name);
        if (o.takes_value())
            left += fmt::format(" <{}>", o.value_name);
        return Row{left, o.help};
    };
    if (def.help_flag) {
        // Own options first, then the global ones of the commands above.
        for (const auto& option : def.options)
            options.push_back(option_row(option));
        for (const auto* above : chain.first(chain.size() - 1)) {
            for (const auto& option : above->options) {
                if (option.global)
                    options.push_back(option_row(option));
            }
        }
        options.push_back({"-h, --help", "Print help"});
        if (def.version_flag)
            options.push_back({"-V, --version", "Print version"});
    }

    std::string out = fmt::format("{}\n\n{} {}\n", def.about, styled("Usage:", Style::heading),
                                  usage(def, path));
    out += section("Commands:", commands);
    out += section("Arguments:", arguments);
    out += section("Options:", options);
    return out;
}

CliExit Parser::usage_error(std::string message, std::string tip,
                            std::optional<std::string> usage_line) const {
    const auto& level = levels_.back();
    std::string out = fmt::format("{} {}\n", styled("error:", Style::error), message);
    if (!tip.empty())
        out += fmt::format("\n  {} {}\n", styled("tip:", Style::tip), tip);
    out += fmt::format("\n{} {}\n\nFor more information, try '{}'.\n",
                       styled("Usage:", Style::heading),
                       usage_line ? *usage_line : usage(*level.def, level.path),
                       styled("--help", Style::literal));
    return {std::move(out), CliExit::Stream::err, 2};
}

CliExit Parser::unexpected_argument(std::string_view word) const {
    std::string tip;
    const auto& level = levels_.back();
    bool free_positional = level.positionals_taken < level.def->positionals.size();
    if (word.starts_with("--") && word.size() > 2) {
        auto name = word.substr(
            2, word.find('=') == std::string_view::npos ? word.npos : word.find('=') - 2);
        for (const auto* sub : level.def->subcommands) {
            for (const auto& option : sub->options) {
                if (option.long_name == name)
                    tip = fmt::format("'{} --{}' exists", sub->name, name);
            }
        }
    }
    if (tip.empty() && word.starts_with('-') && free_positional) {
        tip = fmt::format("to pass '{0}' as a value, use '-- {0}'", word);
    }
    return usage_error(fmt::format("unexpected argument '{}' found", word), tip);
}

Parser::Step Parser::take_option(const OptionSpec& option,
                                 std::optional<std::string_view> inline_value,
                                 std::string_view shown) {
    auto& level = levels_.back();
    if (level.values.contains(option.id)) {
        return usage_error(
            fmt::format("the argument '{}' cannot be used multiple times", option.display()));
    }
    if (!option.takes_value()) {
        if (inline_value) {
            return usage_error(
                fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                            *inline_value, shown));
        }
        level.values[option.id] = "true";
        return std::nullopt;
    }
    std::optional<std::string_view> value = inline_value;
    if (!value && next_ < args_.size()) {
        std::string_view candidate = args_[next_];
        bool looks_like_option = candidate.size() > 1 && candidate.starts_with('-');
        if (!looks_like_option)
            value = next_word();
    }
    if (!value || value->empty()) {
        return usage_error(
            fmt::format("a value is required for '{}' but none was supplied", option.display()));
    }
    level.values[option.id] = std::string(*value);
    return std::nullopt;
}

Parser::Step Parser::read_long(std::string_view word) {
    auto body = word.substr(2);
    std::optional<std::string_view> inline_value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
        inline_value = body.substr(eq + 1);
        body = body.substr(0, eq);
    }
    const auto& level = levels_.back();
    if (body == "help" && level.def->help_flag) {
        return current_help(CliExit::Stream::out, 0);
    }
    if (body == "version" && level.def->version_flag) {
        return CliExit{fmt::format("{} {}\n", program_name, program_version), CliExit::Stream::out,
                       0};
    }
    const auto* option = find_option(body, 0);
    if (!option)
        return unexpected_argument(fmt::format("--{}", body));
    return take_option(*option, inline_value, fmt::format("--{}", body));
}

Parser::Step Parser::read_short(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
        char c = word[i];
        const auto& level = levels_.back();
        if (c == 'h' && level.def->help_flag) {
            return current_help(CliExit::Stream::out, 0);
        }
        if (c == 'V' && level.def->version_flag) {
            return CliExit{fmt::format("{} {}\n", program_name, program_version),
                           CliExit::Stream::out, 0};
        }
        const auto* option = find_option({}, c);
        if (!option)
            return unexpected_argument(fmt::format("-{}", word.substr(i, 1)));
        if (option->takes_value()) {
            auto rest = word.substr(i + 1);
            if (rest.starts_with('='))
                rest.remove_prefix(1);
            std::optional<std::string_view> inline_value;
            if (i + 1 < word.size())
                inline_value = rest;
            return take_option(*option, inline_value, fmt::format("-{}", c));
        }
        if (auto step = take_option(*option, std::nullopt, fmt::format("-{}", c)))
            return step;
    }
    return std::nullopt;
}

Parser::Step Parser::show_help_for(std::size_t start) {
    // `help [COMMAND]...` from the level that owns it: every further word names a subcommand.
    std::vector<const CommandSpec*> chain;
    for (const auto& level : levels_)
        chain.push_back(level.def);
    std::string path = levels_.back().path;
    for (std::size_t i = start; i < args_.size(); ++i) {
        const auto* sub = chain.back()->find_subcommand(args_[i]);
        if (!sub) {
            return usage_error(fmt::format("unrecognized subcommand '{}'", args_[i]), {},
                               usage(*chain.back(), path));
        }
        chain.push_back(sub);
        path += " " + std::string(sub->name);
    }
    return help_exit(chain, path, CliExit::Stream::out, 0);
}

Parser::Step Parser::read_plain(std::string_view word, bool after_separator) {
    auto& level = levels_.back();
    if (!after_separator) {
        if (const auto* sub = level.def->find_subcommand(word)) {
            if (sub == &help_spec())
                return show_help_for(next_);
            levels_.push_back({sub, level.path + " " + std::string(sub->name)});
            return std::nullopt;
        }
    }
    if (level.positionals_taken < level.def->positionals.size()) {
        const auto& positional = level.def->positionals[level.positionals_taken];
        if (positional.kind == ValueKind::path && word.empty()) {
            return usage_error(fmt::format("a value is required for '{}' but none was supplied",
                                           positional.display()));
        }
        if (positional.kind == ValueKind::text && !utf8::valid(word)) {
            return usage_error("invalid UTF-8 was detected");
        }
        level.values[positional.id] = std::string(word);
        ++level.positionals_taken;
        return std::nullopt;
    }
    if (!level.def->subcommands.empty() && !after_separator) {
        return usage_error(fmt::format("unrecognized subcommand '{}'", word));
    }
    return unexpected_argument(word);
}

Parser::Step Parser::finish_checks() {
    const auto& level = levels_.back();
    std::string missing;
    std::string smart_usage = level.path;
    for (std::size_t i = 0; i < level.def->positionals.size(); ++i) {
        const auto& positional = level.def->positionals[i];
        if (!positional.required)
            continue;
        smart_usage += " " + positional.display();
        if (i >= level.positionals_taken)
            missing += "\n  " + positional.display();
    }
    if (!missing.empty()) {
        return usage_error("the following required arguments were not provided:" + missing, {},
                           smart_usage);
    }
    if (level.def->subcommand_required) {
        if (!level.any_word) {
            return current_help(CliExit::Stream::err, 2);
        }
        std::string names;
        for (const auto* sub : level.def->subcommands) {
            names += (names.empty() ? "" : ", ") + std::string(sub->name);
        }
        return usage_error(
            fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                        level.path, names));
    }
    return std::nullopt;
}

Cli Parser::build() const {
    Cli cli;
    for (const auto& level : levels_) {
        if (auto it = level.values.find("config"); it != level.values.end())
            cli.config = it->second;
        if (level.values.contains("json"))
            cli.json = true;
    }
    const auto& root = levels_.front().values;
    if (auto it = root.find("legacy_config"); it != root.end())
        cli.legacy_config = it->second;
    if (levels_.size() < 2)
        return cli;

    const auto& top = levels_[1];
    auto has = [&](std::string_view id) { return top.values.contains(id); };
    auto name = top.def->name;
    if (name == "serve") {
        cli.command = ServeCommand{};
    } else if (name == "status") {
        cli.command = StatusCommand{};
    } else if (name == "clients") {
        cli.command = ClientsCommand{};
    } else if (name == "tunnels") {
        cli.command = TunnelsCommand{};
    } else if (name == "metrics") {
        cli.command = MetricsCommand{.prometheus = has("prometheus")};
    } else if (name == "open") {
        cli.command = OpenCommand{.print_only = has("print_only")};
    } else if (name == "config") {
        const auto& sub = levels_.at(2);
        auto value_of = [&](std::string_view id) {
            auto it = sub.values.find(id);
            return it == sub.values.end() ? std::string() : it->second;
        };
        auto sub_name = sub.def->name;
        ConfigCommand command;
        if (sub_name == "path") {
            command = ConfigPath{};
        } else if (sub_name == "show") {
            command = ConfigShow{};
        } else if (sub_name == "get") {
            command = ConfigGet{value_of("key")};
        } else if (sub_name == "set") {
            command = ConfigSet{value_of("key"), value_of("value")};
        } else if (sub_name == "unset") {
            command = ConfigUnset{value_of("key")};
        } else if (sub_name == "keys") {
            command = ConfigKeys{};
        } else {
            command = ConfigValidate{};
        }
        cli.command = std::move(command);
    }
    return cli;
}

std::expected<Cli, CliExit> Parser::run() {
    bool after_separator = false;
    while (auto next = next_word()) {
        std::string_view word = *next;
        levels_.back().any_word = true;
        Step step;
        if (after_separator) {
            step = read_plain(word, true);
        } else if (word == "--") {
            after_separator = true;
        } else if (word.starts_with("--")) {
            step = read_long(word);
        } else if (word.size() > 1 && word.starts_with('-')) {
            step = read_short(word);
        } else {
            step = read_plain(word, false);
        }
        if (step)
            return std::unexpected(std::move(*step));
    }
    if (auto step = finish_checks())
        return std::unexpected(std::move(*step));
    return build();
}

}  // namespace

std::string command_name(const CliCommand& command) {
    struct Namer {
        std::string operator()(const ServeCommand&) const { return "serve"; }
        std::string operator()(const StatusCommand&) const { return "status"; }
        std::string operator()(const ClientsCommand&) const { return "clients"; }
        std::string operator()(const TunnelsCommand&) const { return "tunnels"; }
        std::string operator()(const MetricsCommand&) const { return "metrics"; }
        std::string operator()(const OpenCommand&) const { return "open"; }
        std::string operator()(const ConfigCommand& c) const {
            static constexpr std::string_view names[] = {"path",  "show", "get",     "set",
                                                         "unset", "keys", "validate"};
            return fmt::format("config {}", names[c.index()]);
        }
    };
    return std::visit(Namer{}, command);
}

std::expected<Cli, CliExit> parse_command_line(std::span<const std::string> args, bool color) {
    return Parser(args, color).run();
}

Cli parse_cli(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto stream_is_terminal = [](CliExit::Stream stream) {
        const char* no_color = std::getenv("NO_COLOR");
        if (no_color && *no_color)
            return false;
        return ::isatty(stream == CliExit::Stream::out ? STDOUT_FILENO : STDERR_FILENO) == 1;
    };
    auto plain = parse_command_line(args, false);
    if (plain)
        return std::move(*plain);
    auto stream = plain.error().stream;
    auto exit = stream_is_terminal(stream) ? parse_command_line(args, true).error()
                                           : std::move(plain.error());
    std::FILE* out = stream == CliExit::Stream::out ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), out);
    std::fflush(out);
    std::exit(exit.exit_code);
}

}  // namespace norvik::server
