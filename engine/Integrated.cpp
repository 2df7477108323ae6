// The special functions behind the transport profiles: the marginal of an
// exponential part and the Maxwell scale mixture the Precise kernels sum.
#include "Transport.h"

#include <algorithm>
#include <cmath>

namespace brenit {
namespace integrated {

// Our own K1, since not every C++ library has cyl_bessel_k.
double exponentialMarginal(double u) {
    const double a = std::fabs(u);
    if (a < 1e-300) return 2.0;
    if (a > 700.0) return 0.0;
    if (a <= 2.0) {
        // K1(a) = 1/a + ln(a/2) I1(a) - (a/4) sum (psi(k+1) + psi(k+2)) q^k / (k! (k+1)!), q = a^2/4.
        const double q = 0.25 * a * a;
        double term = 1.0, psi0 = -0.57721566490153286, psi1 = psi0 + 1.0, sumI = 0.0, sumS = 0.0;
        for (int k = 0; k < 30; ++k) {
            sumI += term;
            sumS += (psi0 + psi1) * term;
            term *= q / ((k + 1.0) * (k + 2.0));
            psi0 += 1.0 / (k + 1.0);
            psi1 += 1.0 / (k + 2.0);
        }
        return 2.0 + a * a * std::log(0.5 * a) * sumI - 0.5 * a * a * sumS;
    }
    // K1(a) = e^-a integral over t >= 0 of exp(-2a sinh^2(t/2)) cosh t: the
    // trapezoid rule converges geometrically on it, with steps that follow
    // the peak's width 1/sqrt(a).
    const double h = std::min(0.25, 0.4 / std::sqrt(a));
    double sum = 0.5;
    for (int k = 1;; ++k) {
        const double t = k * h, s = std::sinh(0.5 * t);
        const double f = std::exp(-2.0 * a * s * s) * std::cosh(t);
        sum += f;
        if (f < 1e-18 * sum) break;
    }
    return 2.0 * a * std::exp(-a) * h * sum;
}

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

} // namespace integrated
} // namespace brenit
