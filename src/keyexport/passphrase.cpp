#include "keyexport/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/descriptor.h"
#include "common/failure.h"
#include "common/signals.h"
#include "secrets/secrets.h"

namespace keyexport {
namespace {

enum class line_read { done, too_long, holds_zero };

// Reads up to the first line feed or the end, one byte at a time so that
// nothing after the line is taken from a shared descriptor.  The line feed
// is not kept.  Each byte is read straight into the passphrase's own block
// (its last place, bytes[longest_passphrase], takes the byte that shows a
// line too long), so no copy is left anywhere else.  Throws the system's
// error under `subject`.
line_read read_line(int fd, const std::string& subject, passphrase& out) {
  out.size = 0;
  line_read result = line_read::done;
  for (;;) {
    char* const next = out.bytes + out.size;
    const ssize_t got = ::read(fd, next, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw system_failure(subject, errno);
    if (got == 0 || *next == '\n') break;
    if (*next == '\0') result = line_read::holds_zero;
    if (out.size == longest_passphrase) {
      result = line_read::too_long;
      break;
    }
    ++out.size;
  }
  out.bytes[out.size] = '\0';
  return result;
}

void check(line_read result, const std::string& subject, const char* key_name,
           const passphrase& read, passphrase_role role = passphrase_role::new_key) {
  if (result == line_read::too_long)
    throw std::runtime_error(subject + ": the passphrase is longer than " +
                             std::to_string(longest_passphrase) + " bytes");
  if (result == line_read::holds_zero)
    throw std::runtime_error(subject +
                             ": the passphrase holds a zero byte, which openssl's "
                             "-passin and ssh-keygen cannot be given");
  if (read.size == 0 && role == passphrase_role::old_key)
    throw std::runtime_error(subject + ": an empty passphrase opens no key this tool wrote");
  if (read.size == 0)
    throw std::runtime_error(subject +
                             ": an empty passphrase protects nothing; without a "
                             "passphrase option " +
                             key_name + " is written unencrypted");
}

// While echo is off, a signal that ends the process first gives the
// terminal back as it was (the project's one policy, common/signals.h).
volatile int quiet_fd = -1;
termios quiet_saved;

void restore_terminal() {
  // A handler has nowhere to report a failure: the signal ends the run
  // whatever this answers.
  if (quiet_fd >= 0) (void)::tcsetattr(quiet_fd, TCSAFLUSH, &quiet_saved);
}

class echo_off {
 public:
  explicit echo_off(int fd) : ending_(restore_terminal) {
    if (::tcgetattr(fd, &quiet_saved) != 0) throw system_failure("/dev/tty", errno);
    quiet_fd = fd;
    termios quiet = quiet_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line end still shows
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      const int err = errno;
      give_back();
      throw system_failure("/dev/tty", err);
    }
  }
  ~echo_off() { give_back(); }
  echo_off(const echo_off&) = delete;
  echo_off& operator=(const echo_off&) = delete;

 private:
  // Also on the way out of a failure, which is the one reported: the
  // terminal is given back as well as it can be.
  void give_back() {
    restore_terminal();
    quiet_fd = -1;
  }
  signals::cleanup_on_ending ending_;
};

void write_text(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t put = ::write(fd, text, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw system_failure("/dev/tty", errno);
    text += put;
    left -= static_cast<std::size_t>(put);
  }
}

// Echo goes off before the prompt shows: what is typed once it shows is
// neither echoed nor flushed away by the change.
line_read ask_once(int tty, const std::string& prompt, passphrase& out) {
  const echo_off quiet(tty);
  write_text(tty, prompt.c_str());
  return read_line(tty, "/dev/tty", out);
}

// The controlling terminal, or the error that names the options to use
// instead.
descriptor open_terminal(const char* instead) {
  descriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) {
    const int err = errno;
    throw std::runtime_error(std::string("rsa-keyexport: no terminal to ask for the passphrase (") +
                             std::strerror(err) + "); give it with " + instead);
  }
  return tty;
}

}  // namespace

passphrase::passphrase() : bytes(static_cast<char*>(std::malloc(longest_passphrase + 1))) {
  if (bytes == nullptr) secrets::out_of_memory();
  bytes[0] = '\0';
}

passphrase::~passphrase() {
  secrets::wipe(bytes, longest_passphrase + 1);
  std::free(bytes);
}

void ask_passphrase(const char* key_name, passphrase& out, bool replacing) {
  const descriptor tty = open_terminal("--passphrase-file or --passphrase-fd");
  const std::string subject = "rsa-keyexport";
  check(ask_once(tty.get(),
                 std::string("Enter ") + (replacing ? "the new passphrase" : "passphrase") +
                     " for \"" + key_name + "\": ",
                 out),
        subject, key_name, out);
  passphrase again;
  check(ask_once(tty.get(), "Enter the same passphrase again: ", again), subject, key_name, again);
  if (again.size != out.size || std::memcmp(again.bytes, out.bytes, out.size) != 0)
    throw std::runtime_error(subject + ": the two passphrases differ; nothing was written");
}

void ask_old_passphrase(const char* key_name, passphrase& out) {
  const descriptor tty = open_terminal("--old-passphrase-file or --old-passphrase-fd");
  check(
      ask_once(tty.get(), std::string("Enter the old passphrase for \"") + key_name + "\": ", out),
      "rsa-keyexport", key_name, out, passphrase_role::old_key);
}

void read_passphrase_file(const char* name, const char* key_name, passphrase& out,
                          passphrase_role role) {
  // Blocking: a pipe such as <(pass show key) is a fine source.
  const descriptor f(::open(name, O_RDONLY | O_CLOEXEC));
  if (!f.valid()) throw system_failure(name, errno);
  check(read_line(f.get(), name, out), name, key_name, out, role);
}

void read_passphrase_descriptor(int fd, const char* key_name, passphrase& out,
                                passphrase_role role) {
  const std::string subject = std::string(role == passphrase_role::old_key ? "old " : "") +
                              "passphrase descriptor " + std::to_string(fd);
  check(read_line(fd, subject, out), subject, key_name, out, role);
}

}  // namespace keyexport
