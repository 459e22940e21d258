// A neuron's call as one node of the graph.
//
// Note [A neuron's call as one node]
// A neuron's call stands for the chain bias + w0*x0 + w1*x1 + ... (each
// product and sum a node, summed from the left) and its rectifier, 2k + 1
// nodes for k inputs. It is made as one node instead: the node that the
// chain's top would be (its value, its label, "LeakyReLU" or "+"), flagged
// kCall, whose record (NeuronCall) holds a counted reference to the bias,
// a hold on the list of the neuron's weights and on the list of the inputs
// that the calls of one layer share (SharedNodes), and the bias's value and
// every product as they were at the call (the running sums follow from
// them). The values come from the operations' own rules, in the chain's
// order, so they are the chain's bit for bit.
//
// Its step deposits what the chain's steps would. After a first pass every
// node of the chain holds the same gradient, `inner`: the top sum gets 0 +
// the rectifier's share of the call's gradient (or the call's gradient is
// the top sum's), and every sum passes its gradient on unchanged to the sum
// and the product below it, each of which held 0. The deposits come in the
// order the chain's steps run in: w[k-1], x[k-1], ..., w[1], x[1], then the
// bias (the first sum's step runs before its product's), w[0], x[0]; each
// reads the weight's and the input's values when it runs, as a product's
// step does. The search enters the call's inputs first to last, as it would
// enter the chain's products, so the call takes the chain's place among
// every other node of the order.
//
// One thing a single step cannot repeat: between the chain's steps, a search
// runs the steps of the subgraph first reached through x[j], right after
// those of the product w[j]*x[j]. If that subgraph deposits into an earlier
// input, a weight or the bias, its deposit comes before the chain's later
// ones into the same node, and after the call's. So a call is made as one
// node only where no input x[j], j >= 1, can reach an earlier input (other
// than itself), a weight or the bias; elsewhere it is made as its chain
// (CallInputs::fusable_for says which). Leaves reach nothing. Of a call, its
// record says what can be below it: opaque when anything but leaves that are
// no neuron's parameters and calls is (an operation node, a built call), and
// else the range of the serial numbers of the calls below. An earlier input
// is then below x[j] only if it is a call numbered within that range (or not
// a call at all), and a parameter of the neuron only if the neuron was
// called within it or at x[j] itself (its calls' parameters are the only
// ones that are not leaves of their own, and any other leaf parameter below
// makes x[j] opaque). The demo's and the digits' calls all qualify: their
// inputs are arrays' leaves or the calls of one earlier layer.
//
// Everything else that could tell the call from its chain builds the chain
// first, in place (Node::build_call): the node becomes the chain's top, its
// operands the new nodes below it, with the values of the call and, after a
// pass, `inner` as their gradients. prev() and clear_prev() do; so does a
// second pass, as soon as it reaches the call, since a chain's nodes pass
// on what they accumulated. The chain holds the same nodes as the record
// did through its lists, so what is kept alive does not change.
//
// A call with a rectifier and at least one term is built one level at a
// time: it becomes the rectifier, whose operand is the chain's top sum made
// as a call of its own, the record moved to it and its rectifier dropped.
// That sum is the rest of the chain exactly (a call without a rectifier is
// its top sum, and its step deposits what the sum's chain would), so a look
// at the sum costs one node, not 2k: the parameter writes of tovelix.params
// read the sum of a neuron of thousands of inputs at every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "node.h"

namespace tovelix {

// A list of counted node references that calls share: the inputs of a
// layer's call, which every neuron of the layer reads, and a neuron's
// weights, which every call of the neuron reads. A call's record holds the
// list, not each node in it: one count to add per call instead of one per
// node. The list counts its holders; the last to let go drops the list's
// references (see Note [Record storage] in node_storage.h for its memory).
class SharedNodes {
public:
    // A list of `nodes`, holding a reference to each, and held once (by the
    // caller); throws std::bad_alloc, having changed nothing.
    static SharedNodes* make(std::span<const NodePtr> nodes);

    void hold() noexcept { ++holders; }
    // Lets go of one hold; true when it was the last, and the caller then
    // deals with the references (Teardown takes them) and frees the list.
    bool release() noexcept { return --holders == 0; }
    // Whether more than one holds it.
    bool shared() const noexcept { return holders > 1; }
    // Lets go of one hold, and if it was the last, drops the references and
    // frees the list.
    static void let_go(SharedNodes* list) noexcept;
    // Frees the list only: its references have been dealt with.
    static void free(SharedNodes* list) noexcept;

    std::uint32_t size() const noexcept { return count; }
    Node* const* items() const noexcept { return reinterpret_cast<Node* const*>(this + 1); }

private:
    explicit SharedNodes(std::uint32_t count_) noexcept : count(count_) {}
    static std::size_t bytes(std::uint32_t count) noexcept {
        return sizeof(SharedNodes) + std::size_t{count} * sizeof(Node*);
    }

public:
    // The backward pass's search that last went through the list (see
    // enter_call in node_backward.cpp), 0 for none.
    std::uint64_t walked = 0;

private:
    std::uint64_t holders = 1;  // one per record, and the neuron's own
    std::uint32_t count;
};
static_assert(sizeof(SharedNodes) % alignof(Node*) == 0);

// A holder's counted reference to a SharedNodes list, or none.
class SharedNodesRef {
public:
    SharedNodesRef() noexcept = default;
    SharedNodesRef(const SharedNodesRef& other) noexcept : list(other.list) {
        if (list) list->hold();
    }
    SharedNodesRef(SharedNodesRef&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
    SharedNodesRef& operator=(SharedNodesRef other) noexcept {
        std::swap(list, other.list);
        return *this;
    }
    ~SharedNodesRef() { reset(); }

    SharedNodes* get() const noexcept { return list; }
    // Makes the list of `nodes` unless there is one already; throws
    // std::bad_alloc, having changed nothing.
    SharedNodes* get_or_make(std::span<const NodePtr> nodes) {
        if (list == nullptr) list = SharedNodes::make(nodes);
        return list;
    }
    void reset() noexcept {
        if (list) SharedNodes::let_go(std::exchange(list, nullptr));
    }

private:
    SharedNodes* list = nullptr;
};

class NeuronCall {
public:
    // A record of `terms` terms, its references and values still to be
    // filled in; throws std::bad_alloc.
    static NeuronCall* make(std::uint32_t terms, bool rectify);
    // Frees the record only: its references have been dealt with.
    static void free(NeuronCall* call) noexcept;
    // The call made as its chain: bias + w[0]*x[0] + w[1]*x[1] + ..., and
    // the rectifier when `rectify`, as the operators would make it.
    static NodePtr chain(const NodePtr& bias, std::span<const NodePtr> w,
                         std::span<const NodePtr> x, bool rectify);

    Node* bias;
    SharedNodes* weight_list;
    SharedNodes* input_list;  // the inputs, `terms` of them
    std::uint32_t terms;
    std::uint32_t resume = 0;  // the search's place among the inputs
    bool rectify;
    bool passed = false;  // a pass has run the step, and `inner` is set
    bool opaque = false;  // see Note [A neuron's call as one node]
    float inner = 0.0f;
    float bias_value = 0.0f;  // the bias at the call, the start of the running sum
    std::uint64_t serial = 0;
    std::uint64_t lo = UINT64_MAX, hi = 0;  // the calls below; lo > hi for none

    Node* const* weights() const noexcept { return weight_list->items(); }
    Node* const* inputs() const noexcept { return input_list->items(); }
    Node* input(std::uint32_t i) const noexcept { return inputs()[i]; }
    // The products at the call; the running sums follow from them and
    // bias_value, added up again as the call did.
    float* products() noexcept { return reinterpret_cast<float*>(this + 1); }
    // The lowest serial number of this call and the calls below it.
    std::uint64_t lowest() const noexcept { return lo < serial ? lo : serial; }

    // Takes a reference to the bias, and a hold on the lists.
    void hold(const NodePtr& bias, SharedNodes* weights, SharedNodes* inputs) noexcept;
    // The chain's steps, run as one (see the Note).
    void step(const Node& self) noexcept;

private:
    NeuronCall(std::uint32_t terms_, bool rectify_) noexcept : terms(terms_), rectify(rectify_) {}
    static std::size_t bytes(std::uint32_t terms) noexcept {
        return sizeof(NeuronCall) + std::size_t{terms} * sizeof(float);
    }
};

// What a call learns of its inputs (see Note [A neuron's call as one
// node]), the same for every neuron of a layer.
struct CallInputs {
    bool fusable = true;  // no x[j], j >= 1, can reach an earlier input
    bool opaque = false;
    bool below = false;                     // some input is not a leaf
    std::uint64_t lo = UINT64_MAX, hi = 0;  // the calls among and below the inputs
    std::uint64_t lowest_after_first = UINT64_MAX;

    explicit CallInputs(std::span<const NodePtr> x) noexcept;
    // Whether a neuron whose last call made as one node was `last_call` may be
    // called as one node on these inputs.
    bool fusable_for(std::uint64_t last_call) const noexcept {
        return fusable && last_call < lowest_after_first;
    }
};

// What make_neuron_call needs of a neuron: its parameters, and the lists
// its calls share.
struct CallSite {
    const NodePtr& bias;
    std::span<const NodePtr> weights;
    SharedNodesRef& weight_list;  // made at the first call made as one node
    bool rectify;
    // The serial number of its last call made as one node, 0 for none.
    std::uint64_t& last_call;
};

// Makes a neuron's call on the inputs x (as many as it has weights, which
// `seen` describes), as one node or, where that could not be exact, as its
// chain. `input_list` is the list of x that the calls of one layer share,
// made at the first call that needs it.
NodePtr make_neuron_call(const CallSite& neuron, std::span<const NodePtr> x,
                         SharedNodesRef& input_list, const CallInputs& seen);

// Calls are made as their chains while this is set (a checking build's
// switch for the differential tests; see tovelix.cpp).
extern bool always_chain;

inline void Node::build_if_passed() {
    if ((flags & kCall) && call()->passed) build_call();
}

}  // namespace tovelix
