/*
 * Takes the server configuration from text to the process-wide slot: parsing its small value
 * types, reading TOML, deriving the relay URL, writing TOML and JSON, finding and loading files,
 * logging, and setting the global value. Many tests walk a table of cases and compare results
 * exactly, error texts included. Environment variables come from fake lookups, so the home
 * directory is fixed by the test. The file tests also switch to a temporary working directory,
 * because they use relative paths. Two things outlive a single test: the log sink with its
 * captured text, and the global slot, which keeps the first value it is given.
 */
#include "norvik/server/core/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <map>
#include <thread>

#include "norvik/server/core/config_toml.hpp"
#include "norvik/server/core/log.hpp"

namespace norvik::server {
namespace {

namespace fs = std::filesystem;

// The map is moved into the returned closure, so the lookup owns its data and stays valid after
// the call. A variable set to an empty string is found, while one left out gives nullopt; several
// tests depend on that difference.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// For tests that need no real home directory: /home/u only gets joined into paths, so expected
// strings can spell it out.
const EnvLookup home_env = fake_env({{"HOME", "/home/u"}});

// For literals that must parse. The result is unwrapped without a check here, so text that should
// be refused belongs in the ConfigSocketAddr table.
SocketAddr addr(std::string_view text) {
    return SocketAddr::parse(text).value();
}

// The text is split at its first '-', then each part is trimmed and read as a port. So "1-2-3" has
// the end "2-3", and "-1" has an empty start.
TEST(ConfigPortRange, Parse) {
    struct Case {
        std::string_view text;
        std::optional<PortRange> range;
        // Compared only when `range` is empty. Messages quote the part before trimming: " x -1"
        // reports "bad port", a space, and then " x " with both its blanks.
        std::string_view error;
    };
    // Both extremes, 0 and 65535, are accepted, as are a leading plus sign and a range of one
    // port. 70000 gets the same "bad port" message as text that is no number. The order of start
    // and end has its own message, seen when both parts read as ports.
    const Case cases[] = {
        {"18000-18100", PortRange{18000, 18100}, ""},
        {" 18000 - 18100 ", PortRange{18000, 18100}, ""},
        {"\t+1-+2\xE2\x80\x83", PortRange{1, 2}, ""},  // tab and an em space trimmed
        {"0-65535", PortRange{0, 65535}, ""},
        {"443-443", PortRange{443, 443}, ""},
        {"18000", std::nullopt, "expected START-END, got 18000"},
        {"", std::nullopt, "expected START-END, got "},
        {"x-18100", std::nullopt, "bad port x"},
        {" x -1", std::nullopt, "bad port  x "},
        {"-1", std::nullopt, "bad port "},
        {"1-", std::nullopt, "bad port "},
        {"+-1", std::nullopt, "bad port +"},
        {"1-70000", std::nullopt, "bad port 70000"},
        {"1-2-3", std::nullopt, "bad port 2-3"},
        {"1-0x10", std::nullopt, "bad port 0x10"},
        {"1 0-20", std::nullopt, "bad port 1 0"},
        {"18100-18000", std::nullopt, "start 18100 > end 18000"},
    };
    for (const auto& c : cases) {
        auto range = parse_port_range(c.text);
        if (c.range) {
            // The streamed text is evaluated only if the assertion fails, so error() is not called
            // on a result that holds a range. A failure also ends the test before the dereference
            // below.
            ASSERT_TRUE(range) << c.text << ": " << range.error();
            EXPECT_EQ(*range, *c.range) << c.text;
        } else {
            ASSERT_FALSE(range) << c.text;
            EXPECT_EQ(range.error(), c.error) << c.text;
        }
    }
    EXPECT_EQ(format_port_range({18000, 18100}), "18000-18100");
    // Both ends belong to the range: 5-5 still contains 5, where an exclusive end would leave it
    // empty.
    EXPECT_TRUE(PortRange({5, 5}).contains(5));
    EXPECT_FALSE(PortRange({5, 6}).contains(7));
}

// Accepted addresses are numeric, with a port, and IPv6 needs brackets. Accepted text is written
// back in its shortest form, so the two spellings in a case may differ.
TEST(ConfigSocketAddr, ParseAndText) {
    struct Case {
        std::string_view text;
        const char* written;  // nullptr: refused
    };
    // [0:0:0:0:0:0:0:1]:80 comes back as [::1]:80. Unlike in port ranges, blanks and signs are
    // refused, and so is a leading zero as in 01.2.3.4. A zone must be a number: %3 is kept, while
    // %eth0 and an empty zone are refused.
    const Case cases[] = {
        {"0.0.0.0:9009", "0.0.0.0:9009"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[::]:9009", "[::]:9009"},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
        {"[fe80::1%3]:80", "[fe80::1%3]:80"},
        {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
        {"localhost:9009", nullptr},
        {"example.com:80", nullptr},
        {"0.0.0.0", nullptr},
        {"0.0.0.0:", nullptr},
        {"0.0.0.0:65536", nullptr},
        {"0.0.0.0:-1", nullptr},
        {"0.0.0.0:+80", nullptr},
        {"1.2.3:80", nullptr},
        {"01.2.3.4:80", nullptr},
        {"256.1.1.1:80", nullptr},
        {" 1.2.3.4:80", nullptr},
        {"::1:80", nullptr},
        {"[::1]", nullptr},
        {"[::1%]:80", nullptr},
        {"[::1%eth0]:80", nullptr},
        {"[1.2.3.4]:80", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = SocketAddr::parse(c.text);
        if (!c.written) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->to_string(), c.written);
    }
    // The zone is held as a number beside the address, and ip_text() puts it back but leaves out
    // the brackets and the port.
    auto v6 = addr("[fe80::1%3]:80");
    EXPECT_TRUE(v6.is_v6());
    EXPECT_EQ(v6.scope_id(), 3u);
    EXPECT_EQ(v6.ip_text(), "fe80::1%3");
    EXPECT_EQ(v6.bytes()[0], 0xfe);
    EXPECT_EQ(addr("10.1.2.3:5").bytes()[3], 3);
}

// A document that sets nothing must equal default_config() for the same environment, whether it is
// empty, a comment, an empty relay table in either form, or a lone UTF-8 byte order mark.
TEST(ConfigRead, EmptyDocumentsGiveTheDefaults) {
    const Config defaults = default_config(home_env);
    EXPECT_EQ(defaults.dataroot, "/home/u/.norvik");
    EXPECT_EQ(defaults.control_addr.to_string(), "0.0.0.0:9009");
    EXPECT_EQ(defaults.ingress_addr.to_string(), "0.0.0.0:8080");
    EXPECT_EQ(defaults.data_addr.to_string(), "0.0.0.0:9008");
    EXPECT_EQ(defaults.tcp_port_range, (PortRange{18000, 18100}));
    EXPECT_EQ(defaults.relay, RelayConfig{});
    for (std::string_view text : {"", "# nothing\n", "[relay]\n", "relay = {}\n", "\xEF\xBB\xBF"}) {
        auto config = parse_config_text(text, home_env);
        ASSERT_TRUE(config) << text << config.error().message();
        EXPECT_EQ(*config, defaults) << text;
        // With neither `url` nor `serve` set there is no relay to name, so no URL is derived.
        EXPECT_FALSE(relay_public_url(config->relay, config->public_host)) << text;
    }
    // USERPROFILE counts only when HOME is absent. A HOME that is set but empty still wins and
    // leaves the bare .norvik, while having neither variable gives ./.norvik.
    EXPECT_EQ(default_config(fake_env({{"USERPROFILE", "C:/Users/u"}})).dataroot,
              "C:/Users/u/.norvik");
    EXPECT_EQ(default_config(fake_env({{"HOME", ""}, {"USERPROFILE", "/x"}})).dataroot, ".norvik");
    EXPECT_EQ(default_config(fake_env({})).dataroot, "./.norvik");
}

// Every key gets a value other than its default, so a key that is dropped or read into the wrong
// field shows up.
TEST(ConfigRead, EveryKey) {
    auto config = parse_config_text(R"(
dataroot = "~/data"
control_addr = "[::]:9009"
ingress_addr = "127.0.0.1:80"
data_addr = "10.0.0.1:9"
public_host = " tunnels.example.com "
tcp_port_range = "20000 - 20010"

[relay]
serve = "0.0.0.0:3340"
url = "https://relay.example.com"
tls_cert = "cert.pem"
tls_key = "/k/key.pem"
https_addr = "0.0.0.0:8443"
quic_addr = "0.0.0.0:7843"
acme = ["a.example.com", "b.example.com"]
acme_email = "ops@example.com"
acme_staging = true
acme_cache = "~/acme"
)");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->dataroot, "~/data");  // expanded only when loading a file
    EXPECT_EQ(config->control_addr.to_string(), "[::]:9009");
    EXPECT_EQ(config->ingress_addr.to_string(), "127.0.0.1:80");
    EXPECT_EQ(config->data_addr.to_string(), "10.0.0.1:9");
    // The blanks are kept as written; relay_public_url() trims them when it builds a URL. The port
    // range is parsed on reading, so its blanks are gone.
    EXPECT_EQ(config->public_host, " tunnels.example.com ");
    EXPECT_EQ(config->tcp_port_range, (PortRange{20000, 20010}));
    const RelayConfig& r = config->relay;
    EXPECT_EQ(r.serve->to_string(), "0.0.0.0:3340");
    EXPECT_EQ(r.url, "https://relay.example.com");
    EXPECT_EQ(r.tls_cert, fs::path("cert.pem"));
    EXPECT_EQ(r.tls_key, fs::path("/k/key.pem"));
    EXPECT_EQ(r.https_addr->port(), 8443);
    EXPECT_EQ(relay_quic_addr(r).to_string(), "0.0.0.0:7843");
    EXPECT_EQ(r.acme, (std::vector<std::string>{"a.example.com", "b.example.com"}));
    EXPECT_EQ(r.acme_email, "ops@example.com");
    EXPECT_TRUE(r.acme_staging);
    // A configured cache directory replaces the one under dataroot, and its ~ is still unexpanded
    // at this stage.
    EXPECT_EQ(acme_cache_dir(*config), "~/acme");

    // With nothing configured, the database and the ACME cache sit under dataroot, and the QUIC
    // address falls back to port 7842.
    Config plain = default_config(home_env);
    EXPECT_EQ(database_path(plain), "/home/u/.norvik/server.sqlite");
    EXPECT_EQ(acme_cache_dir(plain), "/home/u/.norvik/acme");
    EXPECT_EQ(relay_quic_addr(plain.relay).to_string(), "0.0.0.0:7842");
}

// A table header, an inline table and dotted keys are three TOML spellings of one table, so the
// reader must not depend on which was used.
TEST(ConfigRead, RelayTableFormsReadAlike) {
    const char* forms[] = {
        "[relay]\nserve = \"0.0.0.0:3340\"\nacme = [\"r.example.com\"]\n",
        "relay = { serve = \"0.0.0.0:3340\", acme = [\"r.example.com\"] }\n",
        "relay.serve = \"0.0.0.0:3340\"\nrelay.acme = [\"r.example.com\"]\n",
    };
    for (const char* text : forms) {
        auto config = parse_config_text(text, home_env);
        ASSERT_TRUE(config) << text << config.error().message();
        EXPECT_EQ(config->relay.serve, addr("0.0.0.0:3340")) << text;
        EXPECT_EQ(config->relay.acme, std::vector<std::string>{"r.example.com"}) << text;
    }
}

// Refused documents and the reader's exact report.
TEST(ConfigRead, ErrorReports) {
    // Which list appears tells which table was being read: `relay.https` stands on a top-level
    // line but gets the relay keys.
    const std::string top_keys =
        "expected one of `dataroot`, `control_addr`, `ingress_addr`, `data_addr`, "
        "`public_host`, `tcp_port_range`, `relay`";
    const std::string relay_keys =
        "expected one of `serve`, `url`, `tls_cert`, `tls_key`, `https_addr`, `quic_addr`, "
        "`acme`, `acme_email`, `acme_staging`, `acme_cache`";
    struct Case {
        std::string text;
        // The whole message, final newline included, so spacing and caret counts matter.
        std::string report;
    };
    const Case cases[] = {
        // Unknown keys: the first in document order, not in name order.
        {"zzz = 1\naaa = 2\n",
         "TOML parse error at line 1, column 1\n  |\n1 | zzz = 1\n  | ^^^\n"
         "unknown field `zzz`, " +
             top_keys + "\n"},
        {"public_host = \"h\"\n[relay]\nserve = \"0.0.0.0:1\"\n  bogus = true\n",
         "TOML parse error at line 4, column 3\n  |\n4 |   bogus = true\n  |   ^^^^^\n"
         "unknown field `bogus`, " +
             relay_keys + "\n"},
        {"relay = { serve = \"0.0.0.0:1\", x = 1 }\n",
         "TOML parse error at line 1, column 32\n  |\n1 | relay = { serve = \"0.0.0.0:1\", x = 1 "
         "}\n"
         "  |                                ^\nunknown field `x`, " +
             relay_keys + "\n"},
        {"relay.https = 1\nzzz = 2\n",
         "TOML parse error at line 1, column 7\n  |\n1 | relay.https = 1\n  |       ^^^^^\n"
         "unknown field `https`, " +
             relay_keys + "\n"},
        // Repeated keys are refused by the TOML reader itself.
        {"public_host = \"a\"\npublic_host = \"b\"\n",
         "TOML parse error at line 2, column 15\n  |\n2 | public_host = \"b\"\n  |               "
         "^\n"
         "Error while parsing key-value pair: cannot redefine existing string 'public_host'\n"},
        {"[relay]\n[relay]\n",
         "TOML parse error at line 2, column 1\n  |\n2 | [relay]\n  | ^\n"
         "Error while parsing table header: cannot redefine existing table 'relay'\n"},
        // Wrong types: the carets stand under the value.
        {"tcp_port_range = 18000\n",
         "TOML parse error at line 1, column 18\n  |\n1 | tcp_port_range = 18000\n"
         "  |                  ^^^^^\ninvalid type: integer `18000`, expected a string\n"},
        {"data_addr = 9008\n",
         "TOML parse error at line 1, column 13\n  |\n1 | data_addr = 9008\n  |             ^^^^\n"
         "invalid type: integer `9008`, expected socket address\n"},
        {"relay = 5\n",
         "TOML parse error at line 1, column 9\n  |\n1 | relay = 5\n  |         ^\n"
         "invalid type: integer `5`, expected struct RelayConfig\n"},
        {"relay = [1]\n",
         "TOML parse error at line 1, column 9\n  |\n1 | relay = [1]\n  |         ^^^\n"
         "invalid type: array, expected struct RelayConfig\n"},
        {"[relay]\nacme_staging = \"yes\"\n",
         "TOML parse error at line 2, column 16\n  |\n2 | acme_staging = \"yes\"\n"
         "  |                ^^^^^\ninvalid type: string \"yes\", expected a boolean\n"},
        {"[relay]\nacme = [\"a\", 1.5]\n",
         "TOML parse error at line 2, column 14\n  |\n2 | acme = [\"a\", 1.5]\n"
         "  |              ^^^\ninvalid type: floating point `1.5`, expected a string\n"},
        {"[relay]\nacme = \"a\"\n",
         "TOML parse error at line 2, column 8\n  |\n2 | acme = \"a\"\n  |        ^^^\n"
         "invalid type: string \"a\", expected an array of strings\n"},
        {"dataroot = true\n",
         "TOML parse error at line 1, column 12\n  |\n1 | dataroot = true\n  |            ^^^^\n"
         "invalid type: boolean `true`, expected a string\n"},
        // Values that do not read.
        {"control_addr = \"localhost:9009\"\n",
         "TOML parse error at line 1, column 16\n  |\n1 | control_addr = \"localhost:9009\"\n"
         "  |                ^^^^^^^^^^^^^^^^\ninvalid socket address syntax\n"},
        {"[relay]\nserve = \"0.0.0.0\"\n",
         "TOML parse error at line 2, column 9\n  |\n2 | serve = \"0.0.0.0\"\n  |         "
         "^^^^^^^^^\n"
         "invalid socket address syntax\n"},
        {"tcp_port_range = \"18100-18000\"\n",
         "TOML parse error at line 1, column 18\n  |\n1 | tcp_port_range = \"18100-18000\"\n"
         "  |                  ^^^^^^^^^^^^^\nstart 18100 > end 18000\n"},
        {"tcp_port_range = \"1-2-3\"\n",
         "TOML parse error at line 1, column 18\n  |\n1 | tcp_port_range = \"1-2-3\"\n"
         "  |                  ^^^^^^^\nbad port 2-3\n"},
        // Syntax errors; columns count characters, not bytes.
        {"# one\n# two\npublic_host = \n",
         "TOML parse error at line 3, column 15\n  |\n3 | public_host = \n  |               ^\n"
         "Error while parsing key-value pair: expected value, saw '\\n'\n"},
        {"x = \"\xE6\x97\xA5\xE6\x9C\xAC\" = 1\n",
         "TOML parse error at line 1, column 10\n  |\n1 | x = \"\xE6\x97\xA5\xE6\x9C\xAC\" = 1\n"
         "  |          ^\n"
         "Error while parsing key-value pair: expected a comment or whitespace, saw '='\n"},
        {std::string(9, '\n') + "=\n",
         "TOML parse error at line 10, column 1\n   |\n10 | =\n   | ^\n"
         "Error while parsing root table: expected keys, tables, whitespace or comments, saw "
         "'='\n"},
    };
    for (const auto& c : cases) {
        auto config = parse_config_text(c.text, home_env);
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error().message(), c.report) << c.text;
        // The full report is the message itself. load_config() puts its own message on top and
        // moves this text into the causes.
        EXPECT_TRUE(config.error().causes().empty());
    }
}

// An explicit `url` wins and is returned untouched, even without `serve`. Otherwise `serve` must
// be set, and the host is the first ACME name, or the trimmed public_host if that name is missing
// or empty. With no host left there is no URL.
TEST(ConfigRelay, PublicUrl) {
    struct Case {
        // For `serve`, `url` and `https_addr`, nullptr leaves the option unset, which is not the
        // same as an empty string.
        const char* serve;
        const char* url;
        std::vector<std::string> acme;
        const char* https_addr;
        std::string_view public_host;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, "wss://given/", {}, nullptr, "", "wss://given/"},
        {"0.0.0.0:80", " as is ", {"a.example"}, nullptr, "h", " as is "},
        {nullptr, nullptr, {"a.example"}, "0.0.0.0:8443", "h", std::nullopt},
        {"0.0.0.0:80",
         nullptr,
         {"r.example", "s.example"},
         "0.0.0.0:8443",
         "h",
         "https://r.example:8443"},
        {"0.0.0.0:80", nullptr, {"r.example"}, nullptr, "h", "https://r.example"},
        {"0.0.0.0:80", nullptr, {"r.example"}, "0.0.0.0:443", "", "https://r.example"},
        {"0.0.0.0:80", nullptr, {}, nullptr, "  h.example \t", "http://h.example"},
        {"0.0.0.0:8081", nullptr, {}, nullptr, "h.example", "http://h.example:8081"},
        {"0.0.0.0:443", nullptr, {}, nullptr, "h.example", "http://h.example:443"},
        {"0.0.0.0:80", nullptr, {}, "[::]:443", "h.example", "https://h.example"},
        {"0.0.0.0:80", nullptr, {}, "[::]:80", "h.example", "https://h.example:80"},
        {"0.0.0.0:80", nullptr, {""}, "0.0.0.0:8443", "h.example", "https://h.example:8443"},
        {"0.0.0.0:80", nullptr, {""}, nullptr, "", std::nullopt},
        {"0.0.0.0:80", nullptr, {}, nullptr, " \t ", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh object for each case, so options set by one case do not carry over to the next.
        RelayConfig relay;
        if (c.serve)
            relay.serve = addr(c.serve);
        if (c.url)
            relay.url = c.url;
        relay.acme = c.acme;
        if (c.https_addr)
            relay.https_addr = addr(c.https_addr);
        EXPECT_EQ(relay_public_url(relay, c.public_host), c.expected)
            << (c.serve ? c.serve : "-") << " " << c.public_host;
    }
}

// Shared by the writer tests, which spell out its output, so a change here must be repeated there.
// It leaves url, tls_key and https_addr unset to show that unset options are omitted. The
// backslashes and the inner double quote make the writers choose a quoting style.
Config full_config() {
    Config config = default_config(home_env);
    config.public_host = "t.example.com";
    config.relay.serve = addr("0.0.0.0:3340");
    config.relay.tls_cert = "C:\\certs\\relay.pem";
    config.relay.quic_addr = addr("[::]:7842");
    config.relay.acme = {"a.example.com", "b\"q.example.com"};
    config.relay.acme_email = "ops@example.com";
    config.relay.acme_cache = "/var/cache/acme";
    return config;
}

// Pins key order and layout. Unset options are left out, but public_host, acme and acme_staging
// are written even when empty or false.
TEST(ConfigWrite, TomlText) {
    EXPECT_EQ(to_toml_string(default_config(home_env)).value(),
              "dataroot = \"/home/u/.norvik\"\n"
              "control_addr = \"0.0.0.0:9009\"\n"
              "ingress_addr = \"0.0.0.0:8080\"\n"
              "data_addr = \"0.0.0.0:9008\"\n"
              "public_host = \"\"\n"
              "tcp_port_range = \"18000-18100\"\n"
              "\n"
              "[relay]\n"
              "acme = []\n"
              "acme_staging = false\n");
    // A backslash or double quote switches the value to a single-quoted TOML literal, which needs
    // no escapes. Two ACME names are written one per line.
    EXPECT_EQ(to_toml_string(full_config()).value(),
              "dataroot = \"/home/u/.norvik\"\n"
              "control_addr = \"0.0.0.0:9009\"\n"
              "ingress_addr = \"0.0.0.0:8080\"\n"
              "data_addr = \"0.0.0.0:9008\"\n"
              "public_host = \"t.example.com\"\n"
              "tcp_port_range = \"18000-18100\"\n"
              "\n"
              "[relay]\n"
              "serve = \"0.0.0.0:3340\"\n"
              "tls_cert = 'C:\\certs\\relay.pem'\n"
              "quic_addr = \"[::]:7842\"\n"
              "acme = [\n"
              "    \"a.example.com\",\n"
              "    'b\"q.example.com',\n"
              "]\n"
              "acme_email = \"ops@example.com\"\n"
              "acme_staging = false\n"
              "acme_cache = \"/var/cache/acme\"\n");
    Config one = default_config(home_env);
    one.relay.acme = {"x"};
    // Holds both kinds of quote and a newline. A single-quoted literal can contain neither an
    // apostrophe nor a newline, so this value must fall back to double quotes with escapes.
    one.public_host = "quote\" and ' and \\ and \n";
    auto text = to_toml_string(one).value();
    EXPECT_NE(text.find("acme = [\"x\"]\n"), std::string::npos);
    EXPECT_NE(text.find("public_host = \"quote\\\" and ' and \\\\ and \\n\"\n"), std::string::npos);
}

// Whatever quoting the writer picks, reading its text back must give an equal config.
TEST(ConfigWrite, TextFormsReadBack) {
    Config odd = full_config();
    // The spaces after \x01 and \x7F end the hex escapes; without the first one, the d of "del"
    // would be read as another hex digit.
    odd.public_host = "tab\t quote' ctl\x01 del\x7F \xC3\xA9";
    odd.relay.url = "a\\b'c\"d";
    odd.relay.https_addr = addr("[fe80::1%2]:443");
    odd.relay.acme_staging = true;
    for (const Config& config : {default_config(home_env), full_config(), odd}) {
        auto text = to_toml_string(config).value();
        auto back = parse_config_text(text, home_env);
        ASSERT_TRUE(back) << text << back.error().message();
        EXPECT_EQ(*back, config) << text;
    }
}

// to_json_string() is indented and keeps the same key order as the TOML text, while the tree from
// to_json_value() is ordered by name and dumps on one line.
TEST(ConfigWrite, JsonForms) {
    EXPECT_EQ(to_json_string(full_config()).value(),
              R"({
  "dataroot": "/home/u/.norvik",
  "control_addr": "0.0.0.0:9009",
  "ingress_addr": "0.0.0.0:8080",
  "data_addr": "0.0.0.0:9008",
  "public_host": "t.example.com",
  "tcp_port_range": "18000-18100",
  "relay": {
    "serve": "0.0.0.0:3340",
    "tls_cert": "C:\\certs\\relay.pem",
    "quic_addr": "[::]:7842",
    "acme": [
      "a.example.com",
      "b\"q.example.com"
    ],
    "acme_email": "ops@example.com",
    "acme_staging": false,
    "acme_cache": "/var/cache/acme"
  }
})");
    const std::string defaults = to_json_string(default_config(home_env)).value();
    // Compares only the tail, from tcp_port_range on: an empty list prints as [] and unset relay
    // options are absent.
    EXPECT_EQ(defaults.substr(defaults.find("\"tcp_port_range\"")),
              R"("tcp_port_range": "18000-18100",
  "relay": {
    "acme": [],
    "acme_staging": false
  }
})");
    Config config = default_config(home_env);
    config.public_host = "\x01\n";
    EXPECT_EQ(to_json_value(config).value().dump(),
              R"({"control_addr":"0.0.0.0:9009","data_addr":"0.0.0.0:9008",)"
              R"("dataroot":"/home/u/.norvik","ingress_addr":"0.0.0.0:8080",)"
              R"("public_host":"\u0001\n","relay":{"acme":[],"acme_staging":false},)"
              R"("tcp_port_range":"18000-18100"})");
    auto tree = to_json_value(full_config()).value();
    // std::get throws if either level is not an object, so a wrongly shaped tree fails the test
    // here.
    const auto& relay =
        std::get<ConfigJson::Object>(std::get<ConfigJson::Object>(tree.value).at("relay").value);
    std::vector<std::string> names;
    for (const auto& [name, value] : relay)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"acme", "acme_cache", "acme_email", "acme_staging",
                                               "quic_addr", "serve", "tls_cert"}));
}

TEST(ConfigWrite, TomlTree) {
    // The tree is ordered by key name, unlike the written text, which starts with dataroot.
    auto tree = to_toml_value(full_config()).value();
    std::vector<std::string> names;
    for (auto&& [key, node] : tree)
        names.emplace_back(key.str());
    EXPECT_EQ(names,
              (std::vector<std::string>{"control_addr", "data_addr", "dataroot", "ingress_addr",
                                        "public_host", "relay", "tcp_port_range"}));
    EXPECT_EQ(tree.at_path("relay.serve").value<std::string>(), "0.0.0.0:3340");
    EXPECT_EQ(tree.at_path("relay.acme[1]").value<std::string>(), "b\"q.example.com");
    // value() gives an optional, and an empty one does not equal false, so this also proves that
    // the key is present.
    EXPECT_EQ(tree.at_path("relay.acme_staging").value<bool>(), false);
    // An unset option has no node at all, rather than an empty string.
    EXPECT_FALSE(tree.at_path("relay.url"));
    EXPECT_EQ(tree.at_path("tcp_port_range").value<std::string>(), "18000-18100");
}

TEST(ConfigWrite, PathsMustBeUtf8) {
    Config bad_root = default_config(home_env);
    // 0xFF cannot occur in UTF-8, and the 0xC3 used below opens a two-byte sequence that is cut
    // off. One path is at the top level and the other in the relay table, so both places are
    // checked.
    bad_root.dataroot = "/data/\xFF";
    Config bad_key = default_config(home_env);
    bad_key.relay.tls_key = "k\xC3";
    for (const Config& config : {bad_root, bad_key}) {
        const std::string message = "path contains invalid UTF-8 characters";
        // All four writers must refuse with the same message rather than emit text that is not
        // UTF-8.
        EXPECT_EQ(to_toml_string(config).error().message(), message);
        EXPECT_EQ(to_json_string(config).error().message(), message);
        EXPECT_EQ(to_json_value(config).error().message(), message);
        EXPECT_EQ(to_toml_value(config).error().message(), message);
    }
}

// Only a ~ that is the whole path or is followed by a slash stands for the home directory;
// elsewhere it is an ordinary character.
TEST(ConfigPath, ExpandHome) {
    struct Case {
        const char* path;
        const char* expanded;
    };
    // In "~//a" the extra slash has to go before joining: appending the absolute path /a to
    // /home/u with fs::path would replace the home directory instead of extending it.
    const Case cases[] = {
        {"~", "/home/u"},
        {"~/", "/home/u"},
        {"~/a/b.toml", "/home/u/a/b.toml"},
        {"~//a", "/home/u/a"},
        {"~user/a", "~user/a"},
        {"~~", "~~"},
        {"./~/a", "./~/a"},
        {"a/~", "a/~"},
        {"/~/a", "/~/a"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_home(c.path, home_env), fs::path(c.expanded)) << c.path;
    }
    EXPECT_EQ(expand_home("~/a", fake_env({{"USERPROFILE", "/p"}})), "/p/a");
    // An empty HOME is used as it is, so the result is the relative path "a" and USERPROFILE is
    // not consulted. With neither variable, the ~ stays in place.
    EXPECT_EQ(expand_home("~/a", fake_env({{"HOME", ""}, {"USERPROFILE", "/p"}})), "a");
    EXPECT_EQ(expand_home("~/a", fake_env({})), "~/a");
}

// Runs the test in a fresh temporary directory as working directory.
class ConfigFiles : public ::testing::Test {
  protected:
    // The working directory belongs to the whole process, so the old one is saved here and
    // restored in TearDown().
    void SetUp() override {
        old_cwd_ = fs::current_path();
        // mkdtemp() writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/norvik-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
        fs::create_directories(dir_ / "home");
    }
    void TearDown() override {
        // Leaves the directory before deleting it; otherwise the process would be left in a
        // working directory that no longer exists.
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    static void write(const fs::path& path, std::string_view text) {
        // A bare name such as "server.toml" has an empty parent path, so "." stands in for it.
        fs::create_directories(path.parent_path().empty() ? "." : path.parent_path());
        // Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of
        // the statement, so the text is written out before a test loads the file.
        std::ofstream(path, std::ios::binary) << text;
    }
    EnvLookup env(std::map<std::string, std::string> extra = {}) const {
        // emplace() does not overwrite, so a HOME passed in `extra` would win over the temporary
        // one.
        extra.emplace("HOME", (dir_ / "home").string());
        return fake_env(std::move(extra));
    }
    fs::path old_cwd_;
    fs::path dir_;
};

TEST_F(ConfigFiles, Search) {
    const fs::path home_file = dir_ / "home/.norvik/server.toml";
    // The machine running the test may have a real file here. It ranks between the working
    // directory and the home directory, so the expectations below adapt to it.
    const bool etc_exists = fs::is_regular_file("/etc/norvik/server.toml");
    const std::nullopt_t none = std::nullopt;

    // When no candidate exists the result is still server.toml, which gives the load error below a
    // file name to report.
    EXPECT_EQ(resolve_config_path(none, none, env()),
              etc_exists ? fs::path("/etc/norvik/server.toml") : fs::path("server.toml"));
    auto missing = load_config(resolve_config_path(none, none, env()), env());
    if (!etc_exists) {
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "cannot read config server.toml");
        EXPECT_EQ(missing.error().causes()[0], "No such file or directory (os error 2)");
    }

    // A directory named server.toml does not count; the home candidate is found.
    fs::create_directory("server.toml");
    write(home_file, "");
    EXPECT_EQ(resolve_config_path(none, none, env()),
              etc_exists ? fs::path("/etc/norvik/server.toml") : home_file);
    // The home candidate comes last and exists only if a home directory is known; without one, two
    // candidates remain.
    EXPECT_EQ(config_candidates(fake_env({{"USERPROFILE", "/p"}})).back(),
              "/p/.norvik/server.toml");
    EXPECT_EQ(config_candidates(fake_env({})).size(), 2u);

    fs::remove("server.toml");
    write("server.toml", "");
    // The file in the working directory wins even though the home file still exists.
    EXPECT_EQ(resolve_config_path(none, none, env()), "server.toml");

    // The environment variable beats the search, even when empty; the options beat it.
    EXPECT_EQ(resolve_config_path(none, none, env({{"NORVIK_SERVER_CONFIG", "~/x.toml"}})),
              dir_ / "home/x.toml");
    EXPECT_EQ(resolve_config_path(none, none, env({{"NORVIK_SERVER_CONFIG", ""}})), "");
    const auto with_var = env({{"NORVIK_SERVER_CONFIG", "var.toml"}});
    // The first argument beats the second, and either beats the variable. A leading ~ is expanded
    // in the second argument as well as in the variable.
    EXPECT_EQ(resolve_config_path(fs::path("opt.toml"), fs::path("old.toml"), with_var),
              "opt.toml");
    EXPECT_EQ(resolve_config_path(none, fs::path("~/old.toml"), with_var), dir_ / "home/old.toml");
    // A path given explicitly is returned without checking that it exists; a missing file only
    // shows up when it is loaded.
    EXPECT_EQ(resolve_config_path(fs::path("nonexistent.toml"), none, env()), "nonexistent.toml");

    auto empty = load_config("", env());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "cannot read config ");
}

TEST_F(ConfigFiles, Load) {
    const auto e = env();
    const std::string home = (dir_ / "home").string();
    // Puts a ~ in path options and in plain text options alike. Only the paths may change, and
    // only where the ~ leads: public_host and url stay as written, and so does "a/~".
    write(dir_ / "home/c.toml",
          "\xEF\xBB\xBF"
          "dataroot = \"~/data\"\npublic_host = \"~\"\n[relay]\nurl = \"~/u\"\n"
          "tls_cert = \"~/cert.pem\"\ntls_key = \"~\"\nacme_cache = \"a/~\"\n");
    // The ~ in the config file's own path is expanded too, through the same lookup.
    auto config = load_config("~/c.toml", e);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->dataroot, home + "/data");
    EXPECT_EQ(config->public_host, "~");
    EXPECT_EQ(config->relay.url, "~/u");
    EXPECT_EQ(config->relay.tls_cert, fs::path(home + "/cert.pem"));
    EXPECT_EQ(config->relay.tls_key, fs::path(home));
    EXPECT_EQ(config->relay.acme_cache, fs::path("a/~"));

    write("bad.toml", "public_host = \"h\"\n\nrelay = 1\n");
    auto bad = load_config("bad.toml", e);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "cannot parse config bad.toml");
    ASSERT_EQ(bad.error().causes().size(), 1u);
    // The parser's report becomes the only cause. Its position counts from the start of the file,
    // blank line included.
    EXPECT_TRUE(bad.error().causes()[0].starts_with("TOML parse error at line 3, column 9\n"));

    // A lone 0xE9 is Latin-1 and not valid UTF-8. That counts as a failure to read, not to parse,
    // so no TOML position is reported.
    write("latin1.toml", "public_host = \"caf\xE9\"\n");
    auto latin1 = load_config("latin1.toml", e);
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().message(), "cannot read config latin1.toml");
    EXPECT_EQ(latin1.error().causes()[0], "stream did not contain valid UTF-8");

    // The path exists but cannot be read as a file, so the cause carries the system's text and
    // number, here those of Linux.
    fs::create_directory("dir.toml");
    auto directory = load_config("dir.toml", e);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "cannot read config dir.toml");
    EXPECT_EQ(directory.error().causes()[0], "Is a directory (os error 21)");
}

TEST(ConfigDefaultFile, LoadsCleanly) {
    // Goes three levels up from the test data directory. A trailing slash in the macro would use
    // up one of these steps.
    const fs::path root = fs::path(NORVIK_TEST_DATA).parent_path().parent_path().parent_path();
    auto config = load_config(root / "config/server.toml", home_env);
    ASSERT_TRUE(config) << config.error().report();
    Config expected = default_config(home_env);
    // The file in config/ may differ from the built-in defaults in dataroot alone, so changing a
    // default that the file also sets means changing both.
    expected.dataroot = "./data";
    EXPECT_EQ(*config, expected);
}

// Lines are appended because one case can log both a warning and the loaded event, and their order
// is checked.
std::string captured;
void capture(std::string_view line) {
    captured += line;
}

TEST(ConfigLog, RelayWarningAndLoadedEvent) {
    log::install(*log::Filter::parse("norvik_server=info"), false, capture);
    struct Case {
        const char* text;
        bool warns;
        std::optional<std::string> url;
        // Matched against the end of the captured text, so a case may give just the last fields.
        const char* event_fields;
    };
    // The warning needs an embedded relay without a public URL. The last case sets https_addr but
    // not serve, so no relay is embedded and nothing is warned about. An empty public_host is
    // logged as (none).
    const Case cases[] = {
        {"dataroot = \"/d\"\n", false, std::nullopt,
         "dataroot=/d control=0.0.0.0:9009 ingress=0.0.0.0:8080 data=0.0.0.0:9008 "
         "tcp_range=18000-18100 public_host=(none) embedded_relay=None\n"},
        {"dataroot = \"/d\"\n[relay]\nserve = \"0.0.0.0:3340\"\n", true, std::nullopt,
         "public_host=(none) embedded_relay=Some(0.0.0.0:3340)\n"},
        {"dataroot = \"/d\"\npublic_host = \"h.example\"\ntcp_port_range = \"1-2\"\n[relay]\n"
         "serve = \"[::]:80\"\n",
         false, "http://h.example",
         "tcp_range=1-2 public_host=h.example embedded_relay=Some([::]:80)\n"},
        {"[relay]\nacme = []\nhttps_addr = \"0.0.0.0:1\"\n", false, std::nullopt, "None\n"},
    };
    for (const auto& c : cases) {
        captured.clear();
        auto config = parse_config_text(c.text, home_env).value();
        // Returns the derived URL and is also the call that logs the warning, so it has to run
        // before log_config_loaded() for the order checked below.
        EXPECT_EQ(check_relay_url(config), c.url) << c.text;
        log_config_loaded(config);
        const auto warning =
            captured.find(" WARN norvik_server::config: 内嵌中继在跑,但不知道它的公网 URL;");
        const auto event = captured.find(" INFO norvik_server::config: server config loaded ");
        EXPECT_EQ(warning != std::string::npos, c.warns) << captured;
        if (c.warns) {
            // A missing event would be npos, the largest value, and would pass this comparison;
            // the ASSERT_NE further down catches that.
            EXPECT_LT(warning, event);
            // The match starts at the space before WARN, so adding 5 resumes just after that word
            // and finds a second warning if there is one.
            EXPECT_EQ(captured.find("WARN", warning + 5), std::string::npos) << captured;
            EXPECT_NE(captured.find("请在配置文件里设置 [relay] url 或 public_host。\n"),
                      std::string::npos);
        }
        ASSERT_NE(event, std::string::npos) << captured;
        EXPECT_TRUE(captured.ends_with(c.event_fields)) << captured;
    }
    // The sink is global, so it is taken out again to keep later tests from logging into
    // `captured`.
    log::install(log::Filter::default_filter(), false, nullptr);
}

TEST(ConfigGlobal, OneTimeSlot) {
    // Another test in this process may have filled the slot already, and it cannot be emptied
    // again here, so the stricter checks apply only if it was empty.
    const bool was_empty = try_global_config() == nullptr;
    if (was_empty) {
        // The death test calls global_config() in a child process, so the exit with code 101 does
        // not end this one. The message is matched against the child's stderr.
        EXPECT_EXIT(global_config(), ::testing::ExitedWithCode(101),
                    "server config not initialized");
    }
    Config first = default_config(home_env);
    first.public_host = "first";
    Config second = first;
    second.public_host = "second";
    set_global_config(first);
    // The second write must neither replace the value nor fail.
    set_global_config(second);
    const Config* stored = try_global_config();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(&global_config(), stored);
    // Holds whoever filled the slot, while the check for "first" below is valid only if this test
    // did.
    EXPECT_NE(stored->public_host, "second");
    if (was_empty) {
        EXPECT_EQ(stored->public_host, "first");
    }
}

// Racing writers: one value wins and every reader sees that same value.
TEST(ConfigGlobalConcurrency, ExactlyOneValueWins) {
    // The race needs an empty slot. If ConfigGlobal has already run in the same process the test
    // is skipped, so run it on its own to exercise the race.
    if (try_global_config())
        GTEST_SKIP() << "slot already filled in this process";
    constexpr int writers = 8;
    // Opens once all eight threads have arrived, so they write at nearly the same moment instead
    // of in the order they were started.
    std::latch start(writers);
    // Sized in advance, so each thread writes only its own element and needs no lock.
    std::vector<const Config*> seen(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        // `i` is copied because the loop goes on changing it. The other captures are references,
        // which is fine because the threads are joined before those objects go away.
        threads.emplace_back([&, i] {
            Config config = default_config(home_env);
            config.public_host = "writer " + std::to_string(i);
            // The config is built before waiting, which leaves only the write to the slot in the
            // race.
            start.arrive_and_wait();
            set_global_config(std::move(config));
            // Runs after this thread's own write, so some value is already stored and
            // global_config() does not exit the process.
            seen[i] = &global_config();
        });
    }
    for (auto& t : threads)
        t.join();
    // Compares addresses, not contents: every thread must have seen the same stored object. The
    // prefix check after it confirms that the object came from one of the writers.
    for (const Config* config : seen)
        EXPECT_EQ(config, seen[0]);
    EXPECT_TRUE(seen[0]->public_host.starts_with("writer "));
}

}  // namespace
}  // namespace norvik::server
