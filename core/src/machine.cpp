// machine.cpp: the sharded variable store.
#include "tav/machine.h"

#include <mutex>
#include <random>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tav/fault.h"

namespace tav {
namespace {

std::uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// The shard comes from middle bits: each shard's flat map takes a key's home
// group from the top bits and its match byte from the low bits, so the shard
// bits must be neither, or every key of a shard would crowd the same groups.
constexpr int kShardShift = 32;

}  // namespace

std::size_t Machine::Hash::operator()(IdentifierView id) const noexcept {
  // The form is mixed into the seed, so U(5) and S("5") hash apart.
  switch (id.form) {
    case IdentifierView::Form::U: return XXH3_64bits_withSeed(&id.number, sizeof id.number, seed);
    case IdentifierView::Form::S: return XXH3_64bits_withSeed(id.text.data(), id.text.size(), ~seed);
  }
  return 0;
}

Machine::Machine()
    : seed_(random_seed()),
      shards_([this]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Shard, kShardCount>{((void)I, Shard(seed_))...};
      }(std::make_index_sequence<kShardCount>{})) {}

Machine::Shard& Machine::shard_for(std::size_t hash) const noexcept {
  static_assert((kShardCount & (kShardCount - 1)) == 0 && kShardCount > 1);
  return shards_[(hash >> kShardShift) & (kShardCount - 1)];
}

SharedValue Machine::bind(const Identifier& ident, SharedValue value) const {
  const Hashed key{ident.view(), Hash{seed_}(ident)};
  Shard& shard = shard_for(key.hash);
  {
    std::unique_lock lock(shard.lock);
    auto it = shard.map.find(key);
    if (it != shard.map.end()) {
      std::swap(it->second, value);  // `value` now holds the old handle
      return value;                  // released by the caller, after the unlock
    }
  }
  Identifier owned = ident.copy();  // a new name: copied with no lock held
  std::unique_lock lock(shard.lock);
  auto [it, inserted] = shard.map.try_emplace(std::move(owned), std::move(value));
  if (inserted) return SharedValue();
  std::swap(it->second, value);  // `value` now holds the old handle
  return value;                  // released by the caller, after the unlock
}

SharedValue Machine::lookup(IdentifierView ident) const {
  const Hashed key{ident, Hash{seed_}(ident)};
  Shard& shard = shard_for(key.hash);
  {
    std::shared_lock lock(shard.lock);
    auto it = shard.map.find(key);
    if (it != shard.map.end() && it->second) return it->second;
  }
  std::string message = kNotFoundPrefix;
  tav::debug_text(message, ident);
  raise_fault(std::move(message));
}

ValueList Machine::unbind_all() const {
  ValueList values;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.lock);
    values.reserve(values.size() + shard.map.size());
    for (auto& entry : shard.map) {
      if (entry.second) values.push_back(std::move(entry.second));
    }
  }
  return values;
}

void Machine::debug_text(std::string& out) const {
  // Printing a value is a long walk, which may run host code (a pending
  // signal's handler) that uses this machine: the bindings are copied out
  // first and printed with no lock held.
  std::vector<std::pair<Identifier, SharedValue>> vars;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.lock);
    for (const auto& [ident, value] : shard.map) {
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
