#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "files/proof.h"
#include "files/temporary_file.h"
#include "scratch_dir.h"

namespace {

void write(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

files::file_identity identity(const std::string& name) {
  const descriptor fd(open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  files::file_identity id;
  EXPECT_TRUE(files::identity_of(fd.get(), id)) << name;
  return id;
}

// One row per field the proof compares: a file that differs from the
// identity a journal recorded in that field alone is not the commit's.  The
// device number written down is where the disk was attached then, and
// alone it refuses nothing.
TEST(Proof, AFileDifferingFromItsRecordedIdentityInOneFieldAloneIsRefused) {
  const scratch_dir dir;
  write("seckey.rsa", "new secret");
  const descriptor here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const files::file_identity real = identity("seckey.rsa");
  const auto next_ns = [](std::int64_t& ns) { ns = (ns + 1) % 1000000000; };
  const std::string refused = "not the file the commit left";
  const struct {
    const char* what;
    std::function<void(files::file_identity&)> change;
    std::string why;
  } rows[] = {
      {"as recorded", [](files::file_identity&) {}, ""},
      {"the device number written down", [](files::file_identity& id) { id.device ^= 0x700000001; },
       ""},
      {"inode", [](files::file_identity& id) { ++id.inode; }, refused},
      {"size", [](files::file_identity& id) { ++id.size; }, refused},
      {"birth seconds", [](files::file_identity& id) { ++id.born_s; }, refused},
      {"birth nanoseconds", [&](files::file_identity& id) { next_ns(id.born_ns); }, refused},
      {"modification seconds", [](files::file_identity& id) { ++id.modified_s; }, refused},
      {"modification nanoseconds", [&](files::file_identity& id) { next_ns(id.modified_ns); },
       refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    files::file_identity recorded = real;
    row.change(recorded);
    descriptor fd;
    EXPECT_EQ(files::prove(here.get(), "seckey.rsa", recorded, fd), row.why);
  }
}

// A mount namespace of this process's own, where it may mount: as root, or
// as anyone in a user namespace that maps the same user and group.
bool own_mount_namespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto put = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      out.close();
      return !out.fail();
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Every file a journal names is in the journal's directory: one that is at
// such a name but on another file system (a file mounted over the name) is
// not the commit's, even with every other field as recorded.
TEST(Proof, AFileOnAnotherFileSystemThanItsDirectoryIsRefused) {
  const scratch_dir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!own_mount_namespace()) _exit(77);
    write("seckey.rsa", "");
    mkdir("elsewhere", 0700);
    if (mount("none", "elsewhere", "tmpfs", 0, nullptr) != 0) _exit(77);
    write("elsewhere/seckey.rsa", "new secret");
    if (mount("elsewhere/seckey.rsa", "seckey.rsa", nullptr, MS_BIND, nullptr) != 0) _exit(77);
    const descriptor here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    descriptor fd;
    const std::string why = files::prove(here.get(), "seckey.rsa", identity("seckey.rsa"), fd);
    _exit(why == "not the file the commit left" ? 0 : why.empty() ? 1 : 2);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own to mount in";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken for the commit's, 2: refused for another reason";
}

// An overlay whose upper layer is on another file system than its lower
// one (a tmpfs over a read-only root, as live systems and many containers
// have) gives each layer's files a device number of their own, not the
// directory's: the commit's files there are still its own.
TEST(Proof, AFileOfAnOverlaysUpperLayerIsProvedInItsDirectory) {
  const scratch_dir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!own_mount_namespace()) _exit(77);
    for (const char* made : {"lower", "layers", "merged"}) mkdir(made, 0700);
    if (mount("none", "layers", "tmpfs", 0, nullptr) != 0) _exit(77);
    mkdir("layers/upper", 0700);
    mkdir("layers/work", 0700);
    const std::string here_path = std::filesystem::current_path();
    const std::string options = "lowerdir=" + here_path + "/lower,upperdir=" + here_path +
                                "/layers/upper,workdir=" + here_path + "/layers/work";
    if (mount("overlay", "merged", "overlay", 0, options.c_str()) != 0) _exit(77);
    if (chdir("merged") != 0) _exit(3);
    write("seckey.rsa", "new secret");
    const descriptor here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    descriptor fd;
    const std::string why = files::prove(here.get(), "seckey.rsa", identity("seckey.rsa"), fd);
    _exit(why.empty() ? 0 : why == "not the file the commit left" ? 1 : 2);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no overlay of our own to mount";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not taken for the commit's, 2: refused otherwise";
}

// A new file carries its run's lock from its creation, anonymous as well as
// once named: a run sweeping the directory at the moment it gets its name
// must see it as alive, never as a dead run's.
TEST(TemporaryFile, AnAnonymousFileIsLockedFromItsCreationAndOnceNamed) {
  const scratch_dir dir;
  files::pending_slot slot;
  files::temporary_file file("seckey.rsa", files::access::secret, slot);
  if (!file.path().empty()) GTEST_SKIP() << "no anonymous files on this file system";
  // Another open of the same file, as another run's would be.
  const descriptor other(
      open(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_TRUE(files::taken_by_a_live_run(other.get())) << "anonymous";
  file.give_name();
  ASSERT_FALSE(file.path().empty());
  const descriptor named(open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(named.valid());
  EXPECT_TRUE(files::taken_by_a_live_run(named.get())) << "named " << file.path();
}

}  // namespace
