// The argument casters of the five classes, one definition for every file
// that converts between them and Python (see tovelix_workarounds.h).
#pragma once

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
template <>
class type_caster<tovelix::Node> : public initialised_value_caster<tovelix::Node> {};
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
TOVELIX_INITIALISED_ONLY(tovelix::Module, std::shared_ptr<tovelix::Module>)
TOVELIX_INITIALISED_ONLY(tovelix::Neuron, std::shared_ptr<tovelix::Neuron>)
TOVELIX_INITIALISED_ONLY(tovelix::Layer, std::shared_ptr<tovelix::Layer>)
TOVELIX_INITIALISED_ONLY(tovelix::MLP, std::shared_ptr<tovelix::MLP>)

}  // namespace pybind11::detail
