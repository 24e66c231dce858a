// Where the time of a key goes: the arithmetic on scripted bytes, and the
// cost of one harvested byte on the real timer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "entropy/jitter.h"
#include "keygen/keypair.h"

namespace {

// Endless reproducible bytes, so every run searches the same primes.
keygen::byte_source seeded_bytes(std::uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng] { return static_cast<int>((*rng)() & 0xff); };
}

// A prime of `length` bits from fresh bytes, as for a modulus of twice that.
void BM_draw_prime(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  std::uint64_t seed = 1;
  for (auto _ : state) {
    const auto next_byte = seeded_bytes(seed++);
    benchmark::DoNotOptimize(keygen::draw_prime(next_byte, length / 2, length));
  }
}
BENCHMARK(BM_draw_prime)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

// The search alone, before and after the sieve, from the same starts: the
// candidates draw_prime makes for primes of `length` bits, seeds 1 up.
std::vector<mpz_class> search_starts(int length, int count) {
  std::vector<mpz_class> starts;
  for (int k = 1; k <= count; ++k)
    starts.push_back(keygen::bring_to_length(
        keygen::random_number(seeded_bytes(k), keygen::prime_bytes(length / 2)), length));
  return starts;
}

// Enough starts that the gaps average out: fewer where each search is long.
int searches_at(int length) {
  return length <= 256    ? 1000
         : length <= 512  ? 400
         : length <= 1024 ? 300
         : length <= 2048 ? 60
                          : 12;
}

// Before: every integer upward through the test.
void BM_search_plain(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const auto starts = search_starts(length, static_cast<int>(state.max_iterations));
  std::size_t k = 0;
  for (auto _ : state) {
    mpz_class x = starts[k++];
    while (mpz_probab_prime_p(x.get_mpz_t(), 25) == 0) ++x;
    benchmark::DoNotOptimize(x);
  }
}

// After: the sieve at `bound`, or at draw_prime's own bound when none is given.
void BM_search_sieve(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const unsigned long bound = state.range(1) >= 0 ? static_cast<unsigned long>(state.range(1))
                                                  : keygen::sieve_bound(length);
  const auto starts = search_starts(length, static_cast<int>(state.max_iterations));
  const mpz_class end = mpz_class(1) << length;
  std::size_t k = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(keygen::first_probable_prime(starts[k++], end, bound));
  state.counters["bound"] = static_cast<double>(bound);
}

const bool searches_registered = [] {
  for (const int length : {512, 1024, 2048}) {
    benchmark::RegisterBenchmark("BM_search_plain", BM_search_plain)
        ->Arg(length)
        ->Iterations(searches_at(length))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_search_sieve", BM_search_sieve)
        ->Args({length, -1})
        ->Iterations(searches_at(length))
        ->Unit(benchmark::kMillisecond);
  }
  // The bounds sieve_bound chooses from, at the lengths it distinguishes.
  const std::vector<long> bounds = {0,       1'000,   10'000,    30'000,
                                    100'000, 300'000, 1'000'000, 3'000'000};
  for (const int length : {64, 128, 256, 512, 1024, 2048, 4096})
    for (const long bound : bounds)
      if (length < 4096 || bound >= 300'000)  // a plain search at 4096 bits takes seconds
        benchmark::RegisterBenchmark("BM_search_bound", BM_search_sieve)
            ->Args({length, bound})
            ->Iterations(searches_at(length))
            ->Unit(benchmark::kMillisecond);
  return true;
}();

// One attempt's arithmetic for a modulus of `bits` bits with a drawn
// exponent: two primes, the exponents and the consistency check.
void BM_attempt(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const int D = bits / 4;
  std::uint64_t seed = 1;
  for (auto _ : state) {
    const auto next_byte = seeded_bytes(seed++);
    const auto lengths = keygen::split_bits(bits);
    const mpz_class p = keygen::draw_prime(next_byte, D, lengths.first);
    const mpz_class q = keygen::draw_prime(next_byte, D, lengths.second);
    const mpz_class n = p * q, phi = (p - 1) * (q - 1);
    const mpz_class e = keygen::choose_public_exponent(n, phi, D, 0, next_byte);
    const auto d = keygen::find_private_exponent(e, phi);
    benchmark::DoNotOptimize(d && keygen::keys_agree(e, *d, n));
  }
}
BENCHMARK(BM_attempt)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(20);

// The consistency check alone, which grows with the size of e and d.
void BM_keys_agree(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const int D = bits / 4;
  const auto next_byte = seeded_bytes(7);
  const mpz_class p = keygen::draw_prime(next_byte, D, bits / 2);
  const mpz_class q = keygen::draw_prime(next_byte, D, bits / 2);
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
