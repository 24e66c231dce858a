// rsa-keyexport's command line: its options, their help and their reading.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/options.h"

namespace keyexport {

enum class passphrase_source { none, terminal, file, descriptor };

struct export_options {
  passphrase_source source = passphrase_source::none;  // of the new passphrase
  const char* passphrase_file = nullptr;               // points into argv
  int passphrase_fd = -1;
  std::string comment;
  bool unencrypted = false;  // even over an encrypted seckey.pem
  // The key read back from seckey.pem rather than from the .rsa files, to
  // write it again with a new passphrase, or none with `unencrypted`; the
  // old passphrase from `old_source` (terminal: asked where it is needed).
  bool change_passphrase = false;
  passphrase_source old_source = passphrase_source::none;
  const char* old_passphrase_file = nullptr;  // points into argv
  int old_passphrase_fd = -1;
};

extern const std::vector<options::entry> option_table;

void print_usage(std::FILE* out, const char* name);

// Reads argv with getopt_long into `o`, saying on standard error what is
// wrong with a usage error.  At most one passphrase source and one old one,
// the old only with --change-passphrase, no operands.  With
// --change-passphrase and neither a passphrase source nor --unencrypted,
// the new passphrase is asked at the terminal.
options::parsed read_options(int argc, char** argv, export_options& o);

}  // namespace keyexport
