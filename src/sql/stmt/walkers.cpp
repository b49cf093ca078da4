#include "sql/stmt/walkers.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "sql/stmt/expr_key.h"
#include "sql/stmt/record_types.h"
#include "sql/stmt/render.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

// Walks from an explicit stack of objects still to be looked into. Objects
// that hold no expression (names, flags, values) are never pushed.
class ExprWalker {
 public:
  ExprWalker(void* context, ExprVisitFn visit, WalkOptions options)
      : context_(context), visit_(visit), options_(options) {}

  template <class T>
  void run(const T& root) {
    push(root);
    while (!stack_.empty()) {
      const Item item = stack_.back();
      stack_.pop_back();
      item.expand(*this, item.object);
    }
  }

 private:
  using ExpandFn = void (*)(ExprWalker&, const void*);
  struct Item {
    ExpandFn expand;
    const void* object;
  };

  template <class T>
  void push(const T& x) {
    if constexpr (!kIsLeaf<T>) {
      stack_.push_back({[](ExprWalker& w, const void* p) { w.expand(*static_cast<const T*>(p)); }, &x});
    }
  }

  // Children are pushed last first, so that they are met in field order.
  template <class T>
  void expand(const T& x) {
    if constexpr (std::is_same_v<T, Expr>) {
      switch (visit_(context_, x)) {
        case WalkAction::Stop: stack_.clear(); return;
        case WalkAction::SkipChildren: return;
        case WalkAction::Continue: break;
      }
      if (!options_.enter_subqueries && push_outside_subquery(x)) return;
      push_alternative(x, std::make_index_sequence<kExprKindCount>());
    } else if constexpr (IsBox<T>::value || IsOptBox<T>::value || IsOptional<T>::value) {
      if (x) push(*x);
    } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
      for (std::size_t i = x.size(); i-- > 0;) push(x[i]);
    } else if constexpr (Sum<T>) {
      push_alternative(x, std::make_index_sequence<std::variant_size_v<decltype(x.node)>>());
    } else {
      static_assert(Record<T>);
      push_fields(x.fields(), std::make_index_sequence<T::kFieldNames.size()>());
    }
  }

  template <class T, std::size_t... I>
  void push_alternative(const T& x, std::index_sequence<I...>) {
    const std::size_t index = x.node.index();
    ((index == I ? push(std::get<I>(x.node)) : void()), ...);
  }

  template <class Tuple, std::size_t... I>
  void push_fields(const Tuple& fields, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    (push(std::get<n - 1 - I>(fields)), ...);
  }

  // The children of a subquery node other than its SELECT; false for the
  // other kinds.
  bool push_outside_subquery(const Expr& e) {
    if (const auto* in = e.get_if<Expr::InSubquery>()) {
      push(in->expr);
      return true;
    }
    if (e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>()) return true;
    if (const auto* q = e.get_if<Expr::Quantified>()) {
      if (const Expr* array = q->right.get_if<Expr>()) push(*array);
      push(q->left);
      return true;
    }
    return false;
  }

  void* context_;
  ExprVisitFn visit_;
  WalkOptions options_;
  std::vector<Item> stack_;
};

bool equals_ascii_upper(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_upper_char(name[i]) != upper[i]) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 11> kTextFunctions = {
    "HEX", "TRIM", "LOWER", "UPPER", "LTRIM", "RTRIM", "SUBSTR", "CONCAT", "TYPEOF", "REPLACE", "SUBSTRING"};

template <class T>
void search_parameter(const T& root, bool& flag) {
  walk_exprs(root, [&flag](const Expr& e) {
    if (e.kind() != ExprKind::Parameter) return WalkAction::Continue;
    flag = true;
    return WalkAction::Stop;
  });
}

}  // namespace

template <class T>
void walk_exprs_erased(const T& root, void* context, ExprVisitFn visit, WalkOptions options) {
  ExprWalker(context, visit, options).run(root);
}

#define ROZ_INSTANTIATE_WALK(T) template void walk_exprs_erased<T>(const T&, void*, ExprVisitFn, WalkOptions);
ROZ_FOR_EACH_STMT_RECORD(ROZ_INSTANTIATE_WALK)
#undef ROZ_INSTANTIATE_WALK

void contains_parameter(const Expr& expr, bool& flag) { search_parameter(expr, flag); }
void contains_parameter(const SelectStmt& select, bool& flag) { search_parameter(select, flag); }
void contains_parameter(const SelectBody& body, bool& flag) { search_parameter(body, flag); }

void contains_parameter(const Statement& statement, bool& flag) {
  const Statement* s = &statement;
  while (const auto* explain = s->get_if<Statement::Explain>()) {
    if (!explain->inner) return;
    s = explain->inner.get();
  }
  switch (s->kind()) {
    case StatementKind::Insert:
    case StatementKind::Select:
    case StatementKind::Update:
    case StatementKind::Delete: search_parameter(*s, flag); return;
    default: return;
  }
}

std::optional<DataType> simple_result_type(const Expr& expr) {
  const Expr* e = &expr;
  while (const auto* collate = e->get_if<Expr::Collate>()) {
    if (!collate->expr) return std::nullopt;
    e = collate->expr.get();
  }
  if (const auto* cast = e->get_if<Expr::Cast>()) {
    switch (cast->data_type.kind) {
      case ValueKind::Integer:
      case ValueKind::Real:
      case ValueKind::Text: return cast->data_type;
      default: return std::nullopt;
    }
  }
  if (const auto* call = e->get_if<Expr::Function>()) {
    for (std::string_view name : kTextFunctions) {
      if (equals_ascii_upper(call->name, name)) return DataType(ValueKind::Text);
    }
  }
  return std::nullopt;
}

bool exprs_render_equal(const Expr& a, const Expr& b) { return compare_renderings(a, b) == 0; }

}  // namespace roz::sql
