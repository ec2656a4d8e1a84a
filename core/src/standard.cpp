// standard.cpp: the standard functions as function values: the registry, the
// function object that runs one, constant lookup tables, and the helpers the
// files of each topic share.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>

#include "standard_support.h"
#include "tav/text.h"

namespace tav {

namespace standard {
namespace {

// A standard function as a value: stateless, so copies share the registry's
// entry and any thread may run it.
class StandardFn final : public TavFn {
 public:
  // Only the address is kept, so `f` must outlive this object and its duplicates; entries of the
  // registry do, being static.
  explicit StandardFn(const StandardFunction& f) noexcept : f_(&f) {}
  std::unique_ptr<TavFn> duplicate() const override { return std::make_unique<StandardFn>(*f_); }
  bool native() const noexcept override { return true; }
  void format_debug(std::string& out) const override {
    out += "StandardFn { name: ";
    append_quoted(out, f_->name);
    out += " }";
  }
  Value invoke(SharedValue argument) override {
    try {
      // The argument is passed on without a move, because the handler still needs it if the
      // function faults.
      return f_->impl(argument);
    } catch (Fault& fault) {
      // What the function was given, for a host that describes the fault.
      fault.set_operands({argument});
      // Rethrows the caught object itself, so the operands just set on it reach the host.
      throw;
    }
  }

 private:
  const StandardFunction* f_;
};

// A key of a table, by address of a value the table owns, or of the value
// looked up: hashed and compared as `==` compares (an Int and a Float never
// equal; -0.0 and 0.0 equal; NaN equal to nothing).
struct KeyRef {
  const Value* value;
};
// Must agree with KeyEqual: two keys that compare equal have to hash alike, or a lookup would
// search the wrong bucket and miss.
struct KeyHash {
  std::size_t operator()(const KeyRef& k) const noexcept {
    const Value& v = *k.value;
    switch (v.kind()) {
      case ValueKind::Boolean: return v.as_bool() ? 0x9e37 : 0x7f4a;
      case ValueKind::String: return std::hash<std::string>{}(v.as_string());
      case ValueKind::Number: {
        const Number n = v.as_number();
        if (n.is_int()) return std::hash<std::int64_t>{}(n.i) ^ 0x51ed27;
        // The two zeros differ in their bits yet compare equal; hashed as they are, a lookup of
        // -0.0 could miss an entry for 0.0.
        const double f = n.f == 0.0 ? 0.0 : n.f;  // -0.0 hashes as 0.0
        return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(f)) ^ 0xa24b;
      }
      // Null lands here. A Vector or a function does not come this far in a lookup, since invoke()
      // tests is_table_key() first.
      default: return 0;
    }
  }
};
struct KeyEqual {
  bool operator()(const KeyRef& a, const KeyRef& b) const noexcept {
    const Value& x = *a.value;
    const Value& y = *b.value;
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
      case ValueKind::Null: return true;
      case ValueKind::Boolean: return x.as_bool() == y.as_bool();
      case ValueKind::String: return x.as_string() == y.as_string();
      case ValueKind::Number: {
        const Number m = x.as_number(), n = y.as_number();
        if (m.is_int() != n.is_int()) return false;
        // By `==` a NaN differs even from itself, so a NaN key is never found, and each one put in
        // a table makes an entry of its own.
        return m.is_int() ? m.i == n.i : m.f == n.f;
      }
      default: return false;
    }
  }
};

struct Table {
  std::string name;
  std::vector<SharedValue> keys;  // owned here; the map points into it
  // Declared after `keys` and so destroyed before them: its KeyRefs do not outlast the values they
  // point to.
  std::unordered_map<KeyRef, SharedValue, KeyHash, KeyEqual> map;
  // What a lookup without a match yields; when empty, such a lookup faults.
  std::optional<SharedValue> fallback;
};

// A lookup table as a value: immutable once made, shared by its copies.
class TableFn final : public TavFn {
 public:
  explicit TableFn(std::shared_ptr<const Table> table) noexcept : table_(std::move(table)) {}
  std::unique_ptr<TavFn> duplicate() const override { return std::make_unique<TableFn>(table_); }
  bool native() const noexcept override { return true; }
  void format_debug(std::string& out) const override {
    out += "TableFn { name: ";
    append_quoted(out, table_->name);
    out += ", entries: ";
    // Counts distinct keys, which can be fewer than `keys` holds: entries for 1, 1 and 2 give 2
    // here.
    out += std::to_string(table_->map.size());
    out += " }";
  }
  Value invoke(SharedValue argument) override {
    // A Vector or a function goes straight to the fallback or the fault. For other kinds the
    // KeyRef borrows the argument just for the search.
    if (is_table_key(*argument)) {
      auto found = table_->map.find(KeyRef{&*argument});
      if (found != table_->map.end()) return found->second.value();
    }
    if (table_->fallback) return table_->fallback->value();
    std::string message = "no entry for ";
    key_text(message, *argument);
    message += " in table ";
    message += table_->name;
    // Raised and caught on the spot so that the argument can be attached to the fault before it
    // goes on to the caller.
    try {
      raise_fault(std::move(message));
    } catch (Fault& fault) {
      fault.set_operands({argument});
      throw;
    }
  }

 private:
  // The key as a rule's author writes it: a String quoted, a number as
  // `string` gives it, a Vector or a function by its kind.
  static void key_text(std::string& out, const Value& key) {
    switch (key.kind()) {
      case ValueKind::String: {
        std::string_view text = key.as_string();
        if (text.size() > 80) {  // a long key is cut: the message stays short
          // Sizes are in bytes, and the cut must not split a UTF-8 character, so it steps back
          // over continuation bytes. If a three-byte character fills bytes 76 to 78, text[77] is a
          // continuation byte and the cut moves to 76, leaving the whole character out.
          std::size_t cut = 77;
          while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
          append_quoted(out, text.substr(0, cut));
          out += "...";
        } else {
          append_quoted(out, text);
        }
        return;
      }
      case ValueKind::Vector: out += "a Vector"; return;
      case ValueKind::Function: out += "a function"; return;
      default: out += value_string(key); return;
    }
  }

  std::shared_ptr<const Table> table_;
};

// The registry, sorted by name. Signatures: see StandardFunction.
constexpr StandardFunction kFunctions[] = {
    {"abs", fn_abs, "number"},
    {"add_months", fn_add_months, "int,int"},
    {"all", fn_all, "vector"},
    {"any", fn_any, "vector"},
    {"ceil", fn_ceil, "number"},
    {"coalesce", fn_coalesce, "vector|any,any..."},
    {"contains", fn_contains, "string,string|vector,any"},
    {"count", fn_count, "string,string|vector,any"},
    {"date", fn_date, "string"},
    {"date_of", fn_date_of, "int"},
    {"date_text", fn_date_text, "int"},
    {"day", fn_day, "int"},
    {"days_in_month", fn_days_in_month, "int"},
    {"ends_with", fn_ends_with, "string,string"},
    {"float", fn_float, "number|string|boolean"},
    {"floor", fn_floor, "number"},
    {"get", fn_get, "vector,int|string,int"},
    {"int", fn_int, "number|string|boolean"},
    {"is_nan", fn_is_nan, "number"},
    {"is_null", fn_is_null, "any"},
    {"join", fn_join, "vector,string"},
    {"len", fn_len, "string|vector"},
    {"like", fn_like, "string,string"},
    {"lower", fn_lower, "string"},
    {"max", fn_max, "vector|number,number..."},
    {"min", fn_min, "vector|number,number..."},
    {"mod", fn_mod, "number,number"},
    {"month", fn_month, "int"},
    {"replace", fn_replace, "string,string,string"},
    {"round", fn_round, "number|number,int"},
    {"round_half_up", fn_round_half_up, "number,int"},
    {"split", fn_split, "string|string,string"},
    {"starts_with", fn_starts_with, "string,string"},
    {"string", fn_string, "number|string|boolean|null"},
    {"substring", fn_substring, "string,int|string,int,int"},
    {"sum", fn_sum, "vector"},
    {"timestamp", fn_timestamp, "string"},
    {"timestamp_text", fn_timestamp_text, "int"},
    {"trim", fn_trim, "string"},
    {"trunc", fn_trunc, "number"},
    {"upper", fn_upper, "string"},
    {"weekday", fn_weekday, "int"},
    {"year", fn_year, "int"},
    {"years_between", fn_years_between, "int,int"},
};

// Checked at compile time, so an entry added out of place stops the build. Equal neighbours are
// refused too, since find_standard() would only ever reach the first of them.
constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < std::size(kFunctions); ++i) {
    if (std::string_view(kFunctions[i - 1].name) >= std::string_view(kFunctions[i].name)) {
      return false;
    }
  }
  return true;
}
static_assert(sorted_by_name(), "the registry is searched by halving");

}  // namespace

// Gives a view of the items of a Vector that holds from `count` to `most` of them, where a `most`
// of 0 means exactly `count`. A value that is no Vector, or a Vector of another size, faults. The
// view owns nothing: use it only while `argument` lives.
std::span<const SharedValue> arguments(const Value& argument, const char* name, std::size_t count,
                                       std::size_t most) {
  if (most == 0) most = count;
  if (argument.kind() == ValueKind::Vector) {
    const ValueList& items = argument.as_vector();
    if (items.size() >= count && items.size() <= most) return items;
  }
  std::string message = name;
  message += " takes ";
  message += std::to_string(count);
  if (most != count) {
    // With 2 and 3 the text reads "takes 2 or 3 arguments", with 2 and 4 "takes 2 to 4 arguments".
    message += most == count + 1 ? " or " : " to ";
    message += std::to_string(most);
  }
  message += " arguments";
  raise_fault(std::move(message));
}

// Does not return: int_of() and string_of() rely on the fault to keep them from reading a value of
// the wrong kind.
void needs(const char* name, const char* what) {
  std::string message = name;
  message += " needs ";
  message += what;
  raise_fault(std::move(message));
}

// No conversion is tried: whatever is not already an Int faults with `what` as the wanted kind.
std::int64_t int_of(const Value& v, const char* name, const char* what) {
  if (!v.is_int()) needs(name, what);
  return v.as_int();
}

// The reference points into `v`, so it must not be kept longer than `v` is.
const std::string& string_of(const Value& v, const char* name, const char* what) {
  if (!is_string(v)) needs(name, what);
  return v.as_string();
}

bool same_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Boolean: return a.as_bool() == b.as_bool();
    case ValueKind::String: return a.as_string() == b.as_string();
    case ValueKind::Number: {
      const Number m = a.as_number(), n = b.as_number();
      if (m.is_int() != n.is_int()) return false;
      return m.is_int() ? m.i == n.i : m.f == n.f;
    }
    case ValueKind::Vector: {
      const ValueList& x = a.as_vector();
      const ValueList& y = b.as_vector();
      // Also keeps y[i] in range in the loop below.
      if (x.size() != y.size()) return false;
      // Vectors nest, and each level is one more native call; the guard turns too deep a nesting
      // into a fault instead of a stack overflow.
      StackGuard guard;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(*x[i], *y[i])) return false;
      }
      return true;
    }
    // Functions have no equality here, so one does not match even itself.
    case ValueKind::Function: return false;
  }
  return false;
}

// Counts the bytes that are not continuation bytes: the three bytes 61 C3 A9 make 2. A stray
// continuation byte adds nothing here, though next_code_point() yields it as a step of its own, so
// the two agree only on well-formed text.
std::size_t code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Needs i < s.size(). Moves `i` on by at least one byte whatever the text holds, so a loop over
// malformed text still ends.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const int length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A stray continuation byte, or a sequence cut off by the end of the text, is given back as its
  // bare first byte.
  if (length == 1 || i + static_cast<std::size_t>(length) > s.size()) {
    ++i;
    return b0;
  }
  // The mask drops the length bits of the first byte, and each later byte adds six bits. For E2 82
  // AC, length 3 gives the mask 0x0F and c = 0x2, then 0x82, then 0x20AC.
  char32_t c = b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      // Steps over the first byte only, so the byte that broke the sequence is read afresh by a
      // later call.
      ++i;
      return b0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(length);
  return c;
}

// The reverse of next_code_point() for well-formed text: 0x20AC falls in the three-byte range and
// gives E2 82 AC. The range of `c` is not checked, so it is for the caller to pass a real code
// point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace standard

std::span<const StandardFunction> standard_functions() noexcept { return standard::kFunctions; }

const StandardFunction* find_standard(std::string_view name) noexcept {
  const auto* begin = std::begin(standard::kFunctions);
  const auto* end = std::end(standard::kFunctions);
  // Finds the first entry not below `name`, which need not be a match: "dat" lands on "date", and
  // a name after the last entry gives `end`. Hence both tests before the entry is returned.
  const auto* found = std::lower_bound(
      begin, end, name, [](const StandardFunction& f, std::string_view n) { return f.name < n; });
  return found != end && found->name == name ? found : nullptr;
}

// `f` is kept by address, not copied, so it should be an entry of the registry or live as long.
std::unique_ptr<TavFn> make_standard(const StandardFunction& f) {
  return std::make_unique<standard::StandardFn>(f);
}

bool is_table_key(const Value& key) noexcept {
  const ValueKind k = key.kind();
  return k != ValueKind::Vector && k != ValueKind::Function;
}

// Builds the table in full before it is shared as const; from then on it is only read. Keys are
// not tested with is_table_key() here, so that is left to the caller.
std::unique_ptr<TavFn> make_table(std::string name, TableEntries entries) {
  auto table = std::make_shared<standard::Table>();
  table->name = std::move(name);
  table->fallback = std::move(entries.fallback);
  table->keys.reserve(entries.entries.size());  // never moves: the map points into it
  table->map.reserve(entries.entries.size());
  for (auto& [key, value] : entries.entries) {
    // The key moves to its final place first and its address is taken from there, not from the
    // entry it was moved out of.
    table->keys.push_back(std::move(key));
    // For a repeated key the last value wins, while the map goes on pointing at the first key: (1,
    // "a") then (1, "b") makes one entry that yields "b". Both keys must therefore stay in `keys`.
    table->map.insert_or_assign(standard::KeyRef{&*table->keys.back()}, std::move(value));
  }
  return std::make_unique<standard::TableFn>(std::move(table));
}

}  // namespace tav
