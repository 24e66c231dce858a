#include "keyexport/pem.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/c_deleter.h"
#include "common/descriptor.h"
#include "common/failure.h"
#include "secrets/secrets.h"

namespace keyexport {
namespace {

template <typename T, void (*Free)(T*)>
using deleter = common::c_deleter<T, Free>;
using bignum = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_clear_free>>;
using param_builder = std::unique_ptr<OSSL_PARAM_BLD, deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using params = std::unique_ptr<OSSL_PARAM, deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using key_context = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using pkey = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using bio = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;

std::runtime_error openssl_failure(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::runtime_error(what + ": " + text);
}

bignum to_bignum(const mpz_class& x) {
  std::vector<unsigned char> bytes((mpz_sizeinbase(x.get_mpz_t(), 2) + 7) / 8 + 1);
  std::size_t count = 0;
  mpz_export(bytes.data(), &count, 1, 1, 1, 0, x.get_mpz_t());
  // Secure, so that the key's parameters built from it keep their copy in
  // the block OSSL_PARAM_free wipes: the plain one it frees as it is.
  bignum b(BN_secure_new());
  const bool converted = b && BN_bin2bn(bytes.data(), static_cast<int>(count), b.get()) != nullptr;
  secrets::wipe(bytes.data(), bytes.size());
  if (!converted) throw openssl_failure("rsa-keyexport");
  return b;
}

pkey to_pkey(const full_key& key) {
  const std::pair<const char*, const mpz_class*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, &key.n},          {OSSL_PKEY_PARAM_RSA_E, &key.e},
      {OSSL_PKEY_PARAM_RSA_D, &key.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &key.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &key.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &key.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &key.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key.q_inverse},
  };
  param_builder builder(OSSL_PARAM_BLD_new());
  if (!builder) throw openssl_failure("rsa-keyexport");
  std::vector<bignum> values;  // must outlive the built parameters
  for (const auto& [name, value] : parts) {
    values.push_back(to_bignum(*value));
    if (OSSL_PARAM_BLD_push_BN(builder.get(), name, values.back().get()) != 1)
      throw openssl_failure("rsa-keyexport");
  }
  params built(OSSL_PARAM_BLD_to_param(builder.get()));
  key_context ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!built || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, built.get()) != 1)
    throw openssl_failure("rsa-keyexport");
  return pkey(made);
}

template <typename Write>
void write_with(std::FILE* file, const char* name, Write write) {
  bio out(BIO_new_fp(file, BIO_NOCLOSE));
  if (!out || write(out.get()) != 1 || BIO_flush(out.get()) != 1) throw openssl_failure(name);
}

// RFC 4251's string: a 32-bit big-endian length, then the bytes.
void append_string(std::vector<unsigned char>& out, const unsigned char* bytes, std::size_t size) {
  const unsigned char length[4] = {
      static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  out.reserve(out.size() + sizeof length + size);
  out.insert(out.end(), length, length + sizeof length);
  out.insert(out.end(), bytes, bytes + size);
}

// OpenSSL's MPI form is RFC 4251's mpint: a 32-bit length, then the
// big-endian two's complement bytes, with a zero byte before a set top bit.
void append_mpint(std::vector<unsigned char>& out, const mpz_class& x) {
  const bignum b = to_bignum(x);
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(BN_bn2mpi(b.get(), nullptr)));
  BN_bn2mpi(b.get(), out.data() + at);
}

// RFC 4253's public key blob for ssh-rsa: string "ssh-rsa", mpint e, mpint n.
std::vector<unsigned char> openssh_blob(const full_key& key) {
  static constexpr unsigned char type[] = {'s', 's', 'h', '-', 'r', 's', 'a'};
  std::vector<unsigned char> blob;
  append_string(blob, type, sizeof type);
  append_mpint(blob, key.e);
  append_mpint(blob, key.n);
  return blob;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

std::string openssh_public_key(const full_key& key, const std::string& comment) {
  const std::vector<unsigned char> blob = openssh_blob(key);
  return "ssh-rsa " + base64(blob.data(), blob.size()) + (comment.empty() ? "" : " " + comment) +
         "\n";
}

namespace {

// The length of the UTF-8 sequence at `at` (1 to 4 bytes) and its code
// point, or 0 where it is not one: overlong forms, surrogates and code
// points past U+10FFFF are not, as the C library's decoder has it.
std::size_t utf8_sequence(const std::string& text, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return 0;
  code = lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(k) & 0x3f);
  }
  constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// The user's character type when it is UTF-8, as ssh-keygen takes it;
// otherwise none, and every byte outside ASCII is escaped, as ssh-keygen
// does then.
locale_t utf8_locale() {
  static const locale_t found = [] {
    const locale_t user = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (user != static_cast<locale_t>(nullptr) &&
        std::strcmp(::nl_langinfo_l(CODESET, user), "UTF-8") == 0)
      return user;
    if (user != static_cast<locale_t>(nullptr)) ::freelocale(user);
    return static_cast<locale_t>(nullptr);
  }();
  return found;
}

}  // namespace

std::string shown_comment(const std::string& comment) {
  const locale_t utf8 = utf8_locale();
  std::string shown;
  for (std::size_t at = 0; at < comment.size();) {
    const unsigned char c = static_cast<unsigned char>(comment[at]);
    char32_t code = 0;
    std::size_t length = 0;
    if ((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\r' || c == '\n')
      length = 1;
    else if (c >= 0x80 && utf8 != static_cast<locale_t>(nullptr) &&
             (length = utf8_sequence(comment, at, code)) != 0 &&
             ::iswprint_l(static_cast<wint_t>(code), utf8) == 0)
      length = 0;
    if (length > 0) {
      shown.append(comment, at, length);
      at += length;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\%03o", c);
    shown += escaped;
    ++at;
  }
  return shown;
}

std::string openssh_fingerprint(const full_key& key, const std::string& comment) {
  const std::vector<unsigned char> blob = openssh_blob(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(blob.data(), blob.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1)
    throw openssl_failure("rsa-keyexport");
  std::string text = base64(digest, digest_size);
  text.erase(text.find_last_not_of('=') + 1);  // OpenSSH leaves out the padding
  return std::to_string(mpz_sizeinbase(key.n.get_mpz_t(), 2)) + " SHA256:" + text + " " +
         (comment.empty() ? "no comment" : shown_comment(comment)) + " (RSA)";
}

void write_openssh_public(const full_key& key, const std::string& comment, std::FILE* file,
                          const char* name) {
  if (std::fputs(openssh_public_key(key, comment).c_str(), file) == EOF)
    throw system_failure(name, errno);
}

namespace {

using algorithm = std::unique_ptr<X509_ALGOR, deleter<X509_ALGOR, X509_ALGOR_free>>;
using key_info =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using encrypted_info = std::unique_ptr<X509_SIG, deleter<X509_SIG, X509_SIG_free>>;

// PBES2: AES-256-CBC under a key from PBKDF2-HMAC-SHA256 over a fresh salt,
// at today's guidance for that PRF rather than OpenSSL's old default of
// 2048 iterations.  1 when written, as OpenSSL's writers answer.
int write_encrypted(BIO* out, EVP_PKEY* k, const char* passphrase, std::size_t passphrase_size) {
  algorithm scheme(PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), pbkdf2_iterations, nullptr,
                                     static_cast<int>(salt_bytes), nullptr, NID_hmacWithSHA256));
  key_info info(EVP_PKEY2PKCS8(k));
  if (!scheme || !info) return 0;
  // Takes the scheme on success; the plain key info stays ours to free.
  encrypted_info sealed(
      PKCS8_set0_pbe(passphrase, static_cast<int>(passphrase_size), info.get(), scheme.get()));
  if (!sealed) return 0;
  (void)scheme.release();
  return PEM_write_bio_PKCS8(out, sealed.get());
}

}  // namespace

void write_pem(const full_key& key, std::FILE* secret, const char* secret_name,
               std::FILE* public_file, const char* public_name, const char* passphrase,
               std::size_t passphrase_size) {
  const pkey k = to_pkey(key);
  write_with(secret, secret_name, [&](BIO* out) {
    if (passphrase == nullptr)
      return PEM_write_bio_PrivateKey(out, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return write_encrypted(out, k.get(), passphrase, passphrase_size);
  });
  write_with(public_file, public_name,
             [&](BIO* out) { return PEM_write_bio_PUBKEY(out, k.get()); });
}

namespace {

// A file's text in a block of its own, wiped when it goes: a seckey.pem in
// the clear is the key itself.
struct file_text {
  std::vector<char> bytes;
  explicit file_text(std::size_t capacity) : bytes(capacity + 1) {}
  file_text(const file_text&) = delete;
  file_text& operator=(const file_text&) = delete;
  ~file_text() { secrets::wipe(bytes.data(), bytes.size()); }
  std::size_t size = 0;
};

enum class found { read, missing, not_regular };

// Reads all of the regular file `name`, up to `longest` bytes, into `text`.
// The name is looked at before it is opened, so that no device acts on an
// open, and O_NONBLOCK keeps a FIFO swapped in meanwhile from waiting.
// Throws where a regular file cannot be read or is longer, naming it.
found read_regular(const char* name, std::size_t longest, file_text& text) {
  struct stat st;
  if (::stat(name, &st) != 0) {
    if (errno == ENOENT) return found::missing;
    throw system_failure(name, errno);
  }
  if (!S_ISREG(st.st_mode)) return found::not_regular;
  const descriptor f(::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.valid()) throw system_failure(name, errno);
  if (::fstat(f.get(), &st) != 0) throw system_failure(name, errno);
  if (!S_ISREG(st.st_mode)) return found::not_regular;
  const auto too_long = [&] {
    return std::runtime_error(std::string(name) + ": longer than " + std::to_string(longest) +
                              " bytes, more than any key of this tool's");
  };
  if (static_cast<std::size_t>(st.st_size) > longest) throw too_long();
  // One byte more than allowed tells a file that grew since fstat.
  while (text.size < text.bytes.size()) {
    const ssize_t got =
        ::read(f.get(), text.bytes.data() + text.size, text.bytes.size() - text.size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw system_failure(name, errno);
    if (got == 0) break;
    text.size += static_cast<std::size_t>(got);
  }
  if (text.size > longest) throw too_long();
  return found::read;
}

constexpr char clear_pem_start[] = "-----BEGIN PRIVATE KEY-----\n";
constexpr char sealed_pem_start[] = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n";

bool starts_with(const file_text& text, const char* start) {
  const std::size_t length = std::strlen(start);
  return text.size >= length && std::memcmp(text.bytes.data(), start, length) == 0;
}

struct given_passphrase {
  const char* bytes;
  std::size_t size;
};

// OpenSSL's passphrase callback: the one given, or none, which fails the
// decryption rather than asking anywhere.
int give_passphrase(char* buffer, int size, int, void* user) {
  const auto* given = static_cast<const given_passphrase*>(user);
  if (given->bytes == nullptr || given->size > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buffer, given->bytes, given->size);
  return static_cast<int>(given->size);
}

// One of the key's numbers, through a block that is wiped.
mpz_class number_of(const EVP_PKEY* k, const char* param, const char* name) {
  BIGNUM* got = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &got) != 1) throw openssl_failure(name);
  const bignum b(got);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(b.get())) + 1);
  const int size = BN_bn2bin(b.get(), bytes.data());
  mpz_class x;
  mpz_import(x.get_mpz_t(), static_cast<std::size_t>(size), 1, 1, 1, 0, bytes.data());
  secrets::wipe(bytes.data(), bytes.size());
  return x;
}

}  // namespace

pem_numbers read_secret_pem(const char* name, const char* passphrase, std::size_t passphrase_size) {
  file_text text(longest_secret_pem);
  const found got = read_regular(name, longest_secret_pem, text);
  if (got == found::missing) throw system_failure(name, ENOENT);
  if (got == found::not_regular)
    throw std::runtime_error(std::string(name) + ": not a regular file");
  const bool sealed = starts_with(text, sealed_pem_start);
  if (!sealed && !starts_with(text, clear_pem_start))
    throw std::runtime_error(std::string(name) +
                             ": not a PKCS#8 private key (\"PRIVATE KEY\" or "
                             "\"ENCRYPTED PRIVATE KEY\") as this tool writes it");
  bio in(BIO_new_mem_buf(text.bytes.data(), static_cast<int>(text.size)));
  if (!in) throw openssl_failure(name);
  given_passphrase given{passphrase, passphrase_size};
  const pkey k(PEM_read_bio_PrivateKey(in.get(), nullptr, give_passphrase, &given));
  if (!k && sealed)
    throw std::runtime_error(std::string(name) +
                             ": the old passphrase does not open it (or it is damaged)");
  if (!k) throw openssl_failure(name);
  if (EVP_PKEY_is_a(k.get(), "RSA") != 1)
    throw std::runtime_error(std::string(name) + ": not an RSA key");
  return {number_of(k.get(), OSSL_PKEY_PARAM_RSA_N, name),
          number_of(k.get(), OSSL_PKEY_PARAM_RSA_E, name),
          number_of(k.get(), OSSL_PKEY_PARAM_RSA_D, name)};
}

std::optional<std::string> openssh_comment_in(const full_key& key, const char* name) {
  // A comment as long as the line's own part is plenty.
  constexpr std::size_t longest = 65536;
  file_text text(longest);
  if (read_regular(name, longest, text) != found::read) return std::nullopt;
  const std::string line(text.bytes.data(), text.size);
  std::string bare = openssh_public_key(key);
  bare.pop_back();  // its line feed
  if (line == bare + "\n") return std::string();
  if (!line.starts_with(bare + " ") || !line.ends_with("\n")) return std::nullopt;
  std::string comment = line.substr(bare.size() + 1, line.size() - bare.size() - 2);
  if (comment.empty() || comment.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return comment;
}

}  // namespace keyexport
