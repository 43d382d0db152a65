/*
 * Checks where the server's configuration file lies, what its default text holds, when it is
 * created and which dashboard address is read from it. A ConfigLocation, a folder plus an optional
 * override path, is the input that ties these together: server_config_path turns it into a file
 * name, ensure_server_config creates that file if needed, and dashboard_address reads it. The
 * tests that touch the disk work inside a TempDir, so nothing of the user's own configuration is
 * involved.
 */
#include "norvik/app/server_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "temp_dir.hpp"

namespace norvik::app {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened also gives an empty
    // string, so an empty result alone does not prove that the file exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final line break adds no empty last element: "a\nb\n" gives two lines, as does "a\nb".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ServerConfigPath, OverrideElseConfigDir) {
    EXPECT_EQ(server_config_path({"/cfg", std::nullopt}), "/cfg/server.toml");
    EXPECT_EQ(server_config_path({"/cfg", fs::path("/etc/x.toml")}), "/etc/x.toml");
    // An override that is present but empty still wins over the folder; only nullopt selects the
    // default name.
    EXPECT_EQ(server_config_path({"/cfg", fs::path("")}), "");
    EXPECT_EQ(server_config_path({".", std::nullopt}), "./server.toml");
}

TEST(DefaultServerConfig, IsTheCommentedFileWithTheDataRoot) {
    std::string text = default_server_config("/h/a b/server.toml", "C:\\Users\\\"q\"\n");
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 27u);
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(lines[2], "# 文件位置:/h/a b/server.toml");
    EXPECT_EQ(lines[6], R"(dataroot = "C:\\Users\\\"q\"\u000A")");
    EXPECT_EQ(lines[9], R"(control_addr = "0.0.0.0:9009")");
    EXPECT_EQ(lines[12], R"(ingress_addr = "0.0.0.0:8080")");
    EXPECT_EQ(lines[15], R"(data_addr = "0.0.0.0:9008")");
    EXPECT_EQ(lines[18], R"(public_host = "")");
    EXPECT_EQ(lines[21], R"(tcp_port_range = "18000-18100")");
    EXPECT_EQ(lines[24], "# [relay]");
    for (int empty : {7, 10, 13, 16, 19, 22})
        EXPECT_EQ(lines[empty], "") << empty;
    // A line break in the path must not end the comment of line 3.
    EXPECT_EQ(lines_of(default_server_config("/a\nb/server.toml", "/a")).size(), 27u);
}

TEST(EnsureServerConfig, CreatesTheDefaultOnceAndNeverOverwrites) {
    TempDir home;
    // Neither "share" nor the folder below it exists yet, so the call has to create the whole
    // chain.
    ConfigLocation location{home / "share" / "net.wexmoor.norvik-server", std::nullopt};
    auto created = ensure_server_config(location);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(*created, location.config_dir / "server.toml");
    EXPECT_EQ(read_file(*created), default_server_config(*created, location.config_dir));

    // An existing file counts as the user's even at zero length; the second call must succeed and
    // leave it empty.
    std::ofstream(*created, std::ios::trunc).close();  // the user emptied it
    auto again = ensure_server_config(location);
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(*again), "");
}

TEST(EnsureServerConfig, ReportsWhatItCannotDo) {
    TempDir dir;
    // A regular file in the place of a parent folder makes creating "file/cfg" fail, for root as
    // well.
    std::ofstream(dir / "file") << "x";
    struct Case {
        const char* name;
        ConfigLocation location;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"override names a missing file",
         {dir / "cfg", dir / "missing.toml"},
         "NORVIK_SERVER_CONFIG 指向的配置文件不存在: " + (dir / "missing.toml").native()},
        {"folder cannot be created",
         {dir / "file" / "cfg", std::nullopt},
         "无法创建 " + (dir / "file" / "cfg").native() + ": "},
        // /proc takes no new files, not even from root.
        {"file cannot be written", {"/proc", std::nullopt}, "无法写入 /proc/server.toml: "},
    };
    for (const auto& c : cases) {
        auto result = ensure_server_config(c.location);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().message().starts_with(c.expected_prefix))
            << c.name << ": " << result.error().message();
    }
    // A missing override is an error, not a request to create that file, and it does not fall back
    // to creating the default folder either.
    EXPECT_FALSE(fs::exists(dir / "missing.toml"));
    EXPECT_FALSE(fs::exists(dir / "cfg"));
}

TEST(EnsureServerConfig, ReadOnlyFolderLeavesNoFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    fs::create_directories(dir / "cfg");
    // Without write permission the folder can be entered but takes no new file. It stays empty, so
    // TempDir can still remove it through its writable parent.
    fs::permissions(dir / "cfg", fs::perms::owner_read | fs::perms::owner_exec);
    auto result = ensure_server_config({dir / "cfg", std::nullopt});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("无法写入 ")) << result.error().message();
    EXPECT_FALSE(fs::exists(dir / "cfg" / "server.toml"));
}

TEST(DashboardAddress, FromControlAddr) {
    TempDir dir;
    struct Case {
        std::optional<std::string> file;  // nullopt: no file
        std::string url;
    };
    const Case cases[] = {
        {"control_addr = \"0.0.0.0:7000\"\n", "http://127.0.0.1:7000"},
        {"control_addr = \"[::]:9009\"\n", "http://[::1]:9009"},
        {"control_addr = \"192.168.1.5:9009\"\n", "http://192.168.1.5:9009"},
        {"control_addr = \"[fe80::1%2]:80\"\n", "http://[fe80::1]:80"},
        {"control_addr = \"  127.0.0.2:81 \"\n[relay]\nserve = 1\n", "http://127.0.0.2:81"},
        {"control_addr = 9009\n", "http://127.0.0.1:9009"},
        {"control_addr = \"localhost:7000\"\n", "http://127.0.0.1:9009"},
        {"control_addr = \"0.0.0.0:7000\"\n[[[\n", "http://127.0.0.1:9009"},
        {"data_addr = \"0.0.0.0:1\"\n", "http://127.0.0.1:9009"},
        {"control_addr = \"0.0.0.0:7000\" # \xff\n", "http://127.0.0.1:9009"},
        {"", "http://127.0.0.1:9009"},
        {std::nullopt, "http://127.0.0.1:9009"},
    };
    for (const auto& c : cases) {
        fs::path file = dir / "server.toml";
        // Clears the previous case's file, so that the nullopt case really finds none.
        fs::remove(file);
        if (c.file) std::ofstream(file, std::ios::binary) << *c.file;
        auto address = dashboard_address({dir.path(), std::nullopt});
        EXPECT_EQ(address.url, c.url) << c.file.value_or("(missing)");
        // The address to probe and the URL to show must name the same endpoint.
        EXPECT_EQ("http://" + address.addr.to_string(), c.url);
    }
}

}  // namespace
}  // namespace norvik::app
