// flat_ops.h: the instructions of flat programs, each described once; the
// enum, the dispatch table of the loop, the roles the compiler's passes read,
// the constant forms and the names of a listing are all made from this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

// TAV_FLAT_OPS(X) calls X(Name, DST, A, B, KFORM, KIND, "meaning") once per
// instruction, in the order of the enum:
//   DST, A, B  the role of each field of the instruction:
//              W  a register written (a frame slot: a name or a temporary)
//              R  a register read (a name, a temporary or a constant)
//              K  a constant's register, read without a check for emptiness
//              J  an instruction to jump to
//              I  the first of the operands in the program's item list
//              N  a count (of those operands)
//              F  an index into the program's functions
//              _  unused
//   KFORM      the form the instruction takes when its K-able operand (b, or
//              a for Move) is a constant of the kind KIND, or None
//   KIND       for a constant form, the kind of constant it reads: Any, Int,
//              or Divisor (an Int neither 0 nor -1, so that an Int division
//              cannot fault); Nil for the others
// The general forms come first, each constant form after them, and End last:
// a loop over the table (a batch runner's, a listing's) sees every form.
#define TAV_FLAT_OPS(X)                                                                       \
  X(Move, W, R, _, MoveK, Nil, "R[dst] := R[a]")                                              \
  X(Add, W, R, R, AddK, Nil, "R[dst] := R[a] + R[b]")                                         \
  X(Sub, W, R, R, SubK, Nil, "R[dst] := R[a] - R[b]")                                         \
  X(Mul, W, R, R, MulK, Nil, "R[dst] := R[a] * R[b]")                                         \
  X(Div, W, R, R, DivK, Nil, "R[dst] := R[a] / R[b]")                                         \
  X(Equals, W, R, R, None, Nil, "R[dst] := R[a] == R[b]")                                     \
  X(Not, W, R, _, None, Nil, "R[dst] := not R[a]")                                            \
  X(Greater, W, R, R, GreaterK, Nil, "R[dst] := R[a] > R[b]")                                 \
  X(Less, W, R, R, LessK, Nil, "R[dst] := R[a] < R[b]")                                       \
  X(Call, W, R, R, None, Nil, "R[dst] := R[b](R[a]): b is the slot of the name called")       \
  X(Vector, W, I, N, None, Nil, "R[dst] := [R[items[a]], ..., R[items[a + b - 1]]]")          \
  X(Fn, W, F, _, None, Nil, "R[dst] := a new function, a copy of functions[a]")               \
  X(Jump, _, J, _, None, Nil, "go to a")                                                      \
  X(JumpUnless, J, R, _, None, Nil, "go to dst unless R[a] is true (it must be a Boolean)")   \
  X(JumpUnlessEquals, J, R, R, JumpUnlessEqualsK, Nil, "go to dst unless R[a] == R[b]")       \
  X(JumpUnlessGreater, J, R, R, JumpUnlessGreaterK, Nil, "go to dst unless R[a] > R[b]")      \
  X(JumpUnlessLess, J, R, R, JumpUnlessLessK, Nil, "go to dst unless R[a] < R[b]")            \
  X(JumpIfEquals, J, R, R, JumpIfEqualsK, Nil, "go to dst if R[a] == R[b]")                   \
  X(JumpIfGreater, J, R, R, JumpIfGreaterK, Nil, "go to dst if R[a] > R[b]")                  \
  X(JumpIfLess, J, R, R, JumpIfLessK, Nil, "go to dst if R[a] < R[b]")                        \
  X(MoveK, W, K, _, None, Any, "R[dst] := K[a]")                                              \
  X(AddK, W, R, K, None, Int, "R[dst] := R[a] + K[b]")                                        \
  X(SubK, W, R, K, None, Int, "R[dst] := R[a] - K[b]")                                        \
  X(MulK, W, R, K, None, Int, "R[dst] := R[a] * K[b]")                                        \
  X(DivK, W, R, K, None, Divisor, "R[dst] := R[a] / K[b]")                                    \
  X(GreaterK, W, R, K, None, Int, "R[dst] := R[a] > K[b]")                                    \
  X(LessK, W, R, K, None, Int, "R[dst] := R[a] < K[b]")                                       \
  X(JumpUnlessEqualsK, J, R, K, None, Any, "go to dst unless R[a] == K[b]")                   \
  X(JumpUnlessGreaterK, J, R, K, None, Int, "go to dst unless R[a] > K[b]")                   \
  X(JumpUnlessLessK, J, R, K, None, Int, "go to dst unless R[a] < K[b]")                      \
  X(JumpIfEqualsK, J, R, K, None, Any, "go to dst if R[a] == K[b]")                           \
  X(JumpIfGreaterK, J, R, K, None, Int, "go to dst if R[a] > K[b]")                           \
  X(JumpIfLessK, J, R, K, None, Int, "go to dst if R[a] < K[b]")                              \
  X(End, _, _, _, None, Nil, "the end of the program (no step)")

namespace tav::flat {

enum class Op : std::uint8_t {
#define TAV_FLAT_ENUM(name, dst, a, b, kform, kind, meaning) name,
  TAV_FLAT_OPS(TAV_FLAT_ENUM)
#undef TAV_FLAT_ENUM
};

inline constexpr std::size_t kOpCount = 0
#define TAV_FLAT_COUNT(name, dst, a, b, kform, kind, meaning) +1
    TAV_FLAT_OPS(TAV_FLAT_COUNT)
#undef TAV_FLAT_COUNT
    ;

// The role of a field of an instruction (see TAV_FLAT_OPS).
enum class Role : std::uint8_t { _, W, R, K, J, I, N, F };
// The kind of constant a constant form reads.
enum class ConstKind : std::uint8_t { Nil, Any, Int, Divisor };

struct OpInfo {
  const char* name;
  Role dst, a, b;
  Op kform;  // the constant form; End when there is none
  ConstKind kind;
  const char* meaning;

  // Whether the field holds a frame slot (a register or a constant's).
  static constexpr bool slot(Role r) noexcept { return r == Role::W || r == Role::R || r == Role::K; }
  static constexpr bool read(Role r) noexcept { return r == Role::R || r == Role::K; }
  // A conditional jump: it reads a value, writes none and may go to dst.
  constexpr bool branch() const noexcept { return dst == Role::J; }
};

namespace forms {
using enum Op;
inline constexpr Op None = Op::End;  // no constant form
}  // namespace forms

inline constexpr OpInfo kOps[] = {
#define TAV_FLAT_INFO(name, dst, a, b, kform, kind, meaning) \
  {#name, Role::dst, Role::a, Role::b, forms::kform, ConstKind::kind, meaning},
    TAV_FLAT_OPS(TAV_FLAT_INFO)
#undef TAV_FLAT_INFO
};
static_assert(std::size(kOps) == kOpCount);

constexpr const OpInfo& info(Op op) noexcept { return kOps[static_cast<std::size_t>(op)]; }

// The field a constant form reads its constant from: a for a copy, else b.
constexpr bool constant_in_a(const OpInfo& k) noexcept { return k.a == Role::K; }

// Each constant form is its general form with one register read made a
// constant's, of a kind named, and has no constant form of its own; the
// general forms have no kind. A row out of step with its form fails here.
constexpr bool forms_agree() noexcept {
  for (const OpInfo& g : kOps) {
    if (g.kform == Op::End) continue;
    if (g.kind != ConstKind::Nil) return false;
    const OpInfo& k = info(g.kform);
    if (k.kform != Op::End || k.kind == ConstKind::Nil || k.dst != g.dst) return false;
    const bool in_a = k.a == Role::K && g.a == Role::R && k.b == g.b;
    const bool in_b = k.b == Role::K && g.b == Role::R && k.a == g.a;
    if (in_a == in_b) return false;
  }
  return true;
}
static_assert(forms_agree(), "a constant form out of step with its general form");

}  // namespace tav::flat
