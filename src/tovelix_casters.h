// The argument casters of the five classes, one definition for every file
// that converts between them and Python (see tovelix_workarounds.h).
#pragma once

#include <memory>

#include "mlp.h"
#include "net.h"
#include "node.h"
#include "tovelix_workarounds.h"

namespace pybind11::detail {

TOVELIX_INITIALISED_ONLY(tovelix::Node, std::shared_ptr<tovelix::Node>)
TOVELIX_INITIALISED_ONLY(tovelix::Module, std::shared_ptr<tovelix::Module>)
TOVELIX_INITIALISED_ONLY(tovelix::Neuron, std::shared_ptr<tovelix::Neuron>)
TOVELIX_INITIALISED_ONLY(tovelix::Layer, std::shared_ptr<tovelix::Layer>)
TOVELIX_INITIALISED_ONLY(tovelix::MLP, std::shared_ptr<tovelix::MLP>)

}  // namespace pybind11::detail
