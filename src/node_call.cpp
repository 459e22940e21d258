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
    return new (allocate_record(bytes(terms))) NeuronCall(terms, rectify);
}

void NeuronCall::free(NeuronCall* call) noexcept { deallocate_record(call, bytes(call->terms)); }

SharedNodes* SharedNodes::make(std::span<const NodePtr> nodes) {
    const auto count = static_cast<std::uint32_t>(nodes.size());
    SharedNodes* const list = new (allocate_record(bytes(count))) SharedNodes(count);
    Node** const items = reinterpret_cast<Node**>(list + 1);
    for (std::uint32_t i = 0; i < count; ++i) items[i] = NodePtr(nodes[i]).detach();
    return list;
}

void SharedNodes::free(SharedNodes* list) noexcept { deallocate_record(list, bytes(list->count)); }

void SharedNodes::let_go(SharedNodes* list) noexcept {
    if (!list->release()) return;
    Node* const* const items = list->items();
    for (std::uint32_t i = 0; i < list->count; ++i) NodePtr(NodePtr::Adopt{}, items[i]).reset();
    free(list);
}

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
    Node* const* const w = weights();
    Node* const* const x = inputs();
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

inline NodePtr Node::make_inline(float data, Op op, NodePtr a, NodePtr b) {
    void* const block = allocate_node_block();
    return NodePtr(NodePtr::Adopt{},
                   new (block) Node(Token{}, data, op, std::move(a), std::move(b)));
}

// bias + w[0]*x[0] + w[1]*x[1] + ..., and its rectifier, as the operators
// would make it.
NodePtr NeuronCall::chain(const NodePtr& bias, std::span<const NodePtr> w,
                          std::span<const NodePtr> x, bool rectify) {
    NodePtr sum = bias;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const float p = ops::Rule<Op::Mul>::value(w[i]->get_data(), x[i]->get_data());
        NodePtr product = Node::make_inline(p, Op::Mul, w[i], x[i]);
        const float s = ops::Rule<Op::Add>::value(sum->get_data(), p);
        sum = Node::make_inline(s, Op::Add, std::move(sum), std::move(product));
    }
    if (!rectify) return sum;
    const float r = ops::Rule<Op::LeakyReLU>::value(sum->get_data());
    return Node::make_inline(r, Op::LeakyReLU, std::move(sum), nullptr);
}

NodePtr make_neuron_call(const CallSite& neuron, std::span<const NodePtr> x,
                         SharedNodesRef& input_list, const CallInputs& seen) {
    const std::span<const NodePtr> w = neuron.weights;
    const bool rectify = neuron.rectify;
    if (w.empty() && !rectify) return neuron.bias;
    if (always_chain || !seen.fusable_for(neuron.last_call))
        return NeuronCall::chain(neuron.bias, w, x, rectify);
    SharedNodes* const weights = neuron.weight_list.get_or_make(w);
    SharedNodes* const inputs = input_list.get_or_make(x);
    const auto terms = static_cast<std::uint32_t>(w.size());
    NeuronCall* const c = NeuronCall::make(terms, rectify);
    float* const products = c->products();
    Node* const* const wi = weights->items();
    Node* const* const xi = inputs->items();
    float sum = c->bias_value = neuron.bias->get_data();
    for (std::uint32_t i = 0; i < terms; ++i) {
        products[i] = ops::Rule<Op::Mul>::value(wi[i]->get_data(), xi[i]->get_data());
        sum = ops::Rule<Op::Add>::value(sum, products[i]);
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
    c->hold(neuron.bias, weights, inputs);
    c->opaque = seen.opaque;
    c->lo = seen.lo;
    c->hi = seen.hi;
    c->serial = neuron.last_call = ++last_serial;
    return node;
}

void NeuronCall::hold(const NodePtr& b, SharedNodes* w, SharedNodes* x) noexcept {
    bias = NodePtr(b).detach();
    w->hold();
    x->hold();
    weight_list = w;
    input_list = x;
}

// What is made is made in full before the node changes, so that running
// out of memory leaves the call as it was.
void Node::build_call() {
    NeuronCall* const c = call();
    const float held = c->passed ? c->inner : 0.0f;
    const std::uint32_t k = c->terms;
    if (c->rectify && k != 0) {
        // Only the rectifier comes off: its operand, the chain's top sum, is
        // the same call without the rectifier, still one node, which the
        // record moves to (see the Note).
        float sum = c->bias_value;
        for (std::uint32_t i = 0; i < k; ++i)
            sum = ops::Rule<Op::Add>::value(sum, c->products()[i]);
        NodePtr top = make_call(sum, Op::Add, c, shape == kCallInputsBelow);
        top->grad = held;
        c->rectify = false;
        flags &= static_cast<std::uint8_t>(~kCall);
        shape = make_shape(1, 0);
        prev[0].detach();
        new (&prev[0]) NodePtr(std::move(top));
        return;
    }
    NodePtr below(c->bias);  // the rectifier's operand, or the top sum's first
    NodePtr product;         // the top sum's second
    float sum = c->bias_value;
    for (std::uint32_t i = 0; i < k; ++i) {
        const float p = c->products()[i];
        product = make_inline(p, Op::Mul, NodePtr(c->weights()[i]), NodePtr(c->input(i)));
        product->grad = held;
        if (i + 1 == k && !c->rectify) break;
        sum = ops::Rule<Op::Add>::value(sum, p);
        below = make_inline(sum, Op::Add, std::move(below), std::move(product));
        below->grad = held;
    }
    // The record's references go; the chain holds its own.
    SharedNodes::let_go(c->weight_list);
    SharedNodes::let_go(c->input_list);
    NodePtr(NodePtr::Adopt{}, c->bias).reset();
    NeuronCall::free(c);
    flags &= static_cast<std::uint8_t>(~kCall);
    const bool top_sum = op == Op::Add;
    shape = make_shape(top_sum ? 2 : 1, (below->op == Op::Leaf ? 1 : 0));
    prev[0].detach();
    new (&prev[0]) NodePtr(std::move(below));
    if (top_sum) new (&prev[1]) NodePtr(std::move(product));
}

}  // namespace tovelix
