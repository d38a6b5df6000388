/*
 * Converts frames to and from JSON with a "schema" object and a "data" object holding one array
 * per column. When writing, appendSchema runs first, then appendData sends each column through
 * writeColumn; what a plain JSON cell cannot carry (NaN, infinities, nanoseconds below a
 * millisecond) is noted in SideLists and written after the values as "entities" and "nanos". When
 * reading, readSchema creates empty typed columns, readData fills them through readColumn and
 * readCell, and applyEntities and applyNanos patch the cells afterwards. The schema must therefore
 * come before the data in the text. Errors travel back as Status or Result; a failed write
 * restores the output string, while a failed read may leave the frame half filled.
 */
#include "data/frame_json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/strings.h"
#include "data/json_internal.h"
#include "data/parse_internal.h"

namespace cv::data {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

void appendInt(std::string& out, int64_t v) {
  // 24 bytes hold the longest value, the 20 characters of -9223372036854775808, so to_chars cannot
  // run out of room.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The cell writers below store whole machine words and may leave a few bytes of scratch past
// the end they return. They only ever write into the reserved space of a cell (kMaxCell), and
// the next cell or the string's final size covers the scratch.

// The digit words are read and written in memory order.
static_assert(std::endian::native == std::endian::little);

// The eight digits of v < 10^8, leading zeros included, as the word that holds them in order.
// Computed in registers, two-digit lanes then one-digit lanes: assembling the word from
// table bytes through memory stalls on store forwarding.
inline uint64_t eightDigits(uint32_t v) {
  // Traced with v = 12345678: the low 32-bit lane gets 1234 and the high lane 5678.
  const uint64_t halves = (v / 10000) | (uint64_t(v % 10000) << 32);
  // 10486 / 2^20 is just above 1/100, close enough for values below 10^4: 1234 gives 12 and 5678
  // gives 56. The mask drops the bits that the shift moves from the high lane into the low one.
  const uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007F;  // each half / 100
  // The remainder goes above its hundreds, so the 16-bit lanes from the bottom up are 12, 34, 56,
  // 78.
  const uint64_t pairs = ((halves - 100 * hundreds) << 16) + hundreds;
  // 103 / 1024 stands in for 1/10 and is exact up to 99: 78 * 103 = 8034, and 8034 >> 10 = 7.
  uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000F;  // each pair / 10
  // The ones digit lands in the byte above its tens digit, which on a little-endian machine is the
  // next byte in memory.
  tens += (pairs - 10 * tens) << 8;
  // Adds '0' to all eight bytes at once; each digit is at most 9, so nothing carries into a
  // neighbour.
  return tens + 0x3030303030303030;
}

// The digits of a and of b (each < 10^8), eight each, in the two halves of one vector: half the
// instructions of two eightDigits calls. SSE2 is part of every x86-64.
struct DigitWords {
  uint64_t high, low;
};
inline DigitWords sixteenDigits(uint32_t a, uint32_t b) {
#if defined(__SSE2__)
  // Opaque to the compiler, which would otherwise turn each of these multiplications into four
  // or five shifts and adds.
  __m128i hundred = _mm_set1_epi16(100);
  __m128i k2559 = _mm_set1_epi16(2559);
  asm("" : "+x"(hundred), "+x"(k2559));
  // a sits in the low half, so it ends up in the result's high member, the digits that are written
  // first.
  const __m128i x = _mm_set_epi64x(b, a);
  // / 10^4
  const __m128i q = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32(int(0xd1b71759))), 45);
  // The remainder of the division by 10^4. For a = 12345678, q holds 1234 and r holds 5678, and
  // they become neighbouring lanes below.
  const __m128i r = _mm_sub_epi32(x, _mm_mul_epu32(q, _mm_set1_epi32(10000)));
  const __m128i quads = _mm_or_si128(q, _mm_slli_epi64(r, 32));  // four digits a 32-bit lane
  // 5243 / 2^19 approximates 1/100: mulhi drops 16 bits and the shift another 3. This is exact for
  // values up to 9999.
  const __m128i h = _mm_srli_epi16(_mm_mulhi_epu16(quads, _mm_set1_epi16(5243)), 3);  // / 100
  const __m128i l = _mm_sub_epi16(quads, _mm_mullo_epi16(h, hundred));
  const __m128i pairs = _mm_or_si128(h, _mm_slli_epi32(l, 16));       // two digits a 16-bit lane
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));  // / 10
  // 256 * pairs - 2559 * tens = tens + 256 * ones: the tens digit first in memory.
  const __m128i values = _mm_sub_epi16(_mm_slli_epi16(pairs, 8), _mm_mullo_epi16(tens, k2559));
  // For the pair 78 the line above gives 19968 - 17913 = 2055 = 8 * 256 + 7, so byte 7 precedes
  // byte 8. Adding '0' makes them characters.
  const __m128i digits = _mm_add_epi8(values, _mm_set1_epi8('0'));
  return {uint64_t(_mm_cvtsi128_si64(digits)),
          uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(digits, digits)))};
#else
  return {eightDigits(a), eightDigits(b)};
#endif
}

// The digit word w without its leading zeros, one digit kept; branch-free, as metric values vary
// in length from row to row.
inline char* writeWithoutLeadingZeros(char* p, uint64_t w) {
  // Leading '0' characters are the low zero bytes of w ^ '0'...; the top byte keeps one digit.
  const int zero_bits = std::countr_zero((w ^ 0x3030303030303030) | (uint64_t(1) << 56)) & ~7;
  // For 42 the word is "00000042". Its six zero characters and two zero bits of '4' ^ '0' count
  // 50, which & ~7 rounds down to 48 bits, or 6 whole characters. For 0 the forced bit 56 leaves
  // one '0'.
  const uint64_t digits = w >> zero_bits;
  // Stores eight bytes in every case and advances by the digits kept, two for 42. The rest is
  // scratch for the next write to cover.
  std::memcpy(p, &digits, 8);
  return p + 8 - zero_bits / 8;
}

inline char* writeUpTo8Digits(char* p, uint32_t v) {
  return writeWithoutLeadingZeros(p, eightDigits(v));
}

// Stores the sixteen digits of a * 10^8 + b (a < 10^8 with no leading zeros, b < 10^8).
inline char* writeUpTo16Digits(char* p, uint32_t a, uint32_t b) {
  // a must not be 0, because the high half would still leave one '0' in front. The callers rule
  // that out by testing for values below 10^8 first.
  const DigitWords w = sixteenDigits(a, b);
  p = writeWithoutLeadingZeros(p, w.high);
  std::memcpy(p, &w.low, 8);
  return p + 8;
}

inline char* writeUnsigned(char* p, uint64_t v) {
  constexpr uint64_t k1e8 = 100'000'000;
  constexpr uint64_t k1e16 = k1e8 * k1e8;
  if (v < k1e8) return writeUpTo8Digits(p, uint32_t(v));
  if (v < k1e16) return writeUpTo16Digits(p, uint32_t(v / k1e8), uint32_t(v % k1e8));
  // Splits 17 to 20 digits into a short head and two full groups: 18446744073709551615 becomes
  // 1844, 67440737 and 09551615. The two groups keep their leading zeros.
  const uint64_t low = v % k1e16;
  p = writeUpTo8Digits(p, uint32_t(v / k1e16));
  const DigitWords w = sixteenDigits(uint32_t(low / k1e8), uint32_t(low % k1e8));
  std::memcpy(p, &w.high, 8);
  std::memcpy(p + 8, &w.low, 8);
  return p + 16;
}

inline char* writeSigned(char* p, int64_t v) {
  *p = '-';
  // The '-' is stored in any case, but the pointer moves past it just for negative values.
  // Otherwise the first digit overwrites it, which saves a branch.
  p += v < 0;
  // Negating as unsigned gives 9223372036854775808 for the smallest int64, where negating the
  // signed value would overflow.
  return writeUnsigned(p, v < 0 ? 0 - uint64_t(v) : uint64_t(v));
}

// Milliseconds of a nanosecond time, so |ms| < 10^13: one division less than writeSigned, and
// small enough to inline into the row loop.
[[gnu::always_inline]] inline char* writeMillis(char* p, int64_t ms) {
  constexpr uint64_t k1e8 = 100'000'000;
  *p = '-';
  p += ms < 0;
  const uint64_t m = ms < 0 ? 0 - uint64_t(ms) : uint64_t(ms);
  if (m < k1e8) return writeUpTo8Digits(p, uint32_t(m));
  // The quotient is at most 92233, so it fits both the 32-bit cast and the eight-digit limit.
  return writeUpTo16Digits(p, uint32_t(m / k1e8), uint32_t(m % k1e8));
}

// How many of the eight digit characters in w are trailing '0's; not all eight may be.
inline int trailingZeroDigits(uint64_t w) {
  // For "50000000" the count is 61 bits, or 7 characters. Eight zeros would leave a bare decimal
  // point in the text, which is why fastDecimal returns early when the fraction is 0.
  return std::countl_zero(w ^ 0x3030303030303030) / 8;  // the last character is the top byte
}

// Both tables are indexed by the number of decimals, 0 to 8. These powers are exact as doubles,
// which the round-trip test in fastDecimal depends on.
constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
constexpr uint32_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
constexpr double kTwoPow50 = 1125899906842624.0;

// Writes v as the decimal x / 10^d with the fewest decimals d <= 8 that reads back as exactly v,
// which is the common case of metric values; nullptr when there is none. With |x| < 2^50 the
// candidate x at a given d is unique, so the text equals the shortest round-trip form. One test
// at the finest d that keeps |x| below 2^50 settles all coarser ones: a decimal with fewer
// decimals that reads back as v is that same x, ending in zeros.
inline char* fastDecimal(char* p, double v) {
  const double abs = std::fabs(v);
  // Zero falls below the lower bound and goes to writeShortestFloat. Writing the test as a negated
  // range makes NaN fail it too.
  if (!(abs >= 1e-6 && abs < 1e15)) return nullptr;
  int d = 8;
  // For 123456789.25 the scaled value is too large at d = 8 and 7, and settles at d = 6 with x =
  // 123456789250000.
  double scaled = abs * kPow10[8];
  while (scaled >= kTwoPow50) scaled = abs * kPow10[--d];  // ends by d = 0, as abs < 2^50
  // Rounds to nearest without a libm call; exact since scaled < 2^50.
  const int64_t x = int64_t(scaled + 0.5);
  // Both operands are exact, so this one rounded division gives the double a reader would get from
  // the decimal text. 1/3 gives x = 33333333, and 0.33333333 is not 1/3, so it takes the slower
  // path.
  if (double(x) / kPow10[d] != abs) return nullptr;
  *p = '-';
  p += v < 0;
  uint64_t whole;
  uint32_t fraction;  // eight digits
  DigitWords digits;
  if (d == 8) [[likely]] {  // with constant divisors, and a whole part below 2^50 / 10^8
    whole = uint64_t(x) / kPow10Int[8];
    fraction = uint32_t(uint64_t(x) % kPow10Int[8]);
    // Converts both parts in one go: 1234.5 has whole 1234 and fraction 50000000. A whole part of
    // 0 still prints its single '0'.
    digits = sixteenDigits(uint32_t(whole), fraction);
    p = writeWithoutLeadingZeros(p, digits.high);
  } else {
    whole = uint64_t(x) / kPow10Int[d];
    // Scales the fraction to eight digits so that the trimming below works for any d. With d = 6,
    // 250000 becomes 25000000 and prints as .25; with d = 0 the fraction is 0.
    fraction = uint32_t(uint64_t(x) % kPow10Int[d]) * kPow10Int[8 - d];
    digits.low = eightDigits(fraction);
    p = writeUnsigned(p, whole);
  }
  // Whole numbers get no decimal point: 5.0 is written as 5.
  if (fraction == 0) return p;
  *p = '.';
  std::memcpy(p + 1, &digits.low, 8);
  // One byte for the point plus eight digits, less the trailing zeros: 50000000 keeps just its 5.
  return p + 9 - trailingZeroDigits(digits.low);
}

// Lays out the shortest digits of v (from its scientific form) in plain notation.
template <class F>
char* writePlainFromShortest(char* p, F v) {
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(sci), end, 'e');
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over by hand.
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  const char* d = sci;
  if (*d == '-') *p++ = *d++;
  char digits[24];  // at most 17 for a double
  int n = 0;
  for (; d < e; ++d) {
    // Dropping the point leaves bare digits; their position is now carried by exponent alone.
    if (*d != '.') digits[n++] = *d;
  }
  if (exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    // An exponent of -3 needs two zeros after the point: 1.5e-03 becomes 0.0015.
    for (int i = 0; i < -exponent - 1; ++i) *p++ = '0';
    std::memcpy(p, digits, size_t(n));
    return p + n;
  }
  const int whole = exponent + 1;
  // Positions past the last digit are filled with zeros. 1.2345678901234567e+20 has 17 digits and
  // 21 whole places, so four zeros follow and the text is 123456789012345670000.
  for (int i = 0; i < whole; ++i) *p++ = i < n ? digits[i] : '0';
  if (n > whole) {
    *p++ = '.';
    std::memcpy(p, digits + whole, size_t(n - whole));
    p += n - whole;
  }
  return p;
}

// Shortest digits at the value's own width; plain notation for 1e-6 <= |x| < 1e21 and 0,
// otherwise exponent notation with at least two exponent digits (1e-07, 1.5e+21).
template <class F>
[[gnu::noinline]] char* writeShortestFloat(char* p, F v) {
  const F abs = std::fabs(v);
  // Zero is excluded first, as it would otherwise pass the test for tiny values and be written
  // with an exponent.
  if (abs != 0 && (abs < F(1e-6) || abs >= F(1e21))) {
    return std::to_chars(p, p + 40, v, std::chars_format::scientific).ptr;
  }
  // Below 2^mantissa-bits every whole digit is needed, and to_chars' shortest fixed form is the
  // shortest digits. Above it, that form spells the value's exact binary digits instead
  // (123456789012345667584 for 1.2345678901234567e20), which read back the same but are not the
  // shortest digits.
  constexpr F kWholeDigitsExact = F(uint64_t{1} << std::numeric_limits<F>::digits);
  // The limit depends on the type: 2^53 for double and 2^24 for float.
  if (abs < kWholeDigitsExact) return std::to_chars(p, p + 40, v, std::chars_format::fixed).ptr;
  return writePlainFromShortest(p, v);
}

// Floats skip fastDecimal because widening changes their shortest digits: 0.1f as a double would
// read 0.10000000149011612.
template <class F>
inline char* writeFloatCell(char* p, F v) {
  if constexpr (std::is_same_v<F, double>) {
    if (char* end = fastDecimal(p, v)) [[likely]]
      return end;
  }
  return writeShortestFloat(p, v);
}

// The most bytes one fixed-width cell (number, bool, time, null) takes, with its comma and the
// writers' scratch.
constexpr size_t kMaxCell = 48;
// Rows written per reservation: keeps the over-reservation for a large column small, so a
// fresh buffer grows by doubling in step with the text instead of by kMaxCell per row at once.
constexpr size_t kBlockRows = 4096;

// Row numbers of the cells that were written as null because they are not finite. They are
// ascending, since cells are visited in row order.
struct Entities {
  std::vector<size_t> nan, inf, neg_inf;
  bool empty() const { return nan.empty() && inf.empty() && neg_inf.empty(); }
};

// Per-field side lists found while writing the values.
struct SideLists {
  // Both vectors get one entry per frame field in appendData. The two flags decide whether the
  // matching key is written at all.
  std::vector<Entities> entities;
  std::vector<std::vector<int64_t>> nanos;  // empty for fields without a sub-millisecond part
  bool any_entity = false;
  bool any_nano = false;
};

// One instance serves a whole frame, so the parser can reuse its buffers from one raw cell to the
// next.
class JsonCellValidator {
 public:
  bool Valid(std::string_view bytes) { return internal::IsOneValue(parser_, bytes); }

 private:
  simdjson::dom::parser parser_;
};

// Where one column's cells record their side-list entries.
struct CellSide {
  // rows is the full column length, not the block length, because recordNanos sizes its list by
  // it.
  SideLists& lists;
  size_t field;
  size_t rows;
};

// Kept out of line so that the rare case does not bloat the row loop. The cell itself becomes
// null, and the row number recorded here lets applyEntities put the value back.
template <class F>
[[gnu::noinline]] void recordEntity(F v, size_t r, CellSide& side) {
  Entities& e = side.lists.entities[side.field];
  (std::isnan(v) ? e.nan : (v > 0 ? e.inf : e.neg_inf)).push_back(r);
  side.lists.any_entity = true;
}

[[gnu::noinline]] void recordNanos(int64_t rem, size_t r, CellSide& side) {
  auto& nanos = side.lists.nanos[side.field];
  // Allocated at the first remainder and filled with zeros for the whole column, because the
  // reader matches nanos to rows by position. Columns of whole milliseconds allocate nothing.
  if (nanos.empty()) nanos.assign(side.rows, 0);
  nanos[r] = rem;
  side.lists.any_nano = true;
}

template <bool kBool, class S>
[[gnu::always_inline]] inline char* writeFixedCell(char* p, const S& v, size_t r, CellSide& side) {
  if constexpr (std::is_same_v<S, double> || std::is_same_v<S, float>) {
    if (std::isfinite(v)) [[likely]]
      return writeFloatCell(p, v);
    recordEntity(v, r, side);
    std::memcpy(p, "null", 4);
    return p + 4;
  } else if constexpr (kBool) {
    // bool cells are stored as uint8_t, so the storage type cannot tell them from numbers and
    // kBool has to.
    if (v) {
      std::memcpy(p, "true", 4);
      return p + 4;
    }
    std::memcpy(p, "false", 5);
    return p + 5;
  } else if constexpr (std::is_same_v<S, Time>) {
    const int64_t ns = v.time_since_epoch().count();
    int64_t ms = ns / 1'000'000;
    int64_t rem = ns % 1'000'000;
    // Rounds towards minus infinity so that the remainder is not negative: -1 ns becomes -1 ms
    // plus 999999 ns, and adding the two when reading gives -1 ns again.
    if (rem < 0) {
      rem += 1'000'000;
      --ms;
    }
    if (rem != 0) [[unlikely]]
      recordNanos(rem, r, side);
    return writeMillis(p, ms);
  } else if constexpr (std::is_same_v<S, EnumItemIndex>) {
    return writeUnsigned(p, v.value);
  } else if constexpr (std::is_signed_v<S>) {
    return writeSigned(p, v);
  } else {
    return writeUnsigned(p, v);
  }
}

// Cells [begin, end), each followed by a comma.
template <bool kBool, bool kCheckNulls, class S>
char* writeFixedCells(char* p, const S* values, const uint8_t* valid, size_t begin, size_t end,
                      CellSide& side) {
  for (size_t r = begin; r < end; ++r) {
    // kCheckNulls is a compile-time constant, so the false version has no test per cell and does
    // not touch valid, which is null for plain columns. A null cell skips writeFixedCell and so
    // leaves no side-list entry.
    if (kCheckNulls && !valid[r]) {
      std::memcpy(p, "null", 4);
      p += 4;
    } else {
      p = writeFixedCell<kBool>(p, values[r], r, side);
    }
    *p++ = ',';
  }
  return p;
}

template <class Col>
void writeColumn(std::string& out, const Col& col, size_t field, SideLists& side,
                 JsonCellValidator& validator) {
  using S = typename Col::Stored;
  // A column type counts as nullable when it has a Validity() method; plain columns leave valid as
  // nullptr.
  constexpr bool kNullable = requires {
    col.Validity();
  };
  constexpr bool kBool =
      std::is_same_v<Col, Column<bool>> || std::is_same_v<Col, NullableColumn<bool>>;
  const auto values = col.Values();
  const uint8_t* valid = nullptr;
  if constexpr (kNullable) valid = col.Validity().data();
  const size_t n = values.size();

  if constexpr (std::is_same_v<S, std::string> || std::is_same_v<S, RawMessage>) {
    out += '[';
    for (size_t r = 0; r < n; ++r) {
      if (r != 0) out += ',';
      if (kNullable && !valid[r]) {
        out += "null";
      } else if constexpr (std::is_same_v<S, std::string>) {
        json::AppendQuoted(out, values[r], /*escape_html=*/true);
      } else if (validator.Valid(values[r].bytes)) {
        // Raw cells go in verbatim, so each must be exactly one JSON value or it would break the
        // surrounding text. Anything else is written as null.
        out += values[r].bytes;
      } else {
        out += "null";
      }
    }
    out += ']';
    return;
  } else {
    // Fixed-width cells: written straight into reserved space, no per-cell growth checks.
    CellSide cell_side{side, field, n};
    out += '[';
    for (size_t begin = 0; begin < n; begin += kBlockRows) {
      const size_t end = std::min(n, begin + kBlockRows);
      // One scan for a zero validity byte lets a block without nulls use the loop that has no null
      // test. kNullable comes first, which keeps memchr away from the null pointer of a plain
      // column.
      const bool check_nulls = kNullable && std::memchr(valid + begin, 0, end - begin) != nullptr;
      const size_t base = out.size();
      // Grows the string by the worst case, 4096 * 48 = 196608 bytes for a full block, and keeps
      // the text already there. Growing may move the buffer, so the writers start from the buf
      // passed in.
      out.resize_and_overwrite(base + (end - begin) * kMaxCell, [&](char* buf, size_t) {
        char* p = buf + base;
        if (check_nulls) {
          p = writeFixedCells<kBool, true>(p, values.data(), valid, begin, end, cell_side);
        } else {
          p = writeFixedCells<kBool, false>(p, values.data(), valid, begin, end, cell_side);
        }
        // The returned length cuts the string back to the bytes actually used, scratch excluded.
        return size_t(p - buf);
      });
    }
    // An empty column has no trailing comma, and overwriting the last character would destroy its
    // '['.
    if (n != 0) {
      out.back() = ']';  // over the last cell's comma
    } else {
      out += ']';
    }
  }
}

// Empty lists are left out. The shared first flag places commas across the three calls, giving for
// example {"NaN":[0,2],"NegInf":[5]}.
void appendIndexList(std::string& out, std::string_view key, const std::vector<size_t>& rows,
                     bool& first) {
  if (rows.empty()) return;
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    appendUint(out, rows[i]);
  }
  out += ']';
}

Status appendSchema(std::string& out, const Frame& frame) {
  out += "\"schema\":{";
  if (!frame.name.empty()) {
    out += "\"name\":";
    json::AppendQuotedBytes(out, frame.name);
    // Each optional member can end with a comma because "fields" always follows.
    out += ',';
  }
  if (!frame.ref_id.empty()) {
    out += "\"refId\":";
    json::AppendQuotedBytes(out, frame.ref_id);
    out += ',';
  }
  if (frame.meta) {
    out += "\"meta\":";
    json::Writer w(out);
    if (auto st = WriteJSON(w, *frame.meta); !st) return st;
    out += ',';
  }
  out += "\"fields\":[";
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& f = frame.fields[i];
    // Repeats a check that RowLen also makes, because a schema-only call does not reach RowLen.
    if (!f.HasVector()) {
      return Unexpected(NewError(fmt::format("frame's field at index {} is nil", i)));
    }
    if (i != 0) out += ',';
    out += '{';
    if (!f.name.empty()) {
      out += "\"name\":";
      json::AppendQuotedBytes(out, f.name);
      out += ',';
    }
    out += "\"type\":\"";
    out += TypeHint(f.Type());
    out += "\",\"typeInfo\":{\"frame\":\"";
    // typeInfo names the non-nullable type and carries nullability as a separate flag; readSchema
    // joins the two again.
    out += ItemTypeString(NonNullableType(f.Type()));
    out += '"';
    if (f.Nullable()) out += ",\"nullable\":true";
    out += '}';
    if (f.labels) {
      out += ",\"labels\":";
      internal::AppendLabels(out, *f.labels);
    }
    if (f.config) {
      out += ",\"config\":";
      json::Writer w(out);
      // An error here leaves unfinished text in out, which AppendFrameJSON cuts off.
      if (auto st = WriteJSON(w, *f.config); !st) return st;
    }
    out += '}';
  }
  out += "]}";
  return Ok();
}

Status appendData(std::string& out, const Frame& frame) {
  // Must succeed before any column is visited: it establishes that each field has a vector and
  // that the lengths agree.
  auto rows = frame.RowLen();
  if (!rows) return Unexpected(rows.error());
  SideLists side;
  side.entities.resize(frame.fields.size());
  side.nanos.resize(frame.fields.size());
  JsonCellValidator validator;
  out += "\"data\":{\"values\":[";
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    if (i != 0) out += ',';
    // The lambda is generic, so writeColumn is instantiated for each concrete column type and its
    // loops run without dispatch per cell.
    VisitColumn(frame.fields[i].vector(),
                [&](const auto& col) { writeColumn(out, col, i, side, validator); });
  }
  out += ']';
  // Known only once the columns are written, and the reader insists on this order too: it rejects
  // entities that come before values.
  if (side.any_entity) {
    out += ",\"entities\":[";
    for (size_t i = 0; i < side.entities.size(); ++i) {
      if (i != 0) out += ',';
      const Entities& e = side.entities[i];
      if (e.empty()) {
        // The null holds the field's place, since the reader finds the field by its position in
        // this array.
        out += "null";
        continue;
      }
      out += '{';
      bool first = true;
      appendIndexList(out, "NaN", e.nan, first);
      appendIndexList(out, "Inf", e.inf, first);
      appendIndexList(out, "NegInf", e.neg_inf, first);
      out += '}';
    }
    out += ']';
  }
  // A time column with a 500 ns remainder in row 1 of 2, followed by a number column, gives
  // "nanos":[[0,500],null].
  if (side.any_nano) {
    out += ",\"nanos\":[";
    for (size_t i = 0; i < side.nanos.size(); ++i) {
      if (i != 0) out += ',';
      const auto& nanos = side.nanos[i];
      if (nanos.empty()) {
        out += "null";
        continue;
      }
      out += '[';
      for (size_t r = 0; r < nanos.size(); ++r) {
        if (r != 0) out += ',';
        appendInt(out, nanos[r]);
      }
      out += ']';
    }
    out += ']';
  }
  out += '}';
  return Ok();
}

}  // namespace

Status AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include) {
  // Remembers where the caller's text ends, so that a failure removes just what this call added.
  const size_t base = out.size();
  const bool schema = include == FrameInclude::All || include == FrameInclude::SchemaOnly;
  const bool data = include == FrameInclude::All || include == FrameInclude::DataOnly;
  out += '{';
  Status st = Ok();
  if (schema) st = appendSchema(out, frame);
  // Data is not attempted after a schema error, so the first error is the one returned.
  if (st && data) {
    if (schema) out += ',';
    st = appendData(out, frame);
  }
  if (!st) {
    out.resize(base);
    return st;
  }
  out += '}';
  return Ok();
}

Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  std::string out;
  if (auto st = AppendFrameJSON(out, frame, include); !st) return Unexpected(st.error());
  return out;
}

Result<std::string> MarshalJSON(const Frame& frame) {
  return FrameToJSON(frame, FrameInclude::All);
}

// A null pointer becomes a null entry and keeps its place in the array. One frame that fails to
// encode fails the whole list.
Result<std::string> MarshalJSON(const Frames& frames) {
  std::string out = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) out += ',';
    if (!frames[i]) {
      out += "null";
      continue;
    }
    if (auto st = AppendFrameJSON(out, *frames[i]); !st) return Unexpected(st.error());
  }
  out += ']';
  return out;
}

Status WriteJSON(json::Writer& w, const Frame& frame) {
  // Encodes into a separate string first, so a frame that fails leaves nothing in the writer.
  std::string text;
  if (auto st = AppendFrameJSON(text, frame); !st) return st;
  w.Raw(text);
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using internal::element;
using simdjson::dom::array;
using simdjson::dom::element_type;
using simdjson::dom::object;

Error unexpectedField(std::string_view key) {
  return NewError(fmt::format("unexpected field: {}", key));
}

// Go's %T of a generic JSON value.
std::string_view goTypeName(element e) {
  switch (e.type()) {
    case element_type::ARRAY:
      return "[]interface {}";
    case element_type::OBJECT:
      return "map[string]interface {}";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "<nil>";
    default:
      return "float64";
  }
}

// Keys other than the four handled here are skipped, unlike in ReadFrame and readData, which
// reject unknown keys. fields_read tells ReadFrame that columns now exist for the data to fill.
Status readSchema(element e, Frame& frame, bool& fields_read) {
  object o;
  // simdjson's get() returns an error code, so a true condition means failure here and in the
  // other readers.
  if (e.get_object().get(o)) return Unexpected(NewError("schema: expected a JSON object"));
  for (auto [key, value] : o) {
    if (key == "name") {
      auto name = internal::GetString(value, key);
      if (!name) return Unexpected(name.error());
      frame.name = *std::move(name);
    } else if (key == "refId") {
      auto ref_id = internal::GetString(value, key);
      if (!ref_id) return Unexpected(ref_id.error());
      frame.ref_id = *std::move(ref_id);
    } else if (key == "meta") {
      if (value.is_null()) continue;
      auto meta = internal::ReadFrameMeta(value);
      if (!meta) return Unexpected(meta.error());
      frame.meta = *std::move(meta);
    } else if (key == "fields") {
      array fields;
      if (value.get_array().get(fields))
        return Unexpected(NewError("fields: expected a JSON array"));
      fields_read = true;
      // Replaces whatever columns the frame had, so a repeated "fields" key does not pile up
      // fields.
      frame.fields.clear();
      for (element fe : fields) {
        object fo;
        if (fe.get_object().get(fo)) return Unexpected(NewError("field: expected a JSON object"));
        // Collected in locals because the keys may come in any order, and the Field can be built
        // only once its type is known.
        std::string name;
        std::optional<Labels> labels;
        std::optional<FieldConfig> config;
        std::optional<FieldType> type;
        bool nullable = false;
        for (auto [fk, fv] : fo) {
          if (fk == "name") {
            auto value = internal::GetString(fv, fk);
            if (!value) return Unexpected(value.error());
            name = *std::move(value);
          } else if (fk == "labels") {
            if (!fv.is_null()) {
              auto value = internal::ReadLabels(fv);
              if (!value) return Unexpected(value.error());
              labels = *std::move(value);
            }
          } else if (fk == "config") {
            if (!fv.is_null()) {
              auto value = internal::ReadFieldConfig(fv);
              if (!value) return Unexpected(value.error());
              config = *std::move(value);
            }
          } else if (fk == "typeInfo") {
            // The type is taken from typeInfo.frame; the sibling "type" hint that the writer emits
            // is not read.
            object ti;
            if (fv.get_object().get(ti))
              return Unexpected(NewError("typeInfo: expected a JSON object"));
            for (auto [tk, tv] : ti) {
              if (tk == "frame") {
                auto text = internal::GetString(tv, tk);
                if (!text) return Unexpected(text.error());
                auto [t, ok] = FieldTypeFromItemTypeString(*text);
                if (!ok) return Unexpected(NewError(fmt::format("unknown field type: {}", *text)));
                type = t;
              } else if (tk == "nullable") {
                auto value = internal::GetBool(tv, tk);
                if (!value) return Unexpected(value.error());
                nullable = *std::move(value);
              }
            }
          }
        }
        if (!type) {
          return Unexpected(
              NewError(fmt::format("field {} has no type (typeInfo.frame)", frame.fields.size())));
        }
        // Nullability is applied last because "nullable" may stand before or after "frame".
        Field f(std::move(name), std::move(labels),
                NewVector(nullable ? NullableType(*type) : *type));
        f.config = std::move(config);
        frame.fields.push_back(std::move(f));
      }
    }
  }
  return Ok();
}

// ---- cells ----

template <class S>
using IntOf = std::conditional_t<std::is_same_v<S, EnumItemIndex>, uint16_t, S>;

// Wraps a plain integer in the column's storage type, so the integer readers deal with enum
// indices as uint16_t.
template <class S>
S fromInt(IntOf<S> v) {
  if constexpr (std::is_same_v<S, EnumItemIndex>) {
    return EnumItemIndex{v};
  } else {
    return v;
  }
}

// A JSON integer in the range of I.
template <class I>
bool strictInt(element e, I& out) {
  if constexpr (std::is_signed_v<I>) {
    int64_t v = 0;
    // A value with a fraction or exponent is not an integer to simdjson and fails here, even 1.0.
    if (e.get_int64().get(v)) return false;
    if (v < int64_t(std::numeric_limits<I>::min()) || v > int64_t(std::numeric_limits<I>::max()))
      return false;
    out = I(v);
  } else {
    uint64_t v = 0;
    if (e.get_uint64().get(v)) return false;
    if (v > uint64_t(std::numeric_limits<I>::max())) return false;
    out = I(v);
  }
  return true;
}

// A number truncated toward zero (finite, within int64/uint64), or a string holding an integer;
// then cut to the width of I as a conversion would.
template <class I>
bool lenientInt(element e, I& out) {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
  switch (e.type()) {
    case element_type::INT64:
      if (e.get_int64().get(i)) return false;
      // Wraps without an error when the column is narrower: 300 in a uint8 column becomes 44.
      out = I(i);
      return true;
    case element_type::UINT64:
      if (e.get_uint64().get(u)) return false;
      out = I(u);
      return true;
    case element_type::DOUBLE:
      if (e.get_double().get(d) || !std::isfinite(d)) return false;
      d = std::trunc(d);
      // The upper bound is exclusive because 2^63 does not fit int64, and casting a double out of
      // range is undefined. Values from 2^63 to below 2^64 go through uint64 instead.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = I(int64_t(d));
        return true;
      }
      if (d >= 0 && d < 18446744073709551616.0) {
        out = I(uint64_t(d));
        return true;
      }
      return false;
    case element_type::STRING:
      if (e.get_string().get(s)) return false;
      if (internal::ParseInt64(s, i)) {
        out = I(i);
        return true;
      }
      // Reached for strings that ParseInt64 rejects, such as integers above the int64 range.
      if (internal::ParseUint64(s, u)) {
        out = I(u);
        return true;
      }
      return false;
    default:
      return false;
  }
}

Result<Time> timeFromMillis(int64_t ms) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000;
  // The limit is 9223372036854 ms, the largest count whose product with 10^6 still fits int64.
  if (ms > kLimit || ms < -kLimit) return Unexpected(NewError("error reading time"));
  return Time(std::chrono::nanoseconds(ms * 1'000'000));
}

// Reads one cell of a column whose storage is S. `first` selects the lenient rules of the
// first field.
template <class S>
Result<std::optional<S>> readCell(element e, FieldType type, bool first) {
  if (e.is_null()) {
    // type is compared with its nullability included, so a nullable int64 first field does accept
    // null.
    if (first && type == FieldType::Int64) {
      return Unexpected(NewError("cannot read null into the non-nullable int64 field"));
    }
    // An empty optional means null; readColumn turns it into a null cell, or into the zero value
    // in a plain column.
    return std::optional<S>();
  }
  const FieldType base = NonNullableType(type);
  if constexpr (std::is_same_v<S, RawMessage>) {
    return std::optional<S>(RawMessage{internal::Raw(e)});
  } else if constexpr (std::is_same_v<S, std::string>) {
    std::string_view s;
    if (!e.get_string().get(s)) return std::optional<S>(std::string(s));
    // A first field of strings also takes other JSON values as text: true becomes "true", numbers
    // are formatted, and arrays and objects keep their raw JSON.
    if (!first)
      return Unexpected(NewError(fmt::format("expected a string, got {}", goTypeName(e))));
    switch (e.type()) {
      case element_type::BOOL:
        return std::optional<S>(std::string(bool(e) ? "true" : "false"));
      case element_type::INT64:
      case element_type::UINT64:
      case element_type::DOUBLE:
        return std::optional<S>(FormatFloatG(double(e)));
      default:
        return std::optional<S>(internal::Raw(e));
    }
  } else if constexpr (std::is_same_v<S, Time>) {
    int64_t ms = 0;
    double d = 0;
    if (e.get_int64().get(ms)) {
      // The first field may hold fractional milliseconds, which are truncated: 1.5 becomes 1. The
      // 9.2e15 bound keeps the cast to int64 defined, and timeFromMillis then applies the tighter
      // range.
      if (!first || e.get_double().get(d) || !std::isfinite(d) || std::fabs(d) >= 9.2e15) {
        return Unexpected(NewError("error reading time"));
      }
      ms = int64_t(std::trunc(d));
    }
    auto t = timeFromMillis(ms);
    if (!t) return Unexpected(t.error());
    return std::optional<S>(*t);
  } else if constexpr (std::is_same_v<S, double> || std::is_same_v<S, float>) {
    double d = 0;
    if (e.is_number() && !e.get_double().get(d)) return std::optional<S>(S(d));
    std::string_view s;
    // A number inside a string, such as "1.5", is accepted in the first field alone.
    if (first && !e.get_string().get(s)) {
      auto v = internal::ParseFloat64(s);
      if (v) return std::optional<S>(S(*v));
    }
    if (!first)
      return Unexpected(NewError(fmt::format("expected a number, got {}", goTypeName(e))));
    return Unexpected(
        NewError(fmt::format("unable to convert float64 in json [{}]", goTypeName(e))));
  } else {
    // bools are stored as uint8_t, like the uint8 kind: tell them apart by the field type
    if (base == FieldType::Bool) {
      bool b = false;
      if (e.get_bool().get(b)) {
        // Here first changes the wording of the error, not what is accepted.
        return Unexpected(
            NewError(first ? fmt::format("unable to convert bool in json [{}]", goTypeName(e))
                           : fmt::format("expected a boolean, got {}", goTypeName(e))));
      }
      return std::optional<S>(fromInt<S>(IntOf<S>(b)));
    }
    using I = IntOf<S>;
    I v{};
    // An int32 column takes 1.7 as 1 when it is the first field and rejects it anywhere else. An
    // int64 column is strict in both places.
    if (!first || base == FieldType::Int64) {
      if (!strictInt(e, v)) {
        return Unexpected(NewError(fmt::format("expected an integer in the range of {}, got {}",
                                               ItemTypeString(base), internal::Raw(e))));
      }
      return std::optional<S>(fromInt<S>(v));
    }
    // Handled apart from lenientInt, which would wrap -1 to the largest uint64; here negative
    // numbers are errors.
    if (base == FieldType::Uint64) {
      std::string_view s;
      if (!e.get_string().get(s)) {
        uint64_t u = 0;
        if (!internal::ParseUint64(s, u)) return Unexpected(NewError("cannot parse string"));
        return std::optional<S>(fromInt<S>(I(u)));
      }
      uint64_t u = 0;
      double d = 0;
      if (!e.get_uint64().get(u)) return std::optional<S>(fromInt<S>(I(u)));
      // Reached for numbers that are not plain unsigned integers: 2.9 gives 2, and the bounds keep
      // the cast defined.
      if (!e.get_double().get(d) && d >= 0 && d < 18446744073709551616.0) {
        return std::optional<S>(fromInt<S>(I(uint64_t(d))));
      }
      return Unexpected(
          NewError(fmt::format("unable to convert uint64 in json [{}]", goTypeName(e))));
    }
    if (!lenientInt(e, v)) {
      return Unexpected(
          NewError(fmt::format("unable to convert int64 in json [{}]", goTypeName(e))));
    }
    return std::optional<S>(fromInt<S>(v));
  }
}

template <class Col>
Status readColumn(array values, Col& col, bool first) {
  using S = typename Col::Stored;
  constexpr bool kNullable = requires {
    col.Validity();
  };
  col.Reserve(values.size());
  for (element e : values) {
    auto cell = readCell<S>(e, Col::kType, first);
    if (!cell) return Unexpected(cell.error());
    col.Resize(col.Len() + 1);  // a null, or the zero value of a plain kind
    if (*cell) {
      col.MutableValues().back() = std::move(**cell);
      // New cells start as null, so validity is set only when a value was read.
      if constexpr (kNullable) col.MutableValidity().back() = 1;
    }
  }
  return Ok();
}

// Holds a "nanos" entry met before the values it applies to. The element refers to the parser's
// document, so it stays usable while that parser lives.
struct PendingNanos {
  bool present = false;
  element value;
};

Status applyEntities(element e, Frame& frame) {
  array entries;
  if (e.get_array().get(entries)) return Unexpected(NewError("entities: expected a JSON array"));
  size_t i = 0;
  for (element entry : entries) {
    // Counted before the null test, because each entry, null or not, stands for one field.
    const size_t field = i++;
    if (entry.is_null()) continue;
    if (field >= frame.fields.size())
      return Unexpected(NewError("entities: more entries than fields"));
    Field& f = frame.fields[field];
    if (!IsFloat(f.Type())) {
      return Unexpected(NewError(fmt::format("entities: field {} is not a float field", field)));
    }
    object o;
    if (entry.get_object().get(o)) return Unexpected(NewError("entities: expected a JSON object"));
    for (auto [key, rows] : o) {
      // Keys other than "Inf" and "NegInf" are treated as NaN.
      const double v = key == "Inf"      ? std::numeric_limits<double>::infinity()
                       : key == "NegInf" ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::quiet_NaN();
      array list;
      if (rows.get_array().get(list))
        return Unexpected(NewError("entities: expected an array of rows"));
      for (element r : list) {
        uint64_t row = 0;
        // Negative and fractional row numbers fail get_uint64, and the length test stops rows past
        // the end before Set is called.
        if (r.get_uint64().get(row) || row >= f.Len()) {
          return Unexpected(NewError(
              fmt::format("entities: row {} out of range for field {}", internal::Raw(r), field)));
        }
        // The cell is built at the field's own width, so a float32 column receives a float.
        if (NonNullableType(f.Type()) == FieldType::Float32) {
          f.Set(size_t(row), Cell(float(v)));
        } else {
          f.Set(size_t(row), Cell(v));
        }
      }
    }
  }
  return Ok();
}

Status applyNanos(element e, Frame& frame) {
  array entries;
  if (e.get_array().get(entries)) return Unexpected(NewError("nanos: expected a JSON array"));
  size_t i = 0;
  for (element entry : entries) {
    const size_t field = i++;
    if (entry.is_null()) continue;
    if (field >= frame.fields.size())
      return Unexpected(NewError("nanos: more entries than fields"));
    Field& f = frame.fields[field];
    if (!IsTime(f.Type())) {
      return Unexpected(NewError(fmt::format("nanos: field {} is not a time field", field)));
    }
    array list;
    if (entry.get_array().get(list)) return Unexpected(NewError("nanos: expected an array"));
    // Works on the column's storage directly; valid stays null for a plain column, which the loop
    // takes to mean that each row has a value.
    Time* times = nullptr;
    const uint8_t* valid = nullptr;
    if (f.Nullable()) {
      times = f.NullableValues<Time>().MutableValues().data();
      valid = f.NullableValues<Time>().Validity().data();
    } else {
      times = f.Values<Time>().MutableValues().data();
    }
    size_t row = 0;
    for (element n : list) {
      int64_t add = 0;
      // A list longer than the column is an error, while a shorter one leaves the remaining rows
      // at whole milliseconds.
      if (row >= f.Len() || n.get_int64().get(add)) {
        return Unexpected(
            NewError(fmt::format("nanos: bad entry for row {} of field {}", row, field)));
      }
      // A null row ignores its entry, but the entry must still be an integer and still counts as a
      // row.
      if (valid == nullptr || valid[row]) {
        int64_t ns = times[row].time_since_epoch().count();
        // The builtin returns true on overflow, so times near the end of the range are refused
        // instead of wrapping.
        if (__builtin_add_overflow(ns, add, &ns)) {
          return Unexpected(
              NewError(fmt::format("nanos: row {} of field {} overflows", row, field)));
        }
        times[row] = Time(std::chrono::nanoseconds(ns));
      }
      ++row;
    }
  }
  return Ok();
}

Status readData(element e, Frame& frame) {
  object o;
  if (e.get_object().get(o)) return Unexpected(NewError("data: expected a JSON object"));
  bool values_read = false;
  PendingNanos pending;
  for (auto [key, value] : o) {
    if (key == "values") {
      array columns;
      if (value.get_array().get(columns))
        return Unexpected(NewError("values: expected a JSON array"));
      size_t i = 0;
      size_t rows = 0;
      for (element column : columns) {
        if (i >= frame.fields.size()) {
          return Unexpected(
              NewError(fmt::format("values: more arrays than the {} fields", frame.fields.size())));
        }
        array cells;
        if (column.get_array().get(cells)) return Unexpected(NewError("expected array"));
        const size_t n = cells.size();
        // The first array sets the row count. A shorter one later is reported as "expected array"
        // and a longer one as "expected close array".
        if (i == 0) {
          rows = n;
        } else if (n < rows) {
          return Unexpected(NewError("expected array"));
        } else if (n > rows) {
          return Unexpected(NewError("expected close array"));
        }
        Field& f = frame.fields[i];
        // Clears the column so that a repeated "values" key replaces cells instead of appending to
        // them.
        f.Clear();
        auto st =
            VisitColumn(f.vector(), [&](auto& col) { return readColumn(cells, col, i == 0); });
        if (!st) return st;
        ++i;
      }
      // Too many arrays are caught inside the loop; this catches too few.
      if (i != frame.fields.size()) {
        return Unexpected(
            NewError(fmt::format("values: {} arrays for {} fields", i, frame.fields.size())));
      }
      values_read = true;
      // Applies nanos that came earlier in the text, now that the times they add to exist.
      if (pending.present) {
        if (auto st = applyNanos(pending.value, frame); !st) return st;
        pending.present = false;
      }
    } else if (key == "entities") {
      // Tested before the null check, so even a null "entities" must follow the values.
      if (!values_read) return Unexpected(NewError("entities must follow values"));
      if (value.is_null()) continue;
      if (auto st = applyEntities(value, frame); !st) return st;
    } else if (key == "nanos") {
      if (value.is_null()) continue;
      if (!values_read) {
        // Kept for later instead of refused, so nanos may stand on either side of values.
        pending = {true, value};
        continue;
      }
      if (auto st = applyNanos(value, frame); !st) return st;
    } else {
      return Unexpected(unexpectedField(key));
    }
  }
  if (pending.present) return Unexpected(NewError("nanos without values"));
  return Ok();
}

}  // namespace

namespace internal {

Status ReadFrame(element e, Frame& frame) {
  object o;
  if (e.get_object().get(o)) return Unexpected(NewError("frame: expected a JSON object"));
  bool fields_read = false;
  for (auto [key, value] : o) {
    if (key == "schema") {
      if (auto st = readSchema(value, frame, fields_read); !st) return st;
    } else if (key == "data") {
      // Without the schema's fields the column types are unknown. A frame with a schema but no
      // data is accepted and has zero rows.
      if (!fields_read) {
        return Unexpected(NewError("fields is nil, malformed key order or frame without schema"));
      }
      if (auto st = readData(value, frame); !st) return st;
    } else {
      return Unexpected(unexpectedField(key));
    }
  }
  return Ok();
}

}  // namespace internal

// Does not reset frame first: a name, refId or meta missing from the text keeps its old value. The
// parser is declared before root because elements point into its document.
Status UnmarshalJSON(std::string_view json, Frame& frame) {
  simdjson::dom::parser parser;
  auto root = internal::Parse(parser, json);
  if (!root) return Unexpected(root.error());
  return internal::ReadFrame(*root, frame);
}

Status UnmarshalJSON(std::string_view json, Frames& frames) {
  simdjson::dom::parser parser;
  auto root = internal::Parse(parser, json);
  if (!root) return Unexpected(root.error());
  array list;
  if (root->get_array().get(list)) return Unexpected(NewError("frames: expected a JSON array"));
  for (element e : list) {
    auto frame = std::make_shared<Frame>();
    if (auto st = internal::ReadFrame(e, *frame); !st) return st;
    // Appends to what frames already holds. If a later entry fails, the frames read before it stay
    // in the list.
    frames.push_back(std::move(frame));
  }
  return Ok();
}

}  // namespace cv::data
