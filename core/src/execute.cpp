// execute.cpp: running statements against a Machine.
#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/stack_guard.h"

namespace tav {

// A fault's path is built from the inside out: each level it passes prepends its own step and
// rethrows.
void execute(Machine& machine, const Statement& stmt) {
  StackGuard guard;
  switch (stmt.kind()) {
    case Statement::Kind::Let: {
      const auto& n = *std::get_if<Statement::Let>(&stmt.node);
      SharedValue value;
      try {
        value = evaluate(machine, *n.value);
      } catch (Fault& f) {
        f.prepend({PathStep::of(PathStep::Field::Value)});
        throw;
      }
      // Releasing the last handle of a function value destroys its TavFn, so the old value is held
      // until the new binding is in place.
      SharedValue old = machine.bind(n.ident, n.hint, std::move(value));
      return;  // `old` is released here, after the bind
    }
    case Statement::Kind::Fn: {
      // Each run binds its own function object; the statement keeps its own.
      const auto& n = *std::get_if<Statement::Fn>(&stmt.node);
      SharedValue value(Value::function(n.function->duplicate()));
      SharedValue old = machine.bind(n.ident, n.hint, std::move(value));
      return;
    }
    case Statement::Kind::If: {
      const auto& n = *std::get_if<Statement::If>(&stmt.node);
      bool taken = false;
      try {
        SharedValue condition = evaluate(machine, *n.condition);
        if (condition->kind() != ValueKind::Boolean) {
          try {
            // Raised and caught on the spot so that the offending value can be attached; the outer
            // catch then adds the Condition step.
            raise_fault(kConditionNotBool);
          } catch (Fault& f) {
            f.set_operands({condition});
            throw;
          }
        }
        // Only the bool leaves this block: the condition's handle is released before the branch
        // runs, and a fault in the branch does not get the Condition step.
        taken = condition->as_bool();
      } catch (Fault& f) {
        f.prepend({PathStep::of(PathStep::Field::Condition)});
        throw;
      }
      try {
        execute(machine, taken ? n.then : n.otherwise);
      } catch (Fault& f) {
        f.prepend({PathStep::of(taken ? PathStep::Field::Then : PathStep::Field::Otherwise)});
        throw;
      }
      return;
    }
  }
}

// Stops at the first fault. Nothing here undoes the bindings made by earlier statements.
void execute(Machine& machine, const StatementList& stmts) {
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    try {
      execute(machine, *stmts[i]);
    } catch (Fault& f) {
      f.prepend({PathStep::at(static_cast<std::uint32_t>(i))});
      throw;
    }
  }
}

}  // namespace tav
