#include "keyaudit/key_forms.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <utility>

#include "common/c_deleter.h"

namespace keyaudit {

void collection::add_rsa(const std::string& path, std::size_t line, mpz_class n, mpz_class e,
                         bool exponent_known) {
  if (n < 2) return not_a_key(path + ":" + std::to_string(line));
  keys.push_back({path, line, std::move(n), std::move(e), exponent_known});
}

void collection::not_a_key(const std::string& place) {
  ++not_keys;
  if (first_not_keys.size() < places_kept) first_not_keys.push_back(place);
}

std::size_t collection::all_keys() const {
  std::size_t count = keys.size();
  for (const auto& [type, n] : other_types) count += n;
  return count;
}

namespace {

template <typename T, void (*Free)(T*)>
using deleter = common::c_deleter<T, Free>;
using bio = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;
using pkey = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using x509 = std::unique_ptr<X509, deleter<X509, X509_free>>;
using bignum = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;
using decoder = std::unique_ptr<OSSL_DECODER_CTX, deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

// No public key block comes near this; a longer one is not read into memory.
constexpr std::size_t longest_block = 1 << 20;

constexpr std::string_view begin_mark = "-----BEGIN ";
constexpr std::string_view end_mark = "-----END ";
constexpr std::string_view dashes = "-----";

// The label of a "-----BEGIN <label>-----" or "-----END <label>-----" line.
std::optional<std::string_view> pem_label(std::string_view text, std::string_view mark) {
  if (!text.starts_with(mark) || !text.ends_with(dashes) ||
      text.size() < mark.size() + dashes.size())
    return std::nullopt;
  return text.substr(mark.size(), text.size() - mark.size() - dashes.size());
}

bool is_private_label(std::string_view label) { return label.ends_with("PRIVATE KEY"); }

mpz_class to_mpz(const BIGNUM* b) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, bytes.data());
  mpz_class x;
  mpz_import(x.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return x;
}

}  // namespace

// The decoded key's own kind: RSA's n and e kept, any other type counted.
void text_reader::add_pkey(const EVP_PKEY* key, std::size_t line) {
  collection& out = out_;
  if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                     EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    const bignum owned_n(n), owned_e(e);
    if (got)
      out.add_rsa(path_, line, to_mpz(n), to_mpz(e));
    else
      out.not_a_key(place(line));
    return;
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  ++out.other_types[name != nullptr ? name : "unknown"];
}

namespace {

// A whole PEM block, BEGIN to END line, through OpenSSL: the subject's key
// of a certificate, or a public key in either structure.
pkey decode_pem(const std::string& block, std::string_view label) {
  const bio in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  if (!in) return nullptr;
  if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE") {
    const x509 cert(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr));
    if (!cert) return nullptr;
    EVP_PKEY* subject = X509_get_pubkey(cert.get());
    return pkey(subject);
  }
  EVP_PKEY* key = nullptr;
  const decoder ctx(OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr,
                                                  EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_from_bio(ctx.get(), in.get()) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return pkey(key);
}

// RFC 4251's wire form, read from the front of `blob`.
struct wire {
  const unsigned char* at;
  std::size_t left;

  std::optional<std::string_view> string() {
    if (left < 4) return std::nullopt;
    const std::size_t size =
        std::size_t{at[0]} << 24 | std::size_t{at[1]} << 16 | std::size_t{at[2]} << 8 | at[3];
    if (size > left - 4) return std::nullopt;
    const std::string_view s(reinterpret_cast<const char*>(at + 4), size);
    at += 4 + size;
    left -= 4 + size;
    return s;
  }
  // A non-negative mpint: its top bit set would make it negative.
  std::optional<mpz_class> mpint() {
    const auto s = string();
    if (!s || (!s->empty() && (static_cast<unsigned char>((*s)[0]) & 0x80) != 0))
      return std::nullopt;
    mpz_class x;
    mpz_import(x.get_mpz_t(), s->size(), 1, 1, 1, 0, s->data());
    return x;
  }
};

// Base64 through OpenSSL, which counts '=' padding as zero bytes.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > longest_block) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int size =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(size) - padding);
  return bytes;
}

// The fields of an OpenSSH line: runs of non-blanks, where a double-quoted
// part (authorized_keys options such as command="...") may hold blanks.
std::vector<std::string_view> fields(std::string_view text, std::size_t most) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < most) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    bool quoted = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\' && quoted && i + 1 < text.size()) {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      }
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

void text_reader::line(std::string_view text) {
  ++number_;
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (in_block_ || text.starts_with(begin_mark))
    pem_line(text);
  else
    openssh_line(text);
}

void text_reader::finish() {
  if (in_block_) out_.not_a_key(place(block_start_));
  in_block_ = false;
  block_.clear();
}

void text_reader::pem_line(std::string_view text) {
  if (const auto label = pem_label(text, begin_mark)) {
    if (in_block_) out_.not_a_key(place(block_start_));  // a BEGIN never ended
    in_block_ = true;
    label_ = *label;
    block_start_ = number_;
    block_.clear();
  } else if (!in_block_) {
    out_.not_a_key(place(number_));
    return;
  }
  // A private key's lines are never kept: it is passed over unread.
  if (!is_private_label(label_) && block_.size() <= longest_block) {
    block_ += text;
    block_ += '\n';
  }
  if (const auto label = pem_label(text, end_mark)) {
    if (*label == label_) end_block();
  }
}

void text_reader::end_block() {
  in_block_ = false;
  const std::string where = place(block_start_);
  if (is_private_label(label_)) {
    ++out_.private_blocks;
  } else if (block_.size() > longest_block) {
    out_.not_a_key(where);
  } else if (const pkey key = decode_pem(block_, label_)) {
    add_pkey(key.get(), block_start_);
  } else {
    out_.not_a_key(where);
  }
  ERR_clear_error();
  block_.clear();
}

// "[options] type base64 [comment]" of authorized_keys and public key files,
// "[@marker] hosts type base64 [comment]" of known_hosts: the key type is
// the field whose next field decodes to a blob naming that same type.
void text_reader::openssh_line(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos || text[first] == '#') return;  // blank, or a comment
  const std::vector<std::string_view> f = fields(text, 4);
  for (std::size_t i = 0; i + 1 < f.size() && i < 3; ++i) {
    const auto blob = base64_decode(f[i + 1]);
    if (!blob) continue;
    wire w{blob->data(), blob->size()};
    const auto type = w.string();
    if (!type || *type != f[i]) continue;
    if (*type == "ssh-rsa" || *type == "ssh-rsa-cert-v01@openssh.com") {
      if (*type != "ssh-rsa" && !w.string()) break;  // a certificate's nonce comes first
      const auto e = w.mpint();
      const auto n = e ? w.mpint() : std::nullopt;
      if (!n || (*type == "ssh-rsa" && w.left != 0)) break;
      out_.add_rsa(path_, number_, *n, *e);
    } else {
      ++out_.other_types[std::string(*type)];
    }
    return;
  }
  out_.not_a_key(place(number_));
}

void read_text(std::string_view bytes, const std::string& path, collection& out) {
  text_reader reader(path, out);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    reader.line(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  reader.finish();
}

}  // namespace keyaudit
