// The multi-layer perceptron: a chain of layers, trained with step(lr).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net.h"

namespace tovelix {

// A read-only view of a float32 array as the binding layer received it.
struct FloatArrayView {
    bool present = false;  // false when no array object was given
    const char* data = nullptr;
    std::int64_t ndim = 0;
    std::int64_t size = 0;    // element count; 1 for a zero-dimensional array
    std::int64_t length = 0;  // extent of the first dimension
    std::int64_t stride = 0;  // bytes between elements of the first dimension
};

class MLP : public Module {
public:
    // One layer per entry of `nouts`, every neuron with the leaky rectifier.
    MLP(std::int32_t nin, const std::vector<std::int32_t>& nouts);
    ~MLP();
    MLP(const MLP&) = delete;
    MLP& operator=(const MLP&) = delete;

    NodeList& parameters() override;
    NodeList& operator()(const NodeList& x);
    // Checks the array (present, not empty, one-dimensional, nin long), makes
    // one input leaf per element, read through the stride, and runs the
    // node-list call on them. Returns a copy of the outputs.
    NodeList operator()(const FloatArrayView& a);
    // Every parameter p: p -= lr * grad(p), then grad(p) = 0 and its operand
    // list is emptied.
    void step(float lr);
    std::string display_params() const;

    std::int32_t input_size() const noexcept { return nin; }

private:
    std::vector<Layer> layers;
    std::int32_t total_params = 0;
    // Kept because a first layer without neurons cannot tell its input count.
    std::int32_t nin;
};

}  // namespace tovelix
