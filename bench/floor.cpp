// The floor for the mlp_train benchmark: the same training arithmetic as the
// node-graph version, written by hand over flat float arrays, with no graph,
// no allocation per step and no interpreter.
//
// Network MLP(2, [16, 16, 1]) with the leaky rectifier on every layer. One
// step: forward over every sample, loss = mean hinge + alpha * sum of squared
// parameters, backward, plain gradient descent with that step's learning rate.
//
// Usage: floor DATA_FILE
//   DATA_FILE (written by bench/run.py) holds, each introduced by its word:
//     samples N      then N lines "x0 x1 y" (y is -1 or +1)
//     slope S        the rectifier's slope for negative inputs
//     alpha A        the weight of the L2 term
//     rates K        then K learning rates, one per step: an untimed warm-up
//                    step, then K - 1 timed steps
//     weights 337    optional: the initial parameters in the extension's
//                    parameter order (for each neuron its weights, then its
//                    bias); without them the weights are drawn at random as
//                    the extension draws them.
// Prints "cpu_ns_per_step N" (process CPU time), "wall_ns_per_step N",
// "loss_first L" (loss of the warm-up step) and "loss_last L" (loss of the
// last step).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <time.h>

namespace {

constexpr int kIn = 2, kH1 = 16, kH2 = 16, kOut = 1;
constexpr int kParams = kH1 * (kIn + 1) + kH2 * (kH1 + 1) + kOut * (kH2 + 1);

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
};

struct Net {
    // Row-major weights: w[j * nin + i] is the weight of neuron j for input i.
    float w1[kH1 * kIn], b1[kH1], w2[kH2 * kH1], b2[kH2], w3[kOut * kH2], b3[kOut];
    float gw1[kH1 * kIn], gb1[kH1], gw2[kH2 * kH1], gb2[kH2], gw3[kOut * kH2], gb3[kOut];
};

void init_layer(float* w, float* b, int nin, int nout, std::mt19937& rng) {
    float g = std::sqrt(6.0f / static_cast<float>(nin + 1));
    std::uniform_real_distribution<float> dist(-g, g);
    for (int j = 0; j < nout; ++j) {
        for (int i = 0; i < nin; ++i) w[j * nin + i] = dist(rng);
        b[j] = 0.0f;
    }
}

// CPU time of this process: on a shared machine it leaves out the time other
// processes hold the core.
double cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Forward of one layer for one sample; keeps the activations for backward.
inline void layer_forward(const Rectifier& r, const float* w, const float* b, const float* x,
                          float* act, int nin, int nout) {
    for (int j = 0; j < nout; ++j) {
        float s = b[j];
        for (int i = 0; i < nin; ++i) s = s + w[j * nin + i] * x[i];
        act[j] = r.leaky(s);
    }
}

// Backward of one layer for one sample: gact is the gradient at the layer's
// outputs; adds into the weight and bias gradients and, if gx is given, into
// the gradient at the inputs.
inline void layer_backward(const Rectifier& r, const float* w, const float* x, const float* act,
                           const float* gact, float* gw, float* gb, float* gx, int nin, int nout) {
    for (int j = 0; j < nout; ++j) {
        float gs = act[j] > 0.0f ? gact[j] : r.slope * gact[j];
        gb[j] += gs;
        for (int i = nin - 1; i >= 0; --i) {
            gw[j * nin + i] += x[i] * gs;
            if (gx) gx[i] += w[j * nin + i] * gs;
        }
    }
}

template <int N>
float sum_squares(const float (&a)[N]) {
    float s = 0.0f;
    for (float v : a) s = s + v * v;
    return s;
}

template <int N>
void sgd(float (&p)[N], float (&g)[N], float lr, float alpha) {
    for (int k = 0; k < N; ++k) {
        float grad = g[k] + alpha * (p[k] + p[k]);  // the L2 term's gradient
        p[k] = p[k] - grad * lr;
        g[k] = 0.0f;
    }
}

struct Trainer {
    int n = 0;
    std::vector<float> x, y;        // x: n*2, y: n
    std::vector<float> a1, a2, a3;  // activations per sample
    std::vector<float> g1, g2;      // scratch gradients per sample
    Net net{};
    Rectifier rect{0.0f};
    float alpha = 0.0f;

    float step(float lr) {
        const float inv_n = 1.0f / static_cast<float>(n);
        // Forward over every sample, then the loss.
        float data_loss = 0.0f;
        for (int s = 0; s < n; ++s) {
            layer_forward(rect, net.w1, net.b1, &x[s * kIn], &a1[s * kH1], kIn, kH1);
            layer_forward(rect, net.w2, net.b2, &a1[s * kH1], &a2[s * kH2], kH1, kH2);
            layer_forward(rect, net.w3, net.b3, &a2[s * kH2], &a3[s * kOut], kH2, kOut);
            float z = -(a3[s] * y[s]) + 1.0f;
            float h = rect.leaky(z) * rect.relu + z * rect.linear;  // max(0, z)
            data_loss = data_loss + h;
        }
        float reg = sum_squares(net.w1) + sum_squares(net.b1) + sum_squares(net.w2) +
                    sum_squares(net.b2) + sum_squares(net.w3) + sum_squares(net.b3);
        float loss = data_loss * inv_n + alpha * reg;

        // Backward: the hinge and the network, sample by sample.
        for (int s = 0; s < n; ++s) {
            float z = -(a3[s] * y[s]) + 1.0f;
            float gh = inv_n;
            float gz =
                (z > 0.0f ? rect.relu * gh : rect.slope * (rect.relu * gh)) + rect.linear * gh;
            float gout = -gz * y[s];
            float* g2s = &g2[0];
            float* g1s = &g1[0];
            for (int k = 0; k < kH2; ++k) g2s[k] = 0.0f;
            for (int k = 0; k < kH1; ++k) g1s[k] = 0.0f;
            layer_backward(rect, net.w3, &a2[s * kH2], &a3[s * kOut], &gout, net.gw3, net.gb3, g2s,
                           kH2, kOut);
            layer_backward(rect, net.w2, &a1[s * kH1], &a2[s * kH2], g2s, net.gw2, net.gb2, g1s,
                           kH1, kH2);
            layer_backward(rect, net.w1, &x[s * kIn], &a1[s * kH1], g1s, net.gw1, net.gb1, nullptr,
                           kIn, kH1);
        }
        sgd(net.w1, net.gw1, lr, alpha);
        sgd(net.b1, net.gb1, lr, alpha);
        sgd(net.w2, net.gw2, lr, alpha);
        sgd(net.b2, net.gb2, lr, alpha);
        sgd(net.w3, net.gw3, lr, alpha);
        sgd(net.b3, net.gb3, lr, alpha);
        return loss;
    }
};

// Reads the next word and checks it is the expected one.
bool expect(std::FILE* f, const char* word) {
    char got[16] = {0};
    return std::fscanf(f, "%15s", got) == 1 && std::strcmp(got, word) == 0;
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
bool read_layer(std::FILE* f, float* w, float* b, int nin, int nout) {
    for (int j = 0; j < nout; ++j)
        if (!read_floats(f, &w[j * nin], nin) || !read_floats(f, &b[j], 1)) return false;
    return true;
}

// Fills the trainer and the learning rates from the data file; false if it is malformed.
bool read_data(std::FILE* f, Trainer& t, std::vector<float>& rates) {
    if (!expect(f, "samples") || std::fscanf(f, "%d", &t.n) != 1 || t.n <= 0) return false;
    const auto n = static_cast<size_t>(t.n);
    t.x.resize(n * kIn);
    t.y.resize(n);
    for (size_t s = 0; s < n; ++s)
        if (!read_floats(f, &t.x[s * kIn], kIn) || !read_floats(f, &t.y[s], 1)) return false;
    float slope = 0.0f;
    int count = 0;
    if (!expect(f, "slope") || !read_floats(f, &slope, 1)) return false;
    if (!expect(f, "alpha") || !read_floats(f, &t.alpha, 1)) return false;
    if (!expect(f, "rates") || std::fscanf(f, "%d", &count) != 1 || count < 1) return false;
    rates.resize(static_cast<size_t>(count));
    if (!read_floats(f, rates.data(), count)) return false;
    t.rect = Rectifier(slope);
    t.a1.resize(n * kH1);
    t.a2.resize(n * kH2);
    t.a3.resize(n * kOut);
    t.g1.resize(kH1);
    t.g2.resize(kH2);
    if (!expect(f, "weights")) {  // none given: drawn as the extension draws them
        std::mt19937 rng(std::random_device{}());
        init_layer(t.net.w1, t.net.b1, kIn, kH1, rng);
        init_layer(t.net.w2, t.net.b2, kH1, kH2, rng);
        init_layer(t.net.w3, t.net.b3, kH2, kOut, rng);
        return true;
    }
    return std::fscanf(f, "%d", &count) == 1 && count == kParams &&
           read_layer(f, t.net.w1, t.net.b1, kIn, kH1) &&
           read_layer(f, t.net.w2, t.net.b2, kH1, kH2) &&
           read_layer(f, t.net.w3, t.net.b3, kH2, kOut);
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
