// The audit's inputs and output: the line reader whatever the pieces it is
// given, FIFOs named and met in a walk, which files are the tool's own key
// files, names escaped for both outputs, and the default thread count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "keyaudit/escape.h"
#include "keyaudit/processors.h"
#include "keyaudit/sources.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

constexpr std::size_t cap = keyaudit::line_splitter::longest_line;

// The lines of `bytes` given to the splitter in pieces of `piece` bytes.
std::vector<std::string> lines_of(const std::string& bytes, std::size_t piece,
                                  bool* text = nullptr) {
  std::vector<std::string> lines;
  keyaudit::line_splitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  bool fed = true;
  for (std::size_t at = 0; at < bytes.size() && fed; at += piece)
    fed = splitter.feed(std::string_view(bytes).substr(at, piece));
  splitter.finish();
  if (text != nullptr) *text = fed;
  return lines;
}

TEST(LineSplitter, GivesTheSameLinesWhateverThePieces) {
  const std::string long_line(cap + 10, 'x');
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
    bool text;
  } rows[] = {
      {"empty", "", {}, true},
      {"no final line feed", "a\nb", {"a", "b"}, true},
      {"a final line feed", "a\nb\n", {"a", "b"}, true},
      {"blank lines", "\n\na\n", {"", "", "a"}, true},
      {"a carriage return kept for the reader", "a\r\n", {"a\r"}, true},
      {"a line over the cap", long_line + "\nnext\n", {std::string(cap, 'x'), "next"}, true},
      {"a NUL: its line and the rest not given", "a\nb\0c\nd\n"s, {"a"}, false},
      {"a NUL beyond the cap of its line", "a\n" + long_line + "\0\nd\n"s, {"a"}, false},
      {"a NUL in a last line", "a\nb\0"s, {"a"}, false},
  };
  for (const auto& row : rows) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{1} << 16, row.bytes.size() + 1}) {
      SCOPED_TRACE(std::string(row.what) + ", pieces of " + std::to_string(piece));
      bool text = true;
      EXPECT_EQ(lines_of(row.bytes, piece, &text), row.lines);
      EXPECT_EQ(text, row.text);
    }
  }
}

const std::string key_line =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAIQDD3SNXL3H+OW2vzSAy7OvVzEdCFSc92q1jMw6C5iUaxQ== c\n";

void write(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary);
  out << bytes;
}

TEST(AuditSources, ABinaryFileIsOneNotAKeyAtTheLineOfItsNul) {
  const scratch_dir scratch;
  write("mixed", key_line + "junk\0\n"s + key_line);
  keyaudit::collection c;
  keyaudit::read_file("mixed", keyaudit::reached::named, c);
  EXPECT_EQ(c.keys.size(), 1u);
  EXPECT_EQ(c.first_not_keys, std::vector<std::string>{"mixed:2"});
}

// A FIFO with a writer that gives it `bytes` and closes it, for as long
// as the test may wait.
std::thread feed_fifo(const std::string& name, const std::string& bytes) {
  return std::thread([name, bytes] {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  });
}

TEST(AuditSources, AFifoNamedIsReadAndOneMetInAWalkNeverWaitedFor) {
  const scratch_dir scratch;
  ASSERT_EQ(::mkfifo("named", 0600), 0);
  std::thread writer = feed_fifo("named", key_line);
  keyaudit::collection c;
  keyaudit::read_argument("named", c, [](const keyaudit::collection&) {});
  writer.join();
  EXPECT_EQ(c.keys.size(), 1u);

  // A FIFO that took a file's place between the walk's lstat and its open:
  // read as walked, it is opened without waiting for a writer and passed over.
  ASSERT_EQ(::mkfifo("swapped", 0600), 0);
  keyaudit::collection walked;
  auto done = std::async(std::launch::async, [&] {
    keyaudit::read_file("swapped", keyaudit::reached::walked, walked);
  });
  const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) feed_fifo("swapped", "").join();  // lets the stuck open return
  EXPECT_TRUE(returned);
  done.wait();
  EXPECT_EQ(walked.all_keys() + walked.not_keys + walked.unreadable, 0u);

  // Inside a directory a FIFO is never opened at all.
  ASSERT_EQ(::mkdir("d", 0700), 0);
  ASSERT_EQ(::mkfifo("d/fifo", 0600), 0);
  write("d/key.pub", key_line);
  keyaudit::collection in_directory;
  keyaudit::read_argument("d", in_directory, [](const keyaudit::collection&) {});
  EXPECT_EQ(in_directory.keys.size(), 1u);
  EXPECT_EQ(in_directory.unreadable, 0u);
}

TEST(AuditSources, OnlyTheToolsOwnNamesAreReadAsItsKeyFiles) {
  const scratch_dir scratch;
  const std::string pair_text = "e = 10001\nn = c3dd23572f71fe396dafcd2032ecebd5\n";
  const struct {
    const char* name;
    std::string text;
    std::size_t keys;
    std::size_t not_keys;
  } rows[] = {
      {"pubkey.rsa", pair_text, 1, 0},
      {"seckey.rsa", "d = 3\nn = c3dd23572f71fe396dafcd2032ecebd5\n", 1, 0},
      {"pubkey.rsa", "e = 10001\n", 0, 1},  // not whole: one not-a-key, at its first line
      {"fleet_rsa", pair_text, 0, 2},       // text: two lines that are no keys
      {"host.rsa", pair_text, 0, 2},
      {"id_rsa", key_line, 1, 0},  // read as text
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(row.name, row.text);
    keyaudit::collection c;
    keyaudit::read_file(row.name, keyaudit::reached::walked, c);
    EXPECT_EQ(c.keys.size(), row.keys);
    EXPECT_EQ(c.not_keys, row.not_keys);
    if (std::string(row.name) == "seckey.rsa") {
      EXPECT_FALSE(c.keys.at(0).exponent_known);
    }
  }
}

TEST(AuditSources, ADirectoryIsWalkedInNameOrderPassingLinksOver) {
  const scratch_dir scratch;
  ASSERT_EQ(::mkdir("d", 0700), 0);
  ASSERT_EQ(::mkdir("d/b", 0700), 0);
  write("d/c", key_line);
  write("d/b/a", key_line);
  write("outside", key_line);
  ASSERT_EQ(::symlink("../outside", "d/link"), 0);
  keyaudit::collection c;
  keyaudit::read_argument("d/", c, [](const keyaudit::collection&) {});
  ASSERT_EQ(c.keys.size(), 2u);
  EXPECT_EQ(c.keys[0].place(), "d/b/a:1");
  EXPECT_EQ(c.keys[1].place(), "d/c:1");
}

TEST(AuditSources, AnUnreadableFileOrPathIsCountedAndTheRestRead) {
  const scratch_dir scratch;
  write("key.pub", key_line);
  keyaudit::collection c;
  keyaudit::read_argument("missing", c, [](const keyaudit::collection&) {});
  keyaudit::read_argument("key.pub", c, [](const keyaudit::collection&) {});
  EXPECT_EQ(c.unreadable, 1u);
  EXPECT_EQ(c.keys.size(), 1u);
}

TEST(Escape, NoNameReachesEitherOutputAsControlsOrBytesThatAreNotUtf8) {
  const struct {
    std::string name;
    const char* plain;
    const char* json;
  } rows[] = {
      {"plain/name.pub", "plain/name.pub", R"("plain/name.pub")"},
      {"a b", "a b", R"("a b")"},
      {"back\\slash", "back\\\\slash", R"("back\\slash")"},
      {"quote\"", "quote\"", R"("quote\"")"},
      {"line\nfeed", "line\\nfeed", R"("line\nfeed")"},
      {"tab\tcr\r", "tab\\tcr\\r", R"("tab\tcr\r")"},
      {"esc\033]0;title\007", "esc\\033]0;title\\a", R"("esc\u001b]0;title\u0007")"},
      {"del\177", "del\\177", R"("del\u007f")"},
      {"c1 \xc2\x9b", "c1 \\302\\233", R"("c1 \u009b")"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xfe", "bad\\377\\376", R"("bad\udcff\udcfe")"},
      {"cut \xe2\x82", "cut \\342\\202", R"("cut \udce2\udc82")"},
      {"overlong \xc0\xaf", "overlong \\300\\257", R"("overlong \udcc0\udcaf")"},
      {"surrogate \xed\xa0\x80", "surrogate \\355\\240\\200", R"("surrogate \udced\udca0\udc80")"},
      {"nul\0"s, "nul\\000", R"("nul\u0000")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.plain);
    EXPECT_EQ(keyaudit::plain_name(row.name), row.plain);
    EXPECT_EQ(keyaudit::json_string(row.name), row.json);
  }
}

TEST(Processors, TheDefaultFollowsTheAffinityMaskNotTheMachine) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  unsigned pinned = 0;
  // A thread of its own, so that the test's own mask stays as it was.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) pinned = keyaudit::usable_processors();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(keyaudit::usable_processors(), static_cast<unsigned>(CPU_COUNT(&mine)));
}

}  // namespace
