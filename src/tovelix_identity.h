// Which Python object holds a node (see Note [Node objects] in
// tovelix_identity.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "node.h"

namespace tovelix::binding {

// Called once, right after Node is registered: from then on Node's objects
// are found through the table here, and pybind11's instance registry never
// sees them.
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
