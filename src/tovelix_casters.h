// The argument casters of the five classes, one definition for every file
// that converts between them and Python (see tovelix_workarounds.h).
#pragma once

#include <pybind11/stl.h>

#include <cstddef>
#include <memory>

#include "mlp.h"
#include "net.h"
#include "node.h"
#include "tovelix_identity.h"
#include "tovelix_workarounds.h"

namespace pybind11::detail {

// A node's reference count lives in the node, so a reference can be made
// from the plain pointer at any time (see Note [Node ownership]).
template <>
struct always_construct_holder<tovelix::NodePtr> : always_construct_holder_value<true> {};
// A node goes to Python only through a reference to it (NodePtr, below):
// pybind11's cast of a plain pointer or reference would have Node's
// init_instance build the holder from the pointer (see Note [Node objects]).
template <>
class type_caster<tovelix::Node> : public initialised_value_caster<tovelix::Node> {
public:
    template <typename T>
    static handle cast(T&&, return_value_policy, handle) = delete;
};
// A node goes to Python as the object that holds it, found in Node's own
// table rather than pybind11's registry (see Note [Node objects] in
// tovelix_identity.cpp).
template <>
class type_caster<tovelix::NodePtr>
    : public initialised_holder_caster<tovelix::Node, tovelix::NodePtr> {
public:
    static handle cast(const tovelix::NodePtr& node, return_value_policy, handle) {
        return tovelix::binding::object_for(node);
    }
};
// A list or tuple of nodes, the argument of every forward call: when every
// item is an initialised object of exactly Node, the references are copied
// straight from the objects; anything else takes pybind11's conversion item
// by item, with the same result as before.
template <>
struct type_caster<tovelix::NodeList> : list_caster<tovelix::NodeList, tovelix::NodePtr> {
    bool load(handle src, bool convert) {
        PyObject* seq = src.ptr();
        if (seq != nullptr && (PyList_CheckExact(seq) || PyTuple_CheckExact(seq))) {
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
            PyObject** const items = PySequence_Fast_ITEMS(seq);
            value.clear();
            value.reserve(static_cast<std::size_t>(n));
            Py_ssize_t i = 0;
            for (; i < n; ++i) {
                const tovelix::NodePtr* node = tovelix::binding::node_held_by(items[i]);
                if (node == nullptr) break;
                value.push_back(*node);
            }
            if (i == n) return true;
        }
        return list_caster::load(src, convert);
    }
};
TOVELIX_INITIALISED_ONLY(tovelix::Module, std::shared_ptr<tovelix::Module>)
TOVELIX_INITIALISED_ONLY(tovelix::Neuron, std::shared_ptr<tovelix::Neuron>)
TOVELIX_INITIALISED_ONLY(tovelix::Layer, std::shared_ptr<tovelix::Layer>)
TOVELIX_INITIALISED_ONLY(tovelix::MLP, std::shared_ptr<tovelix::MLP>)

}  // namespace pybind11::detail
