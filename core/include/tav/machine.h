// machine.h: the variable store: a sharded concurrent map from identifiers to values.
// Each shard has its own reader-writer lock, held only for one map operation.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "tav/tree.h"
#include "tav/value.h"

namespace tav {

inline constexpr const char* kNotFoundPrefix = "Value cannot be found: ";

class Machine {
 public:
  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Binds `ident` to `value`; returns the value it replaces (empty if none).
  // The caller releases the old value after the bind, with no lock held. The
  // identifier is copied into the table only when it is new there.
  [[nodiscard]] SharedValue bind(const Identifier& ident, SharedValue value) const;

  // Returns a new handle to the bound value; faults when `ident` is unbound.
  SharedValue lookup(IdentifierView ident) const;
  SharedValue lookup(const Identifier& ident) const { return lookup(ident.view()); }

  // Calls `visit` with each bound value, under its shard's reader lock: `visit`
  // must not use this machine.
  template <class F>
  void for_each_value(F&& visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.lock);
      for (const auto& entry : shard.map) {
        if (entry.second) visit(entry.second);
      }
    }
  }

  // Empties every binding (the names stay known, unbound) and returns the
  // values it held, for the caller to release with no lock held.
  [[nodiscard]] ValueList unbind_all() const;

  // Appends "Machine { vars: {...} }".
  void debug_text(std::string& out) const;

 private:
  // Shards: a power of two, enough that threads on a 2-64 core machine rarely
  // meet on one lock, few enough that an empty Machine stays small.
  static constexpr std::size_t kShardCount = 16;

  // A key with its hash already computed: each access hashes its name once,
  // for the shard and for the probe alike.
  struct Hashed {
    IdentifierView id;
    std::size_t hash;
  };
  struct Hash {
    using is_avalanching = void;
    using is_transparent = void;
    std::uint64_t seed;
    std::size_t operator()(IdentifierView id) const noexcept;
    std::size_t operator()(const Identifier& id) const noexcept { return (*this)(id.view()); }
    std::size_t operator()(const Hashed& key) const noexcept { return key.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const Identifier& a, const Identifier& b) const noexcept { return a == b; }
    bool operator()(const Hashed& a, const Identifier& b) const noexcept { return a.id.matches(b); }
    bool operator()(const Identifier& a, const Hashed& b) const noexcept { return b.id.matches(a); }
  };
  struct Shard {
    mutable std::shared_mutex lock;
    boost::unordered_flat_map<Identifier, SharedValue, Hash, Equal> map;
    explicit Shard(std::uint64_t seed) : map(0, Hash{seed}) {}
  };

  Shard& shard_for(std::size_t hash) const noexcept;

  std::uint64_t seed_;
  mutable std::array<Shard, kShardCount> shards_;
};

}  // namespace tav
