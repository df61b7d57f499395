// The activity log: line format, the three sinks and their order, set-up
// twice, the callback slot, failing callbacks, the exception form and a log
// file that cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "activity_log.h"
#include "test_support.h"

using test_support::LogCapture;
using test_support::read_text;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::wait_for;

namespace {

// std::getline drops the line end, and a final newline adds no empty entry, so "a\nb\n" gives two
// entries. The tests below rely on that when they take the entry count as the line count. A last
// line without its newline counts as well.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The search resumes one character past the last hit, so overlapping hits count too: "aa" in "aaa"
// gives 2.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// Builds the expected stamp independently of the logger. Fields run from year down to milliseconds
// at fixed width, so comparing two stamps as strings orders them by time. The zero padding
// matters: ",007" sorts before ",012", whereas ",7" would sort after it.
std::string local_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t whole = std::chrono::system_clock::to_time_t(when);
    // The remainder below one second is cut, not rounded, so it belongs to the same second that
    // strftime prints: 1700000000123 ms since the epoch gives ",123".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&whole, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char with_millis[48];
    std::snprintf(with_millis, sizeof with_millis, "%s,%03d", text, static_cast<int>(millis));
    return with_millis;
}

// Since C++17 noexcept is part of the function type, so a logging function that loses its noexcept
// no longer fits this table and the test stops compiling.
struct LevelCase {
    void (*write)(std::string_view) noexcept;
    const char* level;
};

class LineFormatTest : public testing::TestWithParam<LevelCase> {};

TEST_P(LineFormatTest, EverySinkWritesTheSameFormattedLine) {
    // Standard error is captured before the log is set up, and the text is later compared as a
    // whole, so any output from the set-up itself would fail the test too.
    StderrCapture err;
    LogCapture log;
    const auto before = std::chrono::system_clock::now();
    // The braces and the percent sign show that the message is plain text and not a format string;
    // a formatting step would consume or reject them.
    GetParam().write("hello {} world %s");
    const auto after = std::chrono::system_clock::now();

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, GetParam().level);
    const auto parsed = test_support::parse_log_line(lines[0].text);
    ASSERT_TRUE(parsed.has_value()) << lines[0].text;
    EXPECT_EQ(parsed->level, GetParam().level);
    EXPECT_EQ(parsed->message, "hello {} world %s");
    // Putting the line together again from its parsed parts shows that nothing else stands between
    // them. The callback gets the text without a line end, while the file and standard error each
    // hold exactly one newline after it.
    EXPECT_EQ(lines[0].text, parsed->stamp + " [" + GetParam().level + "] hello {} world %s");
    EXPECT_EQ(read_text(log.log_file()), lines[0].text + "\n");
    EXPECT_EQ(err.text(), lines[0].text + "\n");

    // The stamp is the local time of the record: between the local times
    // taken just before and just after the call.
    EXPECT_LE(local_stamp(before), parsed->stamp);
    EXPECT_LE(parsed->stamp, local_stamp(after));
}

INSTANTIATE_TEST_SUITE_P(Levels, LineFormatTest,
                         testing::Values(LevelCase{&watcher::log_info, "INFO"},
                                         LevelCase{&watcher::log_warning, "WARNING"},
                                         LevelCase{&watcher::log_error, "ERROR"}));

TEST(ActivityLog, HasThreeSinksWithTheGuiSinkLast) {
    LogCapture log;
    const auto sinks = watcher::activity_log()->sinks();
    ASSERT_EQ(sinks.size(), 3u);
    EXPECT_NE(std::dynamic_pointer_cast<watcher::GuiLogHandler>(sinks[2]), nullptr);
    EXPECT_EQ(watcher::activity_log()->name(), "ResumeWatcher");
    EXPECT_EQ(watcher::activity_log()->level(), spdlog::level::info);
}

TEST(ActivityLog, RecordsBelowInfoAreDropped) {
    LogCapture log;
    // Goes to the logger object directly. Its level is info, so a debug record is discarded before
    // any sink sees it.
    watcher::activity_log()->debug("not shown");
    watcher::log_info("shown");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(read_text(log.log_file()).find("not shown"), std::string::npos);
}

// Standard error is a pipe that is full: the stderr sink blocks inside its
// write. The record must already stand in the file, and the GUI callback must
// not have seen it yet; draining the pipe lets the record reach the callback.
TEST(ActivityLog, SinksRunInOrderFileThenStderrThenGui) {
    LogCapture log;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Keeps the real standard error reachable, so that descriptor 2 can be put back after the
    // test.
    const int saved = ::dup(2);
    ::dup2(pipe_fds[1], 2);
    // After dup2, descriptor 2 and the pipe's write end share one set of status flags.
    // Non-blocking mode lets the fill loop end with an error once the pipe is full; putting the
    // old flags back afterwards is what makes the logger's write block.
    const int flags = ::fcntl(pipe_fds[1], F_GETFL);
    ::fcntl(2, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'x');
    std::size_t filled = 0;
    while (::write(2, filler.data(), filler.size()) > 0) {
        filled += filler.size();
    }
    ::fcntl(2, F_SETFL, flags);

    // The logging call will block on the full pipe, so it needs its own thread while the test
    // thread looks at the file and the callback.
    std::thread writer([] { watcher::log_info("ordered record"); });
    const bool in_file = wait_for(
        [&] { return read_text(log.log_file()).find("ordered record") != std::string::npos; });
    // This wait is meant to run out: false after 200 ms is the passing result, as the record is
    // still held up at standard error.
    const bool gui_early =
        wait_for([&] { return log.contains("ordered record"); }, std::chrono::milliseconds(200));

    std::string drained;
    // Reading frees room in the pipe and so releases the writer. The loop has to stop at the
    // record itself, because the write end stays open in this process and read would otherwise
    // wait for an end of file that does not come.
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            drained.append(buffer, static_cast<std::size_t>(got));
            if (drained.find("ordered record\n") != std::string::npos) {
                break;
            }
        }
    });
    // Both threads are joined before descriptor 2 is restored, and the results are checked only
    // after that. A fatal check placed earlier would return while a thread is still joinable, and
    // destroying such a thread ends the program.
    writer.join();
    reader.join();
    ::dup2(saved, 2);
    ::close(saved);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    // Without this, a pipe that never took any filler would not have blocked the writer, and the
    // order checks would prove nothing.
    EXPECT_GT(filled, 0u);
    EXPECT_TRUE(in_file);
    EXPECT_FALSE(gui_early) << "the GUI sink ran before the stderr sink finished";
    EXPECT_NE(drained.find("[INFO] ordered record"), std::string::npos);
    EXPECT_TRUE(log.contains("ordered record"));
}

TEST(ActivityLog, SetupTwiceAppendsAndWritesEachRecordOnce) {
    TempDir dir;
    const std::string file = (dir.path() / "resume_watcher.log").string();
    test_support::write_text(file, "2020-01-01 00:00:00,000 [INFO] an earlier run\n");
    {
        // The inner block ends the first capture before the second one sets the log up again on
        // the same file.
        LogCapture first(file);
        watcher::log_info("first run");
    }
    LogCapture second(file);
    watcher::log_info("second run");

    ASSERT_EQ(watcher::activity_log()->sinks().size(), 3u);
    const auto lines = split_lines(read_text(file));
    // One seeded line plus one per run makes three. Truncating the file at set-up would leave
    // fewer, and a sink left over from the first set-up would write "second run" twice and give
    // four.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2020-01-01 00:00:00,000 [INFO] an earlier run");
    EXPECT_NE(lines[1].find("[INFO] first run"), std::string::npos);
    EXPECT_NE(lines[2].find("[INFO] second run"), std::string::npos);
    ASSERT_EQ(second.lines().size(), 1u) << "the second set-up empties the callback slot";
}

TEST(ActivityLog, LinesBeforeRegistrationAreNotReplayed) {
    TempDir dir;
    const std::string file = (dir.path() / "resume_watcher.log").string();
    // Set up directly, without a LogCapture, so that the test itself decides when the first
    // callback is registered.
    watcher::setup_activity_log(file);
    watcher::log_info("before the window");
    std::vector<std::string> seen;
    std::mutex lock;
    watcher::register_gui_callback([&](const std::string& text, const std::string&) {
        const std::lock_guard<std::mutex> guard(lock);
        seen.push_back(text);
    });
    watcher::log_info("after the window");
    // The callback refers to locals of this test, so the slot is emptied before they go out of
    // scope. The list can then be read without the lock.
    watcher::register_gui_callback({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("after the window"), std::string::npos);
    EXPECT_NE(read_text(file).find("before the window"), std::string::npos);
}

TEST(ActivityLog, ASecondCallbackReplacesTheFirst) {
    LogCapture log;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    watcher::register_gui_callback([&](const std::string&, const std::string&) { ++first; });
    watcher::log_info("one");
    // From here the first counter must stand still: it saw only "one", the second sees "two" and
    // "three". If both callbacks were kept, the first would reach 3.
    watcher::register_gui_callback([&](const std::string&, const std::string&) { ++second; });
    watcher::log_info("two");
    watcher::log_info("three");
    watcher::register_gui_callback({});
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 2);
}

struct ThrowCase {
    const char* label;
    void (*raise)();
};

class ThrowingCallbackTest : public testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingCallbackTest, TheRecordStandsAndTheNextReachesTheCallback) {
    StderrCapture err;
    LogCapture log;
    std::vector<std::string> seen;
    bool thrown = false;
    // Throws on the first call only, and before the text is stored, so the failed record is
    // missing from the list and the single entry has to be the next record.
    watcher::register_gui_callback([&](const std::string& text, const std::string&) {
        if (!thrown) {
            thrown = true;
            GetParam().raise();
        }
        seen.push_back(text);
    });
    EXPECT_NO_THROW(watcher::log_error("the callback throws here"));
    EXPECT_NO_THROW(watcher::log_info("the next record"));
    watcher::register_gui_callback({});

    EXPECT_TRUE(thrown);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("[INFO] the next record"), std::string::npos);
    for (const std::string& text : {read_text(log.log_file()), err.text()}) {
        EXPECT_NE(text.find("[ERROR] the callback throws here\n"), std::string::npos);
        EXPECT_NE(text.find("[INFO] the next record\n"), std::string::npos);
    }
}

// The second case throws an int, which a handler for std::exception does not catch; the logger has
// to stop both kinds. The label becomes the suffix of the test name, so it must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Throws, ThrowingCallbackTest,
    testing::Values(ThrowCase{"std_exception", [] { throw std::runtime_error("callback broke"); }},
                    ThrowCase{"non_std_value", [] { throw 42; }}),
    [](const testing::TestParamInfo<ThrowCase>& param_info) {
        return std::string(param_info.param.label);
    });

// A callback that writes to the log itself breaks the callback's contract;
// its thread must still not hang, and its nested line still reaches the file.
TEST(ActivityLog, ACallbackThatLogsDoesNotHang) {
    LogCapture log;
    std::atomic<int> calls{0};
    watcher::register_gui_callback([&](const std::string&, const std::string&) {
        ++calls;
        watcher::log_warning("written from the callback");
    });
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        watcher::log_info("outer record");
        returned = true;
    });
    // On a hang, joining would block the test as well, and destroying a joinable thread would end
    // the program, so the thread is detached before the failure is reported.
    const bool finished = wait_for([&] { return returned.load(); });
    if (!finished) {
        writer.detach();
        FAIL() << "the logging call hung";
    }
    writer.join();
    watcher::register_gui_callback({});
    // One call for two records: the nested warning reaches the file but does not enter the
    // callback again, which would otherwise recurse without end.
    EXPECT_EQ(calls.load(), 1);
    const std::string file = read_text(log.log_file());
    EXPECT_NE(file.find("[INFO] outer record"), std::string::npos);
    EXPECT_NE(file.find("[WARNING] written from the callback"), std::string::npos);
}

TEST(ActivityLog, ExceptionFormIsOneRecordOfSeveralLines) {
    StderrCapture err;
    LogCapture log;
    watcher::log_exception("Upload failed for cv.pdf: disk on fire", "FileError", "disk on fire");
    watcher::log_info("after");

    const auto lines = log.lines();
    // The callback is called once per record, not per line: the exception form counts as one
    // although its text has two lines. The file and standard error, split by lines, therefore show
    // three.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, "ERROR");
    const auto parts = split_lines(lines[0].text);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(test_support::starts_with_stamp(parts[0]));
    EXPECT_NE(parts[0].find("[ERROR] Upload failed for cv.pdf: disk on fire"), std::string::npos);
    EXPECT_EQ(parts[1], "FileError: disk on fire");

    for (const std::string& text : {read_text(log.log_file()), err.text()}) {
        const auto file_lines = split_lines(text);
        ASSERT_EQ(file_lines.size(), 3u);
        EXPECT_EQ(file_lines[0], parts[0]);
        EXPECT_EQ(file_lines[1], "FileError: disk on fire");
        // The second line carries no stamp, which is how a reader of the file can tell that it
        // continues the record above.
        EXPECT_FALSE(test_support::starts_with_stamp(file_lines[1]));
        EXPECT_NE(file_lines[2].find("[INFO] after"), std::string::npos);
    }
}

TEST(ActivityLog, LineBreaksInsideAMessageCannotForgeLines) {
    LogCapture log;
    // The message carries a complete fake record after its line feed. Splitting breaks only at
    // line feeds, so the single line proves nothing about the carriage return; that needs its own
    // check below.
    watcher::log_info("cv\n2024-01-01 00:00:00,000 [INFO] Successfully processed: x\r.pdf");
    const auto file_lines = split_lines(read_text(log.log_file()));
    ASSERT_EQ(file_lines.size(), 1u);
    EXPECT_NE(file_lines[0].find("cv\\n2024-01-01"), std::string::npos);
    EXPECT_NE(file_lines[0].find("x\\r.pdf"), std::string::npos);
}

// What must not reach any sink as it is: bytes that are not UTF-8 (the log
// file is UTF-8), and code points that break a console line or reorder it.
struct EscapeCase {
    const char* label;
    std::string message;
    std::string shown;
};

// GoogleTest finds this by overload and prints the label for a parameter, so the malformed bytes
// of a case do not end up in the test output.
void PrintTo(const EscapeCase& c, std::ostream* out) {
    *out << c.label;
}

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, EverySinkShowsTheEscapedText) {
    const EscapeCase& c = GetParam();
    StderrCapture err;
    LogCapture log;
    watcher::log_warning(c.message);

    const auto file_lines = split_lines(read_text(log.log_file()));
    ASSERT_EQ(file_lines.size(), 1u);
    const auto parsed = test_support::parse_log_line(file_lines[0]);
    ASSERT_TRUE(parsed.has_value()) << file_lines[0];
    EXPECT_EQ(parsed->message, c.shown);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], c.shown);
    EXPECT_NE(err.text().find("[WARNING] " + c.shown + "\n"), std::string::npos) << err.text();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTest,
    testing::Values(
        EscapeCase{"stray_byte", "cv\xff.pdf", "cv\\xff.pdf"},
        EscapeCase{"latin1_name", "J\xfcrgen.pdf", "J\\xfcrgen.pdf"},
        EscapeCase{"cut_sequence", "caf\xc3", "caf\\xc3"},
        EscapeCase{"cut_before_ascii", "\xe2\x80.pdf", "\\xe2\\x80.pdf"},
        EscapeCase{"overlong_slash", "a\xc0\xaf.pdf", "a\\xc0\\xaf.pdf"},
        EscapeCase{"surrogate", "\xed\xa0\x80.pdf", "\\xed\\xa0\\x80.pdf"},
        EscapeCase{"above_unicode", "\xf4\x90\x80\x80.pdf", "\\xf4\\x90\\x80\\x80.pdf"},
        EscapeCase{"line_separator", "one\xe2\x80\xa8two.pdf", "one\\u{2028}two.pdf"},
        EscapeCase{"paragraph_separator", "one\xe2\x80\xa9two.pdf", "one\\u{2029}two.pdf"},
        EscapeCase{"next_line", "one\xc2\x85two.pdf", "one\\u{0085}two.pdf"},
        EscapeCase{"right_to_left_override", "\xe2\x80\xaelimit.pdf", "\\u{202E}limit.pdf"},
        EscapeCase{"embeddings", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
                   "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
        EscapeCase{"isolates", "\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9",
                   "\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}"},
        EscapeCase{"control_then_text", "\x1b[31mred", "\\x1b[31mred"},
        EscapeCase{"plain_utf8_kept",
                   "Lebenslauf J\xc3\xbcrgen \xe5\xb1\xa5\xe6\xad\xb4 \xf0\x9f\x98\x80\t.pdf",
                   "Lebenslauf J\xc3\xbcrgen \xe5\xb1\xa5\xe6\xad\xb4 \xf0\x9f\x98\x80\t.pdf"},
        EscapeCase{"marks_next_to_kept_punctuation", "\xe2\x80\x94\xe2\x80\xa6\xe2\x80\xaf",
                   "\xe2\x80\x94\xe2\x80\xa6\xe2\x80\xaf"}),
    [](const testing::TestParamInfo<EscapeCase>& param_info) {
        return std::string(param_info.param.label);
    });

TEST(ActivityLog, AnUnopenableLogFileLeavesTheOtherSinks) {
    StderrCapture err;
    TempDir dir;
    const std::string file = (dir.path() / "missing-folder" / "resume_watcher.log").string();
    // The capture of standard error is already in place, because the complaint about the file is
    // written during this set-up. It comes first, and the record follows as the second line.
    LogCapture log(file);
    watcher::log_info("still logging");

    // The sink count stays at three even though the file could not be opened, so the GUI sink
    // keeps its place at the end.
    ASSERT_EQ(watcher::activity_log()->sinks().size(), 3u);
    const auto err_lines = split_lines(err.text());
    ASSERT_EQ(err_lines.size(), 2u);
    EXPECT_NE(err_lines[0].find("Cannot open the log file " + file), std::string::npos);
    EXPECT_NE(err_lines[1].find("[INFO] still logging"), std::string::npos);
    EXPECT_TRUE(log.contains("still logging"));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Many threads write while another replaces the callback: every record is
// whole in the file, and no two threads are ever inside the callback at once.
TEST(ActivityLog, ConcurrentWritersNeverOverlapInASink) {
    LogCapture log;
    constexpr int THREADS = 8;
    constexpr int RECORDS = 200;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> calls{0};
    // Each call makes a new callback object, but all of them share the same counters, so an old
    // callback still running beside its replacement is noticed as well.
    auto make_callback = [&] {
        return [&](const std::string&, const std::string&) {
            // fetch_add returns the value from before: 0 means this thread is alone inside, while
            // a second thread would get 1. The yield below keeps the callback open longer, to give
            // an overlap more chance to show.
            if (inside.fetch_add(1) != 0) {
                overlapped = true;
            }
            ++calls;
            std::this_thread::yield();
            inside.fetch_sub(1);
        };
    };
    watcher::register_gui_callback(make_callback());
    std::atomic<bool> done{false};
    std::thread replacer([&] {
        while (!done) {
            watcher::register_gui_callback(make_callback());
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < RECORDS; ++i) {
                watcher::log_info("writer " + std::to_string(t) + " record " + std::to_string(i));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    done = true;
    // The replacer must have ended before the slot is emptied, or it could register another
    // callback that refers to this test's locals.
    replacer.join();
    watcher::register_gui_callback({});

    EXPECT_FALSE(overlapped.load());
    // 8 writers with 200 records each make 1600 calls. The slot goes from one callback straight to
    // the next, so no record may find it empty, and none may be delivered twice.
    EXPECT_EQ(calls.load(), THREADS * RECORDS);
    const auto lines = split_lines(read_text(log.log_file()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * RECORDS));
    for (const auto& line : lines) {
        const auto parsed = test_support::parse_log_line(line);
        ASSERT_TRUE(parsed.has_value()) << line;
        EXPECT_EQ(parsed->level, "INFO");
        ASSERT_EQ(parsed->message.rfind("writer ", 0), 0u) << line;
    }
    // A sample record with its line end: a torn line would give 0 and a repeated one 2.
    EXPECT_EQ(occurrences(read_text(log.log_file()), "writer 3 record 150\n"), 1u);
}

}  // namespace
