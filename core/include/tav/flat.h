// flat.h: a statement list compiled once into a flat form, for a host that
// runs the same program for many records. Every name the program reads,
// binds or calls, and every result name, has a slot in a frame of handles;
// the record's values go straight into their slots, the code is a flat array
// of instructions run by one loop (no recursion, no name compared or hashed at
// run time), and a name its frame slot does not hold is read from an outer
// machine (the host's interpreter) through the entry it was found at before.
//
// What a flat program computes, the faults it raises and the order they come
// in are those of the tree walker (evaluate.cpp, execute.cpp) running the same
// statements in a scope over the outer machine. Steps are counted one per
// instruction run; they poll as the walker's do (stack_guard.h). A fault
// carries the path of the node that raised it (fault.h), the innermost one:
// for an unbound name, the name's own node.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tav/fault.h"
#include "tav/machine.h"
#include "tav/tree.h"
#include "tav/value.h"

namespace tav {

class FlatProgram {
 public:
  static constexpr std::uint32_t kNoSlot = UINT32_MAX;
  // The largest program taken, in instructions: a tree that shares its parts
  // stands for one instruction per use of a part, so a small tree may stand
  // for more; such a program stays with the tree walker.
  static constexpr std::size_t kMaxInstructions = 1 << 16;

  // The flat form of `program` with the results `results`, reading names it
  // does not hold from `outer` (which outlives it); null when the program is
  // too large (kMaxInstructions) or nested too deeply for the flat form.
  static std::unique_ptr<FlatProgram> compile(const StatementList& program,
                                              const std::vector<Identifier>& results,
                                              const Machine& outer);

  // A frame for runs of the program: its first bound_size() handles empty
  // (the names and the temporaries), then the program's constants, which no
  // run changes, then an inline cache of the values runs read from the outer
  // machine: each is kept with the machine's version counter as it was read,
  // and used again while the counter stays, so one run after another reads
  // each name once.
  std::unique_ptr<SharedValue[]> new_frame() const;
  // Lets go of the values a frame keeps from the outer machine: at the end of
  // a call, so that a frame kept for later calls holds nothing the machine
  // may let go of. A release may run host code.
  void forget_outer(SharedValue* frame) const;
  // Reads once every value a run may read from the outer machine into the
  // frame's inline cache and pins it there: until forget_outer, runs on this
  // frame read those values (a name unbound then faults as unbound) and never
  // touch the machine, so they may go on threads that may not use it while
  // another thread changes it. With `like`, a frame pinned before, its values
  // are taken instead of the machine's. The slots of `given`, which the host
  // fills before every run, are left as they are. A name unbound when pinned
  // is tried by the machine's look-up, whose fault writes its report as any
  // fault does. Call where the machine may be read (for a serialised one,
  // under its user's lock).
  void pin_outer(SharedValue* frame, const SharedValue* like = nullptr,
                 const std::vector<std::uint32_t>& given = {}) const;
  // The number of handles a run may bind: the first ones of a frame.
  std::size_t bound_size() const noexcept { return bound_size_; }
  // Empties those of them a run may read before writing them (the names it
  // reads from a record or the outer machine, and results it may leave
  // unwritten), for the next run: a run writes each of the others before it
  // reads it. A release may run host code.
  void reset(SharedValue* frame) const noexcept { empty_first(frame, reset_size_); }
  // The number of those handles: reset() empties the slots below it.
  std::size_t reset_size() const noexcept { return reset_size_; }
  // Empties all of them, for a frame kept for later calls: it then holds no
  // value of the calls before. A release may run host code.
  void empty(SharedValue* frame) const noexcept { empty_first(frame, bound_size_); }
  // The slot of a name (a record's key): kNoSlot for a name that is neither
  // read, bound or called by the program nor a result.
  std::uint32_t slot_of(const Identifier& name) const noexcept;

  // Runs the program on `frame`, made by new_frame(): each handle reset()
  // empties is empty or holds the value the record gives for its slot's name
  // (the other bound handles may hold what an earlier run left). May fault;
  // the frame then holds what the run had bound, for the caller to reset
  // before the next run.
  void run(SharedValue* frame) const { run_from(frame, 0); }
  // The same from instruction `start` on, for a run whose instructions
  // before it ran elsewhere (a batch, flat_batch.h) and left `frame` as they
  // would have.
  void run_from(SharedValue* frame, std::uint32_t start) const;
  // The functions the program's `fn` statements bind: the program's own
  // copies, made when it was compiled.
  const std::vector<std::unique_ptr<TavFn>>& functions() const noexcept { return functions_; }
  // The value of result `i` after a run: its slot's, else the outer
  // machine's; faults when neither holds one.
  SharedValue result(const SharedValue* frame, std::size_t i) const {
    const std::uint32_t slot = result_slots_[i];
    if (frame[slot]) return frame[slot];
    return outer_value(slot);
  }
  // The handle of result `i` in the frame: empty when the run did not bind
  // it (its value is then result()'s, read from the outer machine).
  const SharedValue& bound_result(const SharedValue* frame, std::size_t i) const noexcept {
    return frame[result_slots_[i]];
  }
  // A listing of the program, for reading and for tests of the compiler: the
  // names reset() empties, the other names, the number of temporaries, the
  // constants (k0, k1, ...), then one instruction a line, its operands by
  // role: "  3  AddK  x <- a, k0" writes x, reads a and constant 0;
  // "-> 7" is the instruction it may go to; temporaries are t0, t1, ...
  std::string dump() const;

  ~FlatProgram();
  FlatProgram(const FlatProgram&) = delete;
  FlatProgram& operator=(const FlatProgram&) = delete;

 private:
  friend class FlatBatch;  // runs the same code over batches of rows (flat_batch.h)
  struct Builder;
  struct Instruction;
  // The paths of an instruction (ids in paths_; kNoSlot: none): of its node,
  // and of its operands a and b, for a fault in reading one.
  struct Where {
    std::uint32_t node, a, b;
  };
  // The paths of the program's nodes, as a tree of steps: each is one step
  // below its parent (kNoSlot: the statement list itself).
  struct PathNode {
    std::uint32_t parent;
    PathStep step;
  };
  // Empties the first `n` handles of `frame`. The end is read once: a release
  // may write memory the compiler cannot tell from a member, and reading the
  // count again after each costs a load and the unrolling.
  static void empty_first(SharedValue* frame, std::size_t n) noexcept {
    SharedValue* const end = frame + n;
#pragma GCC unroll 4
    for (SharedValue* h = frame; h != end; ++h) h->clear();
  }
  Path path_of(std::uint32_t id) const;
  [[noreturn]] void rethrow_located(const SharedValue* frame, const Instruction* at) const;
  // rethrow_located for the operation's own fault at instruction `at` (none
  // of its operands' reads), from the handler of that fault.
  [[noreturn]] void rethrow_at(const SharedValue* frame, std::uint32_t at) const;
  explicit FlatProgram(const Machine& outer);
  const SharedValue& read(SharedValue* frame, std::uint32_t operand, std::uint32_t spill) const;
  // The handles of a frame: operand reads are checked against it in debug builds.
  std::size_t frame_size() const noexcept { return bound_size_ + constants_.size() + kept_size_; }
  [[gnu::noinline]] const SharedValue& read_outer(SharedValue* frame, std::uint32_t slot,
                                                  std::uint32_t spill) const;
  [[gnu::noinline]] SharedValue outer_value(std::uint32_t slot) const;
  [[noreturn, gnu::noinline]] void pinned_unbound(std::uint32_t slot, std::uint32_t spill) const;

  const Machine* outer_;
  std::vector<Identifier> names_;      // by slot: the first slots of a frame
  // By slot, the entry of the outer machine the name was last found at
  // (kNoSlot: not yet): entries are never removed, so it stays the name's.
  std::unique_ptr<std::atomic<std::uint32_t>[]> outer_entries_;
  std::size_t bound_size_ = 0;         // names, then temporaries
  std::vector<SharedValue> constants_;  // operand bound_size_ + i is constant i
  // By name slot, the place of the inline cache entry of the frame that keeps
  // the name's value read from the outer machine: a pair of handles, the
  // value, then the machine's version counter as an Int; kNoSlot for a name
  // no instruction reads.
  std::vector<std::uint32_t> kept_;
  std::size_t kept_size_ = 0;  // handles of the frame after the constants
  std::vector<Instruction> code_;
  std::vector<std::uint32_t> items_;   // the operands of the vectors' items
  std::vector<Where> where_;           // by instruction
  std::vector<std::uint32_t> item_paths_;  // by item of items_
  std::vector<PathNode> paths_;
  std::vector<std::unique_ptr<TavFn>> functions_;  // the functions the `fn`s bind
  std::vector<std::uint32_t> result_slots_;
  std::size_t reset_size_ = 0;  // the names reset() empties: the first slots
  struct NameIndex;
  std::unique_ptr<NameIndex> index_;   // slot by name
};

}  // namespace tav
