// names.h: what a program does with names, found from its trees before it
// runs: the names it reads before it surely binds them (its inputs) and the
// names it calls, each in the order first seen.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tav/tree.h"

namespace tav {

// Hashing and equality of names, for the standard containers: a name is
// hashed once, when it is made.
struct IdentifierHash {
  std::size_t operator()(const Identifier& id) const noexcept { return id.hash(); }
};
struct IdentifierEqual {
  bool operator()(const Identifier& a, const Identifier& b) const noexcept { return a == b; }
};
using NameSet = std::unordered_set<Identifier, IdentifierHash, IdentifierEqual>;
template <class T>
using NameMap = std::unordered_map<Identifier, T, IdentifierHash, IdentifierEqual>;

struct ProgramNames {
  // Names read as variables at a point where the program has not surely bound
  // them: a `let` or `fn` binds its name for what follows; an `if` surely
  // binds what both of its blocks bind.
  std::vector<Identifier> inputs;
  // Names called as functions, wherever they are bound.
  std::vector<Identifier> functions;
};

// Walks each expression node once per statement, so trees that share their
// parts cost their distinct nodes. Faults when a tree is too deep for the
// native stack.
ProgramNames program_names(const StatementList& program);

}  // namespace tav
