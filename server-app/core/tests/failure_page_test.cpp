/*
 * Checks the texts and the HTML page made for a server that has stopped: the wording of a wait
 * status, the escaping of server output, and the finished page with its size. Pages are tested by
 * searching for fragments that must appear and for others that must not, so the layout around them
 * can change freely.
 */
#include "norvik/app/failure_page.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "norvik/app/child.hpp"

namespace norvik::app {
namespace {

// A wait status as waitpid reports it.
int exited(int code) {
    // The exit code sits in the second byte and low bits of zero mean a normal exit, so exited(1)
    // is 0x100.
    return code << 8;
}

TEST(FailurePage, ExitStatusTexts) {
    // A bare signal number is the status of a process killed by that signal. The low seven bits of
    // -1 are 0x7f, which stand for neither an exit nor a kill.
    const std::pair<int, std::string> cases[] = {
        {exited(1), "退出码 1"},
        {exited(0), "退出码 0"},
        {SIGKILL, "被信号 9(SIGKILL)终止"},
        {SIGSEGV | 0x80, "被信号 11(SIGSEGV)终止"},  // with a core dump
        {-1, "退出状态不明"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(exit_status_text(status), text) << status;
}

TEST(FailurePage, EscapesEveryText) {
    // Terminal colour sequences vanish, even one cut off at the end, while other control
    // characters become U+FFFD and a tab stays. The explicit length of 20 is needed because that
    // text contains a NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"<script>alert('x')</script> & \"y\"",
         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;y&quot;"},
        {"\x1b[2m2027-01-03\x1b[0m \x1b[32m INFO\x1b[0m listening", "2027-01-03  INFO listening"},
        {std::string("bell\a nul\0 del\x7f tab\t", 20),
         "bell\xEF\xBF\xBD nul\xEF\xBF\xBD del\xEF\xBF\xBD tab\t"},
        {"cut \x1b[3", "cut "},
        {"中文 ok", "中文 ok"},
    };
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ(html_text(text), escaped) << text;
}

TEST(FailurePage, NamesTheStatusTheOutputAndTheFile) {
    ServerStopped stopped{exited(1),
                          {"", "bind 127.0.0.1:8080: Address already in use", "</pre><img src=x>"},
                          "/home/u/.local/share/net.wexmoor.norvik-server/<server>.toml"};
    std::string page = server_stopped_page(stopped);
    EXPECT_TRUE(page.starts_with("<!doctype html>"));
    // The output starts with two line feeds because an HTML parser drops the one directly after an
    // opening pre tag; the second stands for the empty first line.
    for (std::string_view part : {
             std::string_view("norvik-server 已停止"),
             std::string_view("<span id=\"status\">退出码 1</span>"),
             std::string_view("net.wexmoor.norvik-server/&lt;server&gt;.toml</p>"),
             std::string_view("最后的 3 行输出"),
             std::string_view("<pre class=\"output mono\" id=\"output\">\n\nbind 127.0.0.1:8080: "
                              "Address already in use\n&lt;/pre&gt;&lt;img src=x&gt;</pre>"),
             // Nothing is fetched: no address in the page, and a policy that forbids loading.
             std::string_view("content=\"default-src 'none'; style-src 'unsafe-inline'\""),
         })
        EXPECT_NE(page.find(part), std::string::npos) << part;
    // The last output line contains an image tag, so this also fails if that line reaches the page
    // unescaped.
    for (std::string_view fetching : {"<img", "://", "url(", "href=", "@import"})
        EXPECT_EQ(page.find(fetching), std::string::npos) << fetching;
    EXPECT_EQ(page.find("oklch"), std::string::npos) << "the window's engine knows no oklch()";

    // Without any lines the page must say so and leave out the output block altogether.
    stopped.last_lines.clear();
    page = server_stopped_page(stopped);
    EXPECT_NE(page.find("norvik-server 没有输出。"), std::string::npos);
    EXPECT_EQ(page.find("<pre"), std::string::npos);

    // The most the tail keeps still makes a page of modest size.
    OutputTail tail;
    // Each of these characters grows to a four-byte entity, so the kept lines take about four
    // times their size in the page.
    for (int i = 0; i < 100; ++i)
        tail.add(std::string(1000, '<'));
    stopped.last_lines = tail.lines();
    EXPECT_LT(server_stopped_page(stopped).size(), 64u * 1024);
}

}  // namespace
}  // namespace norvik::app
