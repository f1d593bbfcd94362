/*
 * Checks the host logger through its public functions: the text of a line, the levels that pass,
 * the outputs a record reaches, file rotation, concurrent writers and the quoting of strings.
 * Outputs are switched on and off by free functions rather than owned by a test, so a test that
 * starts the file or sets a listener undoes it before it ends. Log files go to a temporary
 * directory and are read back only after the file output is stopped.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/host_logger.hpp"
#include "support/host_test_support.hpp"

namespace mirelvanta::log {
namespace {

using test::LogCapture;
using test::read_file;
using test::TempDir;

// Reads the fields as local time, the zone the expected lines are written in. The added 999
// milliseconds prove that format_line cuts fractions off: 14:05:09.999 must still print as
// 14:05:09.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so January 2026 is stored as 126 and 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(999);
}

TEST(LogLine, HasTheHostsExactForm) {
  const auto time = local_time(2026, 1, 31, 14, 5, 9);
  EXPECT_EQ(format_line(time, Level::Info, "mirelvanta_app_lib", "Application starting up"),
            "[2026-01-31][14:05:09][mirelvanta_app_lib][INFO] Application starting up");
  struct {
    Level level;
    const char* name;
  } levels[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, "INFO"}, {Level::Warn, "WARN"},
                {Level::Error, "ERROR"}};
  for (const auto& l : levels) {
    // Midnight on the third shows that hours and days keep their leading zeros.
    EXPECT_EQ(format_line(local_time(2027, 12, 3, 0, 0, 0), l.level, "t::u", "m"),
              std::string("[2027-12-03][00:00:00][t::u][") + l.name + "] m");
  }
}

TEST(LogLevels, InfoAndAboveAreWrittenDebugAndTraceAreDiscarded) {
  LogCapture capture;
  trace("t", "trace");
  debug("t", "debug");
  info("t", "info");
  warn("t", "warn");
  error("t", "error");
  EXPECT_EQ(capture.lines_for("t"), (std::vector<std::string>{"INFO info", "WARN warn", "ERROR error"}));
  // The query must agree with the filter just seen, with the threshold lying between Debug and
  // Info.
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_TRUE(enabled(Level::Info));
}

// Group 1 is the target, 2 the level and 3 the message. TRACE and DEBUG are left out because such
// records are discarded, so a line carrying either fails the match.
const std::regex kLinePattern{R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]+)\]\[(INFO|WARN|ERROR)\] (.*))"};

TEST(LogOutputs, StandardOutputTheFileAndTheWebViewGetTheSameLine) {
  TempDir temp;
  const auto file = start_file_output(temp / "logs");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(*file, temp / "logs" / "mirelvanta.log");
  std::vector<std::string> web_view;
  set_web_view_listener([&web_view](const Record& record) { web_view.emplace_back(record.line); });
  ::testing::internal::CaptureStdout();
  info("mirelvanta_app_lib::commands::preferences", "Successfully loaded preferences");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The listener refers to the local vector, so it has to be replaced before the test returns.
  set_web_view_listener({});
  stop_file_output();

  ASSERT_EQ(web_view.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(web_view[0], match, kLinePattern)) << web_view[0];
  EXPECT_EQ(match[1], "mirelvanta_app_lib::commands::preferences");
  EXPECT_EQ(match[3], "Successfully loaded preferences");
#ifndef _WIN32
  // On Windows spdlog writes to the console handle it took when the sink was made, which the capture
  // (a new file behind descriptor 1) does not replace.
  EXPECT_EQ(out, web_view[0] + "\n");
#endif
  // Comparing the whole file also shows that nothing but this one record was written to it.
  EXPECT_EQ(read_file(*file), web_view[0] + "\n");
}

TEST(LogOutputs, TheFileRotatesBeforeItWouldPass40000Bytes) {
  TempDir temp;
  LogCapture quiet;  // keeps standard output clean
  ASSERT_TRUE(start_file_output(temp.path()).has_value());
  // Each line comes to 245 bytes with its prefix and newline. Under a 40000-byte limit 163 lines
  // fit (39935 bytes) and a 164th would make 40180, so 1000 records force six rotations, more than
  // the three old files kept.
  const std::string message(200, 'm');
  // Records of one length, so that "one more line" is well defined.
  for (int i = 1000; i < 2000; ++i) info("rotation", std::to_string(i) + " " + message);
  stop_file_output();

  const auto current = temp / "mirelvanta.log";
  const auto first = temp / "mirelvanta.1.log";
  ASSERT_TRUE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(temp / "mirelvanta.3.log"));
  EXPECT_FALSE(std::filesystem::exists(temp / "mirelvanta.4.log"));  // three old files are kept
  for (const auto& path : {current, first}) {
    const auto text = read_file(path);
    EXPECT_LE(text.size(), kLogFileMaxBytes) << path;
    ASSERT_FALSE(text.empty());
    // A final newline shows that rotation falls between records and does not split one.
    EXPECT_EQ(text.back(), '\n');
  }
  // A rotated file was full: one more line would have passed the limit.
  const auto rotated = read_file(first);
  // The position of the first newline plus one is the length of a line with its newline.
  const auto line_length = rotated.find('\n') + 1;
  EXPECT_GT(rotated.size() + line_length, kLogFileMaxBytes);
  // The newest record is the current file's last line.
  const auto text = read_file(current);
  EXPECT_NE(text.find("1999 " + message + "\n"), std::string::npos);
}

TEST(LogOutputs, AnUnusableLogDirectoryIsReportedAndLoggingGoesOn) {
  TempDir temp;
  // A regular file stands where the parent directory should be, so creating "logs" below it must
  // fail.
  test::write_file(temp / "file", "x");
  const auto result = start_file_output(temp / "file" / "logs");
  ASSERT_FALSE(result.has_value());
  // Only the prefix is compared, since the rest of the text depends on the system.
  EXPECT_TRUE(result.error().starts_with("create log directory: ")) << result.error();
  LogCapture capture;
  info("t", "still here");
  EXPECT_EQ(capture.lines_for("t"), std::vector<std::string>{"INFO still here"});
}

TEST(LogOutputs, RecordsFromManyThreadsStayWholeLines) {
  TempDir temp;
  LogCapture quiet;
  ASSERT_TRUE(start_file_output(temp.path()).has_value());
  // 200 lines of 79 bytes make 15800 bytes, too few to rotate, so every record is found in the one
  // current file.
  constexpr int kThreads = 4, kRecords = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own target and its own letter, so a line mixed from two threads would
      // not agree with itself.
      for (int i = 0; i < kRecords; ++i) info("thread" + std::to_string(t), std::string(40, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  stop_file_output();
  std::istringstream lines(read_file(temp / "mirelvanta.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLinePattern)) << line;
    // The target's last digit gives the thread: "thread2" must carry forty times the letter c.
    const int t = match[1].str().back() - '0';
    EXPECT_EQ(match[3], std::string(40, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST(DebugForm, QuotesAndEscapes) {
  struct {
    std::string text;
    const char* quoted;
  } cases[] = {{"/home/a/preferences.json", R"("/home/a/preferences.json")"},
               {"say \"hi\"", R"("say \"hi\"")"},
               {"C:\\Users", R"("C:\\Users")"},
               {"a\nb\tc\r", R"("a\nb\tc\r")"},
               {std::string("nul\0x", 5), R"("nul\0x")"},
               {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
               {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""}};
  for (const auto& c : cases) EXPECT_EQ(log::quoted(c.text), c.quoted);
}

}  // namespace
}  // namespace mirelvanta::log
