// The key forms the audit reads: one key as openssl and ssh-keygen write it
// in every form, with either line ending, the encrypted forms counted
// unread, OpenSSH lines of every shape, and wire blobs that are not keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "keyaudit/key_forms.h"
#include "keyaudit/sources.h"
#include "scratch_dir.h"

namespace {

using keyaudit::key_use;

std::string fixture(const std::string& name) {
  return contents(std::filesystem::path(KEY_FORMS) / name);
}

mpz_class fixture_modulus(const std::string& name) {
  std::string hex = fixture(name);
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return mpz_class(hex, 16);
}

std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The fixture's bytes written under `name` in a scratch directory and read
// as the tool reads a file named on its command line.
keyaudit::collection read_as_file(const std::string& name, const std::string& bytes) {
  {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
  }
  keyaudit::collection c;
  keyaudit::read_file(name, keyaudit::reached::named, c);
  return c;
}

struct form_row {
  const char* file;
  bool text;              // read again with CR LF line ends
  const char* modulus;    // the fixture holding the RSA modulus read, or null
  const char* subject;    // whom the form names
  const char* other;      // a key of another type, counted by this name
  std::size_t encrypted;  // counted as private keys left unread
};

// Every form of the one key, the encrypted ones and keys of other types.
const form_row form_rows[] = {
    {"spki.pem", true, "modulus", "", nullptr, 0},
    {"pkcs1-public.pem", true, "modulus", "", nullptr, 0},
    {"cert.pem", true, "modulus", "CN=host1.example.org", nullptr, 0},
    {"request.csr", true, "modulus", "CN=www.example.org", nullptr, 0},
    {"rsa-pkcs1.pem", true, "modulus", "", nullptr, 0},
    {"rsa-pkcs8.pem", true, "modulus", "", nullptr, 0},
    {"id_rsa", true, "modulus", "", nullptr, 0},  // OpenSSH's own, cipher none
    {"id_rsa.pub", true, "modulus", "admin@example.org", nullptr, 0},
    {"rfc4716.pub", true, "modulus", "", nullptr, 0},  // a Comment is no Subject
    {"spki.der", false, "modulus", "", nullptr, 0},
    {"pkcs1-public.der", false, "modulus", "", nullptr, 0},
    {"cert.der", false, "modulus", "CN=host1.example.org", nullptr, 0},
    {"request.der", false, "modulus", "CN=www.example.org", nullptr, 0},
    {"rsa-pkcs1.der", false, "modulus", "", nullptr, 0},
    {"rsa-pkcs8.der", false, "modulus", "", nullptr, 0},
    {"rsa-pss-public.pem", true, "modulus-pss", "", nullptr, 0},
    {"rsa-pss.pem", true, "modulus-pss", "", nullptr, 0},
    {"encrypted-pkcs8.pem", true, nullptr, "", nullptr, 1},
    {"encrypted-pkcs8.der", false, nullptr, "", nullptr, 1},
    {"encrypted-pkcs1.pem", true, nullptr, "", nullptr, 1},
    {"encrypted-openssh", true, nullptr, "", nullptr, 1},
    {"ec.pem", true, nullptr, "", "EC", 0},
    {"ec-traditional.pem", true, nullptr, "", "EC", 0},
    {"ed25519", true, nullptr, "", "ssh-ed25519", 0},
    {"ed25519.pub", true, nullptr, "", "ssh-ed25519", 0},
};

TEST(KeyForms, EveryFormOfOneKeyGivesItsModulusWithEitherLineEnd) {
  const scratch_dir scratch;
  for (const form_row& row : form_rows) {
    const std::string bytes = fixture(row.file);
    ASSERT_FALSE(bytes.empty()) << row.file;
    std::vector<std::string> endings = {"LF"};
    if (row.text) endings.push_back("CRLF");
    for (const std::string& ending : endings) {
      SCOPED_TRACE(std::string(row.file) + " " + ending);
      const keyaudit::collection c = read_as_file(row.file, ending == "LF" ? bytes : crlf(bytes));
      EXPECT_EQ(c.not_keys, 0u) << (c.first_not_keys.empty() ? "" : c.first_not_keys[0]);
      EXPECT_EQ(c.private_blocks, row.encrypted);
      if (row.other != nullptr)
        EXPECT_EQ(c.other_types, (std::map<std::string, std::size_t>{{row.other, 1}}));
      else
        EXPECT_TRUE(c.other_types.empty());
      ASSERT_EQ(c.keys.size(), row.modulus != nullptr ? 1u : 0u);
      if (row.modulus == nullptr) continue;
      const keyaudit::public_key& k = c.keys[0];
      EXPECT_EQ(k.n, fixture_modulus(row.modulus));
      EXPECT_EQ(k.e, 65537);
      EXPECT_EQ(k.line, 1u);
      EXPECT_EQ(k.subject, row.subject);
      EXPECT_EQ(k.use, key_use::held);
    }
  }
}

// RFC 4251's string and mpint, and base64 through OpenSSL.
std::string u32(std::uint32_t v);
std::string ssh_string(const std::string& s) {
  return u32(static_cast<std::uint32_t>(s.size())) + s;
}
std::string mpint(const mpz_class& x) {
  std::string bytes((mpz_sizeinbase(x.get_mpz_t(), 2) + 7) / 8, '\0');
  mpz_export(bytes.data(), nullptr, 1, 1, 1, 0, x.get_mpz_t());
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0)
    bytes.insert(0, 1, '\0');
  return ssh_string(bytes);
}
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}

const mpz_class test_n =
    mpz_class("c3dd23572f71fe396dafcd2032ecebd5cc474215273ddaad63330e82e6251ac5", 16);
const std::string rsa_type = ssh_string("ssh-rsa");
const std::string cert_type = ssh_string("ssh-rsa-cert-v01@openssh.com");

// An OpenSSH certificate for test_n: nonce, e, n, then the fields after.
std::string certificate(const std::string& after_n) {
  return cert_type + ssh_string(std::string(32, '\x9c')) + mpint(65537) + mpint(test_n) + after_n;
}
const std::string cert_fields =
    u64(7) + u32(1) + ssh_string("gw1 host key") + ssh_string(ssh_string("gw1.example.org")) +
    u64(0) + u64(~std::uint64_t{0}) + ssh_string("") + ssh_string("") + ssh_string("") +
    ssh_string(rsa_type + mpint(3) + mpint(99)) + ssh_string("signature");

keyaudit::collection read_line(const std::string& type, const std::string& blob) {
  keyaudit::collection c;
  keyaudit::read_bytes(type + " " + base64(blob) + " comment\n", "input", c);
  return c;
}

TEST(KeyForms, AWholeKeyBlobIsReadAndACertificateByItsModulusNotItsNonce) {
  keyaudit::collection c = read_line("ssh-rsa", rsa_type + mpint(65537) + mpint(test_n));
  ASSERT_EQ(c.keys.size(), 1u);
  EXPECT_EQ(c.keys[0].n, test_n);
  EXPECT_EQ(c.keys[0].e, 65537);

  c = read_line("ssh-rsa-cert-v01@openssh.com", certificate(cert_fields));
  ASSERT_EQ(c.keys.size(), 1u);
  EXPECT_EQ(c.keys[0].n, test_n);
  EXPECT_EQ(c.keys[0].e, 65537);
  EXPECT_EQ(c.keys[0].subject, "gw1 host key");  // the key id
}

TEST(KeyForms, ABlobThatIsNoWholeKeyIsNotAKey) {
  const std::string e = mpint(65537), n = mpint(test_n);
  // n's length one to four bytes past the blob's end: read against the
  // bytes after the length field, those four bytes would be read beyond it.
  std::string short_by_one = n.substr(0, n.size() - 1), short_by_four = n.substr(0, n.size() - 4);
  const struct {
    const char* what;
    const char* type;
    std::string blob;
  } rows[] = {
      {"empty", "ssh-rsa", ""},
      {"a length field cut short", "ssh-rsa", rsa_type.substr(0, 3)},
      {"the type's length past the end", "ssh-rsa", u32(200) + "ssh-rsa"},
      {"the type's length counting its own field", "ssh-rsa", u32(11) + "ssh-rsa"},
      {"no n", "ssh-rsa", rsa_type + e},
      {"n one byte short", "ssh-rsa", rsa_type + e + short_by_one},
      {"n four bytes short", "ssh-rsa", rsa_type + e + short_by_four},
      {"a negative e", "ssh-rsa", rsa_type + ssh_string("\x81\x01") + n},
      {"a negative n", "ssh-rsa", rsa_type + e + ssh_string("\xc3\xdd\x23")},
      {"a byte after n", "ssh-rsa", rsa_type + e + n + "x"},
      {"another type than the field's", "ssh-dss", rsa_type + e + n},
      {"a certificate cut after n", "ssh-rsa-cert-v01@openssh.com", certificate("")},
      {"a certificate's last field four bytes short", "ssh-rsa-cert-v01@openssh.com",
       certificate(cert_fields.substr(0, cert_fields.size() - 4))},
      {"a certificate's last field one byte short", "ssh-rsa-cert-v01@openssh.com",
       certificate(cert_fields.substr(0, cert_fields.size() - 1))},
      {"a byte after a certificate", "ssh-rsa-cert-v01@openssh.com",
       certificate(cert_fields + "x")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const keyaudit::collection c = read_line(row.type, row.blob);
    EXPECT_TRUE(c.keys.empty());
    EXPECT_TRUE(c.other_types.empty());
    EXPECT_EQ(c.first_not_keys, std::vector<std::string>{"input:1"});
  }
}

TEST(KeyForms, AnOpenSshLineSaysWhoseKeyItIsByItsShape) {
  const std::string blob = base64(rsa_type + mpint(65537) + mpint(test_n));
  const struct {
    const char* file;
    std::string line;
    key_use use;
    const char* subject;
  } rows[] = {
      {"id_rsa.pub", "ssh-rsa " + blob + " admin@example.org", key_use::held, "admin@example.org"},
      {"id_rsa.pub", "ssh-rsa\t" + blob + "\tadmin at work \t", key_use::held, "admin at work"},
      {"keys", "  ssh-rsa " + blob, key_use::held, ""},
      {"authorized_keys", "ssh-rsa " + blob + " u@h", key_use::authorized, "u@h"},
      {"authorized_keys2", "command=\"echo a b\",no-pty\tssh-rsa " + blob + " u@h",
       key_use::authorized, "u@h"},
      {"keys", "from=\"192.0.2.*\" ssh-rsa " + blob + " u@h", key_use::authorized, "u@h"},
      {"known_hosts", "gw1,192.0.2.1 ssh-rsa " + blob, key_use::known_host, "gw1,192.0.2.1"},
      {"ssh_known_hosts", "|1|c2FsdA==|aGFzaA== ssh-rsa " + blob, key_use::known_host,
       "|1|c2FsdA==|aGFzaA=="},
      {"scan", "gw1 ssh-rsa " + blob, key_use::known_host, "gw1"},
      {"known_hosts", "@cert-authority *.example.org ssh-rsa " + blob, key_use::known_host,
       "*.example.org"},
      {"known_hosts", "@revoked\tgw0 ssh-rsa " + blob + " old", key_use::revoked, "gw0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    for (const std::string ending : {"\n", "\r\n"}) {
      keyaudit::collection c;
      keyaudit::read_bytes("# a comment\n\n" + row.line + ending, row.file, c);
      // A revoked key is kept apart from those audited.
      const bool revoked = row.use == key_use::revoked;
      ASSERT_EQ(c.keys.size(), revoked ? 0u : 1u);
      ASSERT_EQ(c.revoked.size(), revoked ? 1u : 0u);
      EXPECT_EQ(c.not_keys, 0u);
      const keyaudit::public_key& k = revoked ? c.revoked[0] : c.keys[0];
      EXPECT_EQ(k.n, test_n);
      EXPECT_EQ(k.line, 3u);
      EXPECT_EQ(k.use, row.use);
      EXPECT_EQ(k.subject, row.subject);
    }
  }
}

TEST(KeyForms, PemBlocksThatAreNoKeysAreNamedByTheirFirstLine) {
  const std::string spki = fixture("spki.pem"), private_key = fixture("rsa-pkcs8.pem");
  const std::string body = private_key.substr(private_key.find('\n') + 1);
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> not_keys;
    std::size_t keys;
  } rows[] = {
      {"a block of no key's label",
       "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n" + spki,
       {"input:1"},
       1},
      {"a block left open at the end", spki + "-----BEGIN PUBLIC KEY-----\nAAAA\n", {"input:7"}, 1},
      {"a BEGIN inside a block", "-----BEGIN PUBLIC KEY-----\nAAAA\n" + spki, {"input:1"}, 1},
      {"an END of another label",
       "-----BEGIN PUBLIC KEY-----\n-----END CERTIFICATE-----\n",
       {"input:1"},
       0},
      {"a private key's body spoilt", "-----BEGIN PRIVATE KEY-----\nAAAA" + body, {"input:1"}, 0},
      {"a block over a MiB",
       "-----BEGIN PUBLIC KEY-----\n" + std::string(1 << 20, 'A') + "\n-----END PUBLIC KEY-----\n" +
           spki,
       {"input:1"},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    keyaudit::collection c;
    keyaudit::read_bytes(row.text, "input", c);
    EXPECT_EQ(c.first_not_keys, row.not_keys);
    EXPECT_EQ(c.keys.size(), row.keys);
  }
}

TEST(KeyForms, AModulusOverTheBoundIsCountedTooLongWithItsPlace) {
  keyaudit::collection c;
  c.max_bits = 256;
  c.add_rsa("a", 1, test_n, 65537);  // 256 bits
  c.add_rsa("b", 2, test_n * 2, 65537);
  EXPECT_EQ(c.keys.size(), 1u);
  EXPECT_EQ(c.too_long, 1u);
  EXPECT_EQ(c.first_too_long, std::vector<std::string>{"b:2"});
  EXPECT_EQ(c.all_keys(), 2u);
}

}  // namespace
