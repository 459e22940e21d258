/*
 * Builds neurons and fully connected layers whose parameters are graph leaves, and runs them
 * forward. A layer call checks the inputs once, describes them in one CallInputs and has each
 * neuron make an output node from them; a neuron called alone does the same for itself. Parameters
 * are gathered upwards: a neuron lists its weights and then its bias, and a layer joins those
 * lists in neuron order. Results live in statics shared across objects, so calls must not overlap
 * between threads.
 */
#include "net.h"

#include <cmath>
#include <locale>
#include <random>
#include <sstream>
#include <stdexcept>

#include "node_call.h"

namespace tovelix {

namespace {

// A size that the containers would refuse to reserve; kept as the message
// callers already know from negative sizes.
[[noreturn]] void refuse_negative_reserve() { throw std::length_error("vector::reserve"); }

// The classic locale keeps a decimal point and no digit grouping whatever global locale the
// program has set.
std::ostringstream text_stream() {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    return text;
}

}  // namespace

void require_inputs(const NodeList& x, std::size_t needed) {
    if (x.size() < needed) {
        throw std::length_error("Input list too short: expected at least " +
                                std::to_string(needed) + " but got " + std::to_string(x.size()));
    }
}

// ---- Module --------------------------------------------------------------

void Module::zero_grad() {
    for (const NodePtr& p : parameters()) {
        p->set_grad(0.0f);
        p->clear_prev();
    }
}

// ---- Neuron --------------------------------------------------------------

Neuron::Neuron(std::int32_t nin, bool nonlin_) : bias(Node::make_parameter(0.0f)), nonlin(nonlin_) {
    std::random_device device("default");
    std::mt19937 engine(device());
    // Widened to 64 bits so that nin + 1 cannot overflow at INT32_MAX. With nin = 5, g = sqrt(6 /
    // 6) = 1 and the weights fall in [-1, 1). For a negative nin, g is infinite or NaN, but the
    // next line throws before it is used.
    const float g = std::sqrt(6.0f / static_cast<float>(std::int64_t{nin} + 1));
    if (nin < 0) refuse_negative_reserve();
    weights.reserve(static_cast<std::size_t>(nin));
    std::uniform_real_distribution<float> uniform(-g, g);
    for (std::int32_t i = 0; i < nin; ++i) weights.push_back(Node::make_parameter(uniform(engine)));
}

NodePtr& Neuron::activation() {
    static NodePtr activation;
    return activation;
}

// Needs at least weights.size() entries in x, which the callers check first; further entries are
// ignored.
NodePtr Neuron::output(const NodeList& x, SharedNodesRef& input_list, const CallInputs& seen) {
    return make_neuron_call({bias, weights, weight_list, nonlin, last_call},
                            std::span<const NodePtr>(x).first(weights.size()), input_list, seen);
}

NodePtr& Neuron::operator()(const NodeList& x) {
    require_inputs(x, weights.size());
    SharedNodesRef input_list;
    NodePtr result =
        output(x, input_list, CallInputs(std::span<const NodePtr>(x).first(weights.size())));
    // The slot is replaced only once the new node exists, so a call that throws leaves the
    // previous result in place.
    NodePtr& slot = activation();
    slot = std::move(result);
    return slot;
}

NodeList& Neuron::parameters() {
    static NodeList params;
    params.clear();
    params.reserve(weights.size() + 1);
    params.insert(params.end(), weights.begin(), weights.end());
    params.push_back(bias);
    return params;
}

void Neuron::clear_weights() {
    // Slot 0 holds the bias and slot i + 1 holds weight i, which is why the weights are rebuilt
    // from index 1.
    std::vector<float> values;
    values.reserve(weights.size() + 1);
    values.push_back(bias->get_data());
    for (const NodePtr& w : weights) values.push_back(w->get_data());

    NodePtr fresh_bias = Node::make_parameter(values[0]);
    NodeList fresh_weights;
    fresh_weights.reserve(weights.size());
    for (std::size_t i = 1; i < values.size(); ++i)
        fresh_weights.push_back(Node::make_parameter(values[i]));

    // Built in full before anything is replaced, so a failed allocation leaves
    // the neuron as it was.
    bias = std::move(fresh_bias);
    weights = std::move(fresh_weights);
    // The cached list still refers to the old leaves; if kept, later calls would go on using them
    // while parameters() hands out the new ones.
    weight_list.reset();
}

std::string Neuron::display_params() const {
    std::ostringstream text = text_stream();
    text << "Neuron(";
    for (const NodePtr& w : weights) text << static_cast<double>(w->get_data()) << ", ";
    text << "b = " << static_cast<double>(bias->get_data()) << ")\n";
    return text.str();
}

// ---- Layer ---------------------------------------------------------------

std::int32_t Layer::checked_parameter_count(std::int32_t nin, std::int32_t nout) {
    // Multiplied in 64 bits so the limit test sees the true product: nin = 32767 and nout = 65536
    // give 2147483648, one more than INT32_MAX, and throw.
    const std::int64_t count =
        static_cast<std::int64_t>(nout) * (static_cast<std::int64_t>(nin) + 1);
    if (count > INT32_MAX) {
        throw std::length_error("Layer too large: " + std::to_string(count) +
                                " parameters, at most " + std::to_string(INT32_MAX));
    }
    return static_cast<std::int32_t>(count);
}

Layer::Layer(std::int32_t nin, std::int32_t nout) {
    // Room for nout + 1 neurons cannot be reserved below -1, and the first
    // neuron of a negative width cannot reserve its weights.
    if (nout < -1 || (nin < 0 && nout >= 1)) refuse_negative_reserve();
    // What still gets here is nout = -1, or a negative nin with nout = 0.
    if (nin < 0 || nout < 0) {
        throw std::invalid_argument("Layer sizes must not be negative: got nin=" +
                                    std::to_string(nin) + ", nout=" + std::to_string(nout));
    }
    // Checked before any neuron is built, so an oversized layer fails without allocating its
    // weights.
    total_params = checked_parameter_count(nin, nout);
    neurons.reserve(static_cast<std::size_t>(nout) + 1);
    for (std::int32_t i = 0; i < nout; ++i) neurons.emplace_back(nin, true);
}

NodeList& Layer::operator()(const NodeList& x) {
    static NodeList out;
    // Without neurons there is no front() to ask for a size; the shared list is still cleared,
    // since it may hold another layer's outputs.
    if (neurons.empty()) {
        out.clear();
        return out;
    }
    // The neurons of a layer all read the same number of inputs.
    require_inputs(x, neurons.front().input_size());
    // x must not be this same static list, or clearing it would drop the inputs before the neurons
    // read them.
    out.clear();
    out.reserve(neurons.size());
    const CallInputs seen(std::span<const NodePtr>(x).first(neurons.front().input_size()));
    SharedNodesRef input_list;
    for (Neuron& n : neurons) out.push_back(n.output(x, input_list, seen));  // reserved
    // The neurons' shared slot holds the last output, as after calling each
    // neuron in turn.
    Neuron::activation() = out.back();
    return out;
}

NodeList& Layer::parameters() {
    static NodeList params;
    // This list is separate from the neurons' own static one, which each neuron overwrites in
    // turn; its entries are copied here before the next neuron is asked.
    return gather_parameters(params, neurons, total_params);
}

void Layer::clear_neurons() {
    // If an allocation fails midway, earlier neurons have fresh leaves and the rest keep their old
    // ones; the values are the same either way.
    for (Neuron& n : neurons) n.clear_weights();
}

std::size_t Layer::input_size(std::size_t i) const {
    if (i >= neurons.size()) {
        throw std::out_of_range("Neuron index " + std::to_string(i) +
                                " out of range for a layer of " + std::to_string(neurons.size()) +
                                " neurons");
    }
    return neurons[i].input_size();
}

std::string Layer::display_params() const {
    std::ostringstream text = text_stream();
    text << "Layer(\n";
    for (const Neuron& n : neurons) text << "  " << n.display_params();
    return text.str();
}

}  // namespace tovelix
