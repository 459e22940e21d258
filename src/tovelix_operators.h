// The operator rows of Node: one list, from which both the registered
// pybind11 overloads and their fast paths are made.
//
// A Python operation such as `a * b` on nodes is mostly the cost of pybind11's
// overload resolution. So the rows marked fast are replaced, after
// registration, by plain CPython methods that handle the common operand kinds
// (exact Node objects, and plain floats and ints where the row takes a number)
// directly, and hand every other call (keyword arguments included) to the
// row's full pybind11 overload chain, kept aside: overload order,
// conversions, NotImplemented, error messages and docstrings stay exactly
// those of the registered rows.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "node.h"
#include "tovelix_casters.h"

namespace tovelix::binding {

namespace py = pybind11;

using UnaryFn = NodePtr (*)(const NodePtr&);
using NodeFn = NodePtr (*)(const NodePtr&, const NodePtr&);
using NumberFn = NodePtr (*)(const NodePtr&, float);

// One overload of one row: a computation on the node alone, or with a node
// operand, or with a number operand. `is_operator`: a mismatch returns
// NotImplemented instead of raising. `fast`: the row gets a fast path.
struct Overload {
    enum class Kind { Unary, WithNode, WithNumber };
    std::string_view name;
    Kind kind = Kind::Unary;
    UnaryFn unary = nullptr;
    NodeFn with_node = nullptr;
    NumberFn with_number = nullptr;
    bool is_operator = false;
    bool fast = true;
};

inline constexpr bool kOperator = true;  // is_operator
inline constexpr bool kNotFast = false;  // fast

constexpr Overload unary_row(std::string_view name, UnaryFn f) {
    return {name, Overload::Kind::Unary, f, nullptr, nullptr, false, true};
}
constexpr Overload node_row(std::string_view name, NodeFn f, bool is_operator = false,
                            bool fast = true) {
    return {name, Overload::Kind::WithNode, nullptr, f, nullptr, is_operator, fast};
}
constexpr Overload number_row(std::string_view name, NumberFn f, bool is_operator = false) {
    return {name, Overload::Kind::WithNumber, nullptr, nullptr, f, is_operator, true};
}

// Every overload, in registration order (which is also the order in which
// pybind11 tries the overloads of one row). `relu` is registered on its own,
// before the accessors; the rest after them.
inline constexpr Overload kRelu = unary_row("relu", [](const NodePtr& a) { return leaky_relu(a); });
inline constexpr Overload kOperators[] = {
    node_row(
        "__add__", [](const NodePtr& a, const NodePtr& b) { return a + b; }, kOperator),
    number_row(
        "__add__", [](const NodePtr& a, float f) { return a + f; }, kOperator),
    number_row(
        "__radd__", [](const NodePtr& a, float f) { return f + a; }, kOperator),
    node_row(
        "__mul__", [](const NodePtr& a, const NodePtr& b) { return a * b; }, kOperator),
    number_row(
        "__mul__", [](const NodePtr& a, float f) { return a * f; }, kOperator),
    number_row(
        "__rmul__", [](const NodePtr& a, float f) { return f * a; }, kOperator),
    node_row(
        "__rmul__", [](const NodePtr& a, const NodePtr& b) { return rmul(a, b); }, kOperator),
    node_row(
        "__radd__", [](const NodePtr& a, const NodePtr& b) { return radd(a, b); }, kOperator),
    unary_row("__neg__", [](const NodePtr& a) { return -a; }),
    node_row("__sub__", [](const NodePtr& a, const NodePtr& b) { return sub(a, b); }),
    node_row(
        "__rsub__", [](const NodePtr& a, const NodePtr& b) { return rsub(a, b); }, false, kNotFast),
    number_row("__pow__", [](const NodePtr& a, float e) { return pow(a, e); }),
    node_row("__pow__", [](const NodePtr& a, const NodePtr& e) { return pow(a, e); }),
    node_row("__truediv__", [](const NodePtr& a, const NodePtr& b) { return div(a, b); }),
    node_row(
        "__rtruediv__", [](const NodePtr& a, const NodePtr& b) { return rdiv(a, b); }, false,
        kNotFast),
};

// Registers one overload. Node operands refuse None, so that `node + None`
// falls through to NotImplemented instead of reaching native code as an
// empty reference.
template <class Class>
void def_overload(Class& cls, const Overload& o) {
    const std::string name(o.name);
    const auto other = py::arg("other").none(false);
    const auto number = py::arg("other");
    switch (o.kind) {
        case Overload::Kind::Unary:
            // The receiver as a Node, not a reference to one: the reference
            // caster would pass None on as an empty reference (see
            // initialised_value_caster in tovelix_workarounds.h).
            cls.def(name.c_str(), [f = o.unary](Node& self) { return f(NodePtr(&self)); });
            return;
        case Overload::Kind::WithNode:
            if (o.is_operator) {
                cls.def(name.c_str(), o.with_node, other, py::pos_only(), py::is_operator());
            } else {
                cls.def(name.c_str(), o.with_node, other, py::pos_only());
            }
            return;
        case Overload::Kind::WithNumber:
            if (o.is_operator) {
                cls.def(name.c_str(), o.with_number, number, py::pos_only(), py::is_operator());
            } else {
                cls.def(name.c_str(), o.with_number, number, py::pos_only());
            }
            return;
    }
}

// ---- fast paths ------------------------------------------------------------

// A fast row: every overload of one name, gathered from the list. The flags
// say which computations it has (a function pointer cannot be tested at
// compile time under every compiler mode).
struct FastRow {
    std::string_view name;
    bool has_unary = false, has_node = false, has_number = false;
    UnaryFn unary = nullptr;
    NodeFn with_node = nullptr;
    NumberFn with_number = nullptr;
};

constexpr auto all_overloads() {
    std::array<Overload, std::size(kOperators) + 1> all{};
    all[0] = kRelu;
    for (std::size_t i = 0; i < std::size(kOperators); ++i) all[i + 1] = kOperators[i];
    return all;
}

constexpr std::size_t count_fast_rows() {
    const auto all = all_overloads();
    std::size_t n = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        bool first = all[i].fast;
        for (std::size_t j = 0; j < i; ++j) first = first && all[j].name != all[i].name;
        n += first ? 1 : 0;
    }
    return n;
}

constexpr auto fast_rows() {
    const auto all = all_overloads();
    std::array<FastRow, count_fast_rows()> rows{};
    std::size_t n = 0;
    for (const Overload& o : all) {
        if (!o.fast) continue;
        std::size_t k = 0;
        while (k < n && rows[k].name != o.name) ++k;
        if (k == n) rows[n++].name = o.name;
        switch (o.kind) {
            case Overload::Kind::Unary:
                rows[k].has_unary = true;
                rows[k].unary = o.unary;
                break;
            case Overload::Kind::WithNode:
                rows[k].has_node = true;
                rows[k].with_node = o.with_node;
                break;
            case Overload::Kind::WithNumber:
                rows[k].has_number = true;
                rows[k].with_number = o.with_number;
                break;
        }
    }
    return rows;
}

inline constexpr auto kFastRows = fast_rows();

// The position of the fast row `name` in kFastRows, or kFastRows.size().
constexpr std::size_t fast_row_index(std::string_view name) {
    std::size_t i = 0;
    while (i < kFastRows.size() && kFastRows[i].name != name) ++i;
    return i;
}

// A method replaced by its fast path: the registered method (its full
// pybind11 overload chain), which the fast path hands other calls to, its
// docstring and the method table entry of the fast path. Made at
// installation and kept for the life of the process (see Note [Module-wide
// state]).
struct Installed {
    PyObject* full = nullptr;  // owned
    std::string doc = {};
    PyMethodDef def = {};
};

// Replaces the method `name` of `cls` by `entry`, a METH_FASTCALL |
// METH_KEYWORDS function whose receiver is its first argument, with the
// registered method's docstring; the registered method is kept in `row`.
// `name` must outlive the process (a string literal).
void install_method(py::handle cls, std::string_view name, PyCFunction entry, Installed& row);

// Replaces every fast row of `node_class` by its fast path; then points the
// class's own number slots and its constructor slot at the fast paths (see
// Note [Number slots] in tovelix_operators.cpp). Called once, after every row
// is registered.
void install_fast_paths(py::handle node_class);

}  // namespace tovelix::binding
