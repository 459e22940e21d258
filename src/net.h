// Network modules: the abstract Module, the Neuron and the fully connected Layer.
//
// parameters() and the call operations return a reference to a function-local
// static result object of their class, shared by every instance and rebuilt
// on each call. A native caller copies a result before the next call of the
// same operation on any object of that class; the Python bindings always copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "node.h"
#include "node_call.h"

namespace tovelix {

// Throws a ValueError-kind error (std::length_error) unless `x` holds at least
// `needed` inputs; reading past the end of an input list is never allowed.
void require_inputs(const NodeList& x, std::size_t needed);

// Rebuilds `params` from the parameters of each of `parts` (neurons or
// layers), in order, with room for `total` + 1 entries reserved first.
template <class Parts>
NodeList& gather_parameters(NodeList& params, Parts& parts, std::int32_t total) {
    params.clear();
    params.reserve(static_cast<std::size_t>(total) + 1);
    for (auto& part : parts) {
        const NodeList& own = part.parameters();
        params.insert(params.end(), own.begin(), own.end());
    }
    return params;
}

class Module {
public:
    virtual NodeList& parameters() = 0;
    // Sets every parameter's gradient to 0 and empties its operand list.
    void zero_grad();
};

class Neuron : public Module {
public:
    // Random weights drawn uniformly from [-g, g), g = sqrt(6 / (nin + 1)),
    // from a Mersenne Twister seeded by the platform's entropy source; bias 0.
    Neuron(std::int32_t nin, bool nonlin = true);

    // leaky_relu(bias + w0*x0 + w1*x1 + ...), or the plain sum when !nonlin.
    NodePtr& operator()(const NodeList& x);
    NodeList& parameters() override;
    // Replaces weights and bias by fresh leaves holding the same values.
    void clear_weights();
    std::string display_params() const;

    std::size_t input_size() const noexcept { return weights.size(); }

private:
    friend class Layer;
    // The result of a call on inputs already checked, which `seen` describes;
    // `input_list` is shared by the calls of one layer (make_neuron_call).
    NodePtr output(const NodeList& x, SharedNodesRef& input_list, const CallInputs& seen);
    // The shared result slot of the call (`activation`).
    static NodePtr& activation();

    NodeList weights;
    NodePtr bias;
    // The weights as the list that the calls made as one node share, made
    // at the first such call, and given up when the weights are replaced.
    SharedNodesRef weight_list;
    bool nonlin;
    // The serial number of its last call made as one node, 0 for none (see
    // Note [A neuron's call as one node] in node_call.h).
    std::uint64_t last_call = 0;
};

class Layer : public Module {
public:
    Layer(std::int32_t nin, std::int32_t nout);

    // nout * (nin + 1), the parameter count of a layer of these (non-negative)
    // sizes; std::length_error when it does not fit in 32 bits.
    static std::int32_t checked_parameter_count(std::int32_t nin, std::int32_t nout);

    NodeList& operator()(const NodeList& x);
    NodeList& parameters() override;
    void clear_neurons();
    std::size_t size() const noexcept { return neurons.size(); }
    // Throws std::out_of_range (IndexError) for i >= size().
    std::size_t input_size(std::size_t i) const;
    std::string display_params() const;

private:
    std::vector<Neuron> neurons;
    std::int32_t total_params;
};

}  // namespace tovelix
