#include "keyaudit/key_forms.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/c_deleter.h"
#include "secrets/secrets.h"

namespace keyaudit {

template <typename T>
void wiping_allocator<T>::deallocate(T* p, std::size_t n) {
  secrets::wipe(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}
template struct wiping_allocator<char>;
template struct wiping_allocator<unsigned char>;

void collection::add_rsa(const std::string& path, std::size_t line, mpz_class n, mpz_class e,
                         key_origin origin) {
  const std::string where = path + ":" + std::to_string(line);
  if (n < 2) return not_a_key(where);
  public_key key{path,
                 line,
                 std::move(n),
                 std::move(e),
                 origin.exponent_known,
                 origin.use,
                 std::move(origin.subject),
                 origin.certified};
  if (origin.use == key_use::revoked) return revoked.push_back(std::move(key));
  if (mpz_sizeinbase(key.n.get_mpz_t(), 2) > max_bits) {
    ++too_long;
    if (first_too_long.size() < places_kept) first_too_long.push_back(where);
    return;
  }
  keys.push_back(std::move(key));
}

void collection::not_a_key(const std::string& place) {
  ++not_keys;
  if (first_not_keys.size() < places_kept) first_not_keys.push_back(place);
}

std::size_t collection::all_keys() const {
  std::size_t count = keys.size() + revoked.size() + too_long;
  for (const auto& [type, n] : other_types) count += n;
  return count;
}

namespace {

template <typename T, void (*Free)(T*)>
using deleter = common::c_deleter<T, Free>;
using bio = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;
using pkey = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using x509 = std::unique_ptr<X509, deleter<X509, X509_free>>;
using x509_req = std::unique_ptr<X509_REQ, deleter<X509_REQ, X509_REQ_free>>;
using x509_sig = std::unique_ptr<X509_SIG, deleter<X509_SIG, X509_SIG_free>>;
using bignum = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;
using decoder = std::unique_ptr<OSSL_DECODER_CTX, deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

// No key's block comes near this; a longer one is not read into memory.
constexpr std::size_t longest_block = 1 << 20;

constexpr std::string_view begin_mark = "-----BEGIN ";
constexpr std::string_view end_mark = "-----END ";
constexpr std::string_view dashes = "-----";
constexpr std::string_view ssh2_begin = "---- BEGIN SSH2 PUBLIC KEY ----";
constexpr std::string_view ssh2_end = "---- END SSH2 PUBLIC KEY ----";

// The label of a "-----BEGIN <label>-----" or "-----END <label>-----" line.
std::optional<std::string_view> pem_label(std::string_view text, std::string_view mark) {
  if (!text.starts_with(mark) || !text.ends_with(dashes) ||
      text.size() < mark.size() + dashes.size())
    return std::nullopt;
  return text.substr(mark.size(), text.size() - mark.size() - dashes.size());
}

bool is_private_label(std::string_view label) { return label.ends_with("PRIVATE KEY"); }
bool is_certificate_label(std::string_view label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}
bool is_request_label(std::string_view label) {
  return label == "CERTIFICATE REQUEST" || label == "NEW CERTIFICATE REQUEST";
}

mpz_class to_mpz(const BIGNUM* b) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, bytes.data());
  mpz_class x;
  mpz_import(x.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return x;
}

// A subject's distinguished name in RFC 2253's one-line form.
std::string name_text(const X509_NAME* name) {
  const bio out(BIO_new(BIO_s_mem()));
  if (!out || name == nullptr || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0)
    return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The decoded key's own kind: RSA's n and e kept, any other type counted.
void add_pkey(const EVP_PKEY* key, const std::string& path, std::size_t line, key_origin origin,
              collection& out) {
  if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS")) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                     EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    const bignum owned_n(n), owned_e(e);
    if (got)
      out.add_rsa(path, line, to_mpz(n), to_mpz(e), std::move(origin));
    else
      out.not_a_key(path + ":" + std::to_string(line));
    return;
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  ++out.other_types[name != nullptr ? name : "unknown"];
}

// No passphrase is ever asked for: an encrypted key stays unread.
int no_passphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM[], void*) { return 0; }

// A key through OpenSSL's decoders, from PEM or DER, of the parts `selection`
// names; the input must be used up.
pkey decode_key(std::string_view bytes, const char* input_type, int selection) {
  EVP_PKEY* key = nullptr;
  const decoder ctx(OSSL_DECODER_CTX_new_for_pkey(&key, input_type, nullptr, nullptr, selection,
                                                  nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), no_passphrase, nullptr) != 1)
    return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  const bool decoded = OSSL_DECODER_from_data(ctx.get(), &data, &left) == 1;
  pkey owned(key);
  if (!decoded || (std::string_view(input_type) == "DER" && left != 0)) return nullptr;
  return owned;
}

// RFC 4251's wire form, read from the front of a blob.
struct wire {
  std::string_view left;

  std::optional<std::string_view> string() {
    if (left.size() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(left.data());
    const std::size_t size =
        std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
    // Against the bytes after the length field, not the field's own four.
    if (size > left.size() - 4) return std::nullopt;
    const std::string_view s = left.substr(4, size);
    left.remove_prefix(4 + size);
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
  bool skip(std::size_t bytes) {
    if (left.size() < bytes) return false;
    left.remove_prefix(bytes);
    return true;
  }
  bool skip_strings(int count) {
    for (int i = 0; i < count; ++i)
      if (!string()) return false;
    return true;
  }
};

// A key type's name as OpenSSH writes one: printable, without blanks.
bool is_type_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (c <= ' ' || c > '~') return false;
  return true;
}

// Base64 through OpenSSL, which counts '=' padding as zero bytes.
std::optional<wiped_bytes> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > longest_block) return std::nullopt;
  wiped_bytes bytes(text.size() / 4 * 3);
  const int size =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(size) - padding);
  return bytes;
}

std::string_view as_text(const wiped_bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A line "<field> <type> <blob>" is an authorized_keys line with options or
// a known_hosts line with host names: the file's name tells which, and
// where it does not, an option's '=' or a line's marker does.
key_use use_by_name(std::string_view path) {
  const std::string_view name = base_name(path);
  if (name.starts_with("authorized_keys")) return key_use::authorized;
  if (name.starts_with("known_hosts") || name.starts_with("ssh_known_hosts"))
    return key_use::known_host;
  return key_use::held;
}

}  // namespace

bool add_wire_key(std::string_view blob, const std::string& path, std::size_t line,
                  key_origin origin, collection& out) {
  wire w{blob};
  const auto type = w.string();
  if (!type || !is_type_name(*type)) return false;
  if (*type == "ssh-rsa") {
    const auto e = w.mpint();
    const auto n = e ? w.mpint() : std::nullopt;
    if (!n || !w.left.empty()) return false;
    out.add_rsa(path, line, *n, *e, std::move(origin));
    return true;
  }
  if (*type == "ssh-rsa-cert-v01@openssh.com") {
    // PROTOCOL.certkeys: nonce, e, n, serial, type, key id, principals,
    // validity, critical options, extensions, reserved, CA key, signature.
    if (!w.string()) return false;  // the nonce
    const auto e = w.mpint();
    const auto n = e ? w.mpint() : std::nullopt;
    if (!n || !w.skip(8 + 4)) return false;
    const auto key_id = w.string();
    if (!key_id || !w.string() || !w.skip(8 + 8) || !w.skip_strings(5) || !w.left.empty())
      return false;
    if (!key_id->empty()) {
      origin.subject = *key_id;
      origin.certified = true;
    }
    out.add_rsa(path, line, *n, *e, std::move(origin));
    return true;
  }
  ++out.other_types[std::string(*type)];
  return true;
}

namespace {

// The structure that d2i decodes from the bytes, when it fills them wholly.
template <typename Owner, typename D2i>
Owner whole_der(std::string_view bytes, D2i d2i) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Owner decoded(d2i(nullptr, &p, static_cast<long>(bytes.size())));
  if (decoded && p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size())
    return nullptr;
  return decoded;
}

bool read_der_structure(std::string_view bytes, const std::string& path, collection& out) {
  if (const auto cert = whole_der<x509>(bytes, d2i_X509)) {
    const pkey key(X509_get_pubkey(cert.get()));
    if (!key) return false;
    add_pkey(key.get(), path, 1,
             {key_use::held, name_text(X509_get_subject_name(cert.get())), true}, out);
  } else if (const auto req = whole_der<x509_req>(bytes, d2i_X509_REQ)) {
    const pkey key(X509_REQ_get_pubkey(req.get()));
    if (!key) return false;
    add_pkey(key.get(), path, 1,
             {key_use::held, name_text(X509_REQ_get_subject_name(req.get())), true}, out);
  } else if (whole_der<x509_sig>(bytes, d2i_X509_SIG)) {
    ++out.private_blocks;  // an encrypted PKCS#8 key
  } else if (const pkey pub = decode_key(bytes, "DER", EVP_PKEY_PUBLIC_KEY)) {
    add_pkey(pub.get(), path, 1, {}, out);
  } else if (const pkey pair = decode_key(bytes, "DER", EVP_PKEY_KEYPAIR)) {
    add_pkey(pair.get(), path, 1, {}, out);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool read_der(std::string_view bytes, const std::string& path, collection& out) {
  const bool read = read_der_structure(bytes, path, out);
  ERR_clear_error();
  return read;
}

text_reader::text_reader(std::string path, collection& out)
    : path_(std::move(path)), out_(out), line_use_(use_by_name(path_)) {}

text_reader::~text_reader() { clear_block(); }

void text_reader::clear_block() {
  secrets::wipe(block_.data(), block_.size());
  block_.clear();
  form_ = block_form::none;
  block_too_long_ = false;
}

void text_reader::line(std::string_view text) {
  ++number_;
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (form_ != block_form::none) return block_line(text);
  if (text == ssh2_begin) return begin_block(block_form::ssh2, "SSH2 PUBLIC KEY");
  if (text.starts_with(begin_mark)) {
    if (const auto label = pem_label(text, begin_mark)) return begin_block(block_form::pem, *label);
    return out_.not_a_key(place(number_));
  }
  openssh_line(text);
}

void text_reader::finish() {
  if (form_ != block_form::none) out_.not_a_key(place(block_start_));
  clear_block();
}

void text_reader::begin_block(block_form form, std::string_view label) {
  form_ = form;
  label_ = label;
  block_start_ = number_;
}

void text_reader::block_line(std::string_view text) {
  if (form_ == block_form::pem) {
    if (const auto label = pem_label(text, begin_mark)) {
      out_.not_a_key(place(block_start_));  // a BEGIN never ended
      clear_block();
      return begin_block(block_form::pem, *label);
    }
  }
  const bool ends =
      form_ == block_form::pem ? pem_label(text, end_mark) == label_ : text == ssh2_end;
  if (ends) return end_block();
  if (block_.size() + text.size() + 1 > longest_block) {
    block_too_long_ = true;
    return;
  }
  block_ += text;
  block_ += '\n';
}

void text_reader::end_block() {
  if (block_too_long_)
    out_.not_a_key(place(block_start_));
  else if (form_ == block_form::ssh2)
    end_ssh2_block();
  else if (is_private_label(label_))
    end_private_block();
  else
    end_public_block();
  ERR_clear_error();
  clear_block();
}

namespace {

// The block's text between its BEGIN and END lines, as OpenSSL's PEM
// reader wants it whole.
wiped_string whole_block(std::string_view label, const wiped_string& body) {
  wiped_string text;
  text.reserve(body.size() + 2 * label.size() + 32);
  text.append(begin_mark).append(label).append(dashes).append("\n");
  text.append(body);
  text.append(end_mark).append(label).append(dashes).append("\n");
  return text;
}

// Base64 lines without the headers ("Proc-Type: ...", RFC 4716's
// "Comment: ...", a header continued on the next line after a '\').
wiped_string base64_body(const wiped_string& block) {
  wiped_string body;
  bool continued = false;
  std::string_view rest(block);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const bool header = continued || line.find(':') != std::string_view::npos;
    continued = header && line.ends_with('\\');
    if (!header) body += line;
  }
  return body;
}

// RFC 4716's "Subject" header, unquoted: its "Comment" is free text, and
// ssh-keygen -e fills it with words of its own.
std::string ssh2_subject(std::string_view block) {
  std::string subject;
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (!line.starts_with("Subject: ")) continue;
    std::string_view value = line.substr(9);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    subject = value;
  }
  return subject;
}

}  // namespace

void text_reader::end_public_block() {
  const wiped_string text = whole_block(label_, block_);
  const std::string where = place(block_start_);
  const bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) return out_.not_a_key(where);
  if (is_certificate_label(label_) || is_request_label(label_)) {
    const bool is_cert = is_certificate_label(label_);
    const x509 cert(is_cert ? PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr) : nullptr);
    const x509_req req(is_cert ? nullptr
                               : PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
    const pkey key(cert  ? X509_get_pubkey(cert.get())
                   : req ? X509_REQ_get_pubkey(req.get())
                         : nullptr);
    if (!key) return out_.not_a_key(where);
    const X509_NAME* name =
        cert ? X509_get_subject_name(cert.get()) : X509_REQ_get_subject_name(req.get());
    return add_pkey(key.get(), path_, block_start_, {key_use::held, name_text(name), true}, out_);
  }
  if (const pkey key = decode_key(text, "PEM", EVP_PKEY_PUBLIC_KEY))
    return add_pkey(key.get(), path_, block_start_, {}, out_);
  out_.not_a_key(where);
}

// The public part of an unencrypted private key; an encrypted one, by its
// label or its RFC 1421 header, is counted and left unread.
void text_reader::end_private_block() {
  if (label_ == "ENCRYPTED PRIVATE KEY" || block_.find("Proc-Type: 4,ENCRYPTED") != block_.npos) {
    ++out_.private_blocks;
    return;
  }
  if (label_ == "OPENSSH PRIVATE KEY") return openssh_private(base64_body(block_));
  if (const pkey key = decode_key(whole_block(label_, block_), "PEM", EVP_PKEY_KEYPAIR))
    return add_pkey(key.get(), path_, block_start_, {}, out_);
  out_.not_a_key(place(block_start_));
}

// PROTOCOL.key: "openssh-key-v1\0", cipher, KDF and its options, the count
// of keys, each public key, then the private section, which is never
// looked into.  The public keys of an encrypted file are not read either:
// it is counted unread, as encrypted keys of every other form are.
void text_reader::openssh_private(std::string_view body) {
  constexpr std::string_view magic("openssh-key-v1\0", 15);
  const std::string where = place(block_start_);
  const auto bytes = base64_decode(body);
  if (!bytes || !as_text(*bytes).starts_with(magic)) return out_.not_a_key(where);
  wire w{as_text(*bytes).substr(magic.size())};
  const auto cipher = w.string();
  if (!cipher || !w.skip_strings(2) || w.left.size() < 4) return out_.not_a_key(where);
  if (*cipher != "none") {
    ++out_.private_blocks;
    return;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(w.left.data());
  const std::uint32_t count =
      std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  w.skip(4);
  std::vector<std::string_view> blobs;
  for (std::uint32_t k = 0; k < count; ++k) {
    const auto blob = w.string();
    if (!blob) return out_.not_a_key(where);
    blobs.push_back(*blob);
  }
  if (count == 0 || !w.string() || !w.left.empty()) return out_.not_a_key(where);
  for (const std::string_view blob : blobs)
    if (!add_wire_key(blob, path_, block_start_, {}, out_)) out_.not_a_key(where);
}

void text_reader::end_ssh2_block() {
  const auto blob = base64_decode(base64_body(block_));
  if (!blob || !add_wire_key(as_text(*blob), path_, block_start_,
                             {key_use::held, ssh2_subject(block_)}, out_))
    out_.not_a_key(place(block_start_));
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
    const std::string_view type = wire{as_text(*blob)}.string().value_or("");
    if (type.empty() || type != f[i]) continue;
    key_origin origin;
    // The comment runs to the end of the line, blanks and all.
    std::string_view comment;
    if (i + 2 < f.size())
      comment = text.substr(static_cast<std::size_t>(f[i + 2].data() - text.data()));
    while (comment.ends_with(' ') || comment.ends_with('\t')) comment.remove_suffix(1);
    if (i == 0) {
      origin.use = line_use_ == key_use::authorized ? key_use::authorized : key_use::held;
      origin.subject = comment;
    } else if (i == 2 || line_use_ == key_use::known_host ||
               (line_use_ == key_use::held && f[0].find('=') == std::string_view::npos)) {
      origin.use = i == 2 && f[0] == "@revoked" ? key_use::revoked : key_use::known_host;
      origin.subject = f[i - 1];
    } else {
      origin.use = key_use::authorized;
      origin.subject = comment;
    }
    if (!add_wire_key(as_text(*blob), path_, number_, std::move(origin), out_)) break;
    return;
  }
  out_.not_a_key(place(number_));
}

}  // namespace keyaudit
