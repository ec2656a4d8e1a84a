// machine.h: the variable store: a map from identifiers to values, safe to use
// from several threads at once (by its own lock, or by its user's: see Access).
// The table behind it (and its hash map, a private dependency) is defined in
// machine.cpp and made on the first bind, so an empty Machine is a pointer and
// its access mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "tav/tree.h"
#include "tav/value.h"

namespace tav {

inline constexpr const char* kNotFoundPrefix = "Value cannot be found: ";

class Machine {
 public:
  // Who keeps threads from using the machine at the same moment.
  enum class Access : std::uint8_t {
    Shared,      // nobody: any thread may use it at any time; its table takes a lock
    Serialised,  // its user lets one thread in at a time (a host's global lock)
  };
  explicit Machine(Access access) noexcept : access_(access) {}
  // A scope over `parent`: a name it does not bind is looked up in `parent`
  // (by the Identifier forms of lookup), which it never changes. `parent`
  // outlives the scope.
  Machine(Access access, const Machine& parent) noexcept : access_(access), parent_(&parent) {}
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Binds `ident` to `value`; returns the value it replaces (empty if none).
  // The caller releases the old value after the bind, with no lock held. The
  // identifier is copied into the table only when it is new there. With a
  // hint (a tree node's), the entry the hint names is tried first, and the
  // hint is updated to the entry used.
  [[nodiscard]] SharedValue bind(const Identifier& ident, SharedValue value);
  [[nodiscard]] SharedValue bind(const Identifier& ident, const SlotHint& hint, SharedValue value);

  // Returns a new handle to the bound value (the parent's, for a scope that
  // does not bind `ident`; not for the IdentifierView forms); faults when
  // `ident` is unbound.
  SharedValue lookup(IdentifierView ident) const;
  SharedValue lookup(const Identifier& ident) const;  // uses the identifier's hash
  SharedValue lookup(const Identifier& ident, const SlotHint& hint) const;

  // For a host that remembers where a name is: a name, once bound, keeps its
  // entry (its index) for the machine's life, even through unbind_all. The
  // first form looks `ident` up and, when it is bound, sets `index`; the
  // second reads the entry at an index that the first one gave for this
  // machine, and is empty when the entry holds no value now.
  SharedValue lookup(IdentifierView ident, std::uint32_t& index) const;
  SharedValue value_at(std::uint32_t index) const;
  // A count of the changes made to the bindings: a host that keeps a value it
  // read may use it again while the count has not moved since.
  std::uint64_t changes() const noexcept;

  // Calls `visit` with each bound value, under the table's reader lock: `visit`
  // must not use this machine.
  template <class F>
  void for_each_value(F&& visit) const {
    using Visit = std::remove_reference_t<F>;
    for_each_value([](const SharedValue& v, void* f) { (*static_cast<Visit*>(f))(v); },
                   static_cast<void*>(&visit));
  }
  void for_each_value(void (*visit)(const SharedValue&, void*), void* context) const;

  // Empties every binding (the names stay known, unbound) and returns the
  // values it held, for the caller to release with no lock held.
  [[nodiscard]] ValueList unbind_all();
  // Empties every binding of a machine its user serialises (the names stay
  // known, unbound), releasing each value after its entry is emptied.
  void unbind_each();

  // Appends "Machine { vars: {...} }".
  void debug_text(std::string& out) const;

 private:
  struct Table;
  // The table, made on first need; several threads may race to make it.
  Table& table() {
    if (Table* t = table_.load(std::memory_order_acquire)) [[likely]] return *t;
    return make_table();
  }
  Table& make_table();
  [[noreturn]] static void not_found(IdentifierView ident);
  // The general paths: with the table's lock when it has one, and through
  // the index when the hint does not name the entry.
  [[gnu::noinline]] SharedValue bind_unhinted(const Identifier& ident, const SlotHint& hint,
                                              SharedValue value);
  [[gnu::noinline]] SharedValue lookup_unhinted(const Identifier& ident,
                                                const SlotHint& hint) const;

  std::atomic<Table*> table_{nullptr};
  Access access_;
  const Machine* parent_ = nullptr;
};

}  // namespace tav
