// runner.h: one program run for record after record: its flat form where the
// flat form takes it, else the tree walker in a scope over an outer machine,
// behind one interface: bind a record's value to a slot, run, read a result,
// reset the frame for the next record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tav/flat.h"
#include "tav/interpreter.h"
#include "tav/machine.h"
#include "tav/names.h"
#include "tav/tree.h"
#include "tav/value.h"

namespace tav {

class RecordRunner {
 public:
  static constexpr std::uint32_t kNoSlot = FlatProgram::kNoSlot;
  // Which form runs the program: the flat form when it takes the program
  // (Best), or the tree walker always (Walker: for comparing the two).
  enum class Form : std::uint8_t { Best, Walker };

  // The bindings of one run after another: a frame of the flat form, or a
  // scope of the walker over the outer machine. Made by take(), given back by
  // give_back(); one thread uses a frame at a time.
  class Frame {
   public:
    Frame() = default;
    Frame(Frame&&) noexcept = default;
    Frame& operator=(Frame&&) noexcept = default;
    explicit operator bool() const noexcept { return values_ || scope_; }
    // For a thread the host ends inside a run: the frame and its values are
    // left alive, never released.
    void abandon() noexcept {
      static_cast<void>(values_.release());
      static_cast<void>(scope_.release());
    }

   private:
    friend class RecordRunner;
    std::unique_ptr<SharedValue[]> values_;  // the flat form's
    std::unique_ptr<Machine> scope_;         // the walker's
  };

  // Runs `program` with the results `results`, reading the names a run does
  // not bind from `outer` (which outlives the runner).
  RecordRunner(StatementList program, std::vector<Identifier> results, const Machine& outer,
               Form form = Form::Best);
  ~RecordRunner();
  RecordRunner(const RecordRunner&) = delete;
  RecordRunner& operator=(const RecordRunner&) = delete;

  // The slot a record binds for `name`: kNoSlot for a name whose value cannot
  // matter to the program (neither one it reads before binding, nor one it
  // calls, nor a result). The same name has the same slot in every frame.
  std::uint32_t slot_of(const Identifier& name) const noexcept;
  // Whether binding every slot of `slots` in each record binds all that
  // reset() would empty, so that no record can see what the one before it
  // bound and resetting between records can be left out.
  bool binds_reset(const std::vector<std::uint32_t>& slots) const;

  // A frame for runs: one given back before (emptied), else a new one.
  Frame take();
  // Empties `frame` and keeps it for a later take() (a few are kept; the
  // others are let go). A release may run host code, which may take frames
  // of its own: the frame is kept only once it is empty.
  void give_back(Frame frame) noexcept;
  // Lets go of the kept frames (they read through the outer machine).
  void drop_frames() noexcept { kept_.clear(); }

  // Binds slot `slot` (not kNoSlot) of `frame` to `v`.
  [[gnu::always_inline]] void bind(Frame& frame, std::uint32_t slot, Value v) {
    if (frame.values_) [[likely]] {
      frame.values_[slot].assign(std::move(v));
    } else {
      bind_walked(frame, slot, std::move(v));
    }
  }
  // Runs the program on the values bound in `frame`. May fault; the frame
  // then holds what the run had bound, for reset() before the next run.
  void run(Frame& frame) const {
    if (frame.values_) [[likely]] {
      flat_->run(frame.values_.get());
    } else {
      execute(*frame.scope_, program_);
    }
  }
  // The handle of result `i` when the run bound it in a frame of the flat
  // form (read without a copy), else null: result() then gives it.
  [[gnu::always_inline]] const SharedValue* bound_result(const Frame& frame,
                                                         std::size_t i) const noexcept {
    if (!frame.values_) return nullptr;
    const SharedValue& held = flat_->bound_result(frame.values_.get(), i);
    return held ? &held : nullptr;
  }
  // The value of result `i` after a run: the run's, else the outer
  // machine's; faults when neither holds one.
  SharedValue result(const Frame& frame, std::size_t i) const;
  // Empties what the next record could see of this one's bindings.
  void reset(Frame& frame) const noexcept;
  // Empties every binding, for a frame kept for later calls.
  void empty(Frame& frame) const noexcept;

  // Let go of the program, its flat form and the kept frames: the runner
  // cannot run afterwards (for breaking a reference cycle through the
  // functions the program holds).
  void clear() noexcept;

  const StatementList& program() const noexcept { return program_; }
  const std::vector<Identifier>& results() const noexcept { return results_; }
  // The flat form, or null when the walker runs the program.
  const FlatProgram* flat() const noexcept { return flat_.get(); }
  // The walker's inline caches for reading the results, by result.
  std::vector<SlotHint>& result_hints() noexcept { return result_hints_; }
  // The names a record may bind: those slot_of() gives a slot.
  const NameSet& used() const noexcept { return used_; }

 private:
  [[gnu::noinline]] void bind_walked(Frame& frame, std::uint32_t slot, Value v);
  Frame make() const;

  const Machine* outer_;
  StatementList program_;
  std::vector<Identifier> results_;
  std::unique_ptr<FlatProgram> flat_;
  std::vector<SlotHint> result_hints_;
  NameSet used_;
  NameMap<std::uint32_t> slots_;  // by name of used_: its slot
  // For the walker, by slot: the name and the inline cache of its entry in a
  // scope. A scope keeps its names' entries, so the hints stay valid from one
  // record (and one kept scope) to the next.
  std::vector<Identifier> walked_names_;
  std::unique_ptr<SlotHint[]> walked_hints_;
  std::vector<Frame> kept_;
};

}  // namespace tav
