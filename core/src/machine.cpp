// machine.cpp: the variable table: one hash map behind a one-word reader-writer
// lock, held only for one map operation and never while values are released.
#include "tav/machine.h"

#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "rw_lock.h"
#include "tav/fault.h"

namespace tav {
namespace {

// A key with its hash already computed: each access hashes its name at most
// once, and a name from a tree not at all (an Identifier carries its hash).
struct Hashed {
  IdentifierView id;
  std::size_t hash;
};

struct Hash {
  using is_avalanching = void;
  using is_transparent = void;
  std::size_t operator()(const Identifier& id) const noexcept { return id.hash(); }
  std::size_t operator()(const Hashed& key) const noexcept { return key.hash; }
};

struct Equal {
  using is_transparent = void;
  bool operator()(const Identifier& a, const Identifier& b) const noexcept { return a == b; }
  bool operator()(const Hashed& a, const Identifier& b) const noexcept {
    return a.hash == b.hash() && a.id.matches(b);
  }
  bool operator()(const Identifier& a, const Hashed& b) const noexcept { return (*this)(b, a); }
};

}  // namespace

struct Machine::Table {
  RwLock lock;
  boost::unordered_flat_map<Identifier, SharedValue, Hash, Equal> map;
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
  const Hashed key{ident.view(), ident.hash()};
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

SharedValue Machine::lookup(IdentifierView ident) const { return find(ident, ident.hash()); }

SharedValue Machine::lookup(const Identifier& ident) const {
  return find(ident.view(), ident.hash());
}

SharedValue Machine::find(IdentifierView ident, std::uint64_t hash) const {
  if (Table* t = table_.load(std::memory_order_acquire)) {
    const Hashed key{ident, hash};
    ReadLock lock(t->lock);
    auto it = t->map.find(key);
    if (it != t->map.end() && it->second) return it->second;  // empty: unbound
  }
  std::string message = kNotFoundPrefix;
  tav::debug_text(message, ident);
  raise_fault(std::move(message));
}

ValueList Machine::unbind_all() {
  ValueList values;
  if (Table* t = table_.load(std::memory_order_acquire)) {
    WriteLock lock(t->lock);
    values.reserve(t->map.size());
    for (auto& entry : t->map) {
      if (entry.second) values.push_back(std::move(entry.second));
    }
  }
  return values;
}

void Machine::for_each_value(void (*visit)(const SharedValue&, void*), void* context) const {
  if (Table* t = table_.load(std::memory_order_acquire)) {
    ReadLock lock(t->lock);
    for (const auto& entry : t->map) {
      if (entry.second) visit(entry.second, context);
    }
  }
}

void Machine::debug_text(std::string& out) const {
  // Printing a value is a long walk, which may run host code (a pending
  // signal's handler) that uses this machine: the bindings are copied out
  // first and printed with no lock held.
  std::vector<std::pair<Identifier, SharedValue>> vars;
  if (Table* t = table_.load(std::memory_order_acquire)) {
    ReadLock lock(t->lock);
    for (const auto& [ident, value] : t->map) {
      if (value) vars.emplace_back(ident.copy(), value);  // skips names unbind_all emptied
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
