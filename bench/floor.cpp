// The floor for the training benchmarks (mlp_train, mlp_large): the same
// training arithmetic as the node-graph version, written by hand over flat
// float arrays, with no graph, no allocation per step and no interpreter.
//
// Network MLP(sizes[0], [sizes[1], ...]) with the leaky rectifier on every
// layer. One step: forward over every sample, loss = data loss + alpha * sum
// of squared parameters, backward, plain gradient descent with that step's
// learning rate. The data loss is the mean of its terms, one of
//   hinge             one output s per sample, labels y of -1 or +1: one term
//                     max(0, 1 - y * s) per sample;
//   multiclass_hinge  one output per class, labels the index t of the right
//                     class: one term max(0, s_k - s_t + 1) per sample and
//                     wrong class k;
// with max(0, u) built from the leaky rectifier (see Rectifier below).
//
// Usage: floor DATA_FILE
//   DATA_FILE (written by bench/run.py) holds, each introduced by its word:
//     sizes L        then L layer sizes: the inputs, then each layer's outputs
//     loss NAME      hinge or multiclass_hinge
//     samples N      then N lines of sizes[0] inputs and the label (-1 or +1
//                    for hinge, the class index for multiclass_hinge)
//     slope S        the rectifier's slope for negative inputs
//     alpha A        the weight of the L2 term
//     rates K        then K learning rates, one per step: an untimed warm-up
//                    step, then K - 1 timed steps
//     weights P      optional: the P initial parameters in the extension's
//                    parameter order (layer by layer, for each neuron its
//                    weights, then its bias); without them the weights are
//                    drawn at random as the extension draws them.
// Prints "cpu_ns_per_step N" (process CPU time), "wall_ns_per_step N",
// "loss_first L" (loss of the warm-up step) and "loss_last L" (loss of the
// last step).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <time.h>

namespace {

// The leaky rectifier and the true one, max(0, u) = relu * leaky(u) + linear * u,
// built from it as the Python side builds it: relu = 1 / (1 - slope) and
// linear = -slope / (1 - slope), computed in double and rounded to float as
// the engine rounds a numeric operand.
struct Rectifier {
    float slope, relu, linear;

    explicit Rectifier(float s)
        : slope(s),
          relu(static_cast<float>(1.0 / (1.0 - static_cast<double>(s)))),
          linear(static_cast<float>(-static_cast<double>(s) / (1.0 - static_cast<double>(s)))) {}

    float leaky(float u) const { return u > 0.0f ? u : u * slope; }

    // max(0, u), and its derivative times g, in the order the graph computes them.
    float hinge(float u) const { return leaky(u) * relu + u * linear; }
    float hinge_grad(float u, float g) const {
        return (u > 0.0f ? relu * g : slope * (relu * g)) + linear * g;
    }
};

enum class Loss { kHinge, kMulticlassHinge };

// CPU time of this process: on a shared machine it leaves out the time other
// processes hold the core.
double cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The kernels of one layer, forward and backward for one sample. NIN and NOUT
// are the layer's sizes where they are compiled in, as in a program written
// for one network (the compiler then unrolls the loops and vectorises the
// gradient updates, which are independent of each other), or 0 where they
// come from the arguments. The arrays of one call never overlap.
template <int NIN, int NOUT>
struct Kernels {
    // Forward: keeps the activations for backward.
    static void forward(const Rectifier& r, const float* __restrict w, const float* __restrict b,
                        const float* __restrict x, float* __restrict act, int nin, int nout) {
        if constexpr (NIN > 0) nin = NIN;
        if constexpr (NOUT > 0) nout = NOUT;
        for (int j = 0; j < nout; ++j) {
            float s = b[j];
            for (int i = 0; i < nin; ++i) s = s + w[j * nin + i] * x[i];
            act[j] = r.leaky(s);
        }
    }

    // Backward: gact is the gradient at the layer's outputs; adds into the
    // weight and bias gradients and, if gx is given, into the gradient at the
    // inputs.
    static void backward(const Rectifier& r, const float* __restrict w, const float* __restrict x,
                         const float* __restrict act, const float* __restrict gact,
                         float* __restrict gw, float* __restrict gb, float* __restrict gx, int nin,
                         int nout) {
        if constexpr (NIN > 0) nin = NIN;
        if constexpr (NOUT > 0) nout = NOUT;
        for (int j = 0; j < nout; ++j) {
            float gs = act[j] > 0.0f ? gact[j] : r.slope * gact[j];
            gb[j] += gs;
            for (int i = nin - 1; i >= 0; --i) gw[j * nin + i] += x[i] * gs;
            if (gx)
                for (int i = nin - 1; i >= 0; --i) gx[i] += w[j * nin + i] * gs;
        }
    }
};

struct LayerKernels {
    int nin, nout;
    decltype(&Kernels<0, 0>::forward) forward;
    decltype(&Kernels<0, 0>::backward) backward;
};

template <int NIN, int NOUT>
constexpr LayerKernels compiled() {
    return {NIN, NOUT, &Kernels<NIN, NOUT>::forward, &Kernels<NIN, NOUT>::backward};
}

// The layers of the benchmarks' networks have their sizes compiled in; any
// other layer runs the general kernels.
constexpr LayerKernels kCompiled[] = {
    compiled<2, 16>(),  compiled<16, 16>(), compiled<16, 1>(),  // mlp_train
    compiled<64, 64>(), compiled<64, 10>(),                     // mlp_large
};

LayerKernels kernels_for(int nin, int nout) {
    for (const LayerKernels& k : kCompiled)
        if (k.nin == nin && k.nout == nout) return k;
    return {nin, nout, &Kernels<0, 0>::forward, &Kernels<0, 0>::backward};
}

struct Layer {
    int nin = 0, nout = 0;
    LayerKernels kernels;
    // Row-major weights: w[j * nin + i] is the weight of neuron j for input i.
    std::vector<float> w, b, gw, gb;
    std::vector<float> act;  // the activations of every sample: act[s * nout + j]
    std::vector<float> gin;  // the gradient at the inputs, for one sample

    Layer(int in, int out, int samples)
        : nin(in),
          nout(out),
          kernels(kernels_for(in, out)),
          w(static_cast<size_t>(in) * out),
          b(static_cast<size_t>(out)),
          gw(w.size()),
          gb(b.size()),
          act(static_cast<size_t>(samples) * out),
          gin(static_cast<size_t>(in)) {}

    void init(std::mt19937& rng) {
        float g = std::sqrt(6.0f / static_cast<float>(nin + 1));
        std::uniform_real_distribution<float> dist(-g, g);
        for (int j = 0; j < nout; ++j) {
            for (int i = 0; i < nin; ++i) w[j * nin + i] = dist(rng);
            b[j] = 0.0f;
        }
    }
};

float sum_squares(const std::vector<float>& a) {
    float s = 0.0f;
    for (float v : a) s = s + v * v;
    return s;
}

void sgd(std::vector<float>& p, std::vector<float>& g, float lr, float alpha) {
    for (size_t k = 0; k < p.size(); ++k) {
        float grad = g[k] + alpha * (p[k] + p[k]);  // the L2 term's gradient
        p[k] = p[k] - grad * lr;
        g[k] = 0.0f;
    }
}

struct Trainer {
    int n = 0, nin = 0;
    std::vector<float> x, y;  // x: n * nin, y: n
    std::vector<Layer> layers;
    std::vector<float> gout;  // the gradient at the network's outputs, for one sample
    Loss loss = Loss::kHinge;
    Rectifier rect{0.0f};
    float alpha = 0.0f;

    // The data loss's terms of sample s (its outputs out), added one by one to acc.
    float add_terms(float acc, const float* out, int s) const {
        if (loss == Loss::kHinge) return acc + rect.hinge(-(out[0] * y[s]) + 1.0f);
        const int t = static_cast<int>(y[s]);
        for (int k = 0; k < static_cast<int>(gout.size()); ++k)
            if (k != t) acc = acc + rect.hinge((out[k] + -out[t]) + 1.0f);
        return acc;
    }

    // Sets gout to the gradient of the data loss at sample s's outputs; gh is
    // the gradient at each of its terms.
    void output_grad(const float* out, int s, float gh) {
        if (loss == Loss::kHinge) {
            float z = -(out[0] * y[s]) + 1.0f;
            gout[0] = -rect.hinge_grad(z, gh) * y[s];
            return;
        }
        const int t = static_cast<int>(y[s]);
        gout[t] = 0.0f;
        for (int k = 0; k < static_cast<int>(gout.size()); ++k) {
            if (k == t) continue;
            float gz = rect.hinge_grad((out[k] + -out[t]) + 1.0f, gh);
            gout[k] = gz;
            gout[t] = gout[t] - gz;
        }
    }

    float step(float lr) {
        const int classes = static_cast<int>(gout.size());
        const int terms = loss == Loss::kHinge ? n : n * (classes - 1);
        const float per_term = 1.0f / static_cast<float>(terms);  // the mean's weight
        const Layer& last = layers.back();
        // Forward over every sample, then the loss.
        float data_loss = 0.0f;
        for (int s = 0; s < n; ++s) {
            const float* in = &x[static_cast<size_t>(s) * nin];
            for (Layer& l : layers) {
                float* act = &l.act[static_cast<size_t>(s) * l.nout];
                l.kernels.forward(rect, l.w.data(), l.b.data(), in, act, l.nin, l.nout);
                in = act;
            }
            data_loss = add_terms(data_loss, in, s);
        }
        float reg = 0.0f;
        for (const Layer& l : layers) reg = (reg + sum_squares(l.w)) + sum_squares(l.b);
        float loss_value = data_loss * per_term + alpha * reg;

        // Backward: the loss and the network, sample by sample.
        for (int s = 0; s < n; ++s) {
            output_grad(&last.act[static_cast<size_t>(s) * last.nout], s, per_term);
            const float* g = gout.data();
            for (size_t k = layers.size(); k-- > 0;) {
                Layer& l = layers[k];
                const float* in = k == 0 ? &x[static_cast<size_t>(s) * nin]
                                         : &layers[k - 1].act[static_cast<size_t>(s) * l.nin];
                float* gin = k == 0 ? nullptr : l.gin.data();
                if (gin) std::fill(l.gin.begin(), l.gin.end(), 0.0f);
                l.kernels.backward(rect, l.w.data(), in, &l.act[static_cast<size_t>(s) * l.nout], g,
                                   l.gw.data(), l.gb.data(), gin, l.nin, l.nout);
                g = gin;
            }
        }
        for (Layer& l : layers) {
            sgd(l.w, l.gw, lr, alpha);
            sgd(l.b, l.gb, lr, alpha);
        }
        return loss_value;
    }
};

// Reads the next word and checks it is the expected one.
bool expect(std::FILE* f, const char* word) {
    char got[24] = {0};
    return std::fscanf(f, "%23s", got) == 1 && std::strcmp(got, word) == 0;
}

// Reads n numbers in double precision and rounds each to float.
bool read_floats(std::FILE* f, float* out, int n) {
    for (int k = 0; k < n; ++k) {
        double v = 0.0;
        if (std::fscanf(f, "%lf", &v) != 1) return false;
        out[k] = static_cast<float>(v);
    }
    return true;
}

// One layer's parameters in the extension's order: each neuron's weights, then its bias.
bool read_layer(std::FILE* f, Layer& l) {
    for (int j = 0; j < l.nout; ++j)
        if (!read_floats(f, &l.w[static_cast<size_t>(j) * l.nin], l.nin) ||
            !read_floats(f, &l.b[j], 1))
            return false;
    return true;
}

// The network's sizes and its loss; false if they are malformed.
bool read_network(std::FILE* f, std::vector<int>& sizes, Loss& loss) {
    int count = 0;
    if (!expect(f, "sizes") || std::fscanf(f, "%d", &count) != 1 || count < 2) return false;
    sizes.resize(static_cast<size_t>(count));
    for (int& s : sizes)
        if (std::fscanf(f, "%d", &s) != 1 || s < 1) return false;
    char name[24] = {0};
    if (!expect(f, "loss") || std::fscanf(f, "%23s", name) != 1) return false;
    if (std::strcmp(name, "hinge") == 0) {
        loss = Loss::kHinge;
        return sizes.back() == 1;
    }
    loss = Loss::kMulticlassHinge;
    return std::strcmp(name, "multiclass_hinge") == 0 && sizes.back() >= 2;
}

// Whether y is a label the loss accepts.
bool valid_label(Loss loss, float y, int classes) {
    if (loss == Loss::kHinge) return y == 1.0f || y == -1.0f;
    return y >= 0.0f && y < static_cast<float>(classes) && y == std::floor(y);
}

// Fills the trainer and the learning rates from the data file; false if it is malformed.
bool read_data(std::FILE* f, Trainer& t, std::vector<float>& rates) {
    std::vector<int> sizes;
    if (!read_network(f, sizes, t.loss)) return false;
    if (!expect(f, "samples") || std::fscanf(f, "%d", &t.n) != 1 || t.n <= 0) return false;
    t.nin = sizes[0];
    const auto n = static_cast<size_t>(t.n);
    t.x.resize(n * t.nin);
    t.y.resize(n);
    for (size_t s = 0; s < n; ++s)
        if (!read_floats(f, &t.x[s * t.nin], t.nin) || !read_floats(f, &t.y[s], 1) ||
            !valid_label(t.loss, t.y[s], sizes.back()))
            return false;
    float slope = 0.0f;
    int count = 0;
    if (!expect(f, "slope") || !read_floats(f, &slope, 1)) return false;
    if (!expect(f, "alpha") || !read_floats(f, &t.alpha, 1)) return false;
    if (!expect(f, "rates") || std::fscanf(f, "%d", &count) != 1 || count < 1) return false;
    rates.resize(static_cast<size_t>(count));
    if (!read_floats(f, rates.data(), count)) return false;
    t.rect = Rectifier(slope);
    size_t params = 0;
    for (size_t k = 1; k < sizes.size(); ++k) {
        t.layers.emplace_back(sizes[k - 1], sizes[k], t.n);
        params += static_cast<size_t>(sizes[k - 1] + 1) * sizes[k];
    }
    t.gout.resize(static_cast<size_t>(sizes.back()));
    if (!expect(f, "weights")) {  // none given: drawn as the extension draws them
        std::mt19937 rng(std::random_device{}());
        for (Layer& l : t.layers) l.init(rng);
        return true;
    }
    if (std::fscanf(f, "%d", &count) != 1 || static_cast<size_t>(count) != params) return false;
    for (Layer& l : t.layers)
        if (!read_layer(f, l)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DATA_FILE\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "r");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    Trainer t;
    std::vector<float> rates;
    const bool ok = read_data(f, t, rates);
    std::fclose(f);
    if (!ok) {
        std::fprintf(stderr, "%s: malformed data file (see the usage at the top of floor.cpp)\n",
                     argv[1]);
        return 1;
    }

    float first = t.step(rates[0]);
    float last = first;
    const size_t steps = rates.size() - 1;
    double cpu0 = cpu_ns();
    auto t0 = std::chrono::steady_clock::now();
    for (size_t k = 1; k <= steps; ++k) last = t.step(rates[k]);
    auto t1 = std::chrono::steady_clock::now();
    double cpu = cpu_ns() - cpu0;
    double wall = std::chrono::duration<double, std::nano>(t1 - t0).count();
    double per = steps > 0 ? 1.0 / static_cast<double>(steps) : 0.0;
    std::printf("cpu_ns_per_step %.1f\nwall_ns_per_step %.1f\nloss_first %.9g\nloss_last %.9g\n",
                cpu * per, wall * per, first, last);
    return 0;
}
