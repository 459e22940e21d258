// Which Python object holds a node (see Note [Node objects] in
// tovelix_identity.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "node.h"
#include "tovelix_state.h"

namespace tovelix::binding {

// The node held by `obj` when it is an initialised object of exactly Node
// (which has pybind11's simple layout: the holder right after the value
// pointer); null for anything else: a subclass instance, an object whose
// __init__ never ran, a number.
inline const NodePtr* node_held_by(PyObject* obj) noexcept {
    if (Py_TYPE(obj) != state.node_type) return nullptr;
    auto* inst = reinterpret_cast<pybind11::detail::instance*>(obj);
    if (!inst->simple_holder_constructed) return nullptr;
    return reinterpret_cast<const NodePtr*>(&inst->simple_value_holder[1]);
}

// Called once, right after Node is registered: from then on Node's objects
// are found through the table here (and pybind11's instance registry sees
// only those that pybind11 deallocates, see Note [Node objects]).
void install_identity(pybind11::handle node_class);

// A new reference to the object that holds `node`: the one that exists, or a
// new exact Node object; None for an empty reference. Throws (with a Python
// error set, or std::bad_alloc) when no object can be made.
PyObject* object_for(const NodePtr& node);

// The same for a node that the caller has just made, so that no object can
// hold it yet: the table is not searched.
PyObject* new_object_for(const NodePtr& node);

// Hands `node` to `inst`, a fresh object of Node or of a subclass whose
// value pointer is not set yet. On failure (out of memory) the object is
// left without a value and the exception propagates.
void give_node(pybind11::detail::instance* inst, const NodePtr& node);

}  // namespace tovelix::binding
