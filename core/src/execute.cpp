// execute.cpp: running statement lists against a Machine.
#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/stack_guard.h"

namespace tav {

void execute(const Machine& machine, StatementList&& stmts) {
  StackGuard guard;
  StatementList list = std::move(stmts);  // consumed: destroyed on return or fault
  for (Statement& stmt : list) {
    switch (stmt.kind()) {
      case Statement::Kind::Let: {
        auto& n = std::get<Statement::Let>(stmt.node);
        SharedValue value = evaluate(machine, std::move(n.pxpr));
        SharedValue old = machine.bind(std::move(n.ident), std::move(value));
        break;  // `old` is released here, after the bind
      }
      case Statement::Kind::Fn: {
        auto& n = std::get<Statement::Fn>(stmt.node);
        SharedValue value(Value::function(std::move(n.item)));
        SharedValue old = machine.bind(std::move(n.ident), std::move(value));
        break;
      }
      case Statement::Kind::If: {
        auto& n = std::get<Statement::If>(stmt.node);
        SharedValue condition = evaluate(machine, std::move(n.pxpr));
        if (condition->kind() != ValueKind::Boolean) raise_fault(kConditionNotBool);
        if (condition->as_bool()) {
          execute(machine, std::move(n.then));
        } else {
          execute(machine, std::move(n.otherwise));
        }
        break;
      }
    }
  }
}

}  // namespace tav
