// Transport kernels: per-channel point-spread functions built from
// exponential cores and tails and a Gaussian bloom, and their cache.
#include "Engine.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

namespace brenit {

namespace {

const char* const haloExtentMessage =
    "Requested halo exceeds the supported render extent. Reduce Size or the advanced radii.";

struct Part {
    double rx = 0.0;
    double ry = 0.0;
    double weight = 0.0;
    bool gaussian = false;
};

constexpr double nodes4[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526};
constexpr double weights4[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461, 0.3478548451374538};
constexpr double nodes8[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290, -0.1834346424956498,
                              0.1834346424956498,  0.5255324099163290,  0.7966664774136267,  0.9602898564975363};
constexpr double weights8[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873, 0.3626837833783620,
                                0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
constexpr double nodes16[16] = {-0.9894009349916499, -0.9445750230732326, -0.8656312023878318, -0.7554044083550030,
                                -0.6178762444026438, -0.4580167776572274, -0.2816035507792589, -0.0950125098376374,
                                0.0950125098376374,  0.2816035507792589,  0.4580167776572274,  0.6178762444026438,
                                0.7554044083550030,  0.8656312023878318,  0.9445750230732326,  0.9894009349916499};
constexpr double weights16[16] = {0.0271524594117541, 0.0622535239386479, 0.0951585116824928, 0.1246289712555339,
                                  0.1495959888165767, 0.1691565193950025, 0.1826034150449236, 0.1894506104550685,
                                  0.1894506104550685, 0.1826034150449236, 0.1691565193950025, 0.1495959888165767,
                                  0.1246289712555339, 0.0951585116824928, 0.0622535239386479, 0.0271524594117541};

// Share of a unit normal with standard deviation sigma that falls on pixel i.
double pixelShare(int i, double sigma) {
    const double s = sigma * std::sqrt(2.0);
    return 0.5 * (std::erfc((i - 0.5) / s) - std::erfc((i + 0.5) / s));
}

// Writes v(x, y) of the quadrant x, y >= 0 at the four mirrored taps.
void mirror(std::vector<double>& t, int rx, int ry, int x, int y, double v) {
    const std::size_t row = 2 * static_cast<std::size_t>(rx) + 1;
    const auto at = [&](int dx, int dy) { return (static_cast<std::size_t>(dy + ry)) * row + (dx + rx); };
    t[at(x, y)] = v;
    t[at(-x, y)] = v;
    t[at(x, -y)] = v;
    t[at(-x, -y)] = v;
}

// Horizontal factors of a Gaussian part, shared by every row.
std::vector<double> gaussianColumns(const Part& part, int rx) {
    std::vector<double> fx(static_cast<std::size_t>(rx) + 1);
    for (int x = 0; x <= rx; ++x)
        fx[static_cast<std::size_t>(x)] =
            std::erfc((x - 0.5) / (part.rx * std::sqrt(2.0))) - std::erfc((x + 0.5) / (part.rx * std::sqrt(2.0)));
    return fx;
}

void quadrantRow(std::vector<double>& t, const Part& part, const std::vector<double>& fx, int rx, int ry, int y,
                 int quality) {
    if (part.gaussian) {
        const double fy =
            0.5 *
            (std::erfc((y - 0.5) / (part.ry * std::sqrt(2.0))) - std::erfc((y + 0.5) / (part.ry * std::sqrt(2.0)))) *
            0.5;
        for (int x = 0; x <= rx; ++x) mirror(t, rx, ry, x, y, fy * fx[static_cast<std::size_t>(x)]);
        return;
    }
    if (part.rx < 0.035 && part.ry < 0.035) {
        // A halo smaller than a pixel stays in its pixel.
        for (int x = 0; x <= rx; ++x) mirror(t, rx, ry, x, y, x == 0 && y == 0 ? 1.0 : 0.0);
        return;
    }
    const int n = quality == 0 ? 4 : quality == 1 ? 8 : 16;
    const double* nodes = n == 4 ? nodes4 : n == 8 ? nodes8 : nodes16;
    const double* weights = n == 4 ? weights4 : n == 8 ? weights8 : weights16;
    double o[16], u[16];
    for (int a = 0; a < n; ++a) o[a] = (nodes[a] * 0.5 + y) / part.ry;
    for (int x = 0; x <= rx; ++x) {
        for (int b = 0; b < n; ++b) u[b] = (nodes[b] * 0.5 + x) / part.rx;
        double v = 0.0;
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) v += weights[b] * weights[a] * std::exp(-std::sqrt(u[b] * u[b] + o[a] * o[a]));
        mirror(t, rx, ry, x, y, v);
    }
}

std::vector<double> integrate(const Part& part, int rx, int ry, int quality, const Abort& abort) {
    std::vector<double> t;
    const char* message = "Invalid transport kernel";
    if (quality == 3) {
        message = "Invalid integrated radial kernel";
        poll(abort);
        t = integrated::radial(part.rx, part.ry, rx, ry, part.gaussian, 128, [&] { poll(abort); });
        poll(abort);
    } else {
        t.assign((2 * static_cast<std::size_t>(rx) + 1) * (2 * static_cast<std::size_t>(ry) + 1), 0.0);
        poll(abort);
        const std::vector<double> fx = part.gaussian ? gaussianColumns(part, rx) : std::vector<double>{};
        parallel(
            ry + 1, [&](int y) { quadrantRow(t, part, fx, rx, ry, y, quality); }, abort);
        poll(abort);
    }
    double sum = 0.0;
    for (double v : t) sum += v;
    if (t.empty() || !std::isfinite(sum) || !(sum > 0.0)) throw std::runtime_error(message);
    const double scale = part.weight / sum;
    for (double& v : t) v *= scale;
    return t;
}

struct CacheItem {
    std::string key;
    std::shared_ptr<const KernelSet> kernels;
    std::size_t bytes = 0;
};

constexpr std::size_t cacheBytes = 134217728;

std::mutex kernelMutex;
std::deque<CacheItem> kernelCache;

std::string cacheKey(double scaleX, double scaleY, const Params& p) {
    std::string key;
    char text[64];
    for (double v : {scaleX, scaleY, double{p.amount}, double{p.character}, double{p.warmth}, double{p.bloom},
                     double{p.coreRadius}, double{p.tailRatio}, double{p.bloomRadius}, double{p.greenSpread},
                     double{p.blueResponse}}) {
        std::snprintf(text, sizeof text, "%a,", v);
        key += text;
    }
    return key + std::to_string(p.quality);
}

std::vector<Part> channelParts(int c, double scaleX, double scaleY, const Params& p) {
    const double e = double{p.amount} * 0.24;
    const double spread[3] = {1.0, double{p.greenSpread}, 0.45};
    const double coreShare[3] = {1.0, 0.55 * p.warmth + 0.1, double{p.blueResponse}};
    const double tailShare[3] = {1.0, 0.13 * p.warmth + 0.025, 0.1 * p.blueResponse};
    const float keep = 1.0f - p.character;
    const float tailRadius = p.coreRadius * p.tailRatio;
    const double s = spread[c];
    const Part all[3] = {
        {double{p.coreRadius} * s * scaleX, double{p.coreRadius} * s * scaleY, coreShare[c] * (double{keep} * e),
         false},
        {double{tailRadius} * s * scaleX, double{tailRadius} * s * scaleY, tailShare[c] * (e * p.character), false},
        {scaleX * p.bloomRadius, scaleY * p.bloomRadius, double{p.bloom} * 0.2, true},
    };
    std::vector<Part> parts;
    for (const Part& part : all)
        if (part.weight > 0.0) parts.push_back(part);
    return parts;
}

Kernel buildKernel(const std::vector<Part>& parts, int quality, const Abort& abort) {
    Kernel k;
    double hx = 0.0, hy = 0.0;
    for (const Part& part : parts) {
        const double m = part.gaussian ? 7.0 : 16.0;
        const double ex = std::ceil(m * part.rx + 0.5), ey = std::ceil(m * part.ry + 0.5);
        if (!(ex <= 4096.0) || !(ey <= 4096.0))
            throw std::runtime_error(
                "Requested halo is too large for this development build. Reduce Size or the advanced radii.");
        hx = std::max(hx, ex);
        hy = std::max(hy, ey);
        k.gain += static_cast<float>(part.weight);
    }
    k.rx = static_cast<int>(hx);
    k.ry = static_cast<int>(hy);
    const std::int64_t taps = (2 * std::int64_t{k.rx} + 1) * (2 * std::int64_t{k.ry} + 1);
    if (taps > 16777216)
        throw std::runtime_error("Transport kernel exceeds the 64 MiB channel budget. Reduce the radius.");
    k.values.assign(static_cast<std::size_t>(taps), 0.0f);
    for (const Part& part : parts) {
        const std::vector<double> t = integrate(part, k.rx, k.ry, quality, abort);
        for (std::size_t i = 0; i < t.size(); ++i) k.values[i] += static_cast<float>(t[i]);
    }
    return k;
}

} // namespace

int fftExtent(int n) {
    if (n < 1 || n > 32768) throw std::runtime_error(haloExtentMessage);
    int e = 1;
    while (e < n) e *= 2;
    return e;
}

void clearKernelCache() {
    std::lock_guard<std::mutex> guard(kernelMutex);
    kernelCache.clear();
}

std::shared_ptr<const KernelSet> prepareKernels(Geometry geometry, Params params, Abort abort) {
    params = sanitize(params);
    poll(abort);
    const auto good = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (!good(geometry.scaleX) || !good(geometry.scaleY) || !good(geometry.pixelAspect) ||
        geometry.frame.x2 <= geometry.frame.x1 || geometry.frame.y2 <= geometry.frame.y1)
        throw std::invalid_argument("Invalid image geometry");
    const double width = static_cast<double>(std::int64_t{geometry.frame.x2} - geometry.frame.x1);
    const double q = std::sqrt(params.squeeze);
    const double base = params.size * (((width * geometry.pixelAspect) / geometry.scaleX) / 3840.0);
    const double scaleX = ((geometry.scaleX * base) / geometry.pixelAspect) * q;
    const double scaleY = (base * geometry.scaleY) / q;

    const std::string key = cacheKey(scaleX, scaleY, params);
    {
        std::lock_guard<std::mutex> guard(kernelMutex);
        for (const CacheItem& item : kernelCache)
            if (item.key == key) return item.kernels;
    }

    auto set = std::make_shared<KernelSet>();
    std::size_t taps = 0;
    for (int c = 0; c < 3; ++c) {
        Kernel& k = set->channels[c];
        k = buildKernel(channelParts(c, scaleX, scaleY, params), params.quality, abort);
        set->rx = std::max(set->rx, k.rx);
        set->ry = std::max(set->ry, k.ry);
        taps += k.values.size();
    }
    set->gains = V3{set->channels[0].gain, set->channels[1].gain, set->channels[2].gain};

    const std::size_t bytes = 4 * taps;
    if (bytes >= cacheBytes) return set;
    std::lock_guard<std::mutex> guard(kernelMutex);
    kernelCache.push_front(CacheItem{key, set, bytes});
    std::size_t total = 0;
    for (const CacheItem& item : kernelCache) total += item.bytes;
    while (kernelCache.size() > 3 || total > cacheBytes) {
        total -= kernelCache.back().bytes;
        kernelCache.pop_back();
    }
    return set;
}

namespace integrated {

std::vector<std::pair<double, double>> maxwellRule(int n) {
    std::vector<std::pair<double, double>> rule(static_cast<std::size_t>(std::max(n, 0)));
    if (n < 1) return rule;
    // P'_n(x) from the three-term recurrence; also returns P_n(x).
    const auto legendre = [n](double x, double& pn) {
        double previous = 1.0, current = x;
        for (int k = 2; k <= n; ++k) {
            const double next = ((2.0 * k - 1.0) * x * current - (k - 1.0) * previous) / k;
            previous = current;
            current = next;
        }
        pn = current;
        return n * (x * current - previous) / (x * x - 1.0);
    };
    for (int i = 0; i < std::max(1, (n + 1) / 2); ++i) {
        double x = std::cos(3.141592653589793 * (i + 0.75) / (n + 0.5));
        double pn = 0.0;
        for (int step = 0; step < 32; ++step) {
            const double d = legendre(x, pn);
            const double change = pn / d;
            x -= change;
            if (std::fabs(change) < 2e-16) break;
        }
        const double d = legendre(x, pn);
        const double g = 6.0 * 2.0 / ((1.0 - x * x) * d * d) * 0.7978845608028654;
        const double lo = 6.0 * (1.0 - x), hi = 6.0 * (1.0 + x);
        rule[static_cast<std::size_t>(i)] = {lo, g * lo * lo * std::exp(-0.5 * lo * lo)};
        rule[static_cast<std::size_t>(n - 1 - i)] = {hi, g * hi * hi * std::exp(-0.5 * hi * hi)};
    }
    return rule;
}

std::vector<double> radial(double rx, double ry, int kx, int ky, bool gaussian, int nodes,
                           const std::function<void()>& tick) {
    const std::size_t row = 2 * static_cast<std::size_t>(kx) + 1;
    std::vector<double> out(row * (2 * static_cast<std::size_t>(ky) + 1), 0.0);
    const std::vector<std::pair<double, double>> components =
        gaussian ? std::vector<std::pair<double, double>>{{1.0, 1.0}} : maxwellRule(nodes);
    std::vector<double> gx(row), gy(2 * static_cast<std::size_t>(ky) + 1);
    const auto fill = [](std::vector<double>& g, int k, double sigma) {
        for (int i = -k; i <= k; ++i)
            g[static_cast<std::size_t>(i + k)] = sigma < 1e-12 ? (i == 0 ? 1.0 : 0.0) : pixelShare(i, sigma);
    };
    for (const auto& [rho, w] : components) {
        if (tick) tick();
        fill(gx, kx, rx * rho);
        fill(gy, ky, ry * rho);
        // gx[i] * w * gy[j], with gx[i] * w hoisted out of the rows.
        for (double& v : gx) v *= w;
        for (std::size_t j = 0; j < gy.size(); ++j) {
            if (j % 32 == 0 && tick) tick();
            double* o = out.data() + j * row;
            const double g = gy[j];
            for (std::size_t i = 0; i < row; ++i) o[i] += gx[i] * g;
        }
    }
    return out;
}

} // namespace integrated

} // namespace brenit
