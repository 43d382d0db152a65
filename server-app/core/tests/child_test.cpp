/*
 * Exercises line forwarding, starting and stopping processes, the slot that holds a child and the
 * bounded tail of its output, with real pipes and /bin/sh scripts in place of the server. Two
 * helpers carry the output tests: one sends given bytes through a pipe, the other runs a script
 * and gathers both streams with the wait status. Where waitpid is expected to return -1, the test
 * shows that the child was already reaped and no zombie remains.
 */
#include "norvik/app/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace norvik::app {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of_pipe(std::string_view written) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The writer needs its own thread: a pipe holds a limited amount, so a large text would block
    // before the reading starts. Closing the write end is what gives the reader its end of file.
    std::thread writer([fd = fds[1], written] {
        std::string_view rest = written;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    std::vector<std::string> lines;
    forward_lines(fds[0], [&](std::string_view line) { lines.emplace_back(line); });
    writer.join();
    return lines;
}

TEST(ForwardLines, SplitsCleansAndReadsToTheEnd) {
    using Lines = std::vector<std::string>;
    // Ten bytes over the limit must come out as two pieces, one of max_child_line and one of 10.
    const std::string long_line(max_child_line + 10, 'a');
    // A three-byte character across the cut stays whole in the second piece.
    const std::string cut_char = std::string(max_child_line - 1, 'b') + "中" + "\n";
    struct Case {
        std::string written;
        Lines expected;
    };
    // An empty line is kept, "\r\n" counts as one line end, and a last line without a line feed is
    // still delivered. A lone lead byte before "\n" becomes one replacement character and must not
    // swallow the line feed.
    const Case cases[] = {
        {"one\ntwo\r\n\nlast", {"one", "two", "", "last"}},
        {"bad \xff byte\n", {"bad \xEF\xBF\xBD byte"}},
        {"after bad\xc3\nstill read\n", {"after bad\xEF\xBF\xBD", "still read"}},
        {long_line + "\n", {std::string(max_child_line, 'a'), std::string(10, 'a')}},
        {cut_char, {std::string(max_child_line - 1, 'b'), "中"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lines_of_pipe(c.written), c.expected) << c.written.substr(0, 40);

    // Far more than a pipe holds arrives whole.
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "line " + std::to_string(i) + "\n";
    auto lines = lines_of_pipe(many);
    // ASSERT rather than EXPECT, because back() on an empty vector is undefined.
    ASSERT_EQ(lines.size(), 20000u);
    EXPECT_EQ(lines.back(), "line 19999");
}

struct Ran {
    std::vector<std::string> out;
    std::vector<std::string> err;
    int status = 0;
};

Ran run(const std::string& script) {
    auto child = ChildProcess::spawn("/bin/sh", {"-c", script});
    EXPECT_TRUE(child) << child.error().message();
    Ran ran;
    // stderr is read in parallel, since a script that fills one pipe while only the other is being
    // read would hang. Only this thread touches ran.err until the join.
    std::thread err_reader([&, fd = child->take_stderr()] {
        forward_lines(fd, [&](auto l) { ran.err.emplace_back(l); });
    });
    forward_lines(child->take_stdout(), [&](auto l) { ran.out.emplace_back(l); });
    err_reader.join();
    ran.status = child->stop();
    return ran;
}

TEST(ChildProcess, PipesOutputAndGivesNoOtherDescriptors) {
    int leaky = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    // A number below 3 would be one of the standard streams, which the child gets replaced anyway,
    // and the test would prove nothing.
    ASSERT_GE(leaky, 3);
    // ls lists its own descriptors, inherited through the shell, so a leak into the child would
    // show up as an extra number.
    Ran ran = run("read x; echo \"in=$x\"; echo err >&2; ls /proc/self/fd; exit 3");
    ::close(leaky);
    ASSERT_GE(ran.out.size(), 1u);
    EXPECT_EQ(ran.out[0], "in=") << "standard input is the null device";
    EXPECT_EQ(ran.err, std::vector<std::string>{"err"});
    // The first line is the "in=" answer; what follows are the descriptor numbers.
    std::vector<std::string> fds(ran.out.begin() + 1, ran.out.end());
    // 0, 1, 2 and the folder ls itself reads: nothing of ours leaked.
    EXPECT_LE(fds.size(), 4u);
    ASSERT_TRUE(WIFEXITED(ran.status));
    EXPECT_EQ(WEXITSTATUS(ran.status), 3);
}

TEST(ChildProcess, StopTerminatesThenKillsAndAlwaysReaps) {
    struct Case {
        const char* script;
        int signal;
    };
    // exec puts sleep in the place of the shell, so SIGTERM hits it directly. The second script
    // ignores SIGTERM, so only the kill after the grace of 300 ms ends it.
    const Case cases[] = {
        {"exec sleep 30", SIGTERM},
        {"trap '' TERM; while :; do sleep 0.05; done", SIGKILL},
    };
    for (const auto& c : cases) {
        auto child = ChildProcess::spawn("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(child);
        std::this_thread::sleep_for(100ms);  // let the shell install its trap
        EXPECT_FALSE(child->try_wait());
        pid_t pid = child->pid();
        int status = child->stop(300ms);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.script;
        EXPECT_EQ(WTERMSIG(status), c.signal) << c.script;
        // A child still running would give 0 and an unreaped one its pid; -1 means there is no
        // such child left to wait for.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
    }
}

TEST(ChildProcess, AStopRequestCutsTheGraceShort) {
    auto child =
        ChildProcess::spawn("/bin/sh", {"-c", "trap '' TERM; while :; do sleep 0.05; done"});
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(100ms);
    std::stop_source hurry;
    std::thread second_request([&] {
        std::this_thread::sleep_for(200ms);
        hurry.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    // The second request comes after about 200 ms. If the token were ignored, stop would use up
    // the whole 30 s and break the 10 s bound below.
    int status = child->stop(30s, hurry.get_token());
    auto took = std::chrono::steady_clock::now() - started;
    second_request.join();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << "still killed";
    EXPECT_LT(took, 10s);
}

TEST(ChildProcess, StartFailureIsAnError) {
    // A program that cannot be executed must surface as an error from spawn itself, not as a child
    // that exits at once.
    auto missing = ChildProcess::spawn("/nonexistent/norvik-server", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    // The path exists but is a folder, so this covers a failure other than a missing file.
    EXPECT_FALSE(ChildProcess::spawn("/tmp", {}));
}

TEST(ChildSlot, DestroyingAHeldChildReapsIt) {
    // Declared outside the block, because the pid is needed after the slot has been destroyed.
    pid_t pid = 0;
    {
        ChildSlot slot;
        auto child = ChildProcess::spawn("/bin/sh", {"-c", "exec sleep 30"});
        ASSERT_TRUE(child);
        pid = child->pid();
        slot.store(std::move(*child));
        EXPECT_TRUE(slot.occupied());
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ChildSlot, TellsWhenTheHeldChildHasEnded) {
    ChildSlot slot;
    EXPECT_FALSE(slot.ended());
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "sleep 0.3; exit 7"});
    ASSERT_TRUE(child);
    slot.store(std::move(*child));
    EXPECT_FALSE(slot.ended()) << "still running";
    std::optional<int> status;
    // Allows about 5 s for a child that ends after 0.3 s, so a slow machine does not fail the
    // test.
    for (int i = 0; i < 500 && !status; ++i) {
        std::this_thread::sleep_for(10ms);
        status = slot.ended();
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
    // ended leaves the child in the slot, and stop then repeats the known status. Signalling a pid
    // that was already reaped could hit an unrelated process.
    EXPECT_EQ(slot.take()->stop(), *status) << "a stop after the end kills nothing";
}

TEST(OutputTail, KeepsTheLastLinesWithinItsBounds) {
    struct Case {
        const char* name;
        std::vector<std::string> added;
        std::vector<std::string> kept;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i)
        many.push_back("line " + std::to_string(i));
    // Eight such lines make 8192 bytes, and "old" with its line feed would add 4 more, so the
    // oldest line has to go.
    const std::string kib(1023, 'k');  // 1 KiB with its line feed
    // With its three-byte character the line is one byte over the limit. Dropping the whole
    // character leaves max_tail_bytes - 2 bytes, plus one for the line feed.
    const std::string huge = std::string(max_tail_bytes - 2, 'h') + "中";
    const Case cases[] = {
        {"few", {"a", "", "b"}, {"a", "", "b"}},
        {"by lines", many, {many.end() - max_tail_lines, many.end()}},
        {"by bytes",
         {"old", kib, kib, kib, kib, kib, kib, kib, kib},
         {kib, kib, kib, kib, kib, kib, kib, kib}},
        // Cut between characters, with room for its line feed.
        {"one huge line", {"old", huge}, {std::string(max_tail_bytes - 2, 'h')}},
    };
    for (const auto& c : cases) {
        OutputTail tail;
        for (const auto& line : c.added)
            tail.add(line);
        EXPECT_EQ(tail.lines(), c.kept) << c.name;
    }
}

TEST(OutputTail, WaitsForItsStreamsToEnd) {
    OutputTail tail;
    // No stream has ended yet, so the wait must run out and say so.
    EXPECT_FALSE(tail.wait_ended(1, 10ms));
    std::thread forwarder([&] {
        tail.add("last words");
        tail.end_stream();
        // The second call stands for the other stream, as with the two forwarding threads of the
        // supervisor.
        tail.end_stream();
    });
    EXPECT_TRUE(tail.wait_ended(2, 10s));
    forwarder.join();
    EXPECT_EQ(tail.lines(), std::vector<std::string>{"last words"});
}

TEST(ChildSlot, AStoreAfterCloseStopsTheChild) {
    ChildSlot slot;
    EXPECT_FALSE(slot.close());
    EXPECT_TRUE(slot.closed());
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "exec sleep 30"});
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    // This is the case supervisor_pass relies on when the slot closes between its check and its
    // store: the late child must not be left running.
    slot.store(std::move(*child));
    EXPECT_FALSE(slot.occupied());
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "stopped and reaped";
}

}  // namespace
}  // namespace norvik::app
