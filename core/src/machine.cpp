// machine.cpp: the variable table: an array of entries (name and value) in the
// order the names were first bound, and a hash index of entry numbers, behind
// a one-word reader-writer lock (none when the machine's user lets one thread
// in at a time) held only for one operation and never while values are
// released. Entries are never removed, so an entry's index stays valid for the
// table's life: tree nodes and hosts remember it and skip the hash probe on
// their next access.
#include "tav/machine.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "rw_lock.h"
#include "tav/fault.h"

namespace tav {
namespace {

struct Entry {
  Identifier name;
  SharedValue value;  // empty after unbind_all
};
using Entries = std::vector<Entry>;

// A key with its hash already computed: each access hashes its name at most
// once, and a name from a tree not at all (an Identifier carries its hash).
struct Hashed {
  IdentifierView id;
  std::size_t hash;
};

// The index holds entry numbers; hashing and comparing one reads its entry.
struct IndexHash {
  using is_avalanching = void;
  using is_transparent = void;
  const Entries* entries;
  std::size_t operator()(std::uint32_t i) const noexcept { return (*entries)[i].name.hash(); }
  std::size_t operator()(const Hashed& key) const noexcept { return key.hash; }
};

struct IndexEqual {
  using is_transparent = void;
  const Entries* entries;
  bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return a == b; }
  bool operator()(const Hashed& key, std::uint32_t i) const noexcept {
    const Identifier& name = (*entries)[i].name;
    return key.hash == name.hash() && key.id.matches(name);
  }
  bool operator()(std::uint32_t i, const Hashed& key) const noexcept { return (*this)(key, i); }
};

template <class Word>
Word load(const char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether `n` bytes at `a` and `b` are equal. Names are mostly short, and a
// short one is compared in at most two overlapping word loads, with no call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b,
                                              std::size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
           load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
           load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether two identifiers are the same name: the hashes first, which tells
// different names apart at once, then the names themselves.
[[gnu::always_inline]] inline bool same_name(const Identifier& a,
                                             const Identifier& b) noexcept {
  if (a.hash() != b.hash() || a.form() != b.form()) return false;
  if (a.form() == Identifier::Form::U) return a.number_unchecked() == b.number_unchecked();
  const std::string& x = a.text_unchecked();
  const std::string& y = b.text_unchecked();
  return x.size() == y.size() && same_bytes(x.data(), y.data(), x.size());
}

// Serial numbers tell tables apart in hints; 0 marks an empty hint.
std::atomic<std::uint32_t> g_last_serial{0};

std::uint32_t next_serial() noexcept {
  std::uint32_t s = g_last_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  while (s == 0) s = g_last_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  return s;
}

}  // namespace

struct Machine::Table {
  explicit Table(Machine::Access access) noexcept : locking(access == Machine::Access::Shared) {}
  RwLock rw;
  const bool locking;
  const std::uint32_t serial = next_serial();
  // The lock to take, or null when the machine's user serialises access.
  RwLock* lock() noexcept { return locking ? &rw : nullptr; }
  // The count of changes to the bindings (Machine::changes), moved under the
  // writer lock or by the one thread the user lets in: no atomic
  // read-modify-write.
  std::atomic<std::uint64_t> changes{0};
  void changed() noexcept {
    changes.store(changes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  Entries entries;
  boost::unordered_flat_set<std::uint32_t, IndexHash, IndexEqual> index{
      0, IndexHash{&entries}, IndexEqual{&entries}};

  // The entry number of `ident`, or kNone.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t find(IdentifierView ident, std::uint64_t hash) const {
    auto it = index.find(Hashed{ident, hash});
    return it == index.end() ? kNone : *it;
  }
  // The entry number the hint names, when that entry holds `ident`; else kNone.
  std::uint32_t hinted(const Identifier& ident, const SlotHint& hint) const noexcept {
    const std::uint64_t word = hint.load();
    const auto i = static_cast<std::uint32_t>(word);
    if ((word >> 32) == serial && i < entries.size() && same_name(entries[i].name, ident)) {
      return i;
    }
    return kNone;
  }
  // The entry number of `ident`: the hinted one when it holds `ident`, else
  // the one the index finds (the hint is then set to it), else kNone.
  std::uint32_t find(const Identifier& ident, const SlotHint& hint) const {
    if (const std::uint32_t i = hinted(ident, hint); i != kNone) [[likely]] return i;
    return find_and_hint(ident, hint);
  }
  [[gnu::noinline]] std::uint32_t find_and_hint(const Identifier& ident,
                                                const SlotHint& hint) const {
    const std::uint32_t found = find(ident.view(), ident.hash());
    if (found != kNone) hint.store(static_cast<std::uint64_t>(serial) << 32 | found);
    return found;
  }
  // Appends an entry for a name that is not in the table.
  std::uint32_t add(Identifier&& name, SharedValue&& value) {
    if (entries.size() >= kNone) throw std::bad_alloc();
    const auto i = static_cast<std::uint32_t>(entries.size());
    // Made in place: when the array cannot grow, `value` is left to the
    // caller, who releases it after the lock.
    entries.emplace_back(std::move(name), std::move(value));
    try {
      index.insert(i);
    } catch (...) {
      value = std::move(entries.back().value);  // the caller still releases it
      entries.pop_back();
      throw;
    }
    return i;
  }
};

Machine::~Machine() { delete table_.load(std::memory_order_acquire); }

Machine::Table& Machine::make_table() {
  Table* t = nullptr;
  Table* fresh = new Table(access_);
  if (table_.compare_exchange_strong(t, fresh, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;  // another thread made the table first: `t` is that one
  return *t;
}

SharedValue Machine::bind(const Identifier& ident, SharedValue value) {
  const SlotHint cold;  // names no table's entry
  return bind(ident, cold, std::move(value));
}

SharedValue Machine::bind(const Identifier& ident, const SlotHint& hint, SharedValue value) {
  // The common case first, with nothing else inline: a table its user
  // serialises, and a hint that names the entry.
  if (Table* t = table_.load(std::memory_order_acquire); t != nullptr && !t->locking) [[likely]] {
    if (const std::uint32_t i = t->hinted(ident, hint); i != Table::kNone) [[likely]] {
      std::swap(t->entries[i].value, value);
      t->changed();
      return value;
    }
  }
  return bind_unhinted(ident, hint, std::move(value));
}

SharedValue Machine::bind_unhinted(const Identifier& ident, const SlotHint& hint,
                                   SharedValue value) {
  Table& t = table();
  {
    WriteLock lock(t.lock());
    const std::uint32_t i = t.find(ident, hint);
    if (i != Table::kNone) {
      std::swap(t.entries[i].value, value);  // `value` now holds the old handle
      t.changed();
      return value;                          // released by the caller, after the unlock
    }
  }
  Identifier owned = ident.copy();  // a new name: copied with no lock held
  WriteLock lock(t.lock());
  std::uint32_t i = t.find(ident.view(), ident.hash());  // another thread may have added it
  if (i == Table::kNone) {
    i = t.add(std::move(owned), std::move(value));
  } else {
    std::swap(t.entries[i].value, value);
  }
  t.changed();
  hint.store(static_cast<std::uint64_t>(t.serial) << 32 | i);
  return value;  // the old handle (empty for a new name), released by the caller
}

void Machine::not_found(IdentifierView ident) {
  std::string message = kNotFoundPrefix;
  tav::debug_text(message, ident);
  raise_fault(std::move(message));
}

SharedValue Machine::lookup(IdentifierView ident) const {
  std::uint32_t index = 0;
  return lookup(ident, index);
}

SharedValue Machine::lookup(const Identifier& ident) const {
  const SlotHint cold;  // names no table's entry
  return lookup_unhinted(ident, cold);
}

SharedValue Machine::lookup(const Identifier& ident, const SlotHint& hint) const {
  // As in bind: a serialised table and a hint that names a bound entry.
  if (const Table* t = table_.load(std::memory_order_acquire); t != nullptr && !t->locking)
      [[likely]] {
    const std::uint32_t i = t->hinted(ident, hint);
    if (i != Table::kNone && t->entries[i].value) [[likely]] return t->entries[i].value;
  }
  return lookup_unhinted(ident, hint);
}

SharedValue Machine::lookup_unhinted(const Identifier& ident, const SlotHint& hint) const {
  if (Table* t = table_.load(std::memory_order_acquire)) {
    ReadLock lock(t->lock());
    const std::uint32_t i = t->find(ident, hint);
    if (i != Table::kNone && t->entries[i].value) return t->entries[i].value;
  }
  if (parent_ != nullptr) return parent_->lookup(ident, hint);
  not_found(ident.view());
}

SharedValue Machine::lookup(IdentifierView ident, std::uint32_t& index) const {
  if (Table* t = table_.load(std::memory_order_acquire)) {
    ReadLock lock(t->lock());
    const std::uint32_t i = t->find(ident, ident.hash());
    if (i != Table::kNone && t->entries[i].value) {
      index = i;
      return t->entries[i].value;
    }
  }
  not_found(ident);
}

std::uint64_t Machine::changes() const noexcept {
  const Table* t = table_.load(std::memory_order_acquire);
  return t != nullptr ? t->changes.load(std::memory_order_acquire) : 0;
}

SharedValue Machine::value_at(std::uint32_t index) const {
  if (Table* t = table_.load(std::memory_order_acquire)) {
    ReadLock lock(t->lock());
    if (index < t->entries.size()) return t->entries[index].value;
  }
  return SharedValue();
}

ValueList Machine::unbind_all() {
  ValueList values;
  if (Table* t = table_.load(std::memory_order_acquire)) {
    WriteLock lock(t->lock());
    values.reserve(t->entries.size());
    for (Entry& entry : t->entries) {
      if (entry.value) values.push_back(std::move(entry.value));
    }
    t->changed();
  }
  return values;
}

void Machine::unbind_each() {
  Table* t = table_.load(std::memory_order_acquire);
  if (t == nullptr) return;
  if (t->locking) {
    ValueList released = unbind_all();
    return;
  }
  // A release may run host code; the entry is already empty by then, and the
  // count of entries is read again at each step.
  for (std::size_t i = 0; i < t->entries.size(); ++i) {
    SharedValue released = std::move(t->entries[i].value);
    t->changed();
  }
}

void Machine::for_each_value(void (*visit)(const SharedValue&, void*), void* context) const {
  if (Table* t = table_.load(std::memory_order_acquire)) {
    ReadLock lock(t->lock());
    for (const Entry& entry : t->entries) {
      if (entry.value) visit(entry.value, context);
    }
  }
}

void Machine::debug_text(std::string& out) const {
  // Printing a value is a long walk, which may run host code (a pending
  // signal's handler) that uses this machine: the bindings are copied out
  // first and printed with no lock held.
  std::vector<std::pair<Identifier, SharedValue>> vars;
  if (Table* t = table_.load(std::memory_order_acquire)) {
    ReadLock lock(t->lock());
    for (const Entry& entry : t->entries) {
      if (entry.value) vars.emplace_back(entry.name.copy(), entry.value);  // skips emptied names
    }
  }
  out += "Machine { vars: {";
  bool first = true;
  for (const auto& [ident, value] : vars) {
    if (!first) out += ", ";
    first = false;
    tav::debug_text(out, ident);
    out += ": ";
    tav::debug_text(out, *value);
  }
  out += "} }";
}

}  // namespace tav
