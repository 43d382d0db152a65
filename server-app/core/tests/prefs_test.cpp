/*
 * Covers where the preferences file lives, how its JSON text is read and written, and how
 * PrefsStore copes with missing, broken and unwritable files. parse_prefs is strict and gives
 * nothing for a bad record; the store turns that into the default of true. The store tests work in
 * a temporary folder and open a second store on the same path to show what the next start would
 * see.
 */
#include "norvik/app/prefs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.hpp"

namespace norvik::app {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so tests that care about existence ask fs::exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ConfigDir, FollowsEachPlatformsRule) {
    struct Case {
        Platform platform;
        UserFolders folders;
        fs::path expected;
    };
    // The folders are the home folder, XDG_DATA_HOME and the Windows roaming folder, in that
    // order. Each platform looks only at its own: macOS ignores the XDG value, and Windows does
    // not fall back to the home folder. Without a usable absolute base the result is ".".
    const Case cases[] = {
        {Platform::xdg, {"/home/u", "", ""}, "/home/u/.local/share/net.wexmoor.norvik-server"},
        {Platform::xdg, {"/home/u", "/xdg", ""}, "/xdg/net.wexmoor.norvik-server"},
        // A relative XDG_DATA_HOME is to be ignored.
        {Platform::xdg,
         {"/home/u", "rel/xdg", ""},
         "/home/u/.local/share/net.wexmoor.norvik-server"},
        {Platform::xdg, {"", "", ""}, "."},
        {Platform::xdg, {"relative", "", ""}, "."},
        {Platform::macos,
         {"/Users/u", "/xdg", ""},
         "/Users/u/Library/Application Support/net.wexmoor.norvik-server"},
        {Platform::macos, {"", "", ""}, "."},
        {Platform::windows,
         {"/home/u", "", "C:/Users/u/AppData/Roaming"},
         "C:/Users/u/AppData/Roaming/net.wexmoor.norvik-server"},
        {Platform::windows, {"/home/u", "/xdg", ""}, "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config_dir_for(c.platform, c.folders), c.expected) << c.expected;
}

TEST(Prefs, ParsesOnlyAWellFormedRecord) {
    struct Case {
        std::string_view text;
        std::optional<bool> expected;
    };
    // The whole text must be one valid UTF-8 JSON object with exactly one boolean close_to_tray.
    // Other keys are ignored, but a duplicate is refused rather than letting the last one win, and
    // so is anything other than white space after the object.
    const Case cases[] = {
        {R"({"close_to_tray": false})", false},
        {" \n{ \"close_to_tray\" : true }\r\n\t", true},
        {R"({"theme": "dark", "close_to_tray": false, "x": [1, {"y": null}]})", false},
        {"{\n  \"close_to_tray\": false\n}", false},
        {"", std::nullopt},
        {"{}", std::nullopt},
        {R"({"close_to_tray": null})", std::nullopt},
        {R"({"close_to_tray": "false"})", std::nullopt},
        {R"({"close_to_tray": 0})", std::nullopt},
        {R"({"close_to_tray": false, "close_to_tray": true})", std::nullopt},
        {R"({"close_to_tray": false} x)", std::nullopt},
        {R"({"close_to_tray": false}{})", std::nullopt},
        {R"([{"close_to_tray": false}])", std::nullopt},
        {R"({"close_to_tray": fals})", std::nullopt},
        {"not json", std::nullopt},
        {"{\"close_to_tray\": false, \"n\": \"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_prefs(c.text);
        // Comparing optionals keeps a stored false apart from a refused text.
        EXPECT_EQ(parsed ? std::optional(parsed->close_to_tray) : std::nullopt, c.expected)
            << c.text;
    }
}

TEST(Prefs, WritesTheThreeLineForm) {
    // The expected text ends at the brace, with no line feed after it.
    EXPECT_EQ(prefs_text({false}), "{\n  \"close_to_tray\": false\n}");
    EXPECT_EQ(prefs_text({true}), "{\n  \"close_to_tray\": true\n}");
}

TEST(PrefsStore, LoadFallsBackToTrueSilently) {
    TempDir dir;
    struct Case {
        std::optional<std::string_view> file;  // nullopt: no file
        bool expected;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"", true},
        {"{", true},
        {R"({"close_to_tray": null})", true},
        {R"({"close_to_tray": false, "other": 1})", false},
    };
    for (const auto& c : cases) {
        fs::path file = dir / "prefs.json";
        // The cases share one path, so the file of the previous case has to go first.
        fs::remove(file);
        if (c.file) write_file(file, *c.file);
        PrefsStore store(file);
        // The file may already say false here, but only load reads it.
        EXPECT_TRUE(store.close_to_tray()) << "before load";
        store.load();
        EXPECT_EQ(store.close_to_tray(), c.expected) << c.file.value_or("(missing)");
        EXPECT_EQ(fs::exists(file), c.file.has_value()) << "load never creates the file";
    }
}

TEST(PrefsStore, FlipWritesTheFileWithItsFolderOnlyOnChange) {
    TempDir dir;
    // Neither a nor b exists yet, so the first real write must create both folders.
    fs::path file = prefs_path(dir / "a" / "b");
    PrefsStore store(file);
    store.load();
    // load found no file and left the value at true, so setting true changes nothing and succeeds
    // without a write.
    ASSERT_TRUE(store.set_close_to_tray(true));
    EXPECT_FALSE(fs::exists(file)) << "an unchanged value writes nothing";
    ASSERT_TRUE(store.set_close_to_tray(false));
    EXPECT_EQ(read_file(file), "{\n  \"close_to_tray\": false\n}");
    PrefsStore again(file);
    again.load();
    EXPECT_FALSE(again.close_to_tray());
}

TEST(PrefsStore, FailedWriteKeepsTheValueForThisRun) {
    TempDir dir;
    // A regular file in the place of the parent folder makes the write fail for any user,
    // including root, which permission bits would not stop.
    write_file(dir / "blocker", "a file where the folder should be");
    fs::path file = dir / "blocker" / "prefs.json";
    PrefsStore store(file);
    store.load();
    auto written = store.set_close_to_tray(false);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("写 " + file.native() + " 失败: "))
        << written.error().message();
    // The error was returned, yet the new value holds in memory; the user's choice works until the
    // program ends.
    EXPECT_FALSE(store.close_to_tray());
    // Nothing reached the disk, so a fresh store is back at the default.
    PrefsStore restarted(file);
    restarted.load();
    EXPECT_TRUE(restarted.close_to_tray());
}

}  // namespace
}  // namespace norvik::app
