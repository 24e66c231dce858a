// bench/keychecks' instrument.  "generate N BITS THREADS": N clean RSA
// moduli of BITS bits, each the product of two independent random primes
// of half the size (top two bits set, as generators make them), in hex one
// a line on standard output.  "judge FILE THREADS": every check of the
// fleet depth on each modulus of FILE with e = 65537, printing for each
// check the moduli it reported and its CPU time per modulus.
#include <gmpxx.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keychecks/checks.h"

namespace {

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

mpz_class random_prime(gmp_randclass& r, unsigned bits) {
  mpz_class x = r.get_z_bits(bits);
  mpz_setbit(x.get_mpz_t(), bits - 1);
  mpz_setbit(x.get_mpz_t(), bits - 2);
  mpz_nextprime(x.get_mpz_t(), x.get_mpz_t());
  return x;
}

template <typename Body>
void on_threads(unsigned threads, Body body) {
  std::vector<std::thread> all;
  for (unsigned t = 0; t < threads; ++t) all.emplace_back(body, t);
  for (std::thread& t : all) t.join();
}

int generate(std::size_t count, unsigned bits, unsigned threads) {
  std::vector<std::string> out(count);
  std::atomic<std::size_t> next{0};
  on_threads(threads, [&](unsigned t) {
    gmp_randclass r(gmp_randinit_default);
    r.seed(20270102ul * 1000 + t);
    for (std::size_t i; (i = next++) < count;) {
      const mpz_class n = random_prime(r, bits - bits / 2) * random_prime(r, bits / 2);
      out[i] = n.get_str(16);
    }
  });
  for (const std::string& line : out) std::printf("%s\n", line.c_str());
  return 0;
}

int judge(const char* path, unsigned threads) {
  std::ifstream in(path);
  std::vector<mpz_class> moduli;
  for (std::string line; std::getline(in, line);) moduli.emplace_back(line, 16);
  const auto& checks = keychecks::all_checks();
  std::vector<double> seconds(checks.size(), 0);
  std::vector<std::size_t> found(checks.size(), 0);
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  const mpz_class e = 65537;
  const keychecks::settings fleet{};
  on_threads(threads, [&](unsigned) {
    std::vector<double> mine(checks.size(), 0);
    std::vector<std::size_t> hits(checks.size(), 0);
    for (std::size_t i; (i = next++) < moduli.size();)
      for (std::size_t c = 0; c < checks.size(); ++c) {
        const double start = thread_seconds();
        const keychecks::verdict v = checks[c].run(moduli[i], e, fleet);
        mine[c] += thread_seconds() - start;
        if (v.level != keychecks::severity::none) {
          ++hits[c];
          const std::lock_guard<std::mutex> hold(lock);
          std::fprintf(stderr, "modulus %zu: %s\n", i, v.reason.c_str());
        }
      }
    const std::lock_guard<std::mutex> hold(lock);
    for (std::size_t c = 0; c < checks.size(); ++c) {
      seconds[c] += mine[c];
      found[c] += hits[c];
    }
  });
  for (std::size_t c = 0; c < checks.size(); ++c)
    std::printf("%d %zu %.3f\n", static_cast<int>(checks[c].id), found[c],
                seconds[c] / static_cast<double>(moduli.size()) * 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 5)
    return generate(std::strtoul(argv[2], nullptr, 10),
                    static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
                    static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  if (mode == "judge" && argc == 4)
    return judge(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  std::fprintf(stderr, "usage: %s generate N BITS THREADS | judge FILE THREADS\n", argv[0]);
  return 255;
}
