#include "mlp.h"

#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace tovelix {

MLP::MLP(std::int32_t nin_, const std::vector<std::int32_t>& nouts) : nin(nin_) {
    if (nouts.empty()) {
        throw std::invalid_argument("MLP needs at least one layer: nouts is empty");
    }
    // The parameter count is checked before any layer is built: layers that
    // each fit could still add up to more than the count can hold, and
    // building them first would take minutes and gigabytes to find out.
    // Negative sizes are left to the layer that gets them, which reports them.
    std::int64_t total = 0;
    std::int32_t inputs = nin;
    for (std::int32_t outputs : nouts) {
        if (inputs < 0 || outputs < 0) break;
        total += Layer::checked_parameter_count(inputs, outputs);
        if (total > INT32_MAX) {
            throw std::length_error("MLP too large: more than " + std::to_string(INT32_MAX) +
                                    " parameters");
        }
        inputs = outputs;
    }
    layers.reserve(nouts.size() + 1);
    inputs = nin;
    for (std::int32_t outputs : nouts) {
        layers.emplace_back(inputs, outputs);
        inputs = outputs;
    }
    total_params = static_cast<std::int32_t>(total);
}

MLP::~MLP() {
    // Give the layers fresh parameter leaves before letting them go; graphs and
    // lists that still hold the old parameters keep them.
    try {
        for (Layer& layer : layers) layer.clear_neurons();
    } catch (...) {
        // Out of memory while clearing: releasing the layers is all that matters.
    }
}

NodeList& MLP::parameters() {
    static NodeList params;
    return gather_parameters(params, layers, total_params);
}

NodeList& MLP::operator()(const NodeList& x) {
    static NodeList out;
    require_inputs(x, static_cast<std::size_t>(nin));
    out = x;
    // A layer's shared result list is emptied by the next layer's call, so
    // swapping it in spares copying every node reference; the last layer's
    // list keeps its outputs, as it would after any call of that layer.
    for (std::size_t i = 0; i < layers.size(); ++i) {
        NodeList& stage = layers[i](out);
        if (i + 1 < layers.size()) {
            out.swap(stage);
        } else {
            out = stage;
        }
    }
    return out;
}

NodeList MLP::operator()(const FloatArrayView& a) {
    if (!a.present) throw std::invalid_argument("Input array is null");
    if (a.size == 0) throw std::length_error("Input array is empty");
    if (a.ndim != 1) {
        throw std::domain_error("Expected 1D array, got " + std::to_string(a.ndim) + "D array");
    }
    if (a.length != nin) {
        throw std::length_error("Input dimension mismatch: expected " + std::to_string(nin) +
                                " but got " + std::to_string(a.length));
    }
    NodeList inputs;
    inputs.reserve(static_cast<std::size_t>(a.length));
    for (std::int64_t i = 0; i < a.length; ++i) {
        float value;
        std::memcpy(&value, a.data + i * a.stride, sizeof value);
        inputs.push_back(Node::make(value));
    }
    return (*this)(inputs);
}

void MLP::step(float lr) {
    for (const NodePtr& p : parameters()) {
        p->set_data(p->get_data() - p->get_grad() * lr);
        p->set_grad(0.0f);
        p->clear_prev();
    }
}

std::string MLP::display_params() const {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "MLP(\n";
    for (const Layer& layer : layers) text << layer.display_params();
    text << "))\nTotal Parameters: " << total_params;
    return text.str();
}

}  // namespace tovelix
