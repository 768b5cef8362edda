// The streaming script splitter and the two light scanners that share its
// quote and comment rules (placeholder rewriting and blank removal).
//
// The scanner works on bytes: every character that matters to SQL syntax is
// ASCII, and statement text keeps the input's bytes exactly, valid UTF-8 or
// not. Memory holds the statement being gathered and one read buffer.
#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define TOLVAN_WIDE_LANE 1
#endif

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/splitter_internal.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlutil {

namespace {

thread_local bool byteByByte = false;
thread_local bool narrowLane = false;

constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kReadLead = 16;     // readable bytes before the data in the read buffer
constexpr size_t kReadPadding = 64;  // readable bytes after the data in the read buffer
constexpr size_t kMaxWord = 256;  // longer words match no keyword or routine name
// A larger buffer is released after its statement. Dump tools write
// statements of up to about 1 MiB, whose buffer (grown by doubling, with a
// read buffer's room for the bulk copies) ends at 2 MiB: kept, it is not
// grown again from the start for each.
constexpr size_t kKeepTextCapacity = 2 << 20;

inline bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsQuoteChar(unsigned char c) { return c == '\'' || c == '"' || c == '`'; }
inline bool IsIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
inline bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }
inline char LowerAscii(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Bytes that, outside quotes and comments, only join the current word: no
// rule of the scanner looks at them. "(" counts only while no block is open.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0; c < 256; c++) plain[c] = c > ' ' && c != 0x7f;
    for (unsigned char c : std::string_view("'\"`;-#/*\\$")) plain[c] = false;
  }
};
constexpr PlainTable kPlain;

// Punctuation that ends a word wherever it stands, so that a keyword touching
// it is still that keyword: END, END) END+1 (CASE. Not ".", "@", ":", "$" and
// "#", which are parts of names and variables.
struct WordBreakTable {
  bool brk[256] = {};
  constexpr WordBreakTable() {
    for (unsigned char c : std::string_view("(),+-*/|=<>!~%^&?{}")) brk[c] = true;
  }
};
constexpr WordBreakTable kWordBreak;

// Index of the first byte in p[0, n) that is q, a line feed, or (with esc) a
// backslash; n when there is none. Quoted values are most of a dump's bytes.
size_t FindQuoteStop(const char* p, size_t n, char q, bool esc) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i vq = _mm_set1_epi8(q), vn = _mm_set1_epi8('\n'), vb = _mm_set1_epi8(esc ? '\\' : '\n');
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, vq), _mm_cmpeq_epi8(x, vn)), _mm_cmpeq_epi8(x, vb));
    if (int mask = _mm_movemask_epi8(m)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; i++)
    if (p[i] == q || p[i] == '\n' || (esc && p[i] == '\\')) return i;
  return n;
}

// Index of the first byte in p[0, n) that is not plain (kPlain); "(" is
// plain only with parenPlain, "[" and "]" only without brackets.
size_t FindPlainStop(const char* p, size_t n, bool parenPlain, bool brackets) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i specials[] = {_mm_set1_epi8('\''), _mm_set1_epi8('"'), _mm_set1_epi8('`'), _mm_set1_epi8(';'),
                              _mm_set1_epi8('-'),  _mm_set1_epi8('#'), _mm_set1_epi8('/'), _mm_set1_epi8('*'),
                              _mm_set1_epi8('\\'), _mm_set1_epi8('$'), _mm_set1_epi8(0x7f)};
  const __m128i paren = _mm_set1_epi8(parenPlain ? 0x7f : '(');
  const __m128i open = _mm_set1_epi8(brackets ? '[' : 0x7f), close = _mm_set1_epi8(brackets ? ']' : 0x7f);
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bytes up to the blank: x == max(x, ' ') fails for them, unsigned.
    __m128i m = _mm_cmpeq_epi8(_mm_max_epu8(x, space), space);
    for (const __m128i& s : specials) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, s));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, paren));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, open), _mm_cmpeq_epi8(x, close)));
    if (int mask = _mm_movemask_epi8(m)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (!kPlain.plain[c] || (c == '(' && !parenPlain) || (brackets && (c == '[' || c == ']'))) return i;
  }
  return n;
}

// The quoted-values lane. A dump's INSERT statements are rows of single-
// quoted values separated by unquoted numbers and punctuation, and nearly
// none of those bytes matters to the scanner's rules. The lane takes them 64
// bytes at a time: masks of quotes and backslashes give the escaped
// characters and the bytes inside quotes (a prefix XOR of the unescaped
// quotes), and it stops before the first byte outside quotes that a rule
// could look at. What it takes has the same effect as the per-character
// rules; its tests compare both on random scripts.

constexpr size_t kLaneBlock = 64;
constexpr size_t kNoPos = static_cast<size_t>(-1);

// Bit i stands for byte i of a 64-byte block.
struct BlockMasks {
  uint64_t quote = 0;      // '
  uint64_t backslash = 0;  // with backslash escapes only
  // Bytes that, outside quotes, need the per-character rules; a superset:
  // everything below '%' (blanks, control characters, '"', '#', '$'), bytes
  // from 0x80, ';' and '/' (with '+' and '?', which share the test), '`',
  // the second '-' of "--", '(' when it may matter, and '\' (from the
  // backslash mask where there is one).
  uint64_t special = 0;
  uint64_t afterE = 0;  // a quote right after e or E; without backslash escapes only
  // Where '(' is plain: line breaks, ')' and ',', and '(', for the rows of
  // a dump that writes one to a line.
  uint64_t newline = 0, punct = 0, paren = 0;
};

// Counts line breaks a block at a time.
class LineCounter {
 public:
#if defined(__SSE2__)
  // From a block's four compares with '\n' (-1 where one is).
  void AddBlock(__m128i a, __m128i b, __m128i c, __m128i d) {
    acc_ = _mm_sub_epi8(acc_, _mm_add_epi8(_mm_add_epi8(a, b), _mm_add_epi8(c, d)));
    if (++blocks_ == 63) Flush();  // each byte lane gains at most 4 a block
  }
#endif
  void Add(const char* p, size_t n) { total_ += static_cast<uint64_t>(std::count(p, p + n, '\n')); }
  void Remove(const char* p, size_t n) { total_ -= static_cast<uint64_t>(std::count(p, p + n, '\n')); }
  uint64_t Total() {
#if defined(__SSE2__)
    Flush();
#endif
    return total_;
  }

 private:
#if defined(__SSE2__)
  void Flush() {
    __m128i sums = _mm_sad_epu8(acc_, _mm_setzero_si128());
    total_ += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
              static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    acc_ = _mm_setzero_si128();
    blocks_ = 0;
  }
  __m128i acc_ = _mm_setzero_si128();
  int blocks_ = 0;
#endif
  uint64_t total_ = 0;
};

// Classifies p[0, 64), copies it to out[0, 64) and counts its line breaks.
// Needs p[-1] readable too; bytes past the data only give bits that the
// caller masks off, and line breaks that it takes back.
template <bool kEsc, bool kParen>
inline BlockMasks ClassifyBlock(const char* p, char* out, LineCounter& lines) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('\''), backslash = _mm_set1_epi8('\\'), belowPercent = _mm_set1_epi8('%'),
                bits14 = _mm_set1_epi8(0x14), question = _mm_set1_epi8('?'), backtick = _mm_set1_epi8('`'),
                minus = _mm_set1_epi8('-'), paren = _mm_set1_epi8('('), lowerE = _mm_set1_epi8('e'),
                caseBit = _mm_set1_epi8(0x20), newline = _mm_set1_epi8('\n'), closeParen = _mm_set1_epi8(')'),
                comma = _mm_set1_epi8(',');
  auto bits = [](__m128i v, int k) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << (16 * k);
  };
  __m128i nl[4];
  auto one = [&](int k) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), x);
    nl[k] = _mm_cmpeq_epi8(x, newline);
    __m128i isQuote = _mm_cmpeq_epi8(x, quote);
    // Signed: bytes from 0x80 count as below '%'.
    __m128i sp = _mm_or_si128(_mm_cmplt_epi8(x, belowPercent), _mm_cmpeq_epi8(x, backtick));
    // x | 0x14 is '?' for '+', '/', ';' and '?' alone.
    __m128i sp2 = _mm_cmpeq_epi8(_mm_or_si128(x, bits14), question);
    sp = _mm_or_si128(sp, _mm_and_si128(_mm_cmpeq_epi8(x, minus), _mm_cmpeq_epi8(prev, minus)));
    if constexpr (kParen) {
      sp2 = _mm_or_si128(sp2, _mm_cmpeq_epi8(x, paren));
    } else {
      m.newline |= bits(nl[k], k);
      m.punct |= bits(_mm_or_si128(_mm_cmpeq_epi8(x, closeParen), _mm_cmpeq_epi8(x, comma)), k);
      m.paren |= bits(_mm_cmpeq_epi8(x, paren), k);
    }
    m.quote |= bits(isQuote, k);
    if constexpr (kEsc) {
      m.backslash |= bits(_mm_cmpeq_epi8(x, backslash), k);
    } else {
      sp2 = _mm_or_si128(sp2, _mm_cmpeq_epi8(x, backslash));
      m.afterE |= bits(_mm_and_si128(isQuote, _mm_cmpeq_epi8(_mm_or_si128(prev, caseBit), lowerE)), k);
    }
    m.special |= bits(_mm_or_si128(sp, sp2), k);
  };
  one(0);
  one(1);
  one(2);
  one(3);
  lines.AddBlock(nl[0], nl[1], nl[2], nl[3]);
#else
  std::memcpy(out, p, kLaneBlock);
  lines.Add(p, kLaneBlock);
  for (size_t i = 0; i < kLaneBlock; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]), prev = static_cast<unsigned char>(p[i - 1]);
    uint64_t bit = uint64_t{1} << i;
    if (c == '\'') m.quote |= bit;
    if (c == '\\') (kEsc ? m.backslash : m.special) |= bit;
    if (!kEsc && c == '\'' && (prev | 0x20) == 'e') m.afterE |= bit;
    if (c < '%' || c >= 0x80 || (c | 0x14) == '?' || c == '`' || (kParen && c == '(') || (c == '-' && prev == '-'))
      m.special |= bit;
    if (!kParen) {
      if (c == '\n') m.newline |= bit;
      if (c == ')' || c == ',') m.punct |= bit;
      if (c == '(') m.paren |= bit;
    }
  }
#endif
  return m;
}

// Bit i: the XOR of bits 0 to i.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The lane's block classifier and line counter for any x86-64 or other
// processor: 16-byte vectors where there are any.
struct NarrowLane {
  using Lines = LineCounter;
  template <bool kEsc, bool kParen>
  static BlockMasks Classify(const char* p, char* out, Lines& lines) {
    return ClassifyBlock<kEsc, kParen>(p, out, lines);
  }
  static uint64_t PrefixXor(uint64_t x) { return tolvan::sqlutil::PrefixXor(x); }
};

#if defined(TOLVAN_WIDE_LANE)
#define TOLVAN_WIDE_TARGET "avx512f,avx512bw,popcnt,pclmul"

// The same classification a whole 64-byte block at a time, into masks
// directly, where the processor has 512-bit byte compares: the narrow
// classifier's instructions are most of a dump's scanning time.
struct WideLane {
  class Lines {
   public:
    void AddMask(uint64_t m) { total_ += static_cast<uint64_t>(__builtin_popcountll(m)); }
    void Remove(const char* p, size_t n) { total_ -= static_cast<uint64_t>(std::count(p, p + n, '\n')); }
    uint64_t Total() const { return total_; }

   private:
    uint64_t total_ = 0;
  };
  [[gnu::target(TOLVAN_WIDE_TARGET), gnu::always_inline]] static uint64_t eq(__m512i v, char c) {
    return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
  }
  template <bool kEsc, bool kParen>
  [[gnu::target(TOLVAN_WIDE_TARGET)]] static BlockMasks Classify(const char* p, char* out, Lines& lines) {
    __m512i x = _mm512_loadu_si512(p);
    __m512i prev = _mm512_loadu_si512(p - 1);
    _mm512_storeu_si512(out, x);
    BlockMasks m;
    m.quote = eq(x, '\'');
    // Signed: bytes from 0x80 count as below '%'. x | 0x14 is '?' for '+', '/', ';' and '?' alone.
    uint64_t sp = _mm512_cmplt_epi8_mask(x, _mm512_set1_epi8('%')) | eq(x, '`') |
                  eq(_mm512_or_si512(x, _mm512_set1_epi8(0x14)), '?') | (eq(x, '-') & eq(prev, '-'));
    if constexpr (kParen) {
      sp |= eq(x, '(');
    } else {
      m.newline = eq(x, '\n');
      m.punct = eq(x, ')') | eq(x, ',');
      m.paren = eq(x, '(');
    }
    if constexpr (kEsc) {
      m.backslash = eq(x, '\\');
    } else {
      sp |= eq(x, '\\');
      m.afterE = m.quote & eq(_mm512_or_si512(prev, _mm512_set1_epi8(0x20)), 'e');
    }
    m.special = sp;
    lines.AddMask(kParen ? eq(x, '\n') : m.newline);
    return m;
  }
  // A carry-less multiply by all ones.
  [[gnu::target(TOLVAN_WIDE_TARGET)]] static uint64_t PrefixXor(uint64_t x) {
    __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
  }
};

// Whether the processor and the system have the wide lane's instructions.
const bool kWideLane = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                       __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("popcnt");
#endif

inline int HighestBit(uint64_t x) { return 63 - __builtin_clzll(x); }

// The bytes that follow an odd run of backslashes, which are literal. carry
// is 1 when the run before the block was odd, and becomes the same for the
// next block.
inline uint64_t EscapedBytes(uint64_t backslash, uint64_t& carry) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;  // bits at even positions
  uint64_t starts = backslash & ~(backslash << 1);
  uint64_t evenStartMask = kEven ^ carry;  // a run begun in the block before keeps its parity
  uint64_t evenStarts = starts & evenStartMask;
  uint64_t oddStarts = starts & ~evenStartMask;
  uint64_t evenEnds = (backslash + evenStarts) & ~backslash;
  uint64_t oddCarries;
  bool overflow = __builtin_add_overflow(backslash, oddStarts, &oddCarries);
  uint64_t oddEnds = (oddCarries | carry) & ~backslash;
  carry = overflow ? 1 : 0;
  // A run that starts at an even position is odd when it ends at an odd one.
  return (evenEnds & ~kEven) | (oddEnds & kEven);
}

struct LaneResult {
  size_t end;       // bytes [start, end) were taken
  size_t lastOpen;  // the last quote that opened after unquoted text (not a doubled quote); kNoPos if none
  uint64_t lines;   // line breaks taken
  bool inQuote;     // the end is inside a quote
  bool escaped;     // and the byte at the end is literal
};

// One block as the lane reads it.
struct LaneBlock {
  uint64_t inside;   // opening quotes and quoted bytes
  uint64_t quotes;   // quote characters that open or close
  uint64_t literal;  // bytes after an odd run of backslashes
  uint64_t starts;   // quotes that open after unquoted text
  uint64_t bad;      // bytes outside quotes that need the per-character rules
};

// Scans data[start, n) from a single quote or from inside one. It takes
// whole quoted texts and the unquoted runs between them, and ends after the
// last quote character or quoted byte before anything that needs the
// per-character rules, or at n. justClosed: a quote closed right before
// start, so a quote at start doubles it. The bytes scanned are copied to
// out, which has room for n - start + 64 of them.
template <class Simd, bool kEsc, bool kParen>
LaneResult ScanLane(const char* data, size_t start, size_t n, bool inQuote, bool escaped, bool justClosed,
                    char* out) {
  uint64_t quoteCarry = inQuote ? ~uint64_t{0} : 0;  // all ones while a quote is open
  uint64_t escapeCarry = escaped ? 1 : 0;
  uint64_t closeCarry = justClosed ? 1 : 0;
  uint64_t unknownPrev = 1;  // the byte before the first block is not the lane's
  typename Simd::Lines lines;
  auto read = [&](size_t base, uint64_t valid) {
    BlockMasks m = Simd::template Classify<kEsc, kParen>(data + base, out + (base - start), lines);
    LaneBlock b;
    // Masked, so that whether the byte at n is literal does not depend on what lies past the data.
    b.literal = kEsc ? EscapedBytes(m.backslash & valid, escapeCarry) : 0;
    b.quotes = m.quote & ~b.literal;
    b.inside = Simd::PrefixXor(b.quotes) ^ quoteCarry;
    uint64_t opens = b.quotes & b.inside, closes = b.quotes & ~b.inside;
    b.starts = opens & ~((closes << 1) | closeCarry);
    uint64_t special = m.special;
    if constexpr (!kParen) {
      // A line break between rows, "'x'),\n(": after a closing quote and
      // nothing but ")" and "," (so no word ends at the break), before "(",
      // in one block. The rules give it no effect beyond its line.
      uint64_t runs = (closes << 1) & m.punct;
      uint64_t after = (((m.punct + runs) & ~m.punct) | (closes << 1)) & ~m.punct;
      special &= ~(m.newline & after & (m.paren >> 1));
    }
    b.bad = (special | m.backslash) & ~b.inside;
    if (!kEsc) b.bad |= m.afterE & opens & ~unknownPrev;  // E'...' has escapes
    b.bad &= valid;
    quoteCarry = 0 - (b.inside >> 63);
    closeCarry = closes >> 63;
    unknownPrev = 0;
    return b;
  };
  // Of the last block that held something to take, and of the last that
  // opened a quote after unquoted text.
  uint64_t lastInside = 0, lastQuotes = 0, lastLiteral = 0, lastStarts = 0;
  size_t lastBase = 0, startsBase = 0;
  size_t base = start;
  LaneBlock b{};
  for (; n - base > kLaneBlock; base += kLaneBlock) {
    b = read(base, ~uint64_t{0});
    if (b.bad) break;
    // A whole block with nothing to stop at.
    if (b.starts) {
      lastStarts = b.starts;
      startsBase = base;
    }
    if (b.inside | b.quotes) {
      lastInside = b.inside;
      lastQuotes = b.quotes;
      lastLiteral = b.literal;
      lastBase = base;
    }
  }
  // The block that ends the lane: up to its first bad byte, or to n.
  uint64_t valid = ~uint64_t{0};
  if (!b.bad) {
    size_t avail = n - base;
    valid = avail >= kLaneBlock ? ~uint64_t{0} : (uint64_t{1} << avail) - 1;
    b = read(base, valid);
  }
  uint64_t ok = b.bad ? (b.bad & (0 - b.bad)) - 1 : valid;
  if (uint64_t starts = b.starts & ok) {
    lastStarts = starts;
    startsBase = base;
  }
  if (uint64_t events = (b.inside | b.quotes) & ok) {
    lastInside = b.inside & ok;
    lastQuotes = events;  // only their highest bit is read
    lastLiteral = b.literal;
    lastBase = base;
  }
  // The lane starts at a quote or inside one, so some block held something.
  int top = HighestBit(lastInside | lastQuotes);
  LaneResult r;
  r.end = lastBase + static_cast<size_t>(top) + 1;
  r.lastOpen = lastStarts ? startsBase + static_cast<size_t>(HighestBit(lastStarts)) : kNoPos;
  // Every block read counted all its bytes; those past the end go back.
  lines.Remove(data + r.end, base + kLaneBlock - r.end);
  r.lines = lines.Total();
  r.inQuote = (lastInside >> top) & 1;
  // A block before the last one that ends inside a quote would have made the
  // next block's first byte quoted: the carry is the last block's.
  r.escaped = kEsc && r.inQuote && (top == 63 ? escapeCarry != 0 : ((lastLiteral >> (top + 1)) & 1) != 0);
  return r;
}

template <class Simd>
LaneResult ScanLaneOf(bool esc, bool paren, const char* data, size_t start, size_t n, bool inQuote, bool escaped,
                      bool justClosed, char* out) {
  return esc ? (paren ? ScanLane<Simd, true, true>(data, start, n, inQuote, escaped, justClosed, out)
                      : ScanLane<Simd, true, false>(data, start, n, inQuote, escaped, justClosed, out))
             : (paren ? ScanLane<Simd, false, true>(data, start, n, inQuote, escaped, justClosed, out)
                      : ScanLane<Simd, false, false>(data, start, n, inQuote, escaped, justClosed, out));
}

#if defined(TOLVAN_WIDE_LANE)
// Flattened, so that the wide classifier is inlined into the lane it runs in.
[[gnu::target(TOLVAN_WIDE_TARGET), gnu::flatten]] LaneResult WideScanLane(bool esc, bool paren, const char* data,
                                                                          size_t start, size_t n, bool inQuote,
                                                                          bool escaped, bool justClosed, char* out) {
  return ScanLaneOf<WideLane>(esc, paren, data, start, n, inQuote, escaped, justClosed, out);
}
#endif

LaneResult LaneRun(bool esc, bool paren, const char* data, size_t start, size_t n, bool inQuote, bool escaped,
                   bool justClosed, char* out) {
#if defined(TOLVAN_WIDE_LANE)
  if (kWideLane && !narrowLane) return WideScanLane(esc, paren, data, start, n, inQuote, escaped, justClosed, out);
#endif
  return ScanLaneOf<NarrowLane>(esc, paren, data, start, n, inQuote, escaped, justClosed, out);
}

// The statement being gathered: a byte buffer whose appends stay inline in
// the scanner's loop.
class TextBuf {
 public:
  TextBuf() { Reserve(1024); }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  size_t capacity() const { return cap_; }
  char back() const { return p_[n_ - 1]; }
  char operator[](size_t i) const { return p_[i]; }
  std::string_view view() const { return std::string_view(p_.get(), n_); }
  void push_back(char c) {
    if (n_ == cap_) Reserve(cap_ * 2);
    p_[n_++] = c;
  }
  void append(const char* s, size_t k) {
    if (n_ + k > cap_) Reserve(std::max(cap_ * 2, n_ + k));
    std::memcpy(p_.get() + n_, s, k);
    n_ += k;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // A run from the read buffer, which has kReadPadding readable bytes past
  // its end: short runs copy as one fixed-size block.
  void AppendRun(const char* s, size_t k) {
    if (k <= 16 && n_ + 16 <= cap_) {
      std::memcpy(p_.get() + n_, s, 16);
      n_ += k;
      return;
    }
    append(s, k);
  }
  // Room for k more bytes, written straight in and then kept with Grow.
  char* Tail(size_t k) {
    if (n_ + k > cap_) Reserve(std::max(cap_ * 2, n_ + k));
    return p_.get() + n_;
  }
  void Grow(size_t k) { n_ += k; }
  void pop_back() { n_--; }
  void resize(size_t n) { n_ = std::min(n, n_); }  // only ever shrinks
  void clear() { n_ = 0; }
  bool EndsWith(std::string_view s) const { return n_ >= s.size() && view().substr(n_ - s.size()) == s; }
  // Gives a large buffer back once its statement is done.
  void Release(size_t keep) {
    if (cap_ <= keep) return;
    p_.reset();
    cap_ = 0;
    Reserve(1024);
  }

 private:
  void Reserve(size_t cap) {
    if (cap <= cap_) return;
    std::unique_ptr<char[]> p(new char[cap]);
    if (n_) std::memcpy(p.get(), p_.get(), n_);
    p_ = std::move(p);
    cap_ = cap;
  }
  std::unique_ptr<char[]> p_;
  size_t n_ = 0, cap_ = 0;
};

class Scanner {
 public:
  Scanner(const Util& util, const splitIndex& index, const SplitCallback& cb)
      : util_(util),
        cfg_(util.GetSplitConfig()),
        index_(index),
        cb_(cb),
        laneEscapes_(!cfg_.standardConformingStrings && !cfg_.noBackslashEscapes) {}

  // Every byte through the per-character rules: the reference of the bulk paths.
  void FeedByteByByte(const char* data, size_t n) {
    for (size_t i = 0; i < n; i++) Step(static_cast<unsigned char>(data[i]));
  }

  // data has kReadLead readable bytes before it and kReadPadding after it.
  void Feed(const char* data, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (inQuote_) {
        if (laneRest_ == 0 && quoteChar_ == '\'' && quoteEscapes_ == laneEscapes_ && LaneState()) {
          i = Lane(data, i, n, false);
          continue;
        }
        // Quoted values are most of a dump: copy up to the next character
        // that can end the quote, and take that one here.
        if (!escaped_) {
          size_t j = i + FindQuoteStop(data + i, n - i, quoteChar_, quoteEscapes_);
          if (j > i) {
            text_.AppendRun(data + i, j - i);
            Mark(static_cast<unsigned char>(data[j - 1]));
            i = j;
            if (i == n) break;
          }
        }
        unsigned char c = static_cast<unsigned char>(data[i++]);
        if (c == '\n') {
          line_++;
          lineHadNonBlank_ = false;
        } else {
          lineHadNonBlank_ = true;
        }
        QuoteChar(c);
        p_ = c;
        continue;
      }
      bool plain = PlainState();
      i = SkipBulk(data, i, n);
      if (i == n) break;
      if (plain && data[i] == '\'' && LaneState() && (laneRest_ == 0 || --laneRest_ == 0)) {
        bool doubled = closedQuote_ == '\'';
        // A doubled quote keeps the escapes of the text it continues; E'...' has its own.
        if (doubled ? quoteEscapes_ == laneEscapes_ : (laneEscapes_ || !WordIs("e"))) {
          i = Lane(data, i, n, doubled);
          continue;
        }
      }
      unsigned char c = static_cast<unsigned char>(data[i++]);
      if (plain && IsQuote(c) && !(c == '\'' && closedQuote_ == '\'')) {
        // The other half of a dump's values: a quote opening after a plain run.
        closedQuote_ = 0;
        StartQuote(c);
        p_ = c;
        lineHadNonBlank_ = true;
        continue;
      }
      Step(c);
    }
  }

  void Finish() {
    if (dashPending_) {
      // "--" at the end of input is a comment.
      dashPending_ = false;
      if (text_.EndsWith("--")) text_.resize(text_.size() - 2);
      EndWordNoLookup();
      comment_ = kLine;
    }
    if (delimAwait_) {
      FinishDelimiter();
    } else if (comment_ == kNone && !inQuote_ && !inVersion_ && !inDollar_ && HasWord()) {
      if (!delim_.empty()) {
        ResetWord();
      } else {
        WordEnd('\n');  // a last word ends at the end of input (GO, REM)
      }
    }
    CheckForceEnd();
    if (comment_ == kBlock && blockOpen_ > 0 && !text_.empty()) text_.pop_back();
    Emit();
  }

 private:
  enum Comment { kNone, kLine, kBlock };
  static constexpr size_t kNoWord = static_cast<size_t>(-1);
  static constexpr size_t kMaxPrevWord = 64;  // longer words never take part in a keyword
  static constexpr int kLaneRest = 8;

  // Skips or copies runs that hold nothing of interest: comments, dollar
  // bodies and the plain runs between quotes, up to the next character a
  // rule looks at or a line break (which Step counts).
  size_t SkipBulk(const char* data, size_t i, size_t n) {
    size_t j = i;
    if (comment_ == kLine) {
      const void* nl = std::memchr(data + i, '\n', n - i);
      j = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : n;
      if (j > i) Mark(static_cast<unsigned char>(data[j - 1]));
    } else if (comment_ == kBlock) {
      if (blockOpen_ == 0 && p_ != '*') {
        while (j < n && data[j] != '*' && data[j] != '\n') j++;
        if (j > i) Mark(static_cast<unsigned char>(data[j - 1]));
      }
    } else if (inDollar_) {
      while (j < n && data[j] != '$' && data[j] != '\n') j++;
      if (j > i) {
        text_.append(data + i, j - i);
        Mark(static_cast<unsigned char>(data[j - 1]));
      }
    } else if (PlainState()) {
      const bool parenPlain = stack_.empty() && !(cur_ && cur_->oracleRoutine);
      j = i + FindPlainStop(data + i, n - i, parenPlain, cfg_.bracketQuotes);
      if (j > i) {
        if (startLine_ == -1) startLine_ = line_;
        StartWordIfNone();
        text_.AppendRun(data + i, j - i);
        slash_ = false;
        closedQuote_ = 0;
        Mark(static_cast<unsigned char>(data[j - 1]));
      }
    }
    return j;
  }

  // The state the quoted-values lane starts from, besides its quote: no
  // comment, body or delimiter section, and a statement under way.
  bool LaneState() const {
    // The lane knows nothing of brackets.
    return !cfg_.bracketQuotes && comment_ == kNone && !inDollar_ && !inVersion_ && !delimAwait_ && delim_.empty() &&
           tagState_ == 0 && !dashPending_ && startLine_ != -1;
  }

  // Runs the lane from data[i] and applies what it took, as the rules for
  // quotes and unquoted runs would have; returns where the scan goes on.
  size_t Lane(const char* data, size_t i, size_t n, bool doubled) {
    // "(" matters while it may close a function-like block or name a routine.
    const bool paren = !stack_.empty() || (cur_ && cur_->oracleRoutine);
    const size_t size0 = text_.size();
    char* out = text_.Tail(n - i + kLaneBlock);
    LaneResult r = LaneRun(laneEscapes_, paren, data, i, n, inQuote_, escaped_, doubled, out);
    // The bytes taken are in the text already; the text grows over them.
    if (r.lastOpen != kNoPos) {
      // Opening a quote ends the word before it: that word becomes the
      // previous word. Later quotes have the same effect on the same state.
      size_t open = r.lastOpen;
      if (open > i) {
        // The word began after the closing quote before it.
        size_t limit = open - i > kMaxPrevWord + 1 ? open - kMaxPrevWord - 1 : i;
        size_t w = open;
        while (w > limit && data[w - 1] != '\'') w--;
        text_.Grow(open - i);
        if (w > limit) {
          wordStart_ = text_.size() - (open - w);
        } else {
          ResetWord();
          prevLen_ = 0;  // too long to be compared with anything
        }
      }
      EndWordNoLookup();
      mustNext_ = slash_ = forcePending_ = false;
      quoteEscapes_ = laneEscapes_;
    }
    text_.Grow(r.end - i - (text_.size() - size0));
    // Short runs (quotes between blanks) cost the lane more than they save:
    // the next few quotes take the per-quote path.
    if (r.end - i < kLaneBlock) laneRest_ = kLaneRest;
    line_ += static_cast<int>(r.lines);
    p_ = static_cast<unsigned char>(data[r.end - 1]);
    lineHadNonBlank_ = p_ != '\n';
    curRepeat_ = false;
    plainRun_ = 0;
    inQuote_ = r.inQuote;
    quoteChar_ = '\'';
    escaped_ = r.escaped;
    // Inside a quote the mark is not read before the quote closes and sets it.
    if (!inQuote_) closedQuote_ = '\'';
    return r.end;
  }

  // Outside quotes, comments, bodies and delimiter sections, in the state
  // where plain runs need nothing but copying.
  bool PlainState() const {
    return comment_ == kNone && !inQuote_ && !inDollar_ && !inVersion_ && !delimAwait_ && delim_.empty() &&
           tagState_ == 0 && !dashPending_;
  }

  // Bookkeeping of a run of characters that held no line break.
  void Mark(unsigned char last) {
    p_ = last;
    lineHadNonBlank_ = true;
  }

  void Step(unsigned char c) {
    pSet_ = false;
    StepInner(c);
    if (!pSet_) p_ = c;
    if (c == '\n') {
      lineHadNonBlank_ = false;
    } else if (!IsBlank(c)) {
      lineHadNonBlank_ = true;
    }
  }

  void SetP(unsigned char p) {
    p_ = p;
    pSet_ = true;
  }

  void QuoteChar(unsigned char c) {
    AppendSpecial(c);
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\' && quoteEscapes_) {
      escaped_ = true;
    } else if (c == static_cast<unsigned char>(quoteChar_)) {
      inQuote_ = false;
      closedQuote_ = quoteChar_;
    }
    curRepeat_ = false;
  }

  void StepInner(unsigned char c) {
    if (c == '\n') line_++;
    if (delimAwait_) return AwaitDelimiter(c);
    if (dashPending_) {
      dashPending_ = false;
      if (c <= ' ' || c == 0x7f) return DashComment(c);
    }

    if (comment_ == kLine) {
      if (c == '\n') {
        EndComment();
        CheckForceEnd();
      }
      return;
    }
    if (comment_ == kBlock) return BlockCommentStep(c);
    if (inQuote_) return QuoteChar(c);
    if (inVersion_) {
      // The server reads an executable comment's text as SQL, comments
      // included, and the command-line client strips those comments: so
      // does the splitter, keeping the executable comment open around them.
      if (c == '-' && p_ == '-') {
        AppendSpecial(c);
        dashPending_ = true;
        return;
      }
      if (c == '#' && cfg_.allowCommentSign) return void(comment_ = kLine);
      if (c == '*' && p_ == '/') {
        text_.pop_back();
        comment_ = kBlock;
        blockOpen_ = 0;
        SetP(0);
        return;
      }
      AppendSpecial(c);
      if (IsQuoteChar(c)) {
        OpenQuote(c, QuoteEscapes(c, false));
      } else if (c == '/' && p_ == '*') {
        inVersion_ = false;
        SetP(' ');
      }
      return;
    }
    if (inDollar_) {
      AppendSpecial(c);
      const std::string& tag = dollarTag_;
      if (c == '$' && text_.size() >= dollarBodyStart_ + tag.size() &&
          text_.EndsWith(tag)) {
        inDollar_ = false;
        ResetWord();
        SetP(' ');
      }
      return;
    }

    // A single quote right after a closed single-quoted text: a doubled quote.
    char justClosed = closedQuote_;
    closedQuote_ = 0;
    if (c == '\'' && justClosed == '\'') {
      AppendSpecial(c);
      inQuote_ = true;
      quoteChar_ = '\'';
      return;
    }
    // "]]" in a bracketed name: the name goes on.
    if (c == ']' && justClosed == ']') {
      AppendSpecial(c);
      OpenQuote('[', false);
      return;
    }
    if (IsQuote(c)) return StartQuote(c);
    // Before a statement begins the command-line client drops a line from
    // "--" on whatever follows it ("---- note", "--x"); inside one it takes
    // "--" for a comment only before a blank, like the server.
    bool dashAtStart = c == '-' && p_ == '-' && !text_.empty() && text_.back() == '-' && TextBlankBefore(text_.size() - 1);
    if (c == '-' && p_ == '-' && cfg_.dashCommentNeedsBlank && !dashAtStart) {
      dashPending_ = true;  // the next character decides; the dashes stay text until then
    } else if ((c == '#' && cfg_.allowCommentSign) || (c == '-' && p_ == '-')) {
      if (c == '-' && !text_.empty() && text_.back() == '-') text_.pop_back();
      if (HasWord()) BreakWord();
      EndWordNoLookup();
      tagState_ = 0;
      comment_ = kLine;
      return;
    }
    if (c == '*' && p_ == '/') {
      if (HasWord()) BreakWord();
      EndWordNoLookup(1);
      slash_ = false;
      tagState_ = 0;
      comment_ = kBlock;
      if (cfg_.allowVersionComment) {
        blockOpen_ = 1;  // "/*!" or "/*M!" keeps the text; decided by what follows
      } else if (!text_.empty()) {
        text_.pop_back();
      }
      SetP(0);  // the opening "*" cannot also close: "/*/" is not a comment
      return;
    }
    if (c == '\\' && cfg_.allowClientCommand && TextBlankBefore(text_.size())) {
      EndWordNoLookup();
      comment_ = kLine;
      return;
    }
    if (c == '/' && cfg_.allowSlashSplit) {
      slash_ = true;
      text_.push_back('/');
      return;
    }
    if (!delim_.empty()) return CustomDelimiterStep(c);

    if (c == ';' || (slash_ && (c == '\n' || c == '\r'))) return StatementEnd(c);
    Other(c);
  }

  // A quote opens outside quotes and comments.
  void StartQuote(unsigned char c) {
    // Under standard strings only E'...' knows backslash escapes.
    bool escapes = QuoteEscapes(c, WordIs("e"));
    // A word that a quote ends is never a keyword, nor are its parts: the
    // quoted-values lane reads the runs between quotes without words.
    EndWordNoLookup();
    mustNext_ = curRepeat_ = slash_ = false;
    tagState_ = 0;
    forcePending_ = false;
    if (startLine_ == -1 && quoteLine_ == -1) quoteLine_ = line_;
    AppendSpecial(c);
    OpenQuote(c, escapes);
  }

  // "--" and then c, a blank or control character: a line comment after all.
  void DashComment(unsigned char c) {
    if (text_.EndsWith("--")) text_.resize(text_.size() - 2);
    if (HasWord()) BreakWord();
    EndWordNoLookup();
    tagState_ = 0;
    comment_ = kLine;
    if (c == '\n') {
      EndComment();
      CheckForceEnd();
    }
  }

  void BlockCommentStep(unsigned char c) {
    if (blockOpen_ == 1 && c == '!') return OpenVersion("*!");
    if (blockOpen_ == 1 && c == 'M') {
      blockOpen_ = 2;
      return;
    }
    if (blockOpen_ == 2 && c == '!') return OpenVersion("*M!");
    if (blockOpen_ > 0) {
      // An ordinary comment after all: drop the "/" kept so far.
      p_ = blockOpen_ == 2 ? 'M' : 0;
      blockOpen_ = 0;
      if (!text_.empty()) text_.pop_back();
    }
    if (c == '/' && p_ == '*') {
      EndComment();
      SetP(' ');
    }
  }

  void OpenVersion(const char* opened) {
    blockOpen_ = 0;
    comment_ = kNone;
    inVersion_ = true;
    text_.append(opened);
    plainRun_ = 0;
  }

  // The characters that open a quote here.
  bool IsQuote(unsigned char c) const { return IsQuoteChar(c) || (c == '[' && cfg_.bracketQuotes); }

  // Whether a backslash escapes inside the quote that c opens; eString: the
  // quote follows a lone e or E.
  bool QuoteEscapes(unsigned char c, bool eString) const {
    if (c == '[' || cfg_.noBackslashEscapes) return false;
    if (cfg_.standardConformingStrings) return c == '\'' && eString;
    return c != '`' || cfg_.backtickEscapes;
  }

  void OpenQuote(unsigned char c, bool escapes) {
    inQuote_ = true;
    quoteChar_ = static_cast<char>(c == '[' ? ']' : c);
    quoteEscapes_ = escapes;
    escaped_ = false;
  }

  void EndComment() {
    comment_ = kNone;
    curRepeat_ = false;
    if (TextBlankBefore(text_.size())) {
      // The comment came before the statement: it starts after it.
      startLine_ = -1;
    } else if (!IsBlank(static_cast<unsigned char>(text_.back()))) {
      // A comment separates words; keep them apart once it is gone.
      text_.push_back(' ');
      plainRun_ = 0;
    }
  }

  // The DELIMITER line, read as the command-line client reads it: the first
  // run of non-blank characters, or a quoted text without its quotes, is the
  // new delimiter, and the rest of the line is dropped. A line with nothing
  // after the word changes nothing.
  void AwaitDelimiter(unsigned char c) {
    if (c == '\n') return FinishDelimiter();
    if (delimRest_) return;
    if (delimQuote_) {
      if (c == static_cast<unsigned char>(delimQuote_)) {
        delimQuote_ = 0;
        delimRest_ = true;
      } else {
        delimToken_.push_back(static_cast<char>(c));
      }
      return;
    }
    if (IsBlank(c)) {
      if (!delimToken_.empty()) delimRest_ = true;
    } else if (delimToken_.empty() && IsQuoteChar(c)) {
      delimQuote_ = static_cast<char>(c);
    } else {
      delimToken_.push_back(static_cast<char>(c));
    }
  }

  // c: the blank after the word, which may already end its line.
  void StartDelimiterCommand(unsigned char c) {
    delimWord_ = std::string(text_.view().substr(wordStart_));
    DropWordText();
    ResetWord();
    delimAwait_ = true;
    delimRest_ = false;
    delimQuote_ = 0;
    delimToken_.clear();
    stack_.clear();
    cur_.reset();
    mustNext_ = curRepeat_ = tentative_ = false;
    AwaitDelimiter(c);
  }

  void FinishDelimiter() {
    delimAwait_ = delimRest_ = false;
    delimQuote_ = 0;
    ResetWord();
    if (delimToken_.empty()) {
      // Not a command the server knows either: it goes there alone and
      // fails as that line's error.
      text_.clear();
      text_.append(delimWord_);
      quoteLine_ = -1;
      Emit();
      return;
    }
    delim_ = delimToken_ == ";" ? std::string() : delimToken_;
    delimToken_.clear();
    if (TextBlankBefore(text_.size())) {
      text_.clear();
      startLine_ = -1;
      quoteLine_ = -1;
    }
  }

  // Between DELIMITER x and DELIMITER ;: a statement ends where the custom
  // delimiter stands outside quotes and comments; blocks do not matter.
  void CustomDelimiterStep(unsigned char c) {
    bool blank = IsBlank(c);
    if (startLine_ == -1 && !blank) startLine_ = line_;
    if (!blank) {
      StartWordIfNone();
    } else if (HasWord()) {
      if (IsDelimiterCommand()) return StartDelimiterCommand(c);
      EndWordNoLookup();
    }
    if (blank && text_.empty()) return;
    text_.push_back(static_cast<char>(c));
    plainRun_++;
    if (static_cast<unsigned char>(delim_.back()) == c && plainRun_ >= delim_.size() &&
        text_.EndsWith(delim_)) {
      text_.resize(text_.size() - delim_.size());
      ResetWord();
      Emit();
    }
  }

  bool IsDelimiterCommand() {
    auto rec = LookupBlock();
    return rec && rec->mysqlDelimiter && TextBlankBefore(wordStart_);
  }

  void StatementEnd(unsigned char c) {
    bool afterSlash = c != ';';
    if (afterSlash) {
      if (!text_.empty() && text_.back() == '/') text_.pop_back();
    } else {
      if (HasWord()) BreakWord();
      SettleTentative();
      if (!stack_.empty()) TryPop();
    }
    EndWordNoLookup();
    if (!text_.empty()) text_.push_back(static_cast<char>(c));
    if (afterSlash || (stack_.empty() && !batchBody_)) {
      stack_.clear();
      cur_.reset();
      Emit();
    }
    mustNext_ = curRepeat_ = slash_ = false;
    forcePending_ = false;
    tagState_ = 0;
  }

  void Other(unsigned char c) {
    bool blank = IsBlank(c);
    if (startLine_ == -1 && !blank) startLine_ = line_;
    // A batch word waits for its line to end: only blanks and comments may follow it.
    if (forcePending_ && (c == '\n' || c == '\r') && CheckForceEnd()) return;
    if (cur_ && cur_->oracleRoutine && routineName_.empty() && HasWord() && (blank || c == '(')) {
      routineName_ = WordLower();
      cur_->endBlocks = {routineName_};
      stack_.push_back(*cur_);
      ResetWord();
    }
    if (c == '(' && !HasWord() && !stack_.empty() && cur_ && curRepeat_ &&
        collectionutil::RunesToUtf8(cur_->block) == PrevWord()) {
      Pop();  // IF (...) is a function call, not a block
    }
    if (!blank) {
      StartWordIfNone();
      text_.push_back(static_cast<char>(c));
      if (c != '/') slash_ = false;
      if (index_.dollarQuotes) TrackDollarTag(c);
      return;
    }
    bool consumed = WordEnd(c);
    slash_ = false;
    if (!consumed && !text_.empty()) text_.push_back(static_cast<char>(c));
  }

  void TrackDollarTag(unsigned char c) {
    if (tagState_ == 0) {
      if (c == '$' && !IsIdentChar(p_)) {
        tagState_ = 1;
        tagBuf_.clear();
      }
      return;
    }
    if (c == '$') {
      dollarTag_ = "$" + tagBuf_ + "$";
      inDollar_ = true;
      dollarBodyStart_ = text_.size();
      tagState_ = 0;
      ResetWord();
    } else if (IsIdentStart(c) || (!tagBuf_.empty() && c >= '0' && c <= '9')) {
      tagBuf_.push_back(static_cast<char>(c));
    } else {
      tagState_ = 0;
    }
  }

  // The end of the word at the blank c; true when c is used up.
  bool WordEnd(unsigned char c) {
    if (!HasWord()) return false;
    BreakWord();
    if (!HasWord()) return false;
    return KeywordEnd(c, true);
  }

  // Handles the words that punctuation inside the current word ends (the
  // plain runs copied in bulk hold them): each but the last as a word ended
  // by its punctuation. The last stays the current word; none when the text
  // ends with punctuation.
  void BreakWord() {
    const size_t end = text_.size();
    size_t s = wordStart_, q = s;
    while (q < end && !kWordBreak.brk[static_cast<unsigned char>(text_[q])]) q++;
    if (q == end) return;
    for (;;) {
      if (q > s) {
        // The word alone is the tail of the text for a moment; the bytes
        // after it stay in the buffer, and nothing below appends.
        text_.resize(q);
        wordStart_ = s;
        KeywordEnd(static_cast<unsigned char>(text_[q]), false);
        text_.Grow(end - q);
      }
      ResetWord();
      // IF( and the like are function calls, not blocks.
      if (text_[q] == '(' && !stack_.empty() && cur_ && curRepeat_ &&
          collectionutil::RunesToUtf8(cur_->block) == PrevWord())
        Pop();
      mustNext_ = curRepeat_ = false;
      s = q + 1;
      for (q = s; q < end && !kWordBreak.brk[static_cast<unsigned char>(text_[q])];) q++;
      if (q == end) break;
    }
    if (s < end) {
      wordStart_ = s;
      wordAtLineStart_ = false;
    }
  }

  // A tentative block (BEGIN outside a routine) is one only before NOT.
  void SettleTentative() {
    if (!tentative_) return;
    tentative_ = false;
    if (!WordIs("not")) Pop();
  }

  // The keyword rules for the word that c ends; commands: c is a blank, and
  // the word may be a command (DELIMITER, a batch word, REM).
  bool KeywordEnd(unsigned char c, bool commands) {
    SettleTentative();
    bool pushed = false, consumed = false;
    const statement* rec = LookupBlock();
    if (rec && !commands && (rec->forceEnd || rec->mysqlDelimiter)) rec = nullptr;
    if (rec && rec->forceEnd) {
      if (wordAtLineStart_) {
        forcePos_ = wordStart_;
        if (c == '\n' || c == '\r') {
          DoForceEnd();
          return true;
        }
        forcePending_ = true;
        forceWordEnd_ = text_.size();
      } else {
        rec = nullptr;  // a batch word inside a line is an ordinary word
      }
    } else if (rec && rec->mysqlDelimiter) {
      if (TextBlankBefore(wordStart_)) {
        StartDelimiterCommand(c);
        return true;
      }
      rec = nullptr;
    } else if (rec && rec->plDelimiter) {
      // Dollar-quoted bodies are found as they are read.
    } else if (rec && rec->compoundHead) {
      if (stack_.empty()) compoundStmt_ = true;
      rec = nullptr;
    } else if (rec && rec->onlyInBlock && stack_.empty()) {
      rec = nullptr;
    } else if (rec) {
      bool same = curRepeat_ && cur_ && cur_->block == rec->block;
      bool afterEnd = rec->repeat && PrevWord() == "end";  // END IF, END LOOP ...
      if (!same && !afterEnd) {
        if (rec->compoundOnly && stack_.empty() && !compoundStmt_) tentative_ = true;
        cur_ = *rec;
        stack_.push_back(*rec);
        pushed = true;
        if (!rec->mustNextEndBlocks.empty()) mustNext_ = true;
      }
    }
    if (!rec) {
      if (commands && cfg_.allowRemComment && WordIs("rem") && TextBlankBefore(wordStart_)) {
        DropWordText();
        ResetWord();
        if (c != '\n') {
          if (!text_.empty()) text_.push_back(static_cast<char>(c));
          comment_ = kLine;
          consumed = true;
        }
      } else if (!stack_.empty()) {
        TryPop();
      } else if (cfg_.hasMultipleStmt) {
        Accumulate();
      }
    }
    if (pushed) {
      curRepeat_ = rec->repeat;
    } else {
      mustNext_ = curRepeat_ = false;
    }
    EndWordNoLookup();
    return consumed;
  }

  void TryPop() {
    if (WordIs("end")) return Pop();
    if (!cur_ || WordLen() > kMaxPrevWord) return;
    std::string word = WordLower();
    std::string_view prev = PrevWord();
    auto matches = [&](const std::vector<std::string>& keys) {
      for (auto& k : keys) {
        if (k == word) return true;
        // Two words joined by one blank: the previous word and this one.
        if (k.size() == prev.size() + 1 + word.size() && k.compare(0, prev.size(), prev) == 0 &&
            k[prev.size()] == ' ' && k.compare(prev.size() + 1, word.size(), word) == 0)
          return true;
      }
      return false;
    };
    if (matches(cur_->endBlocks) || (mustNext_ && matches(cur_->mustNextEndBlocks))) Pop();
  }

  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
    if (stack_.empty()) {
      cur_.reset();
    } else {
      cur_ = stack_.back();
    }
    curRepeat_ = false;
  }

  void Accumulate() {
    if (WordLen() > kMaxPrevWord) {
      acc_.clear();
      return;
    }
    std::string word = WordLower();
    std::string cand = acc_ + word;
    if (acc_.empty()) accStart_ = wordStart_;
    if (auto r = LookupText(cand, false)) {
      if (r->batchBody) {
        // Only as the statement's first words: GRANT CREATE VIEW is no body.
        if (strutil::TrimSpace(text_.view().substr(0, accStart_)).empty()) batchBody_ = true;
      } else {
        cur_ = *r;
        routineName_.clear();
      }
      acc_.clear();
    } else if (LookupText(cand, true)) {
      acc_ = cand + " ";
    } else {
      acc_.clear();
      if (cand != word && LookupText(word, true)) {
        acc_ = word + " ";
        accStart_ = wordStart_;
      }
    }
  }

  // The record of the word as a block keyword, or null.
  const statement* LookupBlock() {
    size_t len = WordLen();
    if (len == 0 || len < index_.minBlockLen || len > index_.maxBlockLen ||
        !index_.blockFirst[static_cast<unsigned char>(LowerAscii(static_cast<unsigned char>(text_[wordStart_])))])
      return nullptr;
    LoadKeywords();
    for (auto& k : blockKeywords_)
      if (WordIs(k.key)) return &k.rec;
    return nullptr;
  }

  // The record of lower-case w in the block keywords, or in the word
  // prefixes of multi-word ones (trie); null when it is in neither.
  const statement* LookupText(std::string_view w, bool trie) {
    size_t minLen = trie ? index_.minTrieLen : index_.minBlockLen;
    size_t maxLen = trie ? index_.maxTrieLen : index_.maxBlockLen;
    const bool* first = trie ? index_.trieFirst : index_.blockFirst;
    if (w.empty() || w.size() < minLen || w.size() > maxLen || !first[static_cast<unsigned char>(w[0])])
      return nullptr;
    LoadKeywords();
    for (auto& k : trie ? trieKeywords_ : blockKeywords_)
      if (k.key == w) return &k.rec;
    return nullptr;
  }

  // The maps never change once the Util is built, and a map lookup converts
  // and hashes the word under a lock and copies the record: a run reads the
  // few keywords once, when a word first could be one.
  void LoadKeywords() {
    if (keywordsLoaded_) return;
    keywordsLoaded_ = true;
    auto load = [](const StatementMap& map, std::vector<Keyword>& out) {
      map.Range([&out](const collectionutil::Runes& key, const statement& rec) {
        out.push_back({collectionutil::RunesToUtf8(key), rec});
        return true;
      });
    };
    load(*cfg_.statementBlockMap, blockKeywords_);
    load(*cfg_.statementTrieMap, trieKeywords_);
  }

  // The word is the tail of the text from wordStart_: every character that
  // joins a word is appended to the text, and anything else appended first
  // ends the word.
  bool HasWord() const { return wordStart_ != kNoWord && wordStart_ < text_.size(); }
  size_t WordLen() const { return HasWord() ? text_.size() - wordStart_ : 0; }

  void StartWordIfNone() {
    if (HasWord()) return;
    wordStart_ = text_.size();
    wordAtLineStart_ = !lineHadNonBlank_;
  }

  // The word lower-cased (ASCII letters), at most kMaxWord bytes of it.
  std::string WordLower(size_t dropLast = 0) const {
    std::string out;
    if (!HasWord()) return out;
    size_t len = std::min(WordLen() - std::min(dropLast, WordLen()), kMaxWord);
    out.resize(len);
    for (size_t i = 0; i < len; i++) out[i] = LowerAscii(static_cast<unsigned char>(text_[wordStart_ + i]));
    return out;
  }

  bool WordIs(std::string_view lowerWord) const {
    if (WordLen() != lowerWord.size()) return false;
    for (size_t i = 0; i < lowerWord.size(); i++)
      if (LowerAscii(static_cast<unsigned char>(text_[wordStart_ + i])) != lowerWord[i]) return false;
    return true;
  }

  void ResetWord() { wordStart_ = kNoWord; }

  // The word becomes the previous word (dropLast: characters at its end that
  // turned out to open a comment).
  void EndWordNoLookup(size_t dropLast = 0) {
    if (!HasWord()) return;
    size_t len = WordLen() - std::min(dropLast, WordLen());
    // Only END, block keywords and first words of two-word end keywords are
    // ever compared with the previous word; other words need no copy.
    if (len > kMaxPrevWord || !index_.prevFirst[static_cast<unsigned char>(LowerAscii(
                                  static_cast<unsigned char>(text_[wordStart_])))])
      len = 0;
    for (size_t i = 0; i < len; i++) prevBuf_[i] = LowerAscii(static_cast<unsigned char>(text_[wordStart_ + i]));
    prevLen_ = len;
    ResetWord();
  }

  std::string_view PrevWord() const { return std::string_view(prevBuf_, prevLen_); }

  void DropWordText() {
    if (HasWord()) text_.resize(wordStart_);
  }

  void AppendSpecial(unsigned char c) {
    text_.push_back(static_cast<char>(c));
    plainRun_ = 0;
  }

  bool TextBlankBefore(size_t end) const {
    for (size_t i = 0; i < end && i < text_.size(); i++)
      if (!IsBlank(static_cast<unsigned char>(text_[i]))) return false;
    return true;
  }

  // Ends the batch when nothing but blanks followed the pending batch word.
  bool CheckForceEnd() {
    if (!forcePending_) return false;
    forcePending_ = false;
    for (size_t i = forceWordEnd_; i < text_.size(); i++)
      if (!IsBlank(static_cast<unsigned char>(text_[i]))) return false;
    DoForceEnd();
    return true;
  }

  void DoForceEnd() {
    forcePending_ = false;
    if (forcePos_ <= text_.size()) text_.resize(forcePos_);
    stack_.clear();
    cur_.reset();
    ResetWord();
    Emit();
  }

  void Emit() {
    std::string_view sql = util_.TrimSqlView(text_.view());
    int line = startLine_ != -1 ? startLine_ : (quoteLine_ != -1 ? quoteLine_ : line_);
    startLine_ = quoteLine_ = -1;
    plainRun_ = 0;
    acc_.clear();
    routineName_.clear();
    forcePending_ = false;
    compoundStmt_ = tentative_ = batchBody_ = false;
    ResetWord();
    if (!sql.empty()) cb_(sql, line);
    text_.clear();
    text_.Release(kKeepTextCapacity);
  }

  const Util& util_;
  const splitConfig& cfg_;
  const splitIndex& index_;
  const SplitCallback& cb_;
  const bool laneEscapes_;  // the escapes of a single-quoted text the lane reads
  int laneRest_ = 0;        // quotes to open without the lane before it is tried again

  int line_ = 1;
  int startLine_ = -1;
  int quoteLine_ = -1;  // where the statement's first quote opened, for texts that start with one
  TextBuf text_;  // the statement so far; leading blanks are never kept
  size_t wordStart_ = kNoWord;
  bool wordAtLineStart_ = false;
  char prevBuf_[kMaxPrevWord];  // the previous word, lower-cased
  size_t prevLen_ = 0;
  unsigned char p_ = ' ';
  bool pSet_ = false;
  bool lineHadNonBlank_ = false;

  Comment comment_ = kNone;
  int blockOpen_ = 0;  // 1 after "/*", 2 after "/*M", while it may still be an executable comment
  bool inQuote_ = false, escaped_ = false, quoteEscapes_ = true;
  char quoteChar_ = 0, closedQuote_ = 0;
  bool inVersion_ = false;
  bool inDollar_ = false;
  std::string dollarTag_;
  size_t dollarBodyStart_ = 0;
  int tagState_ = 0;
  std::string tagBuf_;
  bool slash_ = false;

  std::vector<statement> stack_;
  std::optional<statement> cur_;
  bool curRepeat_ = false;
  bool mustNext_ = false;

  std::string delim_;  // the custom delimiter; empty for ";"
  bool delimAwait_ = false;
  bool delimRest_ = false;  // the delimiter is read; the rest of its line is dropped
  char delimQuote_ = 0;     // the quote around the delimiter being read
  std::string delimToken_;
  std::string delimWord_;   // the DELIMITER word as written
  size_t plainRun_ = 0;  // characters appended in a row outside quotes and comments

  bool dashPending_ = false;   // "--" read, the next character decides whether it is a comment
  bool compoundStmt_ = false;  // the statement creates a routine, trigger or event
  bool tentative_ = false;     // the one open block is a compoundOnly keyword that the next word settles

  bool forcePending_ = false;
  size_t forcePos_ = 0;      // where the batch word starts in the text
  size_t forceWordEnd_ = 0;  // and where it ends
  std::string routineName_;
  std::string acc_;
  size_t accStart_ = 0;     // where the words gathered in acc_ begin in the text
  bool batchBody_ = false;  // the statement runs to the batch word or the end

  struct Keyword {
    std::string key;  // lower case, UTF-8
    statement rec;
  };
  std::vector<Keyword> blockKeywords_, trieKeywords_;
  bool keywordsLoaded_ = false;
};

enum class Lex { kNone, kLine, kBlock, kQuote };

// The quote and comment states of the light scanners; calls fn(c, outside)
// for each byte, outside being true for bytes outside quotes and comments.
template <typename F>
void Walk(const std::string& sql, const QuoteRules& rules, F&& fn) {
  Lex st = Lex::kNone;
  char close = 0;
  bool escapes = false, escaped = false;
  for (size_t i = 0; i < sql.size(); i++) {
    char c = sql[i];
    switch (st) {
      case Lex::kLine:
        fn(c, false);
        if (c == '\n') st = Lex::kNone;
        break;
      case Lex::kBlock:
        fn(c, false);
        if (c == '*' && i + 1 < sql.size() && sql[i + 1] == '/') {
          fn('/', false);
          i++;
          st = Lex::kNone;
        }
        break;
      case Lex::kQuote:
        fn(c, false);
        if (escaped) {
          escaped = false;
        } else if (c == '\\' && escapes) {
          escaped = true;
        } else if (c == close) {
          // "]]" inside a bracketed name stands for "]".
          if (close == ']' && i + 1 < sql.size() && sql[i + 1] == ']') {
            fn(sql[++i], false);
          } else {
            st = Lex::kNone;
          }
        }
        break;
      case Lex::kNone:
        if ((c == '-' || c == '/') && i + 1 < sql.size() && sql[i + 1] == (c == '-' ? '-' : '*')) {
          fn(c, false);
          fn(sql[++i], false);
          st = c == '-' ? Lex::kLine : Lex::kBlock;
        } else if (c == '#' && rules.commentSign) {
          fn(c, false);
          st = Lex::kLine;
        } else if (IsQuoteChar(static_cast<unsigned char>(c)) || (c == '[' && rules.brackets)) {
          fn(c, false);
          close = c == '[' ? ']' : c;
          bool eString = c == '\'' && i > 0 && (sql[i - 1] == 'e' || sql[i - 1] == 'E') &&
                         (i == 1 || !IsIdentChar(static_cast<unsigned char>(sql[i - 2])));
          if (c == '[' || rules.noEscapes) {
            escapes = false;
          } else if (rules.standardStrings) {
            escapes = eString;
          } else {
            escapes = c != '`' || rules.backtickEscapes;
          }
          escaped = false;
          st = Lex::kQuote;
        } else {
          fn(c, true);
        }
        break;
    }
  }
}

}  // namespace

namespace splitter_internal {
ByteByByteScope::ByteByByteScope() : saved_(byteByByte) { byteByByte = true; }
ByteByByteScope::~ByteByByteScope() { byteByByte = saved_; }
NarrowLaneScope::NarrowLaneScope() : saved_(narrowLane) { narrowLane = true; }
NarrowLaneScope::~NarrowLaneScope() { narrowLane = saved_; }
}  // namespace splitter_internal

void Util::SplitReader(const ReadFunc& read, const SplitCallback& fn) const {
  Scanner scanner(*this, index_, fn);
  std::string storage(kReadLead + kReadBuffer + kReadPadding, '\0');
  char* buf = storage.data() + kReadLead;
  for (;;) {
    // A failed read leaves the statement being read unfinished: it is
    // dropped, never handed over as if the script ended there.
    size_t n = read(buf, kReadBuffer);
    if (n == 0) break;
    if (byteByByte) {
      scanner.FeedByteByByte(buf, n);
    } else {
      scanner.Feed(buf, n);
    }
  }
  scanner.Finish();
}

QuoteRules QuoteRulesOf(const splitConfig& config) {
  return {config.allowCommentSign, config.standardConformingStrings, config.backtickEscapes, config.bracketQuotes,
          config.noBackslashEscapes};
}

std::string replaceParamSymbol(const std::string& sql, const QuoteRules& rules,
                               const std::function<std::string(int)>& placeholder) {
  std::string out;
  out.reserve(sql.size() + 16);
  int index = 0;
  Walk(sql, rules, [&](char c, bool outside) {
    if (outside && c == '?') {
      out += placeholder(index++);
    } else {
      out.push_back(c);
    }
  });
  return out;
}

std::string Util::ReplaceParamSymbol(const std::string& sql,
                                     const std::function<std::string(int)>& placeholder) const {
  return replaceParamSymbol(sql, QuoteRulesOf(split_), placeholder);
}

std::string Util::purify(const std::string& sql) const {
  std::string out;
  out.reserve(sql.size());
  Walk(sql, QuoteRulesOf(split_), [&](char c, bool outside) {
    if (!(outside && IsBlank(static_cast<unsigned char>(c)))) out.push_back(c);
  });
  return out;
}

}  // namespace tolvan::sqlutil
