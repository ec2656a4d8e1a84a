// arrow_columns.cpp: reading Arrow columns as Tav values and writing result
// columns as Arrow buffers (see arrow_columns.h).
#include "arrow_columns.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "messages.h"
#include "tav/standard.h"

namespace tavexec::arrow {

namespace {

using Kind = InputType::Kind;

// A readable description of an Arrow format string, for the error that
// refuses a column.
std::string describe_format(std::string_view f) {
  // A prefix and the word shown for formats that start with it. Matching on a prefix lets one
  // entry cover formats with parameters after it, such as a decimal's precision and scale.
  struct Known {
    std::string_view prefix;
    const char* name;
  };
  // The table also names dates and timestamps, which input_type accepts as values: it still needs
  // the words when one of them turns up as a dictionary's index type, or when a timestamp has an
  // unknown unit letter.
  static constexpr Known kKnown[] = {
      {"z", "binary"},          {"Z", "large_binary"},     {"vz", "binary_view"},
      {"w:", "fixed_size_binary"}, {"d:", "decimal"},      {"tdD", "date32"},
      {"tdm", "date64"},        {"tt", "time"},            {"ts", "timestamp"},
      {"tD", "duration"},       {"ti", "interval"},        {"+s", "struct"},
      {"+m", "map"},            {"+u", "union"},           {"+r", "run_end_encoded"},
      {"+vl", "list_view"},     {"+vL", "large_list_view"},
  };
  for (const Known& k : kKnown) {
    // A format shorter than the prefix yields a shorter substring, so it simply fails to match.
    // 'd:10,2' becomes "decimal (Arrow format 'd:10,2')".
    if (f.substr(0, k.prefix.size()) == k.prefix) {
      return std::string(k.name) + " (Arrow format '" + std::string(f) + "')";
    }
  }
  return "Arrow format '" + std::string(f) + "'";
}

// Maps the formats that have no parameters and no children. Anything else gives nullopt, which is
// not yet a refusal: input_type goes on to try dates, timestamps and lists.
std::optional<Kind> scalar_kind(std::string_view f) {
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return Kind::Null;
      case 'b': return Kind::Bool;
      case 'c': return Kind::I8;
      case 'C': return Kind::U8;
      case 's': return Kind::I16;
      case 'S': return Kind::U16;
      case 'i': return Kind::I32;
      case 'I': return Kind::U32;
      case 'l': return Kind::I64;
      case 'L': return Kind::U64;
      case 'e': return Kind::F16;
      case 'f': return Kind::F32;
      case 'g': return Kind::F64;
      case 'u': return Kind::Utf8;
      case 'U': return Kind::LargeUtf8;
      default: return std::nullopt;
    }
  }
  if (f == "vu") return Kind::Utf8View;
  return std::nullopt;
}

// Depends on the order of the Kind enumerators: the integer kinds must stay together between I8
// and U64, with no other kind placed among them.
bool is_integer(Kind k) { return k >= Kind::I8 && k <= Kind::U64; }

// Widens an IEEE half-precision float, given as its raw bits, to a double. Every half value is a
// double exactly, so nothing is rounded.
double half_to_double(std::uint16_t h) noexcept {
  const int sign = h >> 15;
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double v;
  if (exponent == 0) {
    // Zero and the subnormals have no implicit leading bit: the value is the mantissa times 2^-24,
    // and a mantissa of 0 gives 0, which the sign below can still turn into -0.0.
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa != 0 ? std::numeric_limits<double>::quiet_NaN()
                      : std::numeric_limits<double>::infinity();
  } else {
    // The implicit leading bit is put back as 0x400 and the exponent rebased. For 0x3c00 the
    // exponent is 15 and the mantissa 0, so this is 1024 * 2^-10 = 1.0.
    v = std::ldexp(mantissa | 0x400, exponent - 25);
  }
  return sign != 0 ? -v : v;
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF). Eight bytes of ASCII are passed at a time.
bool valid_utf8(const unsigned char* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // The mask has the top bit of each of the eight bytes, and ASCII bytes have it clear. The
      // test gives the same answer for either byte order.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The range allowed for the second byte. Four lead bytes narrow it: e0 and f0 raise the lower
    // bound to shut out overlong forms, ed lowers the upper one to shut out surrogates, and f4
    // lowers it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before its continuation bytes are
    // read.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

// Buffers are allocated in whole cache lines, 64-byte aligned (what Arrow's
// own allocators give, and what vectorised consumers read best).
void* allocate(std::size_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment: 65 bytes become 128. A request
  // for 0 bytes still gets 64, so an empty column has a real buffer pointer. The memory is not
  // cleared, and is given back with std::free.
  const std::size_t size = ((bytes + 63) / 64) * 64 + (bytes == 0 ? 64 : 0);
  void* p = std::aligned_alloc(64, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Turns a schema into the InputType that ColumnReader follows, calling itself for list items and
// dictionary values. On refusal it returns nullopt with the reason in `unreadable`, and each outer
// level puts its own words in front, as in "list of dictionary of binary (Arrow format 'z')".
std::optional<InputType> input_type(const ArrowSchema& schema, std::string& unreadable) {
  const std::string_view f = schema.format != nullptr ? schema.format : "";
  InputType t;
  // The dictionary is looked at before the format, because in a dictionary-encoded column the
  // format describes the indices and the nested schema describes the values.
  if (schema.dictionary != nullptr) {
    const std::optional<Kind> index = scalar_kind(f);
    if (!index || !is_integer(*index)) {
      unreadable = "dictionary with indices of " + describe_format(f);
      return std::nullopt;
    }
    std::optional<InputType> values = input_type(*schema.dictionary, unreadable);
    if (!values) {
      unreadable = "dictionary of " + unreadable;
      return std::nullopt;
    }
    t.kind = Kind::Dictionary;
    t.index = std::make_unique<InputType>();
    t.index->kind = *index;
    t.child = std::make_unique<InputType>(std::move(*values));
    return t;
  }
  if (const std::optional<Kind> k = scalar_kind(f)) {
    t.kind = *k;
    return t;
  }
  // Dates are matched on the whole format, so a longer string that merely starts the same way
  // falls through to the refusal at the end.
  if (f == "tdD" || f == "tdm") {
    t.kind = f == "tdD" ? Kind::Date32 : Kind::Date64;
    return t;
  }
  // A timestamp of any zone: its values count from the UTC epoch whatever the
  // zone, which only says how to show them.
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    using Unit = InputType::TimeUnit;
    switch (f[2]) {
      case 's': t.unit = Unit::Second; break;
      case 'm': t.unit = Unit::Milli; break;
      case 'u': t.unit = Unit::Micro; break;
      case 'n': t.unit = Unit::Nano; break;
      default: unreadable = describe_format(f); return std::nullopt;
    }
    t.kind = Kind::Timestamp;
    return t;
  }
  const bool list = f == "+l" || f == "+L";
  const bool fixed = f.substr(0, 3) == "+w:";
  if (list || fixed) {
    // Both list forms need exactly one child. This is checked before children[0] is followed,
    // since the schema comes from another package.
    if (schema.n_children != 1 || schema.children == nullptr || schema.children[0] == nullptr) {
      unreadable = describe_format(f) + " without its item type";
      return std::nullopt;
    }
    std::optional<InputType> items = input_type(*schema.children[0], unreadable);
    if (!items) {
      // The inner call has already described the item type it refused; only the outer words are
      // added here.
      unreadable = "list of " + unreadable;
      return std::nullopt;
    }
    if (fixed) {
      // strtoll needs a terminated string, which a string_view does not promise, so the digits are
      // copied first.
      const std::string digits(f.substr(3));
      char* end = nullptr;
      const long long n = std::strtoll(digits.c_str(), &end, 10);
      // The whole remainder must be a number: '+w:' has no digits and '+w:3x' stops early, so both
      // are refused. A size of 0 is accepted and gives empty lists.
      if (digits.empty() || end == nullptr || *end != '\0' || n < 0) {
        unreadable = describe_format(f);
        return std::nullopt;
      }
      t.kind = Kind::FixedList;
      t.fixed_size = n;
    } else {
      t.kind = f == "+l" ? Kind::List : Kind::LargeList;
    }
    t.child = std::make_unique<InputType>(std::move(*items));
    return t;
  }
  unreadable = describe_format(f);
  return std::nullopt;
}

// ---- reading --------------------------------------------------------------

namespace {

// Refuses an array whose layout does not fit its type. It throws BadColumn like the refusals of
// single values, so cell() can catch both in one place.
[[noreturn]] void missing(const char* what) { throw BadColumn{std::string(what)}; }

// A cell whose value cannot be read exactly: `pattern` takes the value and
// its unit.
[[noreturn]] void inexact(const char* pattern, std::int64_t value, const char* unit) {
  // snprintf cuts a longer message to fit and still terminates it.
  char text[160];
  std::snprintf(text, sizeof text, pattern, static_cast<long long>(value), unit);
  throw BadColumn{std::string(text)};
}

constexpr std::int64_t kMillisPerDay = 86'400'000;

// A timestamp's value in `unit` as microseconds, exactly, or a BadColumn.
std::int64_t timestamp_micros(std::int64_t v, InputType::TimeUnit unit) {
  using Unit = InputType::TimeUnit;
  std::int64_t us = 0;
  switch (unit) {
    case Unit::Micro: return v;
    case Unit::Second:
      // The builtin reports overflow instead of wrapping, so a time in seconds too far from the
      // epoch raises an error and does not turn into some other date.
      if (__builtin_mul_overflow(v, std::int64_t{1'000'000}, &us)) {
        inexact(msg::kTimestampOutOfRange, v, "s");
      }
      return us;
    case Unit::Milli:
      if (__builtin_mul_overflow(v, std::int64_t{1'000}, &us)) {
        inexact(msg::kTimestampOutOfRange, v, "ms");
      }
      return us;
    case Unit::Nano:
      // Dividing would drop the nanoseconds: a value that has some is refused.
      if (v % 1000 != 0) inexact(msg::kTimestampNotMicros, v, "ns");
      // The remainder was 0, so this division is exact for negative times too: -2000 ns is -2 us,
      // while 1500 ns was refused above.
      return v / 1000;
  }
  return v;
}

const void* buffer(const ArrowArray& a, std::int64_t i) {
  // The count is checked before the table is indexed, so a producer that supplies too few buffers
  // gets an error. The pointer returned may still be null; needed_buffer is the stricter form.
  if (a.n_buffers <= i || a.buffers == nullptr) missing("the array has fewer buffers than its type");
  return a.buffers[i];
}

const void* needed_buffer(const ArrowArray& a, std::int64_t i) {
  const void* b = buffer(a, i);
  // An array with no rows may leave its buffers null, as nothing will be read from them.
  if (b == nullptr && a.length > 0) missing("a buffer of the array is missing");
  return b;
}

}  // namespace

// Keeps pointers to `type` and `array` and copies no column data, so both must outlive the reader.
// Rows given to read() and cell() count from `base` plus the array's own offset, which offset_
// adds up once. The structural checks are made here, so that the row methods need not repeat them.
ColumnReader::ColumnReader(const InputType& type, const ArrowArray& array, std::int64_t base)
    : type_(&type), array_(&array), offset_(base + array.offset) {
  if (array.offset < 0 || base < 0) missing("the array has a negative offset");
  // Must come before the validity buffer is asked for: an array of the null type has no buffers,
  // and buffer() would refuse it.
  if (type.kind == Kind::Null) return;
  // A null count of 0 lets a producer leave the bitmap out.
  validity_ = static_cast<const std::uint8_t*>(buffer(array, 0));
  // With validity_ null every row counts as valid, and fill() can take its fast loops. An unknown
  // null count (-1) keeps the bitmap if there is one.
  if (array.null_count == 0) validity_ = nullptr;
  switch (type.kind) {
    case Kind::Utf8:
    case Kind::LargeUtf8:
      values_ = needed_buffer(array, 1);
      // The characters may be null when every string is empty, so this is not a needed buffer.
      // string_at and text_cell refuse a null pointer once a string has a length.
      data_ = static_cast<const char*>(buffer(array, 2));
      break;
    case Kind::Utf8View: {
      values_ = needed_buffer(array, 1);
      if (array.n_buffers < 3) missing("the string view array has no buffer of sizes");
      // The last buffer holds the sizes of the data buffers and is left out. With 5 buffers, 2 and
      // 3 are data and 4 is the sizes, so view_data_[0] is buffer 2 and its size is sizes[0].
      for (std::int64_t b = 2; b + 1 < array.n_buffers; ++b) {
        view_data_.push_back(static_cast<const char*>(array.buffers[b]));
      }
      break;
    }
    case Kind::List:
    case Kind::LargeList:
    case Kind::FixedList:
      // A fixed-size list has no offsets buffer: read_valid works out where its items start from
      // the row number.
      if (type.kind != Kind::FixedList) values_ = needed_buffer(array, 1);
      if (array.n_children != 1 || array.children == nullptr || array.children[0] == nullptr) {
        missing("the list array has no array of items");
      }
      // The base is 0 because the parent's offset applies to its own rows. List offsets and
      // dictionary indices count from the child's logical start, and the child's reader adds the
      // child's own offset.
      child_ = std::make_unique<ColumnReader>(*type.child, *array.children[0], 0);
      // Kept as the bound for the item ranges that read_valid computes; the child reader itself
      // does no range check on its rows.
      child_length_ = array.children[0]->length;
      break;
    case Kind::Dictionary:
      values_ = needed_buffer(array, 1);
      if (array.dictionary == nullptr) missing("the dictionary array has no dictionary");
      child_ = std::make_unique<ColumnReader>(*type.child, *array.dictionary, 0);
      // Here the bound is for the indices that dictionary_index reads.
      child_length_ = array.dictionary->length;
      break;
    default:
      values_ = needed_buffer(array, 1);
      break;
  }
}

ColumnReader::~ColumnReader() = default;

// Makes a String value of `size` bytes after checking them. With a cache, a short text seen before
// skips both the UTF-8 check and the making of a new value; longer texts skip the cache, so
// hashing them costs nothing.
tav::Value ColumnReader::string_at(const char* data, std::int64_t size,
                                   StringCache* cache) const {
  if (size < 0) missing("a string has a negative length");
  if (size > 0 && data == nullptr) missing("the string data buffer is missing");
  const auto n = static_cast<std::size_t>(size);
  StringCache::Entry* entry = nullptr;
  std::uint64_t hash = 0;
  if (cache != nullptr && n <= StringCache::kLongest) {
    hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (std::size_t k = 0; k < n; ++k) {
      hash = (hash ^ static_cast<unsigned char>(data[k])) * 0x100000001b3ull;
    }
    // The high bits are folded into the low ones before the remainder picks a slot. There is one
    // entry per slot, with no probing.
    entry = &cache->entries[(hash ^ (hash >> 29)) % StringCache::kSlots];
    // The hash only rules out most mismatches cheaply. The bytes are compared as well, since two
    // texts can share a hash, and a wrong hit would return another row's string.
    if (entry->value && entry->hash == hash && entry->value->as_string() == std::string_view(data, n)) {
      return entry->value.value();  // checked when it was kept
    }
  }
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(data), n)) {
    throw BadColumn{"a string is not valid UTF-8"};
  }
  tav::Value v = tav::Value::string(std::string(data, n));
  if (entry != nullptr) {
    // A miss replaces whatever the slot held. This comes after the UTF-8 check, which throws, so a
    // slot holds checked text alone and a hit may skip the check.
    entry->hash = hash;
    entry->value = tav::SharedValue(std::move(v));
    return entry->value.value();
  }
  return v;
}

// Gives the value of one row, or null where the validity bit is clear. A value that cannot be read
// exactly throws BadColumn. From here on `i` is a position in the buffers, with the offset already
// added; read_valid and its helpers expect that, not a row.
tav::Value ColumnReader::read(std::int64_t row, StringCache* cache) const {
  const std::int64_t i = row + offset_;
  if (type_->kind == Kind::Null) return tav::Value::null();
  // Bits run from the lowest of each byte and a set bit means valid: position 10 is bit 2 of byte
  // 1.
  if (validity_ != nullptr && ((validity_[i >> 3] >> (i & 7)) & 1) == 0) return tav::Value::null();
  return read_valid(i, cache);
}

// Writes to out[0] onwards whatever `begin` is, so `out` needs room for end - begin values. A
// BadColumn in the middle leaves the later ones unwritten.
void ColumnReader::read_run(std::int64_t begin, std::int64_t end, tav::Value* out,
                            StringCache* cache) const {
  for (std::int64_t r = begin; r < end; ++r) out[r - begin] = read(r, cache);
}

// Reads the value at buffer position `i`, which the caller has found to be valid. The bits under a
// null are unspecified in Arrow, so calling this for a null row could refuse a column over a value
// that does not exist.
tav::Value ColumnReader::read_valid(std::int64_t i, StringCache* cache) const {
  // The argument only selects the type to read. memcpy makes the read valid whatever the buffer's
  // alignment, which a producer from another package may not have kept.
  auto at = [&](auto sample) {
    using T = decltype(sample);
    T v;
    std::memcpy(&v, static_cast<const char*>(values_) + i * static_cast<std::int64_t>(sizeof(T)),
                sizeof(T));
    return v;
  };
  switch (type_->kind) {
    case Kind::Null: return tav::Value::null();
    case Kind::Bool: {
      const auto* bits = static_cast<const std::uint8_t*>(values_);
      return tav::Value::boolean(((bits[i >> 3] >> (i & 7)) & 1) != 0);
    }
    case Kind::I8: return tav::Value::integer(at(std::int8_t{}));
    case Kind::U8: return tav::Value::integer(at(std::uint8_t{}));
    case Kind::I16: return tav::Value::integer(at(std::int16_t{}));
    case Kind::U16: return tav::Value::integer(at(std::uint16_t{}));
    case Kind::I32: return tav::Value::integer(at(std::int32_t{}));
    case Kind::U32: return tav::Value::integer(at(std::uint32_t{}));
    case Kind::I64: return tav::Value::integer(at(std::int64_t{}));
    case Kind::U64: {
      // As a Python int: an Int while it fits, else the nearest Float.
      const std::uint64_t u = at(std::uint64_t{});
      // 2^63 - 1 is still an Int; 2^63 becomes the Float 9223372036854775808.0. Integers above
      // that which a double cannot hold are rounded, unlike dates and timestamps, which are
      // refused.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return tav::Value::integer(static_cast<std::int64_t>(u));
      }
      return tav::Value::floating(static_cast<double>(u));
    }
    case Kind::F16: return tav::Value::floating(half_to_double(at(std::uint16_t{})));
    case Kind::F32: return tav::Value::floating(at(float{}));
    case Kind::F64: return tav::Value::floating(at(double{}));
    case Kind::Date32: return tav::Value::integer(at(std::int32_t{}));
    case Kind::Date64: {
      const std::int64_t ms = at(std::int64_t{});
      // A date64 must be a whole number of days: 172800000 ms is day 2, and 172800001 ms is
      // refused rather than rounded down.
      if (ms % kMillisPerDay != 0) inexact(msg::kDate64NotDays, ms, "ms");
      return tav::Value::integer(ms / kMillisPerDay);
    }
    case Kind::Timestamp:
      return tav::Value::integer(timestamp_micros(at(std::int64_t{}), type_->unit));
    case Kind::Utf8:
    case Kind::LargeUtf8:
    case Kind::Utf8View: {
      const auto [data, size] = text_span(i);
      return string_at(data, size, cache);
    }
    case Kind::List:
    case Kind::LargeList:
    case Kind::FixedList: {
      std::int64_t start, end;
      if (type_->kind == Kind::List) {
        const auto* offsets = static_cast<const std::int32_t*>(values_);
        // Row i owns the items from offsets[i] up to offsets[i + 1]. With offsets 0, 2, 5, row 1
        // has items 2, 3 and 4.
        start = offsets[i];
        end = offsets[i + 1];
      } else if (type_->kind == Kind::LargeList) {
        const auto* offsets = static_cast<const std::int64_t*>(values_);
        start = offsets[i];
        end = offsets[i + 1];
      } else {
        // Since `i` includes the offset, a sliced array needs no other correction: position 2 of
        // lists of 3 has items 6, 7 and 8.
        start = i * type_->fixed_size;
        end = start + type_->fixed_size;
      }
      // Checked before the reserve, which would turn a negative length into an enormous size, and
      // before the child is read, which trusts its row number.
      if (start < 0 || end < start || end > child_length_) {
        missing("a list's offsets point outside its items");
      }
      tav::ValueList items;
      items.reserve(static_cast<std::size_t>(end - start));
      for (std::int64_t k = start; k < end; ++k) items.emplace_back(child_->read(k));
      return tav::Value::vector(std::move(items));
    }
    // A valid index can still point at a null in the dictionary; the child's own validity check
    // gives null for it. The cache is passed on because many rows share one entry.
    case Kind::Dictionary: return child_->read(dictionary_index(i), cache);
  }
  return tav::Value::null();
}

// Finds where the text at position `i` lies, without copying or checking its bytes. The length
// returned can be negative if the offsets run backwards, so callers must test it before using the
// pointer.
std::pair<const char*, std::int64_t> ColumnReader::text_span(std::int64_t i) const {
  switch (type_->kind) {
    case Kind::Utf8: {
      const auto* offsets = static_cast<const std::int32_t*>(values_);
      // One offset is widened first, so that the difference of two int32 values cannot overflow.
      return {data_ + offsets[i], static_cast<std::int64_t>(offsets[i + 1]) - offsets[i]};
    }
    case Kind::LargeUtf8: {
      const auto* offsets = static_cast<const std::int64_t*>(values_);
      return {data_ + offsets[i], offsets[i + 1] - offsets[i]};
    }
    default: {  // a view
      const char* view = static_cast<const char*>(values_) + i * 16;
      std::int32_t length;
      std::memcpy(&length, view, 4);
      // A text of up to 12 bytes sits in the 16-byte view itself, just after the length. A
      // negative length leaves here too, and the caller refuses it.
      if (length <= 12) return {view + 4, length};
      std::int32_t index, offset;
      // A longer text keeps a 4-byte prefix at bytes 4 to 7, which is not needed here, then the
      // number of its data buffer and its start in that buffer.
      std::memcpy(&index, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      if (index < 0 || static_cast<std::size_t>(index) >= view_data_.size() || offset < 0) {
        missing("a string view points outside its data buffers");
      }
      // Where the producer gave no sizes, the end of the text cannot be checked and the test below
      // is passed over. The sum is made in 64 bits so that it cannot wrap.
      const auto* sizes = static_cast<const std::int64_t*>(array_->buffers[array_->n_buffers - 1]);
      if (sizes != nullptr && static_cast<std::int64_t>(offset) + length > sizes[index]) {
        missing("a string view points outside its data buffers");
      }
      return {view_data_[static_cast<std::size_t>(index)] + offset, length};
    }
  }
}

// Reads the index at position `i` in whatever integer width the column uses and checks it against
// the dictionary's length, so callers can hand the result to the child as a row.
std::int64_t ColumnReader::dictionary_index(std::int64_t i) const {
  auto at = [&](auto sample) {
    using T = decltype(sample);
    T v;
    std::memcpy(&v, static_cast<const char*>(values_) + i * static_cast<std::int64_t>(sizeof(T)),
                sizeof(T));
    return v;
  };
  std::int64_t index = 0;
  switch (type_->index->kind) {
    case Kind::I8: index = at(std::int8_t{}); break;
    case Kind::U8: index = at(std::uint8_t{}); break;
    case Kind::I16: index = at(std::int16_t{}); break;
    case Kind::U16: index = at(std::uint16_t{}); break;
    case Kind::I32: index = at(std::int32_t{}); break;
    case Kind::U32: index = at(std::uint32_t{}); break;
    case Kind::I64: index = at(std::int64_t{}); break;
    default: {
      const std::uint64_t u = at(std::uint64_t{});
      // An unsigned index too large for int64 is mapped to -1, which the range check below refuses
      // like any other bad index.
      index = u > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(u);
    }
  }
  if (index < 0 || index >= child_length_) missing("a dictionary index is out of range");
  return index;
}

namespace {
// A text as a cell, checked as string_at checks it; false where that refuses
// it (the row is then run alone, and read() raises the refusal).
bool text_cell(const char* data, std::int64_t size, tav::BatchColumn& out, std::size_t r) {
  // A cell's size is a uint32, so a longer text cannot be a cell. Such a row takes the path
  // through read(), which has no such limit.
  if (size < 0 || size > static_cast<std::int64_t>(UINT32_MAX) || (size > 0 && data == nullptr)) {
    return false;
  }
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(size))) {
    return false;
  }
  out.set_string(r, data, static_cast<std::uint32_t>(size));
  return true;
}

// Whether the `n` bytes at `s` are all ASCII, eight at a time.
bool ascii(const char* s, std::size_t n) noexcept {
  // The bytes are gathered with OR and tested once at the end, with no early exit, which keeps the
  // loop simple enough to vectorise.
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    seen |= word;
  }
  for (; i < n; ++i) seen |= static_cast<unsigned char>(s[i]);
  return (seen & 0x8080808080808080ull) == 0;
}
}  // namespace

// The batch counterpart of read(): puts the value of `row` into slot `r` of `out`, and returns
// false, without throwing, where no cell can hold it. After false the slot is not to be used. The
// two must agree on every value they both accept, or a row's result would depend on how it was
// run.
bool ColumnReader::cell(std::int64_t row, tav::BatchColumn& out, std::size_t r) const {
  const std::int64_t i = row + offset_;
  if (type_->kind == Kind::Null ||
      (validity_ != nullptr && ((validity_[i >> 3] >> (i & 7)) & 1) == 0)) {
    out.set_null(r);
    return true;
  }
  // What read() refuses (BadColumn) no cell holds: the row is run alone,
  // where read() raises the refusal.
  try {
    switch (type_->kind) {
      case Kind::Utf8:
      case Kind::LargeUtf8:
      case Kind::Utf8View: {
        const auto [data, size] = text_span(i);
        return text_cell(data, size, out, r);
      }
      // Only the source position changes; the value still lands in slot `r`. This also covers
      // dictionaries whose values are themselves nulls, numbers or lists.
      case Kind::Dictionary: return child_->cell(dictionary_index(i), out, r);
      case Kind::List:
      case Kind::LargeList:
      // Cells have no form for a vector, so list rows are turned away before their items are read.
      case Kind::FixedList: return false;
      default: break;
    }
    // A number or a Boolean, as read() gives it.
    const tav::Value v = read_valid(i, nullptr);
    // Branches on the value rather than the column type, because one column can give both: a
    // uint64 column yields Ints up to 2^63 - 1 and Floats beyond.
    switch (v.kind()) {
      case tav::ValueKind::Null: out.set_null(r); return true;
      case tav::ValueKind::Boolean: out.set_bool(r, v.as_bool()); return true;
      case tav::ValueKind::Number:
        if (v.is_int()) {
          out.set_int(r, v.as_int());
        } else {
          out.set_float(r, v.as_number().f);
        }
        return true;
      default: return false;
    }
  } catch (const BadColumn&) {
    return false;
  }
}

// Loads rows begin to begin + n into slots 0 to n - 1. Rows that no cell holds are added to
// `unheld` under their own row numbers, not slot numbers, and earlier entries there are kept.
// out.seen ends up as the set of kinds present, which ColumnBuilder::append uses to choose its
// bulk copy.
void ColumnReader::fill(std::int64_t begin, std::int64_t n, tav::BatchColumn& out,
                        std::vector<std::int64_t>& unheld) const {
  using tav::BatchKind;
  // The common columns without nulls in a loop of their own each.
  if (validity_ == nullptr) {
    const std::int64_t first = begin + offset_;
    switch (type_->kind) {
      case Kind::I64: {
        const auto* v = static_cast<const std::int64_t*>(values_) + first;
        for (std::int64_t r = 0; r < n; ++r) out.set_int(r, v[r]);
        // A single kind bit states that every slot is an Int with no null among them, which holds
        // because this branch needs validity_ to be null.
        out.seen = tav::kind_bit(BatchKind::Int);
        return;
      }
      case Kind::I32: {
        const auto* v = static_cast<const std::int32_t*>(values_) + first;
        for (std::int64_t r = 0; r < n; ++r) out.set_int(r, v[r]);
        out.seen = tav::kind_bit(BatchKind::Int);
        return;
      }
      case Kind::F64: {
        const auto* v = static_cast<const double*>(values_) + first;
        for (std::int64_t r = 0; r < n; ++r) out.set_float(r, v[r]);
        out.seen = tav::kind_bit(BatchKind::Float);
        return;
      }
      case Kind::Utf8: {
        const auto* offsets = static_cast<const std::int32_t*>(values_) + first;
        // Texts all of ASCII (codes, categories) are checked in one pass over
        // their bytes, not one at a time.
        if (offsets[0] >= 0 && offsets[n] >= offsets[0] && (data_ != nullptr || offsets[n] == 0) &&
            ascii(data_ + offsets[0], static_cast<std::size_t>(offsets[n] - offsets[0]))) {
          // The span from the first to the last offset is known to be ASCII, but an offset inside
          // it can still go back. Offsets 0, 5, 3, 8 give sizes 5, -2 and 5, so `ordered` turns
          // false and the cell-by-cell loop below rewrites all the slots. If no size is negative,
          // every text lies within the checked span.
          bool ordered = true;
          for (std::int64_t r = 0; r < n; ++r) {
            const std::int32_t size = offsets[r + 1] - offsets[r];
            ordered &= size >= 0;
            out.set_string(r, data_ + offsets[r], static_cast<std::uint32_t>(size));
          }
          if (ordered) {
            out.seen = tav::kind_bit(BatchKind::String);
            return;
          }
        }
        break;
      }
      default: break;
    }
  }
  // The general loop, for columns with nulls, the less common types, and texts that are not plain
  // ASCII. Unheld rows add no bit, since their slots hold nothing of use.
  std::uint32_t seen = 0;
  for (std::int64_t r = 0; r < n; ++r) {
    if (cell(begin + r, out, r)) {
      seen |= tav::kind_bit(out.kind[r]);
    } else {
      unheld.push_back(begin + r);
    }
  }
  out.seen = seen;
}

// ---- output ---------------------------------------------------------------

const char* output_type_name(OutputType t) noexcept {
  switch (t) {
    case OutputType::Int64: return "int64";
    case OutputType::Float64: return "float64";
    case OutputType::Bool: return "bool";
    case OutputType::String: return "string";
    case OutputType::Null: return "null";
    case OutputType::Date32: return "date32";
    case OutputType::TimestampUs: return "timestamp[us]";
    case OutputType::TimestampUsUtc: return "timestamp[us, UTC]";
  }
  return "null";
}

// The inverse of output_type_name, found by comparing with its results, so the spellings exist in
// one place. A new type must also be added to this list, or its name will not be recognised. The
// match is exact, including the space in "timestamp[us, UTC]".
std::optional<OutputType> output_type_named(std::string_view name) noexcept {
  for (OutputType t : {OutputType::Int64, OutputType::Float64, OutputType::Bool,
                       OutputType::String, OutputType::Null, OutputType::Date32,
                       OutputType::TimestampUs, OutputType::TimestampUsUtc}) {
    if (name == output_type_name(t)) return t;
  }
  return std::nullopt;
}

namespace {
// Whether an Int is a double exactly (the double converts back to it).
bool exact_in_double(std::int64_t i) noexcept {
  // A double has 53 bits of precision, so every integer up to 2^53 in size is exact. Beyond that
  // some are: 2^53 + 2 is, and 2^53 + 1 is not.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (i >= -kExact && i <= kExact) return true;
  const double d = static_cast<double>(i);
  // INT64_MAX rounds up to 2^63, which does not fit an int64, and converting it back would be
  // undefined behaviour. The test has to come before the cast.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}
}  // namespace

// Whether a column of type `t` can store `v` without changing it. finish() relies on this having
// been asked: it converts to doubles and narrows to int32 with no check of its own.
bool holds(OutputType t, const tav::Value& v) noexcept {
  switch (v.kind()) {
    // A null fits every type, since it is recorded in the bitmap, and it is the one value that
    // OutputType::Null accepts.
    case tav::ValueKind::Null: return true;
    case tav::ValueKind::Boolean: return t == OutputType::Bool;
    case tav::ValueKind::String: return t == OutputType::String;
    case tav::ValueKind::Number:
      if (v.is_int()) {
        switch (t) {
          case OutputType::Int64:
          case OutputType::TimestampUs:
          case OutputType::TimestampUsUtc: return true;
          case OutputType::Float64: return exact_in_double(v.as_int());
          case OutputType::Date32:
            return v.as_int() >= INT32_MIN && v.as_int() <= INT32_MAX;
          default: return false;
        }
      }
      // A Float goes into a float64 column alone. Even 2.0 is not taken as an Int, so the type of
      // a column does not hang on the values being whole.
      return t == OutputType::Float64;
    default: return false;
  }
}

// The time fields are left at midnight; civil_of_micros fills them in afterwards.
CivilTime civil_of_days(std::int64_t days) noexcept {
  const tav::Civil c = tav::civil_from_days(days);
  return {c.year, static_cast<int>(c.month), static_cast<int>(c.day), 0, 0, 0, 0};
}

CivilTime civil_of_micros(std::int64_t micros) noexcept {
  constexpr std::int64_t kPerDay = 86'400'000'000;
  // Floor division: a time before 1970 is on the day before, counted forward.
  std::int64_t days = micros / kPerDay;
  std::int64_t rest = micros % kPerDay;
  // C++ division truncates toward zero, so the remainder of a negative time is negative. For -1
  // the day is first 0 and the rest -1; the correction makes them -1 and 86399999999, which is
  // 1969-12-31 23:59:59.999999.
  if (rest < 0) {
    rest += kPerDay;
    --days;
  }
  CivilTime t = civil_of_days(days);
  t.micro = static_cast<int>(rest % 1'000'000);
  rest /= 1'000'000;
  t.second = static_cast<int>(rest % 60);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.hour = static_cast<int>(rest / 3600);
  return t;
}

OutputColumn::OutputColumn(OutputColumn&& o) noexcept
    : type(o.type),
      length(o.length),
      null_count(o.null_count),
      validity(std::exchange(o.validity, nullptr)),
      values(std::exchange(o.values, nullptr)),
      data(std::exchange(o.data, nullptr)) {}

OutputColumn& OutputColumn::operator=(OutputColumn&& o) noexcept {
  // The old buffers end up in `taken` and are freed when it goes out of scope. Moving a column
  // onto itself also works, as its buffers pass out and straight back.
  OutputColumn taken(std::move(o));
  std::swap(type, taken.type);
  std::swap(length, taken.length);
  std::swap(null_count, taken.null_count);
  std::swap(validity, taken.validity);
  std::swap(values, taken.values);
  std::swap(data, taken.data);
  return *this;
}

// The buffers come from aligned_alloc, so they are freed and not deleted. A moved-from column, or
// one without nulls or text, has null pointers here, which free ignores.
OutputColumn::~OutputColumn() {
  std::free(validity);
  std::free(values);
  std::free(data);
}

// Storage for one result column while it is being built: a kind byte and a 64-bit word per row.
// The contents start uninitialised, so every row has to be written before finish() reads them;
// finish() checks the count.
ColumnRows::ColumnRows(std::int64_t n) : length(n) {
  const auto rows = static_cast<std::size_t>(n);
  // The extra byte keeps a request for zero rows from being malloc(0), which may return null and
  // would look like a failure.
  kinds = static_cast<std::uint8_t*>(std::malloc(rows + 1));
  if (kinds == nullptr) throw std::bad_alloc();
  try {
    words = static_cast<std::uint64_t*>(allocate(rows * 8));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the first buffer has to be
    // released by hand.
    std::free(kinds);
    throw;
  }
}

ColumnRows::ColumnRows(ColumnRows&& o) noexcept
    : length(o.length), kinds(std::exchange(o.kinds, nullptr)), words(std::exchange(o.words, nullptr)) {}

ColumnRows& ColumnRows::operator=(ColumnRows&& o) noexcept {
  ColumnRows taken(std::move(o));
  std::swap(length, taken.length);
  std::swap(kinds, taken.kinds);
  std::swap(words, taken.words);
  return *this;
}

ColumnRows::~ColumnRows() {
  std::free(kinds);
  std::free(words);
}

namespace {
// The row kinds a builder stores (0 is a null).
enum : std::uint8_t { kRowBool = 1, kRowInt, kRowFloat, kRowString, kRowVector, kRowFunction };
}  // namespace

// Stores one value as a kind byte and a word, and notes its kind in seen_. No column type is
// settled yet: that is chosen later from what was seen, so the word keeps the value's own bits.
void ColumnBuilder::append(const tav::Value& v) {
  switch (v.kind()) {
    case tav::ValueKind::Null: append_null(); return;
    case tav::ValueKind::Boolean:
      seen_ |= kBool;
      push(kRowBool, v.as_bool() ? 1 : 0);
      return;
    case tav::ValueKind::Number:
      if (v.is_int()) {
        seen_ |= kInt;
        // Remembered so that a column mixing Ints and Floats is known to have an Int that a
        // float64 column would change.
        if (!exact_in_double(v.as_int())) int_inexact_ = true;
        push(kRowInt, static_cast<std::uint64_t>(v.as_int()));
      } else {
        seen_ |= kFloat;
        const double d = v.as_number().f;
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        push(kRowFloat, bits);
      }
      return;
    case tav::ValueKind::String: append_text(v.as_string()); return;
    case tav::ValueKind::Vector:
      // Vectors and functions have no output type. The kind is recorded all the same, with a zero
      // word, so that kinds_text can name it in an error.
      seen_ |= kVector;
      push(kRowVector, 0);
      return;
    case tav::ValueKind::Function:
      seen_ |= kFunction;
      push(kRowFunction, 0);
      return;
  }
}

void ColumnBuilder::append_text(std::string_view text) {
  seen_ |= kString;
  text_.append(text);
  // The word of a string is where it ends in this builder's text, hence the push after the append.
  // Texts 'ab' and 'c' store 2 and 3, and a string starts where the one before it ended. finish()
  // makes Arrow offsets from these ends.
  push(kRowString, text_.size());
}

// Appends slots row to row + n - 1 of a batch, writing straight into the shared row arrays. There
// is no capacity check here: the rows reserved for this builder must have room for `n` more.
void ColumnBuilder::append(const tav::BatchColumn& cells, std::size_t row, std::size_t n) {
  using K = tav::BatchKind;
  std::uint8_t* const kinds = kinds_ + count_;
  std::uint64_t* const words = words_ + count_;
  count_ += n;
  // Rows all of one number kind go as they are: the word of a cell is the
  // word a builder keeps.
  if (cells.seen == tav::kind_bit(K::Float) || cells.seen == tav::kind_bit(K::Int)) {
    // One bit in cells.seen speaks for the whole batch, so it holds for this range as well, and no
    // null needs looking for.
    const bool ints = cells.seen == tav::kind_bit(K::Int);
    std::memset(kinds, ints ? kRowInt : kRowFloat, n);
    std::memcpy(words, cells.word + row, n * 8);
    seen_ |= ints ? kInt : kFloat;
    // Floats need no second pass, but each Int must be tested, or int_inexact_ would miss the ones
    // that came by this path.
    if (ints) {
      for (std::size_t r = 0; r < n; ++r) {
        if (!exact_in_double(static_cast<std::int64_t>(words[r]))) int_inexact_ = true;
      }
    }
    return;
  }
  // Else row by row, written in place (not through append(Value), whose
  // switch and pushes cost a tenth of a run of Booleans or texts).
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t r = row + k;
    switch (cells.kind[r]) {
      case K::Boolean:
        seen_ |= kBool;
        kinds[k] = kRowBool;
        // Brought to 0 or 1, the same words that append(Value) stores for a Boolean.
        words[k] = cells.word[r] != 0 ? 1 : 0;
        break;
      case K::Int:
        seen_ |= kInt;
        if (!exact_in_double(cells.int_at(r))) int_inexact_ = true;
        kinds[k] = kRowInt;
        words[k] = cells.word[r];
        break;
      case K::Float:
        seen_ |= kFloat;
        kinds[k] = kRowFloat;
        words[k] = cells.word[r];
        break;
      case K::String:
        seen_ |= kString;
        text_.append(cells.text_at(r), cells.size[r]);
        kinds[k] = kRowString;
        words[k] = text_.size();
        break;
      default:  // a Null (no other kind is given)
        kinds[k] = kNullRow;
        words[k] = 0;
        ++nulls_;
        break;
    }
  }
}

void ColumnBuilder::append_nulls(std::size_t n) {
  std::memset(kinds_ + count_, kNullRow, n);
  // The zero is needed: finish() hands the words over as the column's values, and packs the bits
  // of a Boolean column from them without looking at the kinds.
  std::memset(words_ + count_, 0, n * 8);
  count_ += n;
  nulls_ += n;
}

namespace {
// Fills the bitmap `bits` of `n` rows, bit r set when `set(r)`: a byte of
// eight rows at a time.
template <class Set>
void pack_bits(std::uint8_t* bits, std::int64_t n, Set&& set) {
  std::int64_t r = 0;
  for (; r + 8 <= n; r += 8) {
    unsigned byte = 0;
    for (unsigned k = 0; k < 8; ++k) byte |= static_cast<unsigned>(set(r + k)) << k;
    bits[r >> 3] = static_cast<std::uint8_t>(byte);
  }
  // The last, partial byte. Its unused high bits are written as 0, so no uninitialised memory goes
  // out: 10 rows fill one byte here and 2 bits of the next.
  if (r < n) {
    unsigned byte = 0;
    for (unsigned k = 0; r + k < n; ++k) byte |= static_cast<unsigned>(set(r + k)) << k;
    bits[r >> 3] = static_cast<std::uint8_t>(byte);
  }
}
}  // namespace

// Joins the builders of one result column into its Arrow buffers. The parts must be in row order
// and cover the rows exactly, as their kinds and words already lie end to end in `rows`; only
// their text has to be moved. It uses up its input: `parts` is emptied, and for the 64-bit types
// `rows` gives up its words.
OutputColumn ColumnBuilder::finish(ColumnRows& rows, std::vector<ColumnBuilder>& parts,
                                   OutputType t) {
  OutputColumn out;
  const std::int64_t n = rows.length;
  std::size_t text = 0;
  std::size_t null_rows = 0;
  unsigned seen = 0;
  std::int64_t written = 0;
  for (const ColumnBuilder& p : parts) {
    text += p.text_.size();
    null_rows += p.nulls_;
    seen |= p.seen_;
    written += p.size();
  }
  // A gap would leave uninitialised rows in the output, so a mismatch stops here, before anything
  // is allocated.
  if (written != n) throw std::logic_error("the parts of a result column do not cover its rows");
  out.type = t;
  out.length = n;
  out.null_count = static_cast<std::int64_t>(null_rows);
  // A null column has no buffers; its length and null count say everything.
  if (t == OutputType::Null) {
    out.null_count = n;
    parts.clear();
    return out;
  }
  // String offsets are int32. Checking the total here means that none of the sums made below can
  // overflow.
  if (t == OutputType::String && text > static_cast<std::size_t>(INT32_MAX)) {
    throw std::length_error("the text of one result column of a batch passed 2 GiB");
  }
  const std::uint8_t* const kinds = rows.kinds;
  const std::uint64_t* const words = rows.words;
  const auto bitmap_bytes = static_cast<std::size_t>((n + 7) / 8);
  // A column without nulls has no validity bitmap.
  if (null_rows != 0) {
    auto* validity = static_cast<std::uint8_t*>(allocate(bitmap_bytes));
    pack_bits(validity, n, [&](std::int64_t r) { return kinds[r] != kNullRow; });
    out.validity = validity;
  }
  switch (t) {
    case OutputType::Float64:
      // Ints go as the doubles that hold them exactly (checked by the caller).
      if ((seen & kInt) != 0) {
        for (std::int64_t r = 0; r < n; ++r) {
          // Float rows already hold the bits of a double, and a null's zero word is 0.0, so Int
          // rows are the ones that need converting.
          if (kinds[r] != kRowInt) continue;
          const double d = static_cast<double>(static_cast<std::int64_t>(words[r]));
          // Converts in place, since both forms take 8 bytes. `words` and rows.words are the same
          // memory, so the Int has been read out before it is overwritten.
          std::memcpy(&rows.words[r], &d, 8);
        }
      }
      [[fallthrough]];
    case OutputType::Int64:
    case OutputType::TimestampUs:
    case OutputType::TimestampUsUtc:
      out.values = std::exchange(rows.words, nullptr);  // a null's word is 0
      break;
    case OutputType::Date32: {
      // Within int32: `holds` was checked for each row.
      auto* days = static_cast<std::int32_t*>(allocate(static_cast<std::size_t>(n) * 4));
      for (std::int64_t r = 0; r < n; ++r) {
        days[r] = static_cast<std::int32_t>(static_cast<std::int64_t>(words[r]));
      }
      out.values = days;
      break;
    }
    case OutputType::Bool: {
      auto* bits = static_cast<std::uint8_t*>(allocate(bitmap_bytes));
      // A null row has the word 0, so its bit is clear without asking for its kind.
      pack_bits(bits, n, [&](std::int64_t r) { return words[r] != 0; });
      out.values = bits;
      break;
    }
    case OutputType::String: {
      // One more offset than there are rows: the first is 0, and each later one is the end of a
      // row.
      auto* offsets = static_cast<std::int32_t*>(allocate(static_cast<std::size_t>(n + 1) * 4));
      auto* chars = static_cast<char*>(allocate(text));
      offsets[0] = 0;
      // Without strings every offset is 0, so one memset replaces the walk over the rows. It also
      // writes the offsets of a column of no rows.
      if (null_rows == static_cast<std::size_t>(n)) {
        // Every row null (an error column where no row faulted).
        std::memset(offsets, 0, static_cast<std::size_t>(n + 1) * 4);
        out.values = offsets;
        out.data = chars;
        for (ColumnBuilder& p : parts) p = ColumnBuilder();
        break;
      }
      std::int64_t row = 0;
      std::int32_t text_end = 0;  // of the strings written so far
      for (ColumnBuilder& p : parts) {
        // The ends stored by each part count from its own text, so they are shifted by the text of
        // the parts before it. With 'ab', 'c' in one part and 'de' in the next, the words 2, 3, 2
        // become the offsets 0, 2, 3, 5.
        const std::int32_t text_base = text_end;
        for (std::size_t k = 0; k < p.count_; ++k, ++row) {
          // A null row leaves text_end alone and so repeats the previous offset, which makes it an
          // empty string under a clear validity bit.
          if (kinds[row] == kRowString) text_end = text_base + static_cast<std::int32_t>(words[row]);
          offsets[row + 1] = text_end;
        }
        if (!p.text_.empty()) std::memcpy(chars + text_base, p.text_.data(), p.text_.size());
        text_end = text_base + static_cast<std::int32_t>(p.text_.size());
        p = ColumnBuilder();  // its text goes as soon as it is copied
      }
      out.values = offsets;
      out.data = chars;
      break;
    }
    case OutputType::Null: break;
  }
  parts.clear();
  return out;
}

// Names the kinds in a seen_ mask for an error message, in the order of the table and not the
// order they were met. An empty mask gives an empty text.
std::string kinds_text(unsigned seen) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {ColumnBuilder::kBool, "Boolean"}, {ColumnBuilder::kInt, "Int"},
      {ColumnBuilder::kFloat, "Float"},  {ColumnBuilder::kString, "String"},
      {ColumnBuilder::kVector, "Vector"}, {ColumnBuilder::kFunction, "Function"},
  };
  std::vector<const char*> names;
  for (const auto& [bit, name] : kNames) {
    if ((seen & bit) != 0) names.push_back(name);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with "and", the others with commas: "Boolean, Int and String", or
    // "Int and Float" for two.
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// ---- export ---------------------------------------------------------------

namespace {

// The formats are string literals that live as long as the program, so an exported schema can
// point at them and release_schema has nothing to free. An array's buffers must match the layout
// that its format promises; export_batch sets their number.
const char* format_of(OutputType t) {
  switch (t) {
    case OutputType::Int64: return "l";
    case OutputType::Float64: return "g";
    case OutputType::Bool: return "b";
    case OutputType::String: return "u";
    case OutputType::Null: return "n";
    case OutputType::Date32: return "tdD";
    case OutputType::TimestampUs: return "tsu:";
    case OutputType::TimestampUsUtc: return "tsu:UTC";
  }
  return "n";
}

// What an exported schema node owns: its name, and its children's structs.
struct SchemaHolder {
  std::string name;
  std::vector<ArrowSchema*> children;
};

// Called by the consumer through the struct's own pointer. It frees what the struct points to but
// not the struct itself, which belongs to the caller; child structs were allocated here, so those
// are deleted as well.
void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* holder = static_cast<SchemaHolder*>(s->private_data);
  for (ArrowSchema* child : holder->children) {
    // A consumer may have moved a child out, which leaves its release null. Its contents then
    // belong to the consumer, but the struct is still ours to delete.
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete holder;
  // A null release marks the struct as released, and makes a second call return at once.
  s->release = nullptr;
}

// Points `out` into the holder, which it then owns through release_schema. The holder's children
// must be complete beforehand: the count and the table's address are taken here, and a later
// push_back could move the table.
void fill_schema(ArrowSchema* out, const char* format, std::string name, std::int64_t flags,
                 SchemaHolder* holder) {
  holder->name = std::move(name);
  out->format = format;
  out->name = holder->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(holder->children.size());
  out->children = holder->children.empty() ? nullptr : holder->children.data();
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = holder;
}

// What an exported array node owns: a share of the batch, its buffer table
// and its children's structs.
struct ArrayHolder {
  // Every node has its own share, so a column that a consumer moves out keeps the batch alive
  // after the parent is released.
  std::shared_ptr<const OutputBatch> batch;
  const void* buffers[3] = {nullptr, nullptr, nullptr};
  std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  auto* holder = static_cast<ArrayHolder*>(a->private_data);
  for (ArrowArray* child : holder->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  // Drops this node's share; the column buffers go when the last share does.
  delete holder;
  a->release = nullptr;
}

}  // namespace

// Writes a struct-typed schema with one nullable child per field, the form in which Arrow passes a
// record batch. `out` is filled last, so if this throws it is untouched and the caller has nothing
// to release.
void export_schema(const std::vector<OutputField>& fields, ArrowSchema* out) {
  auto holder = std::make_unique<SchemaHolder>();
  // Reserved up front so that push_back cannot throw while a child is between its unique_ptr and
  // the list, when two owners would both free it.
  holder->children.reserve(fields.size());
  try {
    for (const OutputField& f : fields) {
      auto child = std::make_unique<ArrowSchema>();
      auto child_holder = std::make_unique<SchemaHolder>();
      fill_schema(child.get(), format_of(f.type), f.name, kFlagNullable, child_holder.get());
      // fill_schema has made the child the holder's owner, so the unique_ptr lets go. Had the copy
      // of the name thrown, it would still have owned the holder.
      static_cast<void>(child_holder.release());
      holder->children.push_back(child.get());
      static_cast<void>(child.release());
    }
  } catch (...) {
    // The holder's destructor frees its vector of pointers but not what they point to, so finished
    // children are released by hand.
    for (ArrowSchema* child : holder->children) {
      child->release(child);
      delete child;
    }
    throw;
  }
  fill_schema(out, "+s", "", 0, holder.release());
}

// Exports the batch without copying a value: the arrays point at the buffers of its OutputColumns,
// kept alive by the shares in the holders. The children must be in the order and of the types that
// export_schema gives for the same batch.
void export_batch(std::shared_ptr<const OutputBatch> batch, ArrowArray* out) {
  auto holder = std::make_unique<ArrayHolder>();
  holder->batch = batch;
  holder->children.reserve(batch->columns.size());
  try {
    for (const OutputColumn& c : batch->columns) {
      auto child = std::make_unique<ArrowArray>();
      auto child_holder = std::make_unique<ArrayHolder>();
      child_holder->batch = batch;
      // This is null for a column without nulls, which Arrow allows because the null count below
      // is 0.
      child_holder->buffers[0] = c.validity;
      child_holder->buffers[1] = c.values;
      child_holder->buffers[2] = c.data;
      child->length = c.length;
      child->null_count = c.null_count;
      child->offset = 0;
      // The count has to agree with the format: a null column has no buffers, a string column has
      // validity, offsets and characters, and the rest have validity and values.
      child->n_buffers = c.type == OutputType::Null ? 0 : c.type == OutputType::String ? 3 : 2;
      child->n_children = 0;
      child->buffers = child_holder->buffers;
      child->children = nullptr;
      child->dictionary = nullptr;
      child->release = release_array;
      child->private_data = child_holder.release();
      holder->children.push_back(child.get());
      static_cast<void>(child.release());
    }
  } catch (...) {
    for (ArrowArray* child : holder->children) {
      child->release(child);
      delete child;
    }
    throw;
  }
  out->length = batch->length;
  out->null_count = 0;
  out->offset = 0;
  // A struct array has one buffer, its validity, and the pointer to it is null since no row of the
  // batch is itself null.
  out->n_buffers = 1;
  out->n_children = static_cast<std::int64_t>(holder->children.size());
  out->buffers = holder->buffers;  // the struct's validity: none
  out->children = holder->children.empty() ? nullptr : holder->children.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = holder.release();
}

}  // namespace tavexec::arrow
