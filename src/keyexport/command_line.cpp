#include "keyexport/command_line.h"

#include <getopt.h>

#include <optional>

namespace keyexport {
namespace {

enum {
  passphrase_file_option = 256,
  passphrase_fd_option,
  unencrypted_option,
  change_passphrase_option,
  old_passphrase_file_option,
  old_passphrase_fd_option
};

// A descriptor number, no larger than a process's descriptors go.
std::optional<int> read_descriptor(const char* text) {
  const auto n = options::read_decimal(text, 0, 1000000);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

// What --change-passphrase adds: the old passphrase's source, and the
// terminal for the new one where no other is given.
options::parsed read_change(export_options& o, int old_sources) {
  if (old_sources > 0 && !o.change_passphrase) {
    std::fprintf(stderr,
                 "rsa-keyexport: --old-passphrase-file and --old-passphrase-fd go with "
                 "--change-passphrase\n");
    return options::parsed::usage_error;
  }
  if (old_sources > 1) {
    std::fprintf(stderr,
                 "rsa-keyexport: give only one of --old-passphrase-file and --old-passphrase-fd\n");
    return options::parsed::usage_error;
  }
  if (o.change_passphrase && o.source == passphrase_source::none && !o.unencrypted)
    o.source = passphrase_source::terminal;
  if (o.change_passphrase && o.old_source == passphrase_source::none)
    o.old_source = passphrase_source::terminal;
  return options::parsed::run;
}

}  // namespace

const std::vector<options::entry> option_table = {
    {"encrypt", 'e', nullptr, "encrypt seckey.pem; ask the passphrase twice", 'e'},
    {"passphrase-file", 0, "FILE", "encrypt it with the first line of FILE",
     passphrase_file_option},
    {"passphrase-fd", 0, "N", "encrypt it with the first line read from fd N",
     passphrase_fd_option},
    {"unencrypted", 0, nullptr, "write seckey.pem unencrypted even over an encrypted one",
     unencrypted_option},
    {"change-passphrase", 0, nullptr,
     "write all three again from seckey.pem, with a new passphrase or none",
     change_passphrase_option},
    {"old-passphrase-file", 0, "FILE", "open seckey.pem with the first line of FILE",
     old_passphrase_file_option},
    {"old-passphrase-fd", 0, "N", "open seckey.pem with the first line read from fd N",
     old_passphrase_fd_option},
    {"comment", 'C', "TEXT", "end the line of seckey.pem.pub with TEXT", 'C'},
    {"help", 'h', nullptr, "print this help and exit", 'h'},
    {"version", 'V', nullptr, "print the version and exit", 'V'},
};

void print_usage(std::FILE* out, const char* name) {
  std::fprintf(
      out,
      "Usage: %s [--encrypt | --passphrase-file FILE | --passphrase-fd N | --unencrypted]"
      " [--comment TEXT]\n"
      "\twrites seckey.pem, pubkey.pem and seckey.pem.pub"
      " from the key files in this directory\n"
      "       %s --change-passphrase [--old-passphrase-file FILE | --old-passphrase-fd N]\n"
      "\t[--encrypt | --passphrase-file FILE | --passphrase-fd N | --unencrypted]"
      " [--comment TEXT]\n"
      "\twrites the same three files again from seckey.pem\n",
      name, name);
}

options::parsed read_options(int argc, char** argv, export_options& o) {
  const std::string shorts = options::short_options(option_table);
  const std::vector<option> longs = options::long_options(option_table);
  int sources = 0, old_sources = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case 'e':
        o.source = passphrase_source::terminal;
        ++sources;
        break;
      case passphrase_file_option:
        o.source = passphrase_source::file;
        o.passphrase_file = optarg;
        ++sources;
        break;
      case passphrase_fd_option:
      case old_passphrase_fd_option: {
        const bool old = c == old_passphrase_fd_option;
        const auto fd = read_descriptor(optarg);
        if (!fd) {
          std::fprintf(stderr,
                       "rsa-keyexport: --%spassphrase-fd takes a descriptor number, not \"%s\"\n",
                       old ? "old-" : "", optarg);
          return options::parsed::usage_error;
        }
        (old ? o.old_source : o.source) = passphrase_source::descriptor;
        (old ? o.old_passphrase_fd : o.passphrase_fd) = *fd;
        ++(old ? old_sources : sources);
        break;
      }
      case old_passphrase_file_option:
        o.old_source = passphrase_source::file;
        o.old_passphrase_file = optarg;
        ++old_sources;
        break;
      case change_passphrase_option:
        o.change_passphrase = true;
        break;
      case unencrypted_option:
        o.unencrypted = true;
        break;
      case 'C':
        o.comment = optarg;
        // A line break would end the OpenSSH line and start another.
        if (o.comment.find_first_of("\r\n") != std::string::npos) {
          std::fprintf(stderr, "rsa-keyexport: a comment cannot hold a line break\n");
          return options::parsed::usage_error;
        }
        break;
      case 'h':
        return options::parsed::help;
      case 'V':
        return options::parsed::version;
      default:  // getopt_long has said what is wrong
        return options::parsed::usage_error;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "rsa-keyexport: unexpected argument \"%s\"\n", argv[optind]);
    return options::parsed::usage_error;
  }
  if (sources > 1) {
    std::fprintf(
        stderr,
        "rsa-keyexport: give only one of --encrypt, --passphrase-file and --passphrase-fd\n");
    return options::parsed::usage_error;
  }
  if (sources > 0 && o.unencrypted) {
    std::fprintf(stderr,
                 "rsa-keyexport: --unencrypted and a passphrase option contradict each other\n");
    return options::parsed::usage_error;
  }
  return read_change(o, old_sources);
}

}  // namespace keyexport
