// execute.cpp: running statements against a Machine.
#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/stack_guard.h"

namespace tav {

void execute(Machine& machine, const Statement& stmt) {
  StackGuard guard;
  switch (stmt.kind()) {
    case Statement::Kind::Let: {
      const auto& n = *std::get_if<Statement::Let>(&stmt.node);
      SharedValue value = evaluate(machine, *n.value);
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
      SharedValue condition = evaluate(machine, *n.condition);
      if (condition->kind() != ValueKind::Boolean) raise_fault(kConditionNotBool);
      execute(machine, condition->as_bool() ? n.then : n.otherwise);
      return;
    }
  }
}

void execute(Machine& machine, const StatementList& stmts) {
  for (const StatementPtr& stmt : stmts) execute(machine, *stmt);
}

}  // namespace tav
