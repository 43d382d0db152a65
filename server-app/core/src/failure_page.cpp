/*
 * Turns a raw wait status into a short text and builds the self-contained HTML page shown for a
 * server that stopped before it was ready. server_stopped_page appends heading, status,
 * configuration path and last output to a fixed head, in document order. The texts that vary pass
 * through html_text, which drops terminal escape sequences, escapes markup and replaces control
 * characters. Nothing is kept between calls, so the functions share no state.
 */
#include "norvik/app/failure_page.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include "norvik/app/report.hpp"

namespace norvik::app {
namespace {

// Put in place of a control character, so that its position stays visible on the page.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The dashboard's colour sets, in sRGB (the engine of the window knows no oklch()), chosen by the
// desktop's light or dark scheme, and its frame, card, badge and type.
constexpr std::string_view page_head = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>norvik-server 已停止</title>
<style>
:root {
  --background: #fafafa;
  --card: #ffffff;
  --foreground: #171717;
  --muted: #737373;
  --muted-background: #f2f2f2;
  --border: #e5e5e5;
  --destructive: #e7000b;
  --destructive-border: #f1a096;
  --destructive-background: rgba(231, 0, 11, 0.14);
  --radius: 0.75rem;
  --font-sans: system-ui, -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei",
    "Noto Sans CJK SC", sans-serif;
  --font-mono: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace;
  color-scheme: light;
}
@media (prefers-color-scheme: dark) {
  :root {
    --background: #0a0a0a;
    --card: #171717;
    --foreground: #fafafa;
    --muted: #a1a1a1;
    --muted-background: #262626;
    --border: rgba(255, 255, 255, 0.1);
    --destructive: #ff6467;
    --destructive-border: rgba(255, 123, 123, 0.46);
    --destructive-background: rgba(255, 100, 103, 0.14);
    color-scheme: dark;
  }
}
*, *::before, *::after { box-sizing: border-box; }
html, body {
  margin: 0;
  background: var(--background);
  color: var(--foreground);
  font-family: var(--font-sans);
  font-size: 16px;
  line-height: 1.5;
  -webkit-font-smoothing: antialiased;
}
.page {
  max-width: 64rem;
  margin: 0 auto;
  padding: 1.5rem 1rem 3rem;
  display: flex;
  flex-direction: column;
  gap: 1rem;
}
.page-heading h1 { margin: 0; font-size: 1.5rem; font-weight: 650; letter-spacing: -0.02em; }
.page-heading p { margin: 0.25rem 0 0; color: var(--muted); font-size: 0.875rem; }
.card {
  border: 1px solid var(--border);
  border-radius: var(--radius);
  background: var(--card);
  padding: 1.25rem;
  box-shadow: 0 1px 2px rgba(0, 0, 0, 0.04);
}
.card-header { margin-bottom: 1rem; }
.card-title { margin: 0; font-size: 1rem; font-weight: 600; }
.card-description { margin: 0.2rem 0 0; color: var(--muted); font-size: 0.8125rem; }
.error-card { border-color: var(--destructive-border); color: var(--destructive); padding: 0.9rem 1.25rem; }
.error-line { display: flex; align-items: center; gap: 0.5rem; margin: 0; font-size: 0.875rem; }
.badge {
  display: inline-flex;
  align-items: center;
  min-height: 1.375rem;
  padding: 0.05rem 0.5rem;
  border-radius: 0.375rem;
  font-size: 0.75rem;
  font-weight: 600;
  white-space: nowrap;
  color: var(--destructive);
  background: var(--destructive-background);
}
.mono { font-family: var(--font-mono); }
.muted { color: var(--muted); }
.path { margin: 0; font-size: 0.875rem; overflow-wrap: anywhere; }
.output {
  margin: 0;
  padding: 0.75rem 1rem;
  border-radius: 0.5rem;
  background: var(--muted-background);
  font-size: 0.8125rem;
  line-height: 1.6;
  white-space: pre-wrap;
  overflow-wrap: anywhere;
}
</style>
</head>
<body>
<main class="page">
)";

// The length of an ANSI escape sequence at the start of `text` (which begins with ESC): a control
// sequence ESC [ parameters intermediates final, or ESC and one more character.
std::size_t escape_length(std::string_view text) {
    // A lone ESC at the end of the text is the whole sequence. The result is at least 1 here and
    // below, so the loop in html_text moves on.
    if (text.size() < 2) return text.size();
    // Any sequence other than a control sequence counts as two bytes; what follows them is treated
    // as ordinary text.
    if (text[1] != '[') return 2;
    // Starts behind "ESC [". The parameter bytes must be passed before the intermediate ones, as
    // that is their order in a control sequence.
    std::size_t i = 2;
    while (i < text.size() && text[i] >= 0x30 && text[i] <= 0x3F)
        ++i;
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F)
        ++i;
    // The final byte is counted only when it is valid. For ESC "[1;31mred" the parameters end at
    // index 6, "m" is the final byte and the result is 7, which leaves "red". A sequence cut
    // short, or followed by a byte that can't end it, gives `i`, and that byte remains in the
    // text.
    return i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E ? i + 1 : i;
}

}  // namespace

std::string exit_status_text(int status) {
    // `status` is the raw value from waitpid, not an exit code: on Linux 256 is exit code 1, and 9
    // is an end by signal 9. The test for negative values keeps the -1 of ChildProcess, an unknown
    // status, away from the macros and leads it to the last return.
    if (status >= 0 && WIFEXITED(status)) return "退出码 " + std::to_string(WEXITSTATUS(status));
    if (status >= 0 && WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        std::string name;
#if defined(__GLIBC__)
        // The abbreviation comes without its prefix, "KILL" for 9, so the text reads "(SIGKILL)".
        // For a number without a name the pointer is null, and the number stands alone.
        if (const char* abbrev = ::sigabbrev_np(signal)) name = std::string("(SIG") + abbrev + ")";
#endif
        return "被信号 " + std::to_string(signal) + name + "终止";
    }
    return "退出状态不明";
}

std::string html_text(std::string_view text) {
    std::string out;
    // Only a first size; escaped characters make the result longer.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Looked for before the switch, which would replace just the ESC and leave the rest of the
        // sequence, such as "[0m", on the page.
        if (c == 0x1B) {
            // `i` already stands behind the sequence, so the increment at the loop's end must be
            // skipped.
            i += escape_length(text.substr(i));
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // With both kinds of quote escaped, the result also fits inside a quoted attribute
            // value.
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // A tab is kept, but a line feed is replaced like other control characters, so one
                // entry can't spread over several lines. Bytes from 0x80 up pass unchanged, which
                // keeps UTF-8 sequences whole although the loop goes byte by byte.
                if ((c < 0x20 && c != '\t') || c == 0x7F)
                    out += replacement;
                else
                    out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::string server_stopped_page(const ServerStopped& stopped) {
    // The head leaves html, body and main open; the last piece appended below closes them. Its
    // content policy allows inline styles and nothing else, so a script, image or outside font
    // added here would not load.
    std::string page(page_head);
    page +=
        "<div class=\"page-heading\">\n<h1>norvik-server 已停止</h1>\n"
        "<p>服务器在就绪之前就退出了,面板打不开。</p>\n</div>\n";
    page +=
        "<section class=\"card error-card\">\n<p class=\"error-line\"><span "
        "class=\"badge\">已停止</span><span id=\"status\">" +
        html_text(exit_status_text(stopped.status)) + "</span></p>\n</section>\n";
    page +=
        "<section class=\"card\">\n<div class=\"card-header\">\n<h2 "
        "class=\"card-title\">配置文件</h2>\n<p class=\"card-description\">改完后从托盘菜单"
        "退出并重新打开 app 生效。</p>\n</div>\n<p class=\"path mono\" id=\"config\">" +
        html_text(display(stopped.config)) + "</p>\n</section>\n";
    page +=
        "<section class=\"card\">\n<div class=\"card-header\">\n<h2 "
        "class=\"card-title\">最后的输出</h2>\n<p class=\"card-description\">";
    // Without output there is no <pre> element, and therefore no element with the id "output".
    if (stopped.last_lines.empty()) {
        page += "norvik-server 没有输出。</p>\n</div>\n";
    } else {
        // The line feed right after <pre> is not part of its text, so a first empty line stays.
        page += "norvik-server 最后的 " + std::to_string(stopped.last_lines.size()) +
                " 行输出。</p>\n</div>\n<pre class=\"output mono\" id=\"output\">\n";
        for (std::size_t i = 0; i < stopped.last_lines.size(); ++i) {
            // The line feed goes between entries, not behind the last. It is added outside
            // html_text, which would replace it.
            if (i > 0) page += '\n';
            page += html_text(stopped.last_lines[i]);
        }
        page += "</pre>\n";
    }
    page += "</section>\n</main>\n</body>\n</html>\n";
    return page;
}

}  // namespace norvik::app
