// The argument casters of the five classes, one definition for every file
// that converts between them and Python (see tovelix_workarounds.h).
#pragma once

#include <memory>

#include "mlp.h"
#include "net.h"
#include "node.h"
#include "tovelix_workarounds.h"

namespace pybind11::detail {

// A node's reference count lives in the node, so a reference can be made
// from the plain pointer at any time (see Note [Node ownership]).
template <>
struct always_construct_holder<tovelix::NodePtr> : always_construct_holder_value<true> {};
TOVELIX_INITIALISED_ONLY(tovelix::Node, tovelix::NodePtr)
TOVELIX_INITIALISED_ONLY(tovelix::Module, std::shared_ptr<tovelix::Module>)
TOVELIX_INITIALISED_ONLY(tovelix::Neuron, std::shared_ptr<tovelix::Neuron>)
TOVELIX_INITIALISED_ONLY(tovelix::Layer, std::shared_ptr<tovelix::Layer>)
TOVELIX_INITIALISED_ONLY(tovelix::MLP, std::shared_ptr<tovelix::MLP>)

}  // namespace pybind11::detail
