// Double-precision math in software: the run-time library's add, multiply, divide and
// conversions, and libm's sqrt, sin, cos, exp, log, pow and atan2. Results go to `results` as
// bit patterns; a few that are exact (square roots of squares, powers of two, conversions)
// count into the exit code when wrong.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "bare.hpp"

extern "C" {
volatile double results[12];
volatile double step = 0.001;
}

int main() {
    int wrong = 0;
    const double h = step;
    // Simpson's rule for the integral of sin on [0, pi]: 2.
    double s = 0;
    const int n = 1000;
    const double pi = 3.14159265358979323846, dx = pi / n;
    for (int i = 0; i <= n; ++i) {
        double w = (i == 0 || i == n) ? 1 : (i & 1) ? 4 : 2;
        s += w * std::sin(i * dx);
    }
    s *= dx / 3;
    results[0] = s;
    if (std::fabs(s - 2.0) > 1e-9) ++wrong;
    double e = 0, l = 0, p = 0, c = 0, a = 0, q = 0;
    for (int i = 1; i <= 400; ++i) {
        double x = i * h * 7.5;
        e += std::exp(-x);
        l += std::log(1 + x);
        p += std::pow(x, 1.5);
        c += std::cos(x) * std::cos(x) + std::sin(x) * std::sin(x);
        a += std::atan2(x, 1 - x);
        q += std::sqrt(x);
    }
    results[1] = e;
    results[2] = l;
    results[3] = p;
    results[4] = c;
    results[5] = a;
    results[6] = q;
    if (std::fabs(c - 400) > 1e-9) ++wrong;
    for (int i = 1; i < 300; ++i)
        if (std::sqrt(double(i) * i) != i) ++wrong;
    if (std::pow(2.0, 40) != 1099511627776.0) ++wrong;
    std::int64_t big = std::int64_t(-123456789.75 * 1e6 * h * 1000);
    if (big != -123456789750000LL) ++wrong;
    results[7] = double(big) / 3;
    results[8] = std::fmod(1e10 * h, 7.25);
    results[9] = std::floor(-2.5 * h * 1000) + std::ceil(2.5);
    bare::put(wrong ? "double math: wrong\n" : "double math done\n");
    return wrong;
}
