// machine.cpp: the variable table: one hash map behind a one-word reader-writer
// lock, held only for one map operation and never while values are released.
#include "tav/machine.h"

#include <random>

#include <boost/unordered/unordered_flat_map.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "rw_lock.h"
#include "tav/fault.h"

namespace tav {
namespace {

// One random seed per process, read on first use: names chosen to collide
// (hash flooding) cannot be precomputed, and making an interpreter costs no
// read of the system's random source.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

// A key with its hash already computed: each access hashes its name once.
struct Hashed {
  IdentifierView id;
  std::size_t hash;
};

struct Hash {
  using is_avalanching = void;
  using is_transparent = void;
  std::uint64_t seed;
  std::size_t operator()(IdentifierView id) const noexcept {
    // The form is mixed into the seed, so U(5) and S("5") hash apart.
    switch (id.form) {
      case IdentifierView::Form::U:
        return XXH3_64bits_withSeed(&id.number, sizeof id.number, seed);
      case IdentifierView::Form::S:
        return XXH3_64bits_withSeed(id.text.data(), id.text.size(), ~seed);
    }
    return 0;
  }
  std::size_t operator()(const Identifier& id) const noexcept { return (*this)(id.view()); }
  std::size_t operator()(const Hashed& key) const noexcept { return key.hash; }
};

struct Equal {
  using is_transparent = void;
  bool operator()(const Identifier& a, const Identifier& b) const noexcept { return a == b; }
  bool operator()(const Hashed& a, const Identifier& b) const noexcept { return a.id.matches(b); }
  bool operator()(const Identifier& a, const Hashed& b) const noexcept { return b.id.matches(a); }
};

Hashed hashed(IdentifierView id) noexcept { return {id, Hash{process_seed()}(id)}; }

}  // namespace

struct Machine::Table {
  RwLock lock;
  boost::unordered_flat_map<Identifier, SharedValue, Hash, Equal> map{0, Hash{process_seed()}};
};

Machine::~Machine() { delete table_.load(std::memory_order_acquire); }

Machine::Table& Machine::table() {
  Table* t = table_.load(std::memory_order_acquire);
  if (t != nullptr) [[likely]] return *t;
  Table* fresh = new Table;
  if (table_.compare_exchange_strong(t, fresh, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;  // another thread made the table first: `t` is that one
  return *t;
}

SharedValue Machine::bind(const Identifier& ident, SharedValue value) {
  const Hashed key = hashed(ident.view());
  Table& t = table();
  {
    WriteLock lock(t.lock);
    auto it = t.map.find(key);
    if (it != t.map.end()) {
      std::swap(it->second, value);  // `value` now holds the old handle
      return value;                  // released by the caller, after the unlock
    }
  }
  Identifier owned = ident.copy();  // a new name: copied with no lock held
  WriteLock lock(t.lock);
  auto [it, inserted] = t.map.try_emplace(std::move(owned), std::move(value));
  if (inserted) return SharedValue();
  std::swap(it->second, value);  // `value` now holds the old handle
  return value;                  // released by the caller, after the unlock
}

SharedValue Machine::lookup(IdentifierView ident) const {
  if (Table* t = table_.load(std::memory_order_acquire)) {
    const Hashed key = hashed(ident);
    ReadLock lock(t->lock);
    auto it = t->map.find(key);
    if (it != t->map.end()) return it->second;
  }
  std::string message = kNotFoundPrefix;
  tav::debug_text(message, ident);
  raise_fault(std::move(message));
}

void Machine::debug_text(std::string& out) const {
  out += "Machine { vars: {";
  if (Table* t = table_.load(std::memory_order_acquire)) {
    ReadLock lock(t->lock);
    bool first = true;
    for (const auto& [ident, value] : t->map) {
      if (!first) out += ", ";
      first = false;
      tav::debug_text(out, ident);
      out += ": ";
      tav::debug_text(out, *value);
    }
  }
  out += "} }";
}

}  // namespace tav
