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

using Unary = NodePtr (*)(const NodePtr&);
using WithNode = NodePtr (*)(const NodePtr&, const NodePtr&);
using WithNumber = NodePtr (*)(const NodePtr&, float);

// One overload of one row. Exactly one of the three computations is set.
// `is_operator`: a mismatch returns NotImplemented instead of raising.
struct Overload {
    std::string_view name;
    Unary unary = nullptr;
    WithNode with_node = nullptr;
    WithNumber with_number = nullptr;
    bool is_operator = false;
    bool fast = true;
};

// Every overload, in registration order (which is also the order in which
// pybind11 tries the overloads of one row). `relu` is registered on its own,
// before the accessors; the rest after them.
inline constexpr Overload kRelu{"relu", [](const NodePtr& a) { return leaky_relu(a); }};
inline constexpr Overload kOperators[] = {
    {"__add__", nullptr, [](const NodePtr& a, const NodePtr& b) { return a + b; }, nullptr, true},
    {"__add__", nullptr, nullptr, [](const NodePtr& a, float f) { return a + f; }, true},
    {"__radd__", nullptr, nullptr, [](const NodePtr& a, float f) { return f + a; }, true},
    {"__mul__", nullptr, [](const NodePtr& a, const NodePtr& b) { return a * b; }, nullptr, true},
    {"__mul__", nullptr, nullptr, [](const NodePtr& a, float f) { return a * f; }, true},
    {"__rmul__", nullptr, nullptr, [](const NodePtr& a, float f) { return f * a; }, true},
    {"__rmul__", nullptr, [](const NodePtr& a, const NodePtr& b) { return rmul(a, b); }, nullptr,
     true},
    {"__radd__", nullptr, [](const NodePtr& a, const NodePtr& b) { return radd(a, b); }, nullptr,
     true},
    {"__neg__", [](const NodePtr& a) { return -a; }},
    {"__sub__", nullptr, [](const NodePtr& a, const NodePtr& b) { return sub(a, b); }},
    {"__rsub__", nullptr, [](const NodePtr& a, const NodePtr& b) { return rsub(a, b); }, nullptr,
     false, false},
    {"__pow__", nullptr, nullptr, [](const NodePtr& a, float e) { return pow(a, e); }},
    {"__pow__", nullptr, [](const NodePtr& a, const NodePtr& e) { return pow(a, e); }},
    {"__truediv__", nullptr, [](const NodePtr& a, const NodePtr& b) { return div(a, b); }},
    {"__rtruediv__", nullptr, [](const NodePtr& a, const NodePtr& b) { return rdiv(a, b); },
     nullptr, false, false},
};

// Registers one overload. Node operands refuse None, so that `node + None`
// falls through to NotImplemented instead of reaching native code as an
// empty reference.
template <class Class>
void def_overload(Class& cls, const Overload& o) {
    const std::string name(o.name);
    const auto other = py::arg("other").none(false);
    const auto number = py::arg("other");
    if (o.unary) {
        cls.def(name.c_str(), o.unary);
    } else if (o.with_node && o.is_operator) {
        cls.def(name.c_str(), o.with_node, other, py::pos_only(), py::is_operator());
    } else if (o.with_node) {
        cls.def(name.c_str(), o.with_node, other, py::pos_only());
    } else if (o.is_operator) {
        cls.def(name.c_str(), o.with_number, number, py::pos_only(), py::is_operator());
    } else {
        cls.def(name.c_str(), o.with_number, number, py::pos_only());
    }
}

// ---- fast paths ------------------------------------------------------------

// A fast row: every overload of one name, gathered from the list.
struct FastRow {
    std::string_view name;
    Unary unary = nullptr;
    WithNode with_node = nullptr;
    WithNumber with_number = nullptr;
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
        if (o.unary) rows[k].unary = o.unary;
        if (o.with_node) rows[k].with_node = o.with_node;
        if (o.with_number) rows[k].with_number = o.with_number;
    }
    return rows;
}

inline constexpr auto kFastRows = fast_rows();

// Replaces every fast row of `node_class` by its fast path.
void install_fast_paths(py::handle node_class);

}  // namespace tovelix::binding
