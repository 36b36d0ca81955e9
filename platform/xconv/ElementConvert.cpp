#include "platform/xconv/ElementConvert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

namespace xconv {
namespace {

// Every source value is carried exactly, either as a wide integer (integer
// and boolean sources) or as an x87 long double, whose 64-bit significand
// holds any 64-bit integer, double or narrower float without rounding.
using WideInt = __int128;
using Exact = long double;
static_assert(std::numeric_limits<Exact>::digits >= 64, "needs an extended long double");

// A binary floating-point format narrower than double: sign, `ExpBits`
// exponent bits and `MantBits` stored significand bits.
template <int ExpBits, int MantBits, bool HasInf>
struct SmallFloat {
  static constexpr int kBias = (1 << (ExpBits - 1)) - 1;
  static constexpr int kMinExp = 1 - kBias;  // exponent of the smallest normal
  static constexpr uint32_t kExpMask = (1u << ExpBits) - 1;
  static constexpr uint32_t kSignBit = 1u << (ExpBits + MantBits);
  // Without infinities the all-ones exponent still holds normal numbers,
  // except the all-ones significand, which is NaN.
  static constexpr int kMaxExp = HasInf ? int(kExpMask) - 1 - kBias : int(kExpMask) - kBias;
  static constexpr uint32_t kMaxMant = HasInf ? (1u << MantBits) - 1 : (1u << MantBits) - 2;
  static constexpr uint32_t kNaN = (kExpMask << MantBits) | ((1u << MantBits) - 1);
  static constexpr uint32_t kInf = kExpMask << MantBits;

  static Exact max_finite() {
    return std::ldexp(Exact(1) + Exact(kMaxMant) / Exact(1u << MantBits), kMaxExp);
  }

  static Exact decode(uint32_t bits) {
    const bool negative = bits & kSignBit;
    const uint32_t exp = (bits >> MantBits) & kExpMask;
    const uint32_t mant = bits & ((1u << MantBits) - 1);
    Exact magnitude;
    if (exp == kExpMask && (HasInf || mant == (1u << MantBits) - 1)) {
      magnitude = (HasInf && mant == 0) ? std::numeric_limits<Exact>::infinity()
                                        : std::numeric_limits<Exact>::quiet_NaN();
    } else if (exp == 0) {
      magnitude = std::ldexp(Exact(mant), kMinExp - MantBits);
    } else {
      magnitude = std::ldexp(Exact(mant | (1u << MantBits)), int(exp) - kBias - MantBits);
    }
    return negative ? -magnitude : magnitude;
  }

  // Rounds to nearest, ties to even.
  static uint32_t encode(Exact x) {
    const uint32_t sign = std::signbit(x) ? kSignBit : 0;
    if (std::isnan(x)) return sign | kNaN;
    Exact magnitude = std::fabs(x);
    if (std::isinf(magnitude)) return sign | (HasInf ? kInf : kNaN);
    if (magnitude == 0) return sign;
    // Quantum of the binade (or of the subnormal range); scaling by a power
    // of two is exact, so nearbyint rounds the true value once.
    const int exp = std::max(std::ilogb(magnitude), kMinExp);
    const Exact quantum = std::ldexp(Exact(1), exp - MantBits);
    const Exact rounded = std::nearbyint(magnitude / quantum) * quantum;
    if (rounded > max_finite()) return sign | (HasInf ? kInf : kNaN);
    if (rounded == 0) return sign;
    const int rexp = std::ilogb(rounded);
    if (rexp < kMinExp) {
      return sign | uint32_t(std::ldexp(rounded, MantBits - kMinExp));
    }
    const uint32_t mant = uint32_t(std::ldexp(rounded, MantBits - rexp)) - (1u << MantBits);
    return sign | (uint32_t(rexp + kBias) << MantBits) | mant;
  }
};

using Bf16Format = SmallFloat<8, 7, true>;
using E4M3Format = SmallFloat<4, 3, false>;
using E5M2Format = SmallFloat<5, 2, true>;

// Storage and exact value of each element type.
template <typename Storage, bool IsInt>
struct Scalar {
  using storage = Storage;
  static constexpr bool kIsInt = IsInt;
};

template <typename T>
struct IntType : Scalar<T, true> {
  static WideInt to_int(T v) { return WideInt(v); }
  static T from_int(WideInt v) {
    if (v < WideInt(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v > WideInt(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return T(v);
  }
  static T from_float(Exact v) {
    if (std::isnan(v)) return 0;
    // The bounds are powers of two (or zero), exact in Exact.
    const Exact lo = Exact(std::numeric_limits<T>::min());
    const Exact hi_excl = std::ldexp(Exact(1), std::numeric_limits<T>::digits);
    if (v >= hi_excl) return std::numeric_limits<T>::max();
    if (v <= lo) return std::numeric_limits<T>::min();
    return T(std::trunc(v));
  }
};

struct BoolType : Scalar<uint8_t, true> {
  static WideInt to_int(uint8_t v) { return v != 0 ? 1 : 0; }
  static uint8_t from_int(WideInt v) { return v != 0 ? 1 : 0; }
  static uint8_t from_float(Exact v) { return v != 0 ? 1 : 0; }  // NaN != 0
};

template <typename T>
struct IeeeType : Scalar<T, false> {
  static Exact to_float(T v) { return Exact(v); }
  static T from_float(Exact v) { return T(v); }  // one rounding from the exact value
  static T from_int(WideInt v) { return T(Exact(v)); }
};

template <typename Format, typename Bits>
struct SmallFloatType : Scalar<Bits, false> {
  static Exact to_float(Bits v) { return Format::decode(v); }
  static Bits from_float(Exact v) { return Bits(Format::encode(v)); }
  static Bits from_int(WideInt v) { return Bits(Format::encode(Exact(v))); }
};

template <typename From, typename To>
typename To::storage convert_one(typename From::storage v) {
  if constexpr (From::kIsInt) {
    return To::from_int(From::to_int(v));
  } else {
    return To::from_float(From::to_float(v));
  }
}

template <typename From, typename To>
void convert_run(const std::byte* src, std::byte* dst, size_t count) {
  using S = typename From::storage;
  using D = typename To::storage;
  for (size_t i = 0; i < count; ++i) {
    S in;
    std::memcpy(&in, src + i * sizeof(S), sizeof(S));
    const D out = convert_one<From, To>(in);
    std::memcpy(dst + i * sizeof(D), &out, sizeof(D));
  }
}

template <size_t Size>
void copy_run(const std::byte* src, std::byte* dst, size_t count) {
  std::memcpy(dst, src, count * Size);
}

// FP32 to BF16 is the hot conversion of checkpoint loads; this form has no
// branches and vectorises.
[[gnu::always_inline]] inline void fp32_to_bf16_body(const std::byte* src, std::byte* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, src + 4 * i, 4);
    const uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
    const uint32_t quiet_nan = (bits >> 16) | 0x40u;
    const uint16_t out = uint16_t((bits & 0x7FFFFFFFu) > 0x7F800000u ? quiet_nan : rounded);
    std::memcpy(dst + 2 * i, &out, 2);
  }
}

void fp32_to_bf16_portable(const std::byte* src, std::byte* dst, size_t count) {
  fp32_to_bf16_body(src, dst, count);
}

[[gnu::target("avx2")]] void fp32_to_bf16_avx2(const std::byte* src, std::byte* dst, size_t count) {
  fp32_to_bf16_body(src, dst, count);
}

// The AVX2 form is chosen once, on first use, by an ordinary call rather than
// a resolver the dynamic loader runs: resolvers run before sanitizer and
// coverage runtimes are ready, and instrumented ones crash the process at load.
ConvertFn choose_fp32_to_bf16() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &fp32_to_bf16_avx2 : &fp32_to_bf16_portable;
}

void fp32_to_bf16_run(const std::byte* src, std::byte* dst, size_t count) {
  static const ConvertFn chosen = choose_fp32_to_bf16();
  chosen(src, dst, count);
}

void bf16_to_fp32_run(const std::byte* src, std::byte* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint16_t bits;
    std::memcpy(&bits, src + 2 * i, 2);
    const uint32_t out = uint32_t(bits) << 16;
    std::memcpy(dst + 4 * i, &out, 4);
  }
}

using Types = std::tuple<IntType<uint8_t>, IntType<uint16_t>, IntType<uint32_t>, IntType<uint64_t>,
                         IntType<int8_t>, IntType<int16_t>, IntType<int32_t>, IntType<int64_t>,
                         IeeeType<float>, IeeeType<double>, SmallFloatType<Bf16Format, uint16_t>,
                         BoolType, SmallFloatType<E4M3Format, uint8_t>,
                         SmallFloatType<E5M2Format, uint8_t>>;
constexpr size_t kNumTypes = std::tuple_size_v<Types>;
static_assert(kNumTypes == TENSOR_DTYPE_MAX_NUM);

using Table = std::array<std::array<ConvertFn, kNumTypes>, kNumTypes>;

template <size_t From, size_t... To>
constexpr void fill_row(Table& table, std::index_sequence<To...>) {
  ((table[From][To] =
        &convert_run<std::tuple_element_t<From, Types>, std::tuple_element_t<To, Types>>),
   ...);
}

template <size_t... From>
constexpr Table make_table(std::index_sequence<From...>) {
  Table table{};
  (fill_row<From>(table, std::make_index_sequence<kNumTypes>{}), ...);
  // Same type: a plain copy (also keeps NaN payloads and negative zeros).
  ((table[From][From] = &copy_run<sizeof(typename std::tuple_element_t<From, Types>::storage)>),
   ...);
  table[TENSOR_DTYPE_FP32][TENSOR_DTYPE_BF16] = &fp32_to_bf16_run;
  table[TENSOR_DTYPE_BF16][TENSOR_DTYPE_FP32] = &bf16_to_fp32_run;
  return table;
}

constexpr Table kTable = make_table(std::make_index_sequence<kNumTypes>{});

}  // namespace

size_t dtype_size(tensor_dtype_t dtype) {
  static constexpr size_t kSizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 2, 1, 1, 1};
  return dtype < TENSOR_DTYPE_MAX_NUM ? kSizes[dtype] : 0;
}

ConvertFn converter(tensor_dtype_t from, tensor_dtype_t to) {
  if (from >= TENSOR_DTYPE_MAX_NUM || to >= TENSOR_DTYPE_MAX_NUM) return nullptr;
  return kTable[from][to];
}

}  // namespace xconv
