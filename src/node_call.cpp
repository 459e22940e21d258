#include "node_call.h"

#include <new>

#include "node_ops.h"
#include "node_storage.h"

namespace tovelix {

bool always_chain = false;

namespace {
// Calls made as one node are numbered from 1 (see Note [A neuron's call as
// one node]); a neuron never called that way has 0 as its last.
std::uint64_t last_serial = 0;
}  // namespace

NeuronCall* NeuronCall::make(std::uint32_t terms, bool rectify) {
    const std::size_t bytes = sizeof(NeuronCall) + std::size_t{terms} * 2 * sizeof(Node*) +
                              std::size_t{terms} * 2 * sizeof(float);
    return new (::operator new(bytes)) NeuronCall(terms, rectify);
}

void NeuronCall::free(NeuronCall* call) noexcept { ::operator delete(call); }

void NeuronCall::step(const Node& self) noexcept {
    using Add = ops::Rule<Op::Add>;
    const float g = self.get_grad();
    // What the top of the chain passes down: the rectifier's share, or the
    // call's own gradient when it is the top sum.
    const float top = rectify ? (self.get_data() > 0.0f ? g : ops::kLeakySlope * g) : g;
    const float below = Add::value(0.0f, top);  // what each node of the chain then holds
    const auto deposit = [](Node* n, float contribution) {
        n->set_grad(n->get_grad() + contribution);
    };
    Node** const w = weights();
    Node** const x = inputs();
    for (std::uint32_t i = terms; i-- > 1;) {
        deposit(w[i], x[i]->get_data() * below);
        deposit(x[i], w[i]->get_data() * below);
    }
    // The bias: the rectifier's operand when there is no term, the top sum's
    // first operand when there is one term and no rectifier.
    deposit(bias, terms == 0 ? top : terms == 1 && !rectify ? g : below);
    if (terms != 0) {
        deposit(w[0], x[0]->get_data() * below);
        deposit(x[0], w[0]->get_data() * below);
    }
    passed = true;
    inner = below;
}

CallInputs::CallInputs(std::span<const NodePtr> x) noexcept {
    bool calls_so_far = true;                    // every input before this one is a call
    std::uint64_t first = UINT64_MAX, last = 0;  // their serial numbers
    for (std::size_t j = 0; j < x.size(); ++j) {
        Node* const input = x[j].get();
        below |= input->op != Op::Leaf;
        if (input->op == Op::Leaf) {
            opaque |= input->is_parameter();
            calls_so_far = false;
            continue;
        }
        if (!(input->flags & Node::kCall)) {
            opaque = true;
            fusable &= j == 0;
            calls_so_far = false;
            continue;
        }
        const NeuronCall& c = *input->call();
        opaque |= c.opaque;
        if (j != 0) {
            // An earlier input is below this one only if it is a call in the
            // range of those below it (a repeat of this one is above them).
            fusable &= !c.opaque && calls_so_far && (first > c.hi || last < c.lo);
            if (c.lowest() < lowest_after_first) lowest_after_first = c.lowest();
        }
        if (c.serial < first) first = c.serial;
        if (c.serial > last) last = c.serial;
        if (c.lowest() < lo) lo = c.lowest();
        const std::uint64_t top = c.hi > c.serial ? c.hi : c.serial;
        if (top > hi) hi = top;
    }
}

namespace {

NodePtr make_chain(const NodePtr& bias, std::span<const NodePtr> w, std::span<const NodePtr> x,
                   bool rectify) {
    NodePtr sum = bias;
    for (std::size_t i = 0; i < w.size(); ++i) sum = std::move(sum) + w[i] * x[i];
    return rectify ? leaky_relu(std::move(sum)) : sum;
}

}  // namespace

NodePtr make_neuron_call(const NodePtr& bias, std::span<const NodePtr> w,
                         std::span<const NodePtr> x, bool rectify, std::uint64_t& last_call,
                         const CallInputs& seen) {
    if (w.empty() && !rectify) return bias;
    if (always_chain || !seen.fusable_for(last_call)) return make_chain(bias, w, x, rectify);
    const auto terms = static_cast<std::uint32_t>(w.size());
    NeuronCall* const c = NeuronCall::make(terms, rectify);
    float* const products = c->products();
    float* const sums = c->sums();
    float sum = bias->get_data();
    for (std::uint32_t i = 0; i < terms; ++i) {
        products[i] = ops::Rule<Op::Mul>::value(w[i]->get_data(), x[i]->get_data());
        sum = sums[i] = ops::Rule<Op::Add>::value(sum, products[i]);
    }
    const float value = rectify ? ops::Rule<Op::LeakyReLU>::value(sum) : sum;
    NodePtr node;
    try {
        node = Node::make_call(value, rectify ? Op::LeakyReLU : Op::Add, c, seen.below);
    } catch (...) {
        NeuronCall::free(c);
        throw;
    }
    // Nothing can fail from here on.
    c->hold(bias, w, x);
    c->opaque = seen.opaque;
    c->lo = seen.lo;
    c->hi = seen.hi;
    c->serial = last_call = ++last_serial;
    return node;
}

void NeuronCall::hold(const NodePtr& b, std::span<const NodePtr> w,
                      std::span<const NodePtr> x) noexcept {
    bias = NodePtr(b).detach();
    for (std::uint32_t i = 0; i < terms; ++i) {
        weights()[i] = NodePtr(w[i]).detach();
        inputs()[i] = NodePtr(x[i]).detach();
    }
}

// The chain is made in full before the node changes, so that running out of
// memory leaves the call as it was.
void Node::build_call() {
    NeuronCall* const c = call();
    const float held = c->passed ? c->inner : 0.0f;
    const std::uint32_t k = c->terms;
    NodePtr below(c->bias);  // the rectifier's operand, or the top sum's first
    NodePtr product;         // the top sum's second
    for (std::uint32_t i = 0; i < k; ++i) {
        product = Node::make(c->products()[i], Op::Mul, NodePtr(c->weights()[i]),
                             NodePtr(c->inputs()[i]));
        product->grad = held;
        if (i + 1 == k && !c->rectify) break;
        below = Node::make(c->sums()[i], Op::Add, std::move(below), std::move(product));
        below->grad = held;
    }
    // The record's references go; the chain holds its own.
    for (std::uint32_t i = 0; i < k; ++i) {
        NodePtr(NodePtr::Adopt{}, c->weights()[i]).reset();
        NodePtr(NodePtr::Adopt{}, c->inputs()[i]).reset();
    }
    NodePtr(NodePtr::Adopt{}, c->bias).reset();
    NeuronCall::free(c);
    flags &= static_cast<std::uint8_t>(~kCall);
    const bool sum = op == Op::Add;
    shape = make_shape(sum ? 2 : 1, (below->op == Op::Leaf ? 1 : 0));
    prev[0].detach();
    new (&prev[0]) NodePtr(std::move(below));
    if (sum) new (&prev[1]) NodePtr(std::move(product));
}

}  // namespace tovelix
