// flat_pin_test.cpp: a frame pinned to the outer machine's values reads
// those, never the machine, whatever binds there later, until forget_outer;
// a name unbound when pinned faults as an unbound name does.
#include <atomic>
#include <thread>
#include <vector>

#include "support.h"
#include "tav/flat.h"

namespace tav::test {
namespace {

void clear_bound(const FlatProgram& p, SharedValue* frame) {
  for (std::size_t i = 0; i < p.bound_size(); ++i) frame[i].clear();
}

TEST(FlatPin, APinnedFrameReadsTheValuesOfWhenItWasPinned) {
  Machine outer{Machine::Access::Serialised};
  SharedValue old = outer.bind(S("k"), sint(1));
  StatementList program = stmts(let("x", binary_op(var("k"), BinaryOperator::Add, var("k"))));
  std::unique_ptr<FlatProgram> p = FlatProgram::compile(program, {}, outer);
  ASSERT_NE(p, nullptr);
  std::unique_ptr<SharedValue[]> frame = p->new_frame();
  p->pin_outer(frame.get());
  old = outer.bind(S("k"), sint(5));
  // Names bound after the pin grow the machine's table: nothing a pinned
  // frame reads moves with it.
  for (int n = 0; n < 100; ++n) old = outer.bind(S("n" + std::to_string(n)), sint(n));
  std::unique_ptr<SharedValue[]> copy = p->new_frame();
  p->pin_outer(copy.get(), frame.get());
  for (SharedValue* f : {frame.get(), copy.get()}) {
    p->run(f);
    EXPECT_EQ(debug(f[p->slot_of(S("x"))]), "Number(Int(2))");
    clear_bound(*p, f);
  }
  // Let go, the frame reads the machine again.
  p->forget_outer(frame.get());
  p->run(frame.get());
  EXPECT_EQ(debug(frame[p->slot_of(S("x"))]), "Number(Int(10))");
  clear_bound(*p, frame.get());
  p->forget_outer(frame.get());
  p->forget_outer(copy.get());
}

// Threads run pinned frames while the machine's user binds names in it: the
// frames never read the machine (a sanitizer build sees no race).
TEST(FlatPin, PinnedFramesRunOnThreadsWhileTheMachineChanges) {
  Machine outer{Machine::Access::Serialised};
  SharedValue old = outer.bind(S("k"), sint(1));
  StatementList program = stmts(let("x", binary_op(var("k"), BinaryOperator::Mul, var("a"))));
  std::unique_ptr<FlatProgram> p = FlatProgram::compile(program, {}, outer);
  ASSERT_NE(p, nullptr);
  std::unique_ptr<SharedValue[]> first = p->new_frame();
  p->pin_outer(first.get());
  std::vector<std::unique_ptr<SharedValue[]>> frames;
  for (int t = 0; t < 4; ++t) {
    frames.push_back(p->new_frame());
    p->pin_outer(frames.back().get(), first.get());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (auto& frame : frames) {
    threads.emplace_back([&, f = frame.get()] {
      for (int r = 0; r < 20000; ++r) {
        f[p->slot_of(S("a"))].assign(Value::integer(r));
        p->run(f);
        if (f[p->slot_of(S("x"))]->as_int() != r) wrong.fetch_add(1);
        p->reset(f);
      }
    });
  }
  for (int n = 0; n < 2000; ++n) {
    old = outer.bind(S("n" + std::to_string(n)), sint(n));
    old = outer.bind(S("k"), sint(n + 2));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (auto& frame : frames) {
    p->empty(frame.get());
    p->forget_outer(frame.get());
  }
  p->forget_outer(first.get());
}

TEST(FlatPin, ANameUnboundWhenPinnedFaultsAsUnboundAtItsNode) {
  Machine outer{Machine::Access::Serialised};
  StatementList program =
      stmts(let("x", binary_op(lit_int(1), BinaryOperator::Add, var("late"))));
  std::unique_ptr<FlatProgram> p = FlatProgram::compile(program, {}, outer);
  ASSERT_NE(p, nullptr);
  std::unique_ptr<SharedValue[]> frame = p->new_frame();
  p->pin_outer(frame.get());
  SharedValue old = outer.bind(S("late"), sint(1));
  Path path;
  std::string message;
  testing::internal::CaptureStderr();
  try {
    p->run(frame.get());
  } catch (const Fault& f) {
    message = f.what();
    path = f.path();
  }
  static_cast<void>(testing::internal::GetCapturedStderr());
  EXPECT_EQ(message, "Value cannot be found: S(\"late\")");
  // statement 0, its value, the right operand: the name's own node.
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[2].field, PathStep::Field::Right);
  p->forget_outer(frame.get());
}

}  // namespace
}  // namespace tav::test
