// Transport kernels: per-channel point-spread functions built from
// exponential cores and tails and a Gaussian bloom, and their cache.
#include "Engine.h"
#include "Transport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

namespace brenit {

namespace {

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

// The Gauss-Legendre rule of n points (4, 8 or 16) on [-1, 1].
struct Rule {
    int n;
    const double* nodes;
    const double* weights;
};
Rule ruleOf(int n) {
    return n == 4 ? Rule{4, nodes4, weights4} : n == 8 ? Rule{8, nodes8, weights8} : Rule{16, nodes16, weights16};
}

// The points per axis each quality integrates a pixel with.
int pointsOf(int quality) { return quality == qualityDraft ? 4 : quality == qualityStandard ? 8 : 16; }

// The quadrant x, y >= 0 of a part's taps, which are even in x and in y:
// (fy + 1) rows of (fx + 1) values.
struct Quadrant {
    int fx = 0;
    int fy = 0;
    std::vector<double> v;

    // Keeps the memory already mapped when the new size fits.
    void resize(int width, int height) {
        fx = width;
        fy = height;
        v.resize((static_cast<std::size_t>(fx) + 1) * (static_cast<std::size_t>(fy) + 1));
    }
    void clear() { std::fill(v.begin(), v.end(), 0.0); }
    double* row(int y) { return v.data() + static_cast<std::size_t>(y) * (static_cast<std::size_t>(fx) + 1); }
    const double* row(int y) const {
        return v.data() + static_cast<std::size_t>(y) * (static_cast<std::size_t>(fx) + 1);
    }
};

// Radii below this keep a part's light inside one pixel along that axis.
constexpr double subPixel = 0.035;

// Beyond this many radii exp(-r) is below 5e-18: a tap there holds less than
// 1e-16 of its part's light, below the resolution of every tap within reach,
// so it stays zero and integrals stop there.
constexpr double reachInRadii = 40.0;
constexpr double negligibleTerm = 1e-24;

// 8-point Gauss-Legendre sum of g over [a, b], 0 <= a: panels of half a
// radius near 0 (the cusp), widening with the distance from it up to 4 radii,
// as the profile there is smooth on the scale of that distance.
template <class G> double outward(double a, double b, double radius, const G& g) {
    double sum = 0.0;
    while (a < b) {
        const double h = std::min(radius * std::clamp(a / radius, 0.5, 4.0), b - a);
        double panel = 0.0;
        for (int k = 0; k < 8; ++k) panel += weights8[k] * g(a + (nodes8[k] + 1.0) * 0.5 * h);
        sum += panel * 0.5 * h;
        a += h;
    }
    return sum;
}

// Integral of the even function g over [a, b], clipped to the part's reach.
template <class G> double evenIntegral(double a, double b, double radius, const G& g) {
    const double r = reachInRadii * radius;
    a = std::max(a, -r);
    b = std::min(b, r);
    if (!(a < b)) return 0.0;
    if (a >= 0.0) return outward(a, b, radius, g);
    if (b <= 0.0) return outward(-b, -a, radius, g);
    return outward(0.0, -a, radius, g) + outward(0.0, b, radius, g);
}

// The taps of one axis: pixel i covers [i - 0.5, i + 0.5], except that the
// last kept tap f < k also holds everything out to k + 0.5 (light from there
// reaches the frame only as that tap would).
struct Axis {
    int k = 0; // half-extent of the unfolded kernel
    int f = 0; // half-extent kept
    bool folded(int i) const { return i == f && f < k; }
    double lo(int i) const { return i - 0.5; }
    double hi(int i) const { return folded(i) ? k + 0.5 : i + 0.5; }
};

// Distance in radii from the centre to the nearest point of tap i >= 0.
double nearestInRadii(int i, double radius) { return std::max(i - 0.5, 0.0) / radius; }

// Tensor Gauss rule for one exponential tap; taps far from the centre in units
// of the pixel footprint are smooth, and a smaller rule reaches double
// precision there.
int nodesFor(const Part& part, int x, int y, int quality) {
    const int n = pointsOf(quality);
    const double dx = nearestInRadii(x, part.rx), dy = nearestInRadii(y, part.ry);
    const double q = 2.0 * std::min(part.rx, part.ry) * std::sqrt(dx * dx + dy * dy);
    return q > 28.0 ? 4 : q > 3.75 ? std::min(n, 8) : n;
}

double exponentialTap(const Part& part, const Axis& ax, const Axis& ay, int x, int y, int quality) {
    const double nx = nearestInRadii(x, part.rx), ny = nearestInRadii(y, part.ry);
    if (nx * nx + ny * ny > reachInRadii * reachInRadii) return 0.0;
    const auto f = [&](double px, double py) { return std::exp(-std::hypot(px / part.rx, py / part.ry)); };
    if (ax.folded(x) || ay.folded(y)) {
        // 4x the area integral, the scale of the pixel rule below.
        return 4.0 * evenIntegral(ay.lo(y), ay.hi(y), part.ry, [&](double py) {
                   return evenIntegral(ax.lo(x), ax.hi(x), part.rx, [&](double px) { return f(px, py); });
               });
    }
    const Rule r = ruleOf(nodesFor(part, x, y, quality));
    double o[16], u[16];
    for (int a = 0; a < r.n; ++a) o[a] = (r.nodes[a] * 0.5 + y) / part.ry;
    for (int b = 0; b < r.n; ++b) u[b] = (r.nodes[b] * 0.5 + x) / part.rx;
    double v = 0.0;
    for (int a = 0; a < r.n; ++a)
        for (int b = 0; b < r.n; ++b)
            v += r.weights[b] * r.weights[a] * std::exp(-std::sqrt(u[b] * u[b] + o[a] * o[a]));
    return v;
}

// An exponential part narrower than a pixel along one axis: a single row (or
// column) with the marginal profile, 2x its integral over each footprint.
double lineTap(double radius, const Axis& axis, int i, int quality) {
    if (nearestInRadii(i, radius) > reachInRadii) return 0.0;
    const auto g = [&](double p) { return integrated::exponentialMarginal(p / radius); };
    if (axis.folded(i)) return 2.0 * evenIntegral(axis.lo(i), axis.hi(i), radius, g);
    const Rule r = ruleOf(pointsOf(quality));
    double v = 0.0;
    for (int b = 0; b < r.n; ++b) v += r.weights[b] * g(r.nodes[b] * 0.5 + i);
    return v;
}

// The shares of a normal distribution of this sigma that fall on taps 0 .. f
// of the axis into g (zero on entry), each erfc shared by two neighbours and
// none evaluated once it underflows; all on tap 0 for a vanishing sigma.
void pixelShares(double* g, const Axis& axis, double sigma) {
    if (sigma < 1e-12) {
        g[0] = 1.0;
        return;
    }
    const double s = sigma * std::sqrt(2.0);
    double below = std::erfc(axis.lo(0) / s);
    for (int i = 0; i <= axis.f && below > 0.0; ++i) {
        const double above = std::erfc(axis.hi(i) / s);
        g[i] = 0.5 * (below - above);
        below = above;
    }
}

// Per-axis shares of a Gaussian part, shared by every row and column.
std::vector<double> gaussianFactors(double radius, const Axis& axis) {
    std::vector<double> g(static_cast<std::size_t>(axis.f) + 1, 0.0);
    pixelShares(g.data(), axis, radius);
    return g;
}

// Columns [x0, x1) of quadrant row y.
void quadrantRow(Quadrant& q, const Part& part, const std::vector<double>& gx, const std::vector<double>& gy,
                 const Axis& ax, const Axis& ay, int y, int x0, int x1, int quality) {
    double* t = q.row(y);
    if (part.gaussian) {
        const double fy = gy[static_cast<std::size_t>(y)];
        for (int x = x0; x < x1; ++x) t[x] = fy * gx[static_cast<std::size_t>(x)];
        return;
    }
    const bool thinX = part.rx < subPixel, thinY = part.ry < subPixel;
    if (thinX && thinY) {
        // A halo smaller than a pixel stays in its pixel.
        if (x0 == 0 && y == 0) t[0] = 1.0;
        return;
    }
    if (thinY) {
        if (y == 0)
            for (int x = x0; x < x1; ++x) t[x] = lineTap(part.rx, ax, x, quality);
        return;
    }
    if (thinX) {
        if (x0 == 0) t[0] = lineTap(part.ry, ay, y, quality);
        return;
    }
    for (int x = x0; x < x1; ++x) t[x] = exponentialTap(part, ax, ay, x, y, quality);
}

// The Precise evaluation: exp(-r) as a Maxwell scale mixture of Gaussians
// (a Gaussian part is its own single component), each integrated exactly over
// every pixel; a folded outer tap holds the share out to k + 0.5.
void radialQuadrant(Quadrant& q, double rx, double ry, const Axis& ax, const Axis& ay, bool gaussian, int nodes,
                    const Abort& abort) {
    const std::vector<std::pair<double, double>> components =
        gaussian ? std::vector<std::pair<double, double>>{{1.0, 1.0}} : integrated::maxwellRule(nodes);
    // Factors of every component first, so the rows can be summed in parallel.
    // Only the positive side: erfc of a negative argument loses the far tail
    // to cancellation.
    const std::size_t row = static_cast<std::size_t>(ax.f) + 1, rows = static_cast<std::size_t>(ay.f) + 1;
    // Each component is summed only out to where its terms fall below
    // negligibleTerm of the part's light (a factor is at most 1, the weights
    // sum to 1): what is left out adds up to less than the sum's resolution.
    const auto significantEnd = [](const double* g, std::size_t n, double scale) {
        while (n > 0 && g[n - 1] * scale < negligibleTerm) --n;
        return n;
    };
    std::vector<double> gx(components.size() * row), gy(components.size() * rows);
    std::vector<std::size_t> endX(components.size()), endY(components.size());
    parallel(
        static_cast<int>(components.size()),
        [&](int i) {
            const std::size_t c = static_cast<std::size_t>(i);
            const auto [rho, w] = components[c];
            double* x = gx.data() + c * row;
            pixelShares(x, ax, rx * rho);
            pixelShares(gy.data() + c * rows, ay, ry * rho);
            for (std::size_t n = 0; n < row; ++n) x[n] *= w;
            endX[c] = significantEnd(x, row, 1.0);
            endY[c] = significantEnd(gy.data() + c * rows, rows, w);
        },
        abort);
    // gx[i] * w * gy[j], accumulated over the components in order, into q (zero).
    constexpr int band = 32;
    for (std::size_t j0 = 0; j0 < rows; j0 += band) {
        poll(abort);
        const int count = static_cast<int>(std::min<std::size_t>(band, rows - j0));
        parallel(
            count,
            [&](int r) {
                const std::size_t j = j0 + static_cast<std::size_t>(r);
                double* o = q.row(static_cast<int>(j));
                for (std::size_t c = 0; c < components.size(); ++c) {
                    if (j >= endY[c]) continue;
                    const double g = gy[c * rows + j];
                    const double* x = gx.data() + c * row;
                    for (std::size_t i = 0; i < endX[c]; ++i) o[i] += x[i] * g;
                }
            },
            Abort{});
    }
}

// Quadrant rows are cut into items of this many columns: a folded row costs
// far more per tap than the others, and no item may hold up the polling.
constexpr int columnsPerItem = 64;

// The part's quadrant into q (of the window's size), unnormalised; returns
// the factor that makes the whole window sum to the part's weight.
double integrate(Quadrant& q, const Part& part, const Axis& ax, const Axis& ay, int quality, const Abort& abort) {
    q.clear();
    const char* message = "Invalid transport kernel";
    if (quality == qualityPrecise) {
        message = "Invalid integrated radial kernel";
        poll(abort);
        radialQuadrant(q, part.rx, part.ry, ax, ay, part.gaussian, 128, abort);
        poll(abort);
    } else {
        poll(abort);
        std::vector<double> gx, gy;
        if (part.gaussian) {
            gx = gaussianFactors(part.rx, ax);
            gy = gaussianFactors(part.ry, ay);
        }
        const int chunks = ax.f / columnsPerItem + 1;
        parallel((ay.f + 1) * chunks,
                 [&](int item) {
                     const int x0 = item % chunks * columnsPerItem;
                     quadrantRow(q, part, gx, gy, ax, ay, item / chunks, x0, std::min(x0 + columnsPerItem, ax.f + 1),
                                 quality);
                 },
                 abort);
        poll(abort);
    }
    // The whole window's sum, row by row in a fixed order: every tap off the
    // axes stands for two or four.
    std::vector<double> rowSums(static_cast<std::size_t>(q.fy) + 1);
    forRows(
        q.fy + 1,
        [&](int y) {
            const double* t = q.row(y);
            double outer = 0.0;
            for (int x = 1; x <= q.fx; ++x) outer += t[x];
            rowSums[static_cast<std::size_t>(y)] = (y == 0 ? 1.0 : 2.0) * (t[0] + 2.0 * outer);
        },
        abort);
    double sum = 0.0;
    for (double v : rowSums) sum += v;
    if (!std::isfinite(sum) || !(sum > 0.0)) throw std::runtime_error(message);
    return part.weight / sum;
}

// Adds the part's quadrant times scale, in single precision, to the
// channel's quadrant sum (of the same size).
void addPart(std::vector<float>& sum, const Quadrant& q, double scale, const Abort& abort) {
    const std::size_t width = static_cast<std::size_t>(q.fx) + 1;
    forRows(
        q.fy + 1,
        [&](int y) {
            const double* t = q.row(y);
            float* out = sum.data() + static_cast<std::size_t>(y) * width;
            for (std::size_t x = 0; x < width; ++x) out[x] += static_cast<float>(t[x] * scale);
        },
        abort);
}

// The kernel's taps from its quadrant: tap (dx, dy) is quadrant (|dx|, |dy|).
void unfold(Kernel& k, const std::vector<float>& quadrant, const Abort& abort) {
    const std::size_t width = 2 * static_cast<std::size_t>(k.rx) + 1;
    forRows(
        2 * k.ry + 1,
        [&](int r) {
            const float* t = quadrant.data() + static_cast<std::size_t>(std::abs(r - k.ry)) * (k.rx + 1);
            float* out = k.values.data() + static_cast<std::size_t>(r) * width + k.rx;
            for (int x = -k.rx; x <= k.rx; ++x) out[x] = t[std::abs(x)];
        },
        abort);
}

struct CacheItem {
    std::string key;
    std::shared_ptr<const KernelSet> kernels;
    std::size_t bytes = 0;
};

// Bytes of kernels the cache keeps: a budget of its own, apart from the
// frame buffers' budgetPixels.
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

// The look's coefficients. Channel c of a look moves
//   core: coreShare[c] * (1 - character) * amount * lightShare, radius coreRadius * spread[c]
//   tail: tailShare[c] * character * amount * lightShare,       radius coreRadius * tailRatio * spread[c]
//   bloom: bloom * bloomShare (all channels),                   radius bloomRadius (a Gaussian sigma)
// with the shares of green following warmth (amber) and blue following blueResponse.
constexpr double lightShare = 0.24;      // share of the emitted light that amount 1 moves
constexpr double blueSpread = 0.45;      // blue's radii relative to red's
constexpr double greenCoreBase = 0.1;    // green core share at warmth 0
constexpr double greenCoreWarmth = 0.55; // ... and its growth with warmth
constexpr double greenTailBase = 0.025;  // green tail share at warmth 0
constexpr double greenTailWarmth = 0.13; // ... and its growth with warmth
constexpr double blueTailShare = 0.1;    // blue's tail relative to its core
constexpr double bloomShare = 0.2;       // share of the light bloom 1 spreads
// Half-extents in radii: exp(-16) and a Gaussian's 7 sigma are below float
// resolution of a kernel's peak.
constexpr double exponentialReach = 16.0;
constexpr double gaussianReach = 7.0;

// Half-extent in taps of a part of this radius along one axis.
double extentOf(const Part& part, double radius) {
    return std::ceil((part.gaussian ? gaussianReach : exponentialReach) * radius + 0.5);
}

std::vector<Part> channelParts(int c, double scaleX, double scaleY, const Params& p) {
    const double e = double{p.amount} * lightShare;
    const double spread[3] = {1.0, double{p.greenSpread}, blueSpread};
    const double coreShare[3] = {1.0, greenCoreWarmth * p.warmth + greenCoreBase, double{p.blueResponse}};
    const double tailShare[3] = {1.0, greenTailWarmth * p.warmth + greenTailBase, blueTailShare * p.blueResponse};
    const float keep = 1.0f - p.character;
    const float tailRadius = p.coreRadius * p.tailRatio;
    const double s = spread[c];
    const Part all[3] = {
        {double{p.coreRadius} * s * scaleX, double{p.coreRadius} * s * scaleY, coreShare[c] * (double{keep} * e),
         false},
        {double{tailRadius} * s * scaleX, double{tailRadius} * s * scaleY, tailShare[c] * (e * p.character), false},
        {scaleX * p.bloomRadius, scaleY * p.bloomRadius, double{p.bloom} * bloomShare, true},
    };
    std::vector<Part> parts;
    for (const Part& part : all)
        if (part.weight > 0.0) parts.push_back(part);
    return parts;
}

// Taps farther out than the plane is wide can only reach it folded onto the
// last kept tap: beyond the plane's width every source sample they gather is
// the same edge sample (or black), so the kept half-extent is at most the
// plane's size along each axis.
Kernel buildKernel(const std::vector<Part>& parts, int planeWidth, int planeHeight, int quality, Quadrant& q,
                   const Abort& abort) {
    Kernel k;
    double hx = 0.0, hy = 0.0;
    for (const Part& part : parts) {
        const double ex = extentOf(part, part.rx), ey = extentOf(part, part.ry);
        if (!(ex <= 4096.0) || !(ey <= 4096.0))
            throw std::runtime_error(
                "Requested halo is too large for this development build. Reduce Size or the advanced radii.");
        hx = std::max(hx, ex);
        hy = std::max(hy, ey);
        k.gain += static_cast<float>(part.weight);
    }
    const Axis ax{static_cast<int>(hx), std::min(static_cast<int>(hx), planeWidth)};
    const Axis ay{static_cast<int>(hy), std::min(static_cast<int>(hy), planeHeight)};
    const std::int64_t taps = (2 * std::int64_t{ax.k} + 1) * (2 * std::int64_t{ay.k} + 1);
    if (taps > 16777216)
        throw std::runtime_error("Transport kernel exceeds the 64 MiB channel budget. Reduce the radius.");
    k.rx = ax.f;
    k.ry = ay.f;
    // Each allocation of a large window maps tens of MiB: polls in between.
    k.values.resize((2 * static_cast<std::size_t>(k.rx) + 1) * (2 * static_cast<std::size_t>(k.ry) + 1));
    poll(abort);
    q.resize(ax.f, ay.f);
    poll(abort);
    // Summed on the quadrant in part order, as the taps would be.
    std::vector<float> sum(q.v.size(), 0.0f);
    for (const Part& part : parts) {
        const double scale = integrate(q, part, ax, ay, quality, abort);
        addPart(sum, q, scale, abort);
    }
    unfold(k, sum, abort);
    return k;
}

} // namespace

void clearKernelCache() {
    std::lock_guard<std::mutex> guard(kernelMutex);
    kernelCache.clear();
}

std::shared_ptr<const KernelSet> prepareKernels(Geometry geometry, Params params, const Abort& abort) {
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

    // A kernel folded to a small frame serves only frames of that size.
    const int planeWidth = static_cast<int>(std::min<std::int64_t>(width, maxFrameExtent));
    const int planeHeight =
        static_cast<int>(std::min<std::int64_t>(std::int64_t{geometry.frame.y2} - geometry.frame.y1, maxFrameExtent));
    std::string key = cacheKey(scaleX, scaleY, params);
    std::vector<std::vector<Part>> parts;
    bool folded = false;
    for (int c = 0; c < 3; ++c) {
        parts.push_back(channelParts(c, scaleX, scaleY, params));
        for (const Part& part : parts.back())
            folded = folded || extentOf(part, part.rx) > planeWidth || extentOf(part, part.ry) > planeHeight;
    }
    if (folded) {
        char plane[32];
        std::snprintf(plane, sizeof plane, ",%dx%d", planeWidth, planeHeight);
        key += plane;
    }
    {
        std::lock_guard<std::mutex> guard(kernelMutex);
        for (const CacheItem& item : kernelCache)
            if (item.key == key) return item.kernels;
    }

    auto set = std::make_shared<KernelSet>();
    Quadrant quadrant;
    std::size_t taps = 0;
    for (int c = 0; c < 3; ++c) {
        Kernel& k = set->channels[c];
        k = buildKernel(parts[static_cast<std::size_t>(c)], planeWidth, planeHeight, params.quality, quadrant, abort);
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

std::vector<double> radial(double rx, double ry, int kx, int ky, bool gaussian, int nodes, const Abort& abort, int fx,
                           int fy) {
    const Axis ax{kx, fx < 0 ? kx : std::min(fx, kx)}, ay{ky, fy < 0 ? ky : std::min(fy, ky)};
    Quadrant q;
    q.resize(ax.f, ay.f);
    q.clear();
    radialQuadrant(q, rx, ry, ax, ay, gaussian, nodes, abort);
    const std::size_t row = 2 * static_cast<std::size_t>(ax.f) + 1;
    std::vector<double> out(row * (2 * static_cast<std::size_t>(ay.f) + 1));
    for (int y = -ay.f; y <= ay.f; ++y) {
        const double* t = q.row(std::abs(y));
        double* o = out.data() + static_cast<std::size_t>(y + ay.f) * row + ax.f;
        for (int x = -ax.f; x <= ax.f; ++x) o[x] = t[std::abs(x)];
    }
    return out;
}

} // namespace integrated

} // namespace brenit
