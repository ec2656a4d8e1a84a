// flat_code.h: the form of a flat program's code, shared by its compiler
// (flat_compile.cpp) and its loop (flat_run.cpp).
#pragma once

#include <cstdint>

#include "flat_ops.h"
#include "tav/flat.h"
#include "tav/names.h"

namespace tav {

// One instruction: its op and three fields, whose roles the op's row of
// TAV_FLAT_OPS gives (a register, a constant, a jump target, ...).
struct FlatProgram::Instruction {
  flat::Op op;
  std::uint32_t dst = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

struct FlatProgram::NameIndex {
  NameMap<std::uint32_t> slots;
};

}  // namespace tav
