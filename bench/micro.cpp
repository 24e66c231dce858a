// Where the time of a key goes: the arithmetic on scripted bytes, and the
// cost of one harvested byte on the real timer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

#include "entropy/jitter.h"
#include "keygen/keypair.h"

namespace {

// Endless reproducible bytes, so every run searches the same primes.
keygen::byte_source seeded_bytes(std::uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng] { return static_cast<int>((*rng)() & 0xff); };
}

// Candidates of about 4 * prime_bytes(D) + 4 bits.
void BM_draw_prime(benchmark::State& state) {
  const int candidate_bits = static_cast<int>(state.range(0));
  const int D = candidate_bits / 2;  // prime_bytes(D) = D/2 - 1 bytes, 4 bits each, plus 4
  std::uint64_t seed = 1;
  for (auto _ : state) {
    const auto next_byte = seeded_bytes(seed++);
    benchmark::DoNotOptimize(keygen::draw_prime(next_byte, D));
  }
}
BENCHMARK(BM_draw_prime)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(40);

// One attempt's arithmetic for a modulus of `bits` bits with a drawn
// exponent: two primes, the exponents and the consistency check.
void BM_attempt(benchmark::State& state) {
  const int D = static_cast<int>(state.range(0)) / 4;
  std::uint64_t seed = 1;
  for (auto _ : state) {
    const auto next_byte = seeded_bytes(seed++);
    const mpz_class p = keygen::draw_prime(next_byte, D);
    const mpz_class q = keygen::draw_prime(next_byte, D);
    const mpz_class n = p * q, phi = (p - 1) * (q - 1);
    const mpz_class e = keygen::choose_public_exponent(n, phi, D, 0, next_byte);
    const auto d = keygen::find_private_exponent(e, phi);
    benchmark::DoNotOptimize(d && keygen::keys_agree(e, *d, n));
  }
}
BENCHMARK(BM_attempt)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(20);

// The consistency check alone, which grows with the size of e and d.
void BM_keys_agree(benchmark::State& state) {
  const int D = static_cast<int>(state.range(0)) / 4;
  const auto next_byte = seeded_bytes(7);
  const mpz_class p = keygen::draw_prime(next_byte, D), q = keygen::draw_prime(next_byte, D);
  const mpz_class n = p * q, phi = (p - 1) * (q - 1);
  const mpz_class e = keygen::choose_public_exponent(n, phi, D, 0, next_byte);
  const auto d = keygen::find_private_exponent(e, phi);
  for (auto _ : state) benchmark::DoNotOptimize(keygen::keys_agree(e, d.value_or(1), n));
}
BENCHMARK(BM_keys_agree)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// One byte at the settled period; the first call, which settles it, is
// made before timing starts.
void BM_get_random(benchmark::State& state) {
  entropy::get_random();
  for (auto _ : state) benchmark::DoNotOptimize(entropy::get_random());
  state.counters["period_us"] = entropy::status().period_us;
}
BENCHMARK(BM_get_random)->Unit(benchmark::kMicrosecond)->Iterations(4000);

}  // namespace

BENCHMARK_MAIN();
