#include "runtime/src/lib/utils/Rng"

#include <mutex>
#include <random>

#include "compiler/arch_spec/ArchSpec"
#include "kivo/dbn_api/Logging"

namespace kivo::runtime::utils {
namespace {

constexpr uint32_t kMaxSeed = 4294967294u;

// MT19937 on 32-bit words: the sequence of std::mt19937 for every seed, but
// std::mt19937 keeps its state in 64-bit words here, which makes each draw
// about three times as slow, and a run draws one seed per random argin.
using Mt19937 = std::mersenne_twister_engine<uint32_t, 32, 624, 397, 31, 0x9908b0dfu, 11, 0xffffffffu, 7, 0x9d2c5680u,
                                             15, 0xefc60000u, 18, 1812433253u>;

struct SeedState {
  std::mutex mutex;
  Mt19937 generator{123};
  Mt19937 fixed_generator{123};
  std::uniform_int_distribution<uint32_t> seed_argin_distr{0, 4294967295u};
  bool max_rng_seed_val = false;
};

SeedState& state() {
  static SeedState s;
  return s;
}

// Before the first draw: only generations with random-number argins may
// draw. With the state's lock held.
[[gnu::noinline, gnu::cold]] void check_first_draw(SeedState& s) {
  const qv::spec::ArchVersion arch = qv::spec::arch_version();
  if (arch.major != 2 && arch.major != 3) {
    KIVO_FATAL("Unsupported architecture: {}", arch.to_code_name_string());
  }
  s.max_rng_seed_val = true;
  s.seed_argin_distr = std::uniform_int_distribution<uint32_t>(0, kMaxSeed);
}

// [0, 2^32 - 2] from a 32-bit generator: one output x, skipping zero, as x - 1.
inline uint32_t next_seed(Mt19937& generator) {
  uint32_t x = generator();
  while (x == 0) [[unlikely]] x = generator();
  return x - 1;
}

// With the state's lock held.
uint32_t draw(SeedState& s, bool fixed) {
  if (!s.max_rng_seed_val) [[unlikely]] check_first_draw(s);
  return next_seed(fixed ? s.fixed_generator : s.generator);
}

}  // namespace

uint32_t get_argin_rng_seed(bool fixed) {
  SeedState& s = state();
  std::lock_guard lock(s.mutex);
  return draw(s, fixed);
}

void get_argin_rng_seeds(qv::span<uint32_t> seeds, qv::span<uint32_t> fixed_seeds) {
  if (seeds.empty() && fixed_seeds.empty()) return;
  SeedState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.max_rng_seed_val) [[unlikely]] check_first_draw(s);
  // The check is made once for the batch, so the loops are bare generator steps.
  for (uint32_t& seed : seeds) seed = next_seed(s.generator);
  for (uint32_t& seed : fixed_seeds) seed = next_seed(s.fixed_generator);
}

void set_rng_seed(uint32_t seed) {
  SeedState& s = state();
  std::lock_guard lock(s.mutex);
  s.generator.seed(seed);
}

}  // namespace kivo::runtime::utils
