// rsa-keyexport's command line: its options, their help and their reading.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/options.h"

namespace keyexport {

enum class passphrase_source { none, terminal, file, descriptor };

struct export_options {
  passphrase_source source = passphrase_source::none;
  const char* passphrase_file = nullptr;  // points into argv
  int passphrase_fd = -1;
  std::string comment;
  bool unencrypted = false;  // even over an encrypted seckey.pem
};

extern const std::vector<options::entry> option_table;

void print_usage(std::FILE* out, const char* name);

// Reads argv with getopt_long into `o`, saying on standard error what is
// wrong with a usage error.  At most one passphrase source, no operands.
options::parsed read_options(int argc, char** argv, export_options& o);

}  // namespace keyexport
