#include "sql/stmt/render.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sql/stmt/debug_text.h"
#include "sql/stmt/record_types.h"

namespace roz::sql {

namespace {

// Leaves render in one piece.
void render_leaf(std::string& out, bool b) { out += b ? "true" : "false"; }
void render_leaf(std::string& out, const std::string& s) { append_debug_string(out, s); }
void render_leaf(std::string& out, const Value& v) { append_debug_value(out, v); }
void render_leaf(std::string& out, const DataType& t) { out += t.debug_string(); }
void render_leaf(std::string& out, const IndexKind& k) { out += k.debug_string(); }
void render_leaf(std::string& out, ConversionFamilies f) {
  out += "ConversionFamilies(" + std::to_string(f.bits) + ')';
}
void render_leaf(std::string& out, const ValueSet& values) {
  out += '{';
  bool first = true;
  for (const Value& v : values) {
    if (!first) out += ", ";
    first = false;
    append_debug_value(out, v);
  }
  out += '}';
}
template <class T>
  requires std::is_enum_v<T>
void render_leaf(std::string& out, T e) {
  out += enum_name(e);
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void render_leaf(std::string& out, T n) {
  if constexpr (std::is_signed_v<T>) {
    out += std::to_string(static_cast<long long>(n));
  } else {
    out += std::to_string(static_cast<unsigned long long>(n));
  }
}
template <class T>
void render_leaf(std::string& out, const std::optional<T>& o);
template <class T>
void render_leaf(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    render_leaf(out, list[i]);
  }
  out += ']';
}
template <class T>
void render_leaf(std::string& out, const std::optional<T>& o) {
  if (!o) {
    out += "None";
    return;
  }
  out += "Some(";
  render_leaf(out, *o);
  out += ')';
}

// Produces a rendering piece by piece from an explicit stack of pending
// pieces: fixed texts and typed objects still to be expanded.
class RenderCursor {
 public:
  template <class T>
  explicit RenderCursor(const T& root) {
    push(root);
  }

  // The next piece; empty at the end. Valid until the next call.
  std::string_view next() {
    while (!stack_.empty()) {
      const Item item = stack_.back();
      stack_.pop_back();
      if (item.expand == nullptr) {
        if (!item.text.empty()) return item.text;
        continue;
      }
      scratch_.clear();
      item.expand(*this, item.object);
      if (!scratch_.empty()) return scratch_;
    }
    return {};
  }

  std::string drain() {
    std::string out;
    for (std::string_view piece = next(); !piece.empty(); piece = next()) out += piece;
    return out;
  }

 private:
  using ExpandFn = void (*)(RenderCursor&, const void*);
  struct Item {
    ExpandFn expand;
    const void* object;
    std::string_view text;
  };

  void text(std::string_view t) { stack_.push_back({nullptr, nullptr, t}); }

  template <class T>
  void push(const T& x) {
    stack_.push_back({[](RenderCursor& c, const void* p) { c.expand(*static_cast<const T*>(p)); }, &x, {}});
  }

  // Everything below pushes its pieces in reverse, so that they pop in order.

  template <class T>
  void expand(const T& x) {
    if constexpr (kIsLeaf<T>) {
      render_leaf(scratch_, x);
    } else if constexpr (IsOptBox<T>::value || IsOptional<T>::value) {
      if (!x) {
        text("None");
        return;
      }
      text(")");
      push(*x);
      text("Some(");
    } else if constexpr (IsBox<T>::value) {
      // A missing required child only occurs in a record still being built.
      if (!x) {
        text("None");
        return;
      }
      push(*x);
    } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
      text("]");
      for (std::size_t i = x.size(); i-- > 0;) {
        push(x[i]);
        if (i > 0) text(", ");
      }
      text("[");
    } else if constexpr (Sum<T>) {
      expand_sum(x, std::make_index_sequence<std::variant_size_v<decltype(x.node)>>());
    } else if constexpr (NamedRecord<T>) {
      push_named(T::kName, x);
    } else {
      static_assert(PairRecord<T>, "a kind renders inside its sum");
      text(")");
      push(std::get<1>(x.fields()));
      text(", ");
      push(std::get<0>(x.fields()));
      text("(");
    }
  }

  template <class T, std::size_t... I>
  void expand_sum(const T& x, std::index_sequence<I...>) {
    const std::size_t index = x.node.index();
    ((index == I ? push_kind(T::kKindNames[I], std::get<I>(x.node)) : void()), ...);
  }

  // One kind under the name its sum gives it.
  template <class A>
  void push_kind(std::string_view name, const A& alt) {
    if constexpr (IsBox<A>::value) {
      if (!alt) {
        text(name);
        return;
      }
      push_kind(name, *alt);
    } else if constexpr (KindRecord<A>) {
      if constexpr (A::kShape == RecordShape::Unit) {
        text(name);
      } else if constexpr (std::is_same_v<A, Expr::Literal>) {
        // A typed literal keeps its one-field form; an untyped one shows the mark.
        text(alt.untyped ? ", untyped)" : ")");
        push(alt.value);
        text("(");
        text(name);
      } else if constexpr (A::kShape == RecordShape::Tuple) {
        text(")");
        push_tuple_fields(alt, std::make_index_sequence<A::kFieldNames.size()>());
        text("(");
        text(name);
      } else {
        push_named(name, alt);
      }
    } else {
      text(")");
      push(alt);
      text("(");
      text(name);
    }
  }

  template <class R>
  void push_named(std::string_view name, const R& r) {
    text(" }");
    push_named_fields(r, std::make_index_sequence<R::kFieldNames.size()>());
    text(" { ");
    text(name);
  }

  template <class R, std::size_t... I>
  void push_named_fields(const R& r, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    const auto fields = r.fields();
    ((push(std::get<n - 1 - I>(fields)), text(": "), text(R::kFieldNames[n - 1 - I]),
      (n - 1 - I > 0 ? text(", ") : void())),
     ...);
  }

  template <class R, std::size_t... I>
  void push_tuple_fields(const R& r, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    const auto fields = r.fields();
    ((push(std::get<n - 1 - I>(fields)), (n - 1 - I > 0 ? text(", ") : void())), ...);
  }

  std::vector<Item> stack_;
  std::string scratch_;
};

int compare_cursors(RenderCursor& a, RenderCursor& b) {
  std::string_view x;
  std::string_view y;
  bool a_done = false;
  bool b_done = false;
  for (;;) {
    if (x.empty() && !a_done) {
      x = a.next();
      a_done = x.empty();
    }
    if (y.empty() && !b_done) {
      y = b.next();
      b_done = y.empty();
    }
    if (x.empty() || y.empty()) {
      if (x.empty() && y.empty()) return 0;
      return x.empty() ? -1 : 1;
    }
    const std::size_t n = std::min(x.size(), y.size());
    const int c = std::memcmp(x.data(), y.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
    x.remove_prefix(n);
    y.remove_prefix(n);
  }
}

}  // namespace

template <class T>
std::string render(const T& record) {
  return RenderCursor(record).drain();
}

#define ROZ_INSTANTIATE_RENDER(T) template std::string render<T>(const T&);
ROZ_FOR_EACH_STMT_RECORD(ROZ_INSTANTIATE_RENDER)
#undef ROZ_INSTANTIATE_RENDER

int compare_renderings(const Expr& a, const Expr& b) {
  RenderCursor x(a);
  RenderCursor y(b);
  return compare_cursors(x, y);
}

int compare_renderings(const ExprKey& a, const ExprKey& b) {
  RenderCursor x(a);
  RenderCursor y(b);
  return compare_cursors(x, y);
}

}  // namespace roz::sql
