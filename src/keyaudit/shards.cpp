#include "keyaudit/shards.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/failure.h"
#include "keyaudit/report.h"
#include "keyaudit/shard_files.h"
#include "keyaudit/shared_factors.h"
#include "keyaudit/sources.h"

namespace keyaudit {
namespace {

constexpr std::uint64_t format_version = 1;
constexpr const char* split_magic = "rsa-keyaudit-split";
constexpr const char* product_magic = "rsa-keyaudit-product";
constexpr const char* reduce_magic = "rsa-keyaudit-reduce";

// The one way a step refuses its inputs: a message, and no output.
[[noreturn]] void refuse(const std::string& what) {
  throw std::runtime_error("rsa-keyaudit: " + what);
}

// The size of a file, from stat.
std::uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw system_failure("rsa-keyaudit: " + path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// The first bytes of a file, enough for its first line.
std::string opening(const std::string& path) {
  return read_part(path, 0, std::min<std::uint64_t>(file_size(path), 4096));
}

// The magic word a file of this format starts with, or "" for none.
std::string magic_of(const std::string& path) {
  const std::string head = opening(path);
  for (const char* magic : {split_magic, product_magic, reduce_magic}) {
    const std::string token = std::to_string(std::string_view(magic).size()) + ":" + magic + " ";
    if (head.starts_with(token)) return magic;
  }
  refuse(path + ": not a file of a sharded audit");
}

// --- counts ---------------------------------------------------------------

// A list of places: its length, then each.
void write_places(token_writer& w, const std::vector<std::string>& places) {
  w.number(places.size());
  for (const std::string& p : places) w.bytes(p);
}

// What write_places wrote.
std::vector<std::string> read_places(token_reader& r) {
  std::vector<std::string> places(r.number());
  for (std::string& p : places) p = r.bytes();
  return places;
}

// A slice's counts for the summary, one record.
void write_tally(token_writer& w, const tally& t) {
  w.number(t.rsa_keys);
  w.number(t.bits.size());
  for (const auto& [bits, n] : t.bits) {
    w.number(bits);
    w.number(n);
  }
  w.number(t.other_types.size());
  for (const auto& [type, n] : t.other_types) {
    w.bytes(type);
    w.number(n);
  }
  w.number(t.revoked);
  w.number(t.not_keys);
  write_places(w, t.first_not_keys);
  w.number(t.too_long);
  write_places(w, t.first_too_long);
  w.number(t.max_bits);
  w.number(t.private_blocks);
  w.number(t.unreadable);
  w.end();
}

// What write_tally wrote.
tally read_tally(token_reader& r) {
  tally t;
  t.rsa_keys = r.number();
  for (std::uint64_t i = 0, n = r.number(); i < n; ++i) {
    const std::size_t bits = r.number();
    t.bits[bits] = r.number();
  }
  for (std::uint64_t i = 0, n = r.number(); i < n; ++i) {
    std::string type = r.bytes();
    t.other_types[type] = r.number();
  }
  t.revoked = r.number();
  t.not_keys = r.number();
  t.first_not_keys = read_places(r);
  t.too_long = r.number();
  t.first_too_long = read_places(r);
  t.max_bits = r.number();
  t.private_blocks = r.number();
  t.unreadable = r.number();
  r.end();
  return t;
}

// --- split files ------------------------------------------------------------

// One key's record in its group's part: in use or revoked, its index in
// its slice's list, and all that the checks and the report read of it.
void write_key(token_writer& w, const public_key& k, bool revoked, std::size_t index) {
  w.bytes(revoked ? "r" : "k");
  w.number(index);
  w.bytes(k.path);
  w.number(k.line);
  w.integer(k.n);
  w.integer(k.e);
  w.number(k.exponent_known ? 1 : 0);
  w.number(static_cast<std::uint64_t>(k.use));
  w.bytes(k.subject);
  w.number(k.certified ? 1 : 0);
  w.end();
}

struct section {
  std::uint64_t length = 0;
  std::string digest;
};

// A split file's header: what it is, its slice's counts, and where each
// group's part lies.
struct split_header {
  std::string path;
  std::size_t slice = 0, slices = 0, groups = 0;
  tally counts;
  std::vector<section> sections;
  std::string digest;      // of the header, which names each part's digest
  std::uint64_t body = 0;  // where the first part starts
};

// A split file's header, its digest and its size checked against the parts
// it names.
split_header read_split_header(const std::string& path) {
  const std::string head = opening(path);
  const std::size_t line_end = head.find('\n');
  if (line_end == std::string::npos) refuse(path + ": truncated or corrupt");
  token_reader first(std::string_view(head).substr(0, line_end + 1), path);
  first.expect(split_magic);
  if (first.number() != format_version) refuse(path + ": a split file of another version");
  const std::uint64_t length = first.number();
  split_header h;
  h.path = path;
  h.digest = first.bytes();
  first.end();
  const std::string text = read_part(path, line_end + 1, length);
  if (sha256_hex(text) != h.digest) refuse(path + ": truncated or corrupt");
  token_reader r(text, path);
  h.slice = r.number();
  h.slices = r.number();
  h.groups = r.number();
  r.end();
  h.counts = read_tally(r);
  h.sections.resize(h.groups);
  for (section& s : h.sections) {
    s.length = r.number();
    s.digest = r.bytes();
    r.end();
  }
  if (!r.at_end() || h.groups == 0 || h.slices == 0 || h.slice >= h.slices)
    refuse(path + ": truncated or corrupt");
  h.body = line_end + 1 + length;
  std::uint64_t end = h.body;
  for (const section& s : h.sections) end += s.length;
  if (file_size(path) != end) refuse(path + ": truncated or corrupt");
  return h;
}

// Every slice's header, in slice order: one of each, of one cut and one K.
struct run_headers {
  std::vector<split_header> slices;
  std::string run;  // names the whole key set and its cut
  std::size_t groups = 0;
};

run_headers read_run(const std::vector<std::string>& splits) {
  if (splits.empty()) refuse("no split file given");
  run_headers run;
  for (const std::string& path : splits) run.slices.push_back(read_split_header(path));
  const split_header& first = run.slices.front();
  std::sort(run.slices.begin(), run.slices.end(),
            [](const split_header& a, const split_header& b) { return a.slice < b.slice; });
  for (std::size_t i = 0; i < run.slices.size(); ++i) {
    const split_header& h = run.slices[i];
    if (h.slices != first.slices || h.groups != first.groups ||
        h.counts.max_bits != first.counts.max_bits)
      refuse(h.path + ": a split of another cut than " + first.path);
    if (i > 0 && run.slices[i - 1].slice == h.slice)
      refuse(h.path + ": slice " + std::to_string(h.slice) + " given twice");
  }
  if (run.slices.size() != first.slices) {
    std::size_t missing = 0;
    while (missing < run.slices.size() && run.slices[missing].slice == missing) ++missing;
    refuse("slice " + std::to_string(missing) + " of " + std::to_string(first.slices) +
           " is missing");
  }
  std::string names = std::to_string(first.slices) + " " + std::to_string(first.groups);
  for (const split_header& h : run.slices) names += " " + h.digest;
  run.run = sha256_hex(names);
  run.groups = first.groups;
  return run;
}

// A group's keys from every slice, in reading order, with their indexes in
// the whole run.
struct group_keys {
  collection keys;
  std::vector<std::size_t> index;  // of keys.keys[i] in the run
};

group_keys read_group(const run_headers& run, std::size_t group) {
  group_keys g;
  std::uint64_t before = 0;
  for (const split_header& h : run.slices) {
    std::uint64_t offset = h.body;
    for (std::size_t s = 0; s < group; ++s) offset += h.sections[s].length;
    const section& part = h.sections[group];
    const std::string text = read_part(h.path, offset, part.length);
    if (sha256_hex(text) != part.digest) refuse(h.path + ": truncated or corrupt");
    token_reader r(text, h.path);
    while (!r.at_end()) {
      const std::string what = r.bytes();
      if (what != "k" && what != "r") r.corrupt();
      const std::uint64_t local = r.number();
      public_key k;
      k.path = r.bytes();
      k.line = r.number();
      k.n = r.integer();
      k.e = r.integer();
      k.exponent_known = r.number() != 0;
      const std::uint64_t use = r.number();
      if (use > static_cast<std::uint64_t>(key_use::revoked)) r.corrupt();
      k.use = static_cast<key_use>(use);
      k.subject = r.bytes();
      k.certified = r.number() != 0;
      r.end();
      if (group_of(k.n, run.groups) != group) r.corrupt();
      if (what == "r") {
        if (local >= h.counts.revoked) r.corrupt();
        g.keys.revoked.push_back(std::move(k));
      } else {
        if (local >= h.counts.rsa_keys) r.corrupt();
        g.keys.keys.push_back(std::move(k));
        g.index.push_back(before + local);
      }
    }
    before += h.counts.rsa_keys;
  }
  return g;
}

// SHA-256 over a group's sorted distinct moduli, in their token form.
std::string moduli_digest(const std::vector<mpz_class>& n) {
  token_writer w;
  for (const mpz_class& x : n) w.integer(x);
  return sha256_hex(w.text());
}

// --- product files ----------------------------------------------------------

struct product_header {
  std::string path;
  std::string run;
  std::size_t groups = 0, group = 0, leaves = 0;
  std::string moduli;
  std::uint64_t length = 0;
  std::string line;  // the header line itself, which the trailer's digest covers
};

// A product file's first line; its digest is checked with the number.
product_header read_product_header(const std::string& path) {
  const std::string head = opening(path);
  const std::size_t line_end = head.find('\n');
  if (line_end == std::string::npos) refuse(path + ": truncated or corrupt");
  product_header h;
  h.path = path;
  h.line = head.substr(0, line_end + 1);
  token_reader r(h.line, path);
  r.expect(product_magic);
  if (r.number() != format_version) refuse(path + ": a product file of another version");
  h.run = r.bytes();
  h.groups = r.number();
  h.group = r.number();
  h.leaves = r.number();
  h.moduli = r.bytes();
  h.length = r.number();
  r.end();
  return h;
}

using file_stream = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// The product in a product file, its digests checked.
mpz_class read_product(const product_header& h) {
  file_stream in(std::fopen(h.path.c_str(), "rbe"), &std::fclose);
  if (!in) throw system_failure("rsa-keyaudit: " + h.path, errno);
  if (std::fseek(in.get(), static_cast<long>(h.line.size()), SEEK_SET) != 0)
    refuse(h.path + ": truncated or corrupt");
  mpz_class x;
  const std::string magnitude = read_magnitude(in.get(), h.length, x);
  std::string trailer(1024, '\0');
  const std::size_t got = std::fread(trailer.data(), 1, trailer.size(), in.get());
  trailer.resize(got);
  token_reader r(trailer, h.path);
  const std::string line_digest = r.bytes();
  const std::string magnitude_digest = r.bytes();
  r.end();
  if (!r.at_end() || line_digest != sha256_hex(h.line) || magnitude.empty() ||
      magnitude_digest != magnitude)
    refuse(h.path + ": truncated or corrupt");
  return x;
}

// The K product files among `inputs`: one of each group, all of this run.
std::vector<product_header> read_products(const std::vector<std::string>& paths,
                                          const run_headers& run) {
  std::vector<std::optional<product_header>> by_group(run.groups);
  for (const std::string& path : paths) {
    product_header h = read_product_header(path);
    if (h.groups != run.groups)
      refuse(path + ": a product of " + std::to_string(h.groups) + " groups, not " +
             std::to_string(run.groups));
    if (h.run != run.run) refuse(path + ": a product of another key set or cut");
    if (h.group >= run.groups) refuse(path + ": truncated or corrupt");
    if (by_group[h.group]) refuse(path + ": group " + std::to_string(h.group) + " given twice");
    by_group[h.group] = std::move(h);
  }
  std::vector<product_header> products;
  for (std::size_t g = 0; g < run.groups; ++g) {
    if (!by_group[g]) refuse("the product of group " + std::to_string(g) + " is missing");
    products.push_back(std::move(*by_group[g]));
  }
  return products;
}

// --- reductions -----------------------------------------------------------

// What a group's reduction holds for the merge.
struct reduction {
  std::string run;
  std::size_t groups = 0, group = 0;
  std::vector<finding> found;
  struct ordered_note {
    note what;
    std::size_t first = 0;  // a same-key note's first key
    mpz_class n;            // a revoked note's modulus
  };
  std::vector<ordered_note> notes;
  struct candidate {
    mpz_class n, gcd, small_part;
    std::vector<std::size_t> keys;
  };
  std::vector<candidate> candidates;
  std::map<std::size_t, std::string> places;
};

constexpr std::size_t trailer_bytes = 2 + 6 + 1 + 3 + 64 + 1 + 1;

// A reduction's whole text, its SHA-256 in a trailer of fixed length.
std::string reduction_text(const reduction& x) {
  token_writer w;
  w.bytes(reduce_magic);
  w.number(format_version);
  w.bytes(x.run);
  w.number(x.groups);
  w.number(x.group);
  w.end();
  w.number(x.found.size());
  w.end();
  for (const finding& f : x.found) {
    w.number(static_cast<std::uint64_t>(f.kind));
    w.number(f.broken ? 1 : 0);
    w.number(f.keys.size());
    for (std::size_t k : f.keys) w.number(k);
    w.bytes(f.detail);
    w.number(f.fields.size());
    for (const auto& [name, value] : f.fields) {
      w.bytes(name);
      w.bytes(value);
    }
    w.end();
  }
  w.number(x.notes.size());
  w.end();
  for (const auto& n : x.notes) {
    w.number(static_cast<std::uint64_t>(n.what.what));
    w.number(n.first);
    w.integer(n.n);
    write_places(w, n.what.places);
    w.bytes(n.what.detail);
    w.end();
  }
  w.number(x.candidates.size());
  w.end();
  for (const auto& c : x.candidates) {
    w.integer(c.n);
    w.integer(c.gcd);
    w.integer(c.small_part);
    w.number(c.keys.size());
    for (std::size_t k : c.keys) w.number(k);
    w.end();
  }
  w.number(x.places.size());
  w.end();
  for (const auto& [k, place] : x.places) {
    w.number(k);
    w.bytes(place);
    w.end();
  }
  std::string text = w.take();
  token_writer trailer;
  trailer.bytes("sha256");
  trailer.bytes(sha256_hex(text));
  trailer.end();
  return text + trailer.text();
}

// A list of key indexes: its length, then each.
std::vector<std::size_t> read_indexes(token_reader& r) {
  std::vector<std::size_t> keys(r.number());
  for (std::size_t& k : keys) k = r.number();
  return keys;
}

// A reduction file, its trailer's digest checked first.
reduction read_reduction(const std::string& path) {
  const std::string text = read_whole(path);
  if (text.size() < trailer_bytes) refuse(path + ": truncated or corrupt");
  const std::string_view body = std::string_view(text).substr(0, text.size() - trailer_bytes);
  token_reader t(std::string_view(text).substr(body.size()), path);
  t.expect("sha256");
  if (t.bytes() != sha256_hex(body)) refuse(path + ": truncated or corrupt");
  token_reader r(body, path);
  r.expect(reduce_magic);
  if (r.number() != format_version) refuse(path + ": a reduction of another version");
  reduction x;
  x.run = r.bytes();
  x.groups = r.number();
  x.group = r.number();
  r.end();
  x.found.resize(r.number());
  r.end();
  for (finding& f : x.found) {
    const std::uint64_t kind = r.number();
    if (kind > static_cast<std::uint64_t>(finding_kind::short_modulus)) r.corrupt();
    f.kind = static_cast<finding_kind>(kind);
    f.broken = r.number() != 0;
    f.keys = read_indexes(r);
    if (f.keys.empty()) r.corrupt();
    f.detail = r.bytes();
    for (std::uint64_t i = 0, n = r.number(); i < n; ++i) {
      std::string name = r.bytes();
      f.fields.emplace_back(std::move(name), r.bytes());
    }
    r.end();
  }
  x.notes.resize(r.number());
  r.end();
  for (auto& n : x.notes) {
    const std::uint64_t kind = r.number();
    if (kind > 1) r.corrupt();
    n.what.what = kind == 0 ? note::kind::same_key : note::kind::revoked;
    n.first = r.number();
    n.n = r.integer();
    n.what.places = read_places(r);
    n.what.detail = r.bytes();
    r.end();
  }
  x.candidates.resize(r.number());
  r.end();
  for (auto& c : x.candidates) {
    c.n = r.integer();
    c.gcd = r.integer();
    c.small_part = r.integer();
    c.keys = read_indexes(r);
    r.end();
  }
  const std::uint64_t place_count = r.number();
  r.end();
  for (std::uint64_t i = 0; i < place_count; ++i) {
    const std::size_t k = r.number();
    x.places[k] = r.bytes();
    r.end();
  }
  if (!r.at_end()) r.corrupt();
  return x;
}

// The notes of a group, each with what orders it among all groups' notes:
// same-key notes by their first key, then revoked ones by modulus.
std::vector<reduction::ordered_note> ordered_notes(const group_keys& g) {
  std::map<std::string, std::size_t> first_of;
  for (std::size_t i = 0; i < g.keys.keys.size(); ++i)
    first_of.emplace(g.keys.keys[i].place(), g.index[i]);
  std::map<std::string, mpz_class> revoked_n;
  for (const public_key& k : g.keys.revoked) revoked_n.emplace(k.place(), k.n);
  std::vector<reduction::ordered_note> notes;
  for (note& n : notes_of(g.keys)) {
    reduction::ordered_note o{n, 0, 0};
    if (n.what == note::kind::same_key)
      o.first = first_of.at(n.places.front());
    else
      o.n = revoked_n.at(n.places.front());
    notes.push_back(std::move(o));
  }
  return notes;
}

// `text` as the whole of `output`, which appears only once complete.
void write_file(const std::string& output, std::string_view text) {
  output_file out(output);
  out.write(text);
  out.commit();
}

}  // namespace

std::size_t group_of(const mpz_class& n, std::size_t groups) {
  const std::string digest = sha256_hex(n.get_str(16));
  return static_cast<std::size_t>(std::stoull(digest.substr(0, 15), nullptr, 16) % groups);
}

std::vector<std::string> slice_of(const std::vector<std::string>& paths, std::size_t slice,
                                  std::size_t slices) {
  const std::size_t first = paths.size() * slice / slices;
  const std::size_t end = paths.size() * (slice + 1) / slices;
  return {paths.begin() + static_cast<std::ptrdiff_t>(first),
          paths.begin() + static_cast<std::ptrdiff_t>(end)};
}

void run_split(const std::vector<std::string>& paths, std::size_t slice, std::size_t slices,
               const shard_options& options, const std::string& output) {
  collection keys;
  keys.max_bits = options.max_bits;
  for (const std::string& path : slice_of(paths, slice, slices))
    read_argument(path, keys, [](const collection&) {});
  std::vector<token_writer> parts(options.groups);
  for (std::size_t i = 0; i < keys.keys.size(); ++i)
    write_key(parts[group_of(keys.keys[i].n, options.groups)], keys.keys[i], false, i);
  for (std::size_t i = 0; i < keys.revoked.size(); ++i)
    write_key(parts[group_of(keys.revoked[i].n, options.groups)], keys.revoked[i], true, i);

  token_writer header;
  header.number(slice);
  header.number(slices);
  header.number(options.groups);
  header.end();
  write_tally(header, tally_of(keys));
  for (const token_writer& part : parts) {
    header.number(part.text().size());
    header.bytes(sha256_hex(part.text()));
    header.end();
  }
  token_writer first;
  first.bytes(split_magic);
  first.number(format_version);
  first.number(header.text().size());
  first.bytes(sha256_hex(header.text()));
  first.end();

  output_file out(output);
  out.write(first.text());
  out.write(header.text());
  for (const token_writer& part : parts) out.write(part.text());
  out.commit();
}

void run_product(const std::vector<std::string>& splits, std::size_t group,
                 const shard_options& options, const std::string& output) {
  const run_headers run = read_run(splits);
  if (group >= run.groups)
    refuse("group " + std::to_string(group) + " of " + std::to_string(run.groups) +
           " does not exist");
  const moduli m = distinct_moduli(read_group(run, group).keys);
  const mpz_class product = product_of(m.n, options.audit.batch);

  token_writer line;
  line.bytes(product_magic);
  line.number(format_version);
  line.bytes(run.run);
  line.number(run.groups);
  line.number(group);
  line.number(m.n.size());
  line.bytes(moduli_digest(m.n));
  line.number(magnitude_bytes(product));
  line.end();
  output_file out(output);
  out.write(line.text());
  const std::string magnitude = write_magnitude(out, product);
  token_writer trailer;
  trailer.bytes(sha256_hex(line.text()));
  trailer.bytes(magnitude);
  trailer.end();
  out.write(trailer.text());
  out.commit();
}

void run_reduce(const std::vector<std::string>& inputs, std::size_t group,
                const shard_options& options, const std::string& output) {
  std::vector<std::string> splits, products;
  for (const std::string& path : inputs) {
    const std::string magic = magic_of(path);
    if (magic == split_magic)
      splits.push_back(path);
    else if (magic == product_magic)
      products.push_back(path);
    else
      refuse(path + ": a reduction, where split and product files are asked for");
  }
  const run_headers run = read_run(splits);
  if (group >= run.groups)
    refuse("group " + std::to_string(group) + " of " + std::to_string(run.groups) +
           " does not exist");
  const std::vector<product_header> product = read_products(products, run);
  const group_keys g = read_group(run, group);
  const moduli m = distinct_moduli(g.keys);
  if (product[group].leaves != m.n.size() || product[group].moduli != moduli_digest(m.n))
    refuse(product[group].path + ": the product of other moduli than group " +
           std::to_string(group) + "'s");
  (void)read_product(product[group]);  // whole, though its own tree gives the number

  // The other groups' products, the known primes and the small primes,
  // read one at a time as the fold takes them.
  const auto find_suspects = [&] {
    std::size_t next = 0;
    bool small_done = false;
    // The known primes past trial division join the fold as in the single
    // run, so that a reduce picks out the moduli they divide.
    std::vector<mpz_class> known = known_product(options.audit.known_primes);
    const product_source others = [&](mpz_class& into) {
      while (next < product.size() && next == group) ++next;
      if (next < product.size()) {
        into = read_product(product[next++]);
        return true;
      }
      if (!known.empty()) {
        into = std::move(known.back());
        known.pop_back();
        return true;
      }
      if (small_done) return false;
      into = small_primes_product();
      small_done = true;
      return true;
    };
    return suspects_from(m.n, batch_gcd_against(m.n, others, options.audit.batch),
                         options.audit.batch.threads);
  };
  local_audit local = audit_local(g.keys, m, options.audit, find_suspects);

  reduction x;
  x.run = run.run;
  x.groups = run.groups;
  x.group = group;
  const auto name = [&](std::size_t local_key) {
    const std::size_t k = g.index[local_key];
    x.places.emplace(k, g.keys.keys[local_key].place());
    return k;
  };
  for (finding& f : local.found) {
    for (std::size_t& k : f.keys) k = name(k);
    x.found.push_back(std::move(f));
  }
  for (std::size_t i = 0; i < local.suspect.index.size(); ++i) {
    const std::size_t u = local.suspect.index[i];
    reduction::candidate c{m.n[u], local.suspect.gcd[i], local.suspect.small_part[i], {}};
    for (std::size_t k : m.keys[u]) c.keys.push_back(name(k));
    x.candidates.push_back(std::move(c));
  }
  x.notes = ordered_notes(g);
  write_file(output, reduction_text(x));
}

int run_merge(const std::vector<std::string>& inputs, const shard_options& options,
              std::FILE* out) {
  std::vector<std::string> splits, reduced;
  for (const std::string& path : inputs) {
    const std::string magic = magic_of(path);
    if (magic == split_magic)
      splits.push_back(path);
    else if (magic == reduce_magic)
      reduced.push_back(path);
    else
      refuse(path + ": a product, where split files and reductions are asked for");
  }
  const run_headers run = read_run(splits);
  tally counts;
  counts.max_bits = run.slices.front().counts.max_bits;
  for (const split_header& h : run.slices) add_tally(counts, h.counts);

  std::vector<std::optional<reduction>> by_group(run.groups);
  for (const std::string& path : reduced) {
    reduction x = read_reduction(path);
    if (x.groups != run.groups)
      refuse(path + ": a reduction of " + std::to_string(x.groups) + " groups, not " +
             std::to_string(run.groups));
    if (x.run != run.run) refuse(path + ": a reduction of another key set or cut");
    if (x.group >= run.groups) refuse(path + ": truncated or corrupt");
    if (by_group[x.group]) refuse(path + ": group " + std::to_string(x.group) + " given twice");
    by_group[x.group] = std::move(x);
  }
  std::vector<finding> found;
  std::vector<reduction::ordered_note> notes;
  std::map<std::size_t, std::string> places;
  moduli shared;
  suspects suspect;
  for (std::size_t g = 0; g < run.groups; ++g) {
    if (!by_group[g]) refuse("the reduction of group " + std::to_string(g) + " is missing");
    reduction& x = *by_group[g];
    for (finding& f : x.found) found.push_back(std::move(f));
    for (auto& n : x.notes) notes.push_back(std::move(n));
    places.merge(x.places);
    for (auto& c : x.candidates) {
      suspect.index.push_back(shared.n.size());
      shared.n.push_back(std::move(c.n));
      shared.keys.push_back(std::move(c.keys));
      suspect.gcd.push_back(std::move(c.gcd));
      suspect.small_part.push_back(std::move(c.small_part));
    }
  }
  for (finding& f : shared_prime_findings(shared, suspect, options.audit.batch.threads))
    found.push_back(std::move(f));
  order_findings(found);
  for (const finding& f : found)
    for (std::size_t k : f.keys)
      if (k >= counts.rsa_keys || !places.contains(k))
        refuse("a reduction names key " + std::to_string(k) + " without its place");

  std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) {
    if (a.what.what != b.what.what) return a.what.what == note::kind::same_key;
    if (a.what.what == note::kind::same_key) return a.first < b.first;
    return a.n < b.n;
  });
  std::vector<note> ordered;
  for (auto& n : notes) ordered.push_back(std::move(n.what));

  const place_of place = [&](std::size_t k) { return places.at(k); };
  if (counts.all_keys() == 0)
    std::fprintf(stderr, "rsa-keyaudit: no key found in the paths given\n");
  if (options.json)
    print_json(out, counts, place, found, ordered);
  else
    print_report(out, counts, place, found, ordered);
  if (!found.empty()) return 1;
  return counts.unreadable != 0 || counts.all_keys() == 0 ? 2 : 0;
}

}  // namespace keyaudit
