// The settling of a dead commit, laid out on disk for every way its names
// can hold its files: each state the commit's table lists is settled into
// a whole set, and every other layout is left exactly as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files/journal.h"
#include "scratch_dir.h"

namespace {

using files::commit_state;
using files::commit_step;
using files::holds;
using files::phase;

constexpr holds every_holding[] = {holds::no_file, holds::new_file, holds::old_file};

// One file of the set: its final name and the two private names a dead run
// (pid 4194304 is above any pid_t a kernel hands out by default) gave it.
struct names {
  std::string name, fresh, old;
};
const names secret{"seckey.rsa", "seckey.rsa.tmp.4194304.0", "seckey.rsa.tmp.4194304.1"};
const names public_key{"pubkey.rsa", "pubkey.rsa.tmp.4194304.0", "pubkey.rsa.tmp.4194304.1"};

// What the names of one entry hold.
struct layout {
  bool had_old;
  holds at_name, at_fresh, at_old;
};

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a name holds on disk: its inode and contents, or nothing.
std::map<std::string, std::string> snapshot(const scratch_dir& dir) {
  std::map<std::string, std::string> seen;
  for (const std::string& name : dir.entries()) {
    struct stat st {};
    EXPECT_EQ(lstat(name.c_str(), &st), 0);
    seen[name] =
        std::to_string(st.st_ino) + ":" + std::to_string(st.st_nlink) + ":" + text_of(name);
  }
  return seen;
}

files::file_identity identity(const std::string& name) {
  const int fd = open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  files::file_identity id;
  EXPECT_TRUE(fd >= 0 && files::identity_of(fd, id)) << name;
  close(fd);
  return id;
}

// Lays out the entry `n` as `l` says and returns its journal entry: the new
// file and the old one are made at the first name that holds each, linked
// at every other.  A file no name holds is made at a scratch name and
// removed, so that its identity is still known (and no longer found).
files::journal_entry lay_out(const names& n, const layout& l, const std::string& tag) {
  files::journal_entry e{n.name, n.fresh, l.had_old ? n.old : "", {}, {}, l.had_old};
  const std::pair<holds, std::string> at[] = {
      {l.at_name, n.name}, {l.at_fresh, n.fresh}, {l.at_old, n.old}};
  for (const holds file : {holds::new_file, holds::old_file}) {
    if (file == holds::old_file && !l.had_old) continue;
    const std::string scratch = n.name + ".made";
    std::ofstream(scratch) << (file == holds::new_file ? "new " : "old ") << tag << "\n";
    (file == holds::new_file ? e.fresh_id : e.old_id) = identity(scratch);
    for (const auto& [what, name] : at)
      if (what == file) {
        EXPECT_EQ(link(scratch.c_str(), name.c_str()), 0) << name;
      }
    EXPECT_EQ(unlink(scratch.c_str()), 0);
  }
  return e;
}

std::vector<layout> every_layout() {
  std::vector<layout> all;
  for (const bool had_old : {true, false})
    for (const holds at_name : every_holding)
      for (const holds at_fresh : every_holding)
        for (const holds at_old : every_holding) {
          const bool names_old = at_name == holds::old_file || at_fresh == holds::old_file ||
                                 at_old == holds::old_file;
          // Without an old file there is none to hold, nor a name to keep it at.
          if (!had_old && (names_old || at_old != holds::no_file)) continue;
          all.push_back({had_old, at_name, at_fresh, at_old});
        }
  return all;
}

layout layout_of(const commit_state& s) { return {s.had_old, s.at_name, s.at_fresh, s.at_old}; }

class CommitStates : public ::testing::Test {
 protected:
  bool settle(const std::vector<files::journal_entry>& entries) {
    report_.str("");
    return files::settle(here_, entries, report_);
  }
  // After a settling: each final name holds `expected[k]`'s file of its
  // entry (or nothing), and no other name is left.
  void expect_whole(const std::vector<const names*>& set,
                    const std::vector<std::optional<std::string>>& expected) {
    std::set<std::string> left;
    for (std::size_t k = 0; k < set.size(); ++k) {
      if (!expected[k]) continue;
      EXPECT_EQ(text_of(set[k]->name), *expected[k]) << set[k]->name;
      left.insert(set[k]->name);
    }
    EXPECT_EQ(dir_.entries(), left);
  }
  void clear() {
    for (const std::string& name : dir_.entries()) unlink(name.c_str());
  }

  scratch_dir dir_;
  int here_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::ostringstream report_;
  ~CommitStates() override { close(here_); }
};

// One entry, its names holding every combination of the new file, the old
// one and nothing: the listed states are settled (the new file stays once
// it was placed, the old one comes back otherwise), and the rest is left.
TEST_F(CommitStates, EachLayoutOfOneFileIsSettledOnlyWhereTheTableListsIt) {
  for (const layout& l : every_layout()) {
    SCOPED_TRACE(testing::Message()
                 << "had old " << l.had_old << ", holding " << static_cast<int>(l.at_name)
                 << static_cast<int>(l.at_fresh) << static_cast<int>(l.at_old));
    clear();
    const files::journal_entry e = lay_out(secret, l, "secret");
    const std::optional<commit_step> listed =
        files::state_holding(l.had_old, l.at_name, l.at_fresh, l.at_old);
    const auto before = snapshot(dir_);
    const bool settled = settle({e});
    if (!listed) {
      EXPECT_FALSE(settled);
      EXPECT_NE(report_.str().find("seckey.rsa: left as it is"), std::string::npos)
          << report_.str();
      EXPECT_EQ(snapshot(dir_), before);
      continue;
    }
    EXPECT_TRUE(settled) << report_.str();
    const phase p = files::state_of(*listed).where;
    const bool in_place = p == phase::placed || p == phase::completed;
    expect_whole({&secret}, {in_place    ? std::optional<std::string>("new secret\n")
                             : l.had_old ? std::optional<std::string>("old secret\n")
                                         : std::nullopt});
  }
}

// Every listed state of a file with one more link than its commit leaves
// it, as when a user's file is hard-linked at a dead run's name: left.
TEST_F(CommitStates, AFileWithALinkTheCommitDidNotMakeIsLeft) {
  for (const commit_state& s : files::commit_states) {
    for (const holds file : {holds::new_file, holds::old_file}) {
      const std::string* at = s.at_name == file    ? &secret.name
                              : s.at_fresh == file ? &secret.fresh
                              : s.at_old == file   ? &secret.old
                                                   : nullptr;
      if (at == nullptr) continue;
      SCOPED_TRACE(testing::Message() << s.what << ", linked: " << *at);
      clear();
      const files::journal_entry e = lay_out(secret, layout_of(s), "secret");
      ASSERT_EQ(link(at->c_str(), "elsewhere"), 0);
      const auto before = snapshot(dir_);
      EXPECT_FALSE(settle({e}));
      EXPECT_NE(report_.str().find(" links, where its commit"), std::string::npos) << report_.str();
      EXPECT_EQ(snapshot(dir_), before);
    }
  }
}

// Where each phase stands along a set that is not whole: a commit places
// its files in order and its undoing takes them back last first.
int order_of(phase p) {
  switch (p) {
    case phase::placed:
      return 0;
    case phase::moving:
      return 1;
    case phase::waiting:
      return 2;
    case phase::undoing:
      return 3;
    case phase::restored:
      return 4;
    case phase::completed:
      break;
  }
  return 5;
}

// The pair at every two listed states: settled whole (the new pair if
// both files were placed, else the old one) where a commit or its undoing
// leaves the two so, and left as it is where none does.
TEST_F(CommitStates, EachTwoStatesOfAPairAreSettledOnlyWhereACommitLeavesThem) {
  std::size_t settled_count = 0, left_count = 0;
  for (const commit_state& first : files::commit_states) {
    for (const commit_state& second : files::commit_states) {
      SCOPED_TRACE(testing::Message() << first.what << " / " << second.what);
      clear();
      const std::vector<files::journal_entry> entries = {
          lay_out(secret, layout_of(first), "secret"),
          lay_out(public_key, layout_of(second), "public")};
      const auto is_in_place = [](phase p) { return p == phase::placed || p == phase::completed; };
      const bool complete = is_in_place(first.where) && is_in_place(second.where);
      const bool legal =
          complete || (order_of(first.where) <= order_of(second.where) &&
                       order_of(second.where) < 5 && first.where != phase::completed &&
                       !(first.where == second.where &&
                         (first.where == phase::moving || first.where == phase::undoing)));
      const auto before = snapshot(dir_);
      const bool settled = settle(entries);
      EXPECT_EQ(settled, legal) << report_.str();
      if (!legal) {
        ++left_count;
        EXPECT_NE(report_.str().find(": left as it is"), std::string::npos);
        EXPECT_EQ(snapshot(dir_), before);
        continue;
      }
      ++settled_count;
      const auto expected = [complete](const commit_state& s, const char* what) {
        return complete    ? std::optional<std::string>(std::string("new ") + what + "\n")
               : s.had_old ? std::optional<std::string>(std::string("old ") + what + "\n")
                           : std::nullopt;
      };
      expect_whole({&secret, &public_key}, {expected(first, "secret"), expected(second, "public")});
    }
  }
  // Both kinds are there, or the table proves nothing.
  EXPECT_GT(settled_count, 0u);
  EXPECT_GT(left_count, 0u);
}

// The table's own closure: every step it names from a state leads to a
// listed state of the same kind, and walking back from any state ends at
// `restored`, forward at `placed`, and on from a placed one at the end.
TEST(CommitStateTable, EveryStepLeadsToAListedStateAndEveryWalkEnds) {
  for (const commit_state& s : files::commit_states) {
    SCOPED_TRACE(s.what);
    const auto walk = [&s](auto next_move, auto done) {
      commit_step at = s.step;
      for (std::size_t k = 0; k <= files::commit_states.size(); ++k) {
        if (done(files::state_of(at))) return true;
        const std::optional<commit_step> next =
            files::state_after(at, next_move(files::state_of(at)));
        if (!next || files::state_of(*next).had_old != s.had_old) return false;
        at = *next;
      }
      return false;
    };
    EXPECT_TRUE(walk([](const commit_state& c) { return c.back; },
                     [](const commit_state& c) {
                       return c.where == phase::restored || c.where == phase::completed;
                     }));
    EXPECT_TRUE(walk([](const commit_state& c) { return c.ahead[0]; },
                     [](const commit_state& c) { return c.ahead[0] == files::move::stay; }));
    if (s.ahead[1] != files::move::stay) {
      EXPECT_TRUE(files::state_after(s.step, s.ahead[1]).has_value());
    }
    EXPECT_TRUE(walk([](const commit_state& c) { return c.on; },
                     [](const commit_state& c) { return c.on == files::move::stay; }));
  }
}

}  // namespace
