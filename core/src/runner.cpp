// runner.cpp: the record runner: the choice of the flat form or the walker,
// the slots of a record's names, and the frames kept for reuse.
#include "tav/runner.h"

#include <algorithm>
#include <utility>

#include "tav/interpreter.h"

namespace tav {
namespace {
// Frames kept for reuse; more runs at once than this make and drop their own.
constexpr std::size_t kKeptFrames = 16;
}  // namespace

RecordRunner::RecordRunner(StatementList program, std::vector<Identifier> results,
                           const Machine& outer, Form form)
    : outer_(&outer), program_(std::move(program)), results_(std::move(results)) {
  const ProgramNames names = program_names(program_);
  const std::vector<Identifier>* const lists[] = {&names.inputs, &names.functions, &results_};
  for (const std::vector<Identifier>* list : lists) {
    for (const Identifier& id : *list) used_.insert(id.copy());
  }
  if (form == Form::Best) flat_ = FlatProgram::compile(program_, results_, outer);
  result_hints_ = std::vector<SlotHint>(results_.size());
  for (const Identifier& id : used_) {
    std::uint32_t slot;
    if (flat_) {
      slot = flat_->slot_of(id);
    } else {
      slot = static_cast<std::uint32_t>(walked_names_.size());
      walked_names_.push_back(id.copy());
    }
    slots_.emplace(id.copy(), slot);
  }
  if (!flat_) walked_hints_ = std::make_unique<SlotHint[]>(walked_names_.size());
}

RecordRunner::~RecordRunner() = default;

std::uint32_t RecordRunner::slot_of(const Identifier& name) const noexcept {
  const auto at = slots_.find(name);
  return at == slots_.end() ? kNoSlot : at->second;
}

bool RecordRunner::binds_reset(const std::vector<std::uint32_t>& slots) const {
  if (!flat_) return false;  // a scope's bindings are all dropped between records
  std::vector<bool> covered(flat_->reset_size());
  for (const std::uint32_t slot : slots) {
    if (slot < covered.size()) covered[slot] = true;
  }
  return std::all_of(covered.begin(), covered.end(), [](bool b) { return b; });
}

RecordRunner::Frame RecordRunner::make() const {
  Frame frame;
  if (flat_) {
    frame.values_ = flat_->new_frame();
  } else {
    frame.scope_ = std::make_unique<Machine>(Machine::Access::Serialised, *outer_);
  }
  return frame;
}

RecordRunner::Frame RecordRunner::take() {
  if (kept_.empty()) return make();
  Frame frame = std::move(kept_.back());
  kept_.pop_back();
  return frame;
}

void RecordRunner::give_back(Frame frame) noexcept {
  // A frame of a runner cleared meanwhile is let go as it is.
  if (!frame || (frame.values_ && !flat_)) return;
  empty(frame);
  if (frame.values_) flat_->forget_outer(frame.values_.get());
  if (kept_.size() >= kKeptFrames) return;
  try {
    kept_.push_back(std::move(frame));
  } catch (...) {  // out of memory: the frame is let go
  }
}

void RecordRunner::bind_walked(Frame& frame, std::uint32_t slot, Value v) {
  SharedValue old = frame.scope_->bind(walked_names_[slot], walked_hints_[slot],
                                       SharedValue(std::move(v)));
}

SharedValue RecordRunner::result(const Frame& frame, std::size_t i) const {
  if (frame.values_) return flat_->result(frame.values_.get(), i);
  return frame.scope_->lookup(results_[i], result_hints_[i]);
}

void RecordRunner::reset(Frame& frame) const noexcept {
  if (frame.values_) {
    flat_->reset(frame.values_.get());
  } else if (frame.scope_) {
    frame.scope_->unbind_each();
  }
}

void RecordRunner::empty(Frame& frame) const noexcept {
  if (frame.values_) {
    flat_->empty(frame.values_.get());
  } else if (frame.scope_) {
    frame.scope_->unbind_each();
  }
}

void RecordRunner::clear() noexcept {
  kept_.clear();  // the frames read through the outer machine and the flat form
  flat_.reset();
  StatementList released = std::move(program_);
  program_.clear();
}

}  // namespace tav
