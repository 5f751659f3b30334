// The NEP descriptor of one atom, defined once for every evaluator: the
// device kernels instantiate it for float, the host calculator for double.
// Evaluators differ only in precision and in the order of their sums over
// neighbors.
//
// For a centre atom of type ti and a neighbor image of type tj at
// displacement d (r = |d|), pair p = ti * n_types + tj:
//
//   basis      fc = cos(pi r / rc) / 2 + 1/2, x = 2 (r/rc - 1)^2 - 1, Chebyshev
//              T_k(x), phi_k = (T_k + 1) fc / 2 for 0 < r < rc (phi_0 = fc);
//   radial     q_n = sum_j sum_k c_R(p, n, k) phi_k(r_j; rc_R(p)), n = 0..n_max_radial;
//   channel    g_n(j) = sum_k c_A(p, n, k) phi_k(r_j; rc_A(p)), n = 0..n_max_angular;
//   harmonics  Y_l0 = Q_l0(z), Y_lm,c = Q_lm(z) Re (x + iy)^m, Y_lm,s = Q_lm(z) Im (x + iy)^m
//              of the unit vector, Q_lm the primitive integer polynomial
//              proportional to d^m P_l / dz^m; 2l + 1 components per degree,
//              degree after degree (80 for degrees 1..8);
//   sums       s_n,lm = sum_j g_n(j) Y_lm(d_j / r_j) over degrees 1..l_max only
//              (higher degrees are 0, also inside the flag invariants);
//   blocks     three-body block of degree l = C_l0 s_l0^2 + 2 sum_m C_lm (s_lmc^2 + s_lms^2),
//              then one invariant per enabled flag, in flag order;
//   columns    radial n -> n; block b, channel n -> (n_max_radial + 1) + b (n_max_angular + 1) + n;
//              every column times its q scaler.
//
// The coefficients are compile-time constants (immediates in device code).
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <type_traits>
#include <utility>

namespace orbelix::nep {

constexpr int kMaxDegree = 8;
constexpr int kAngularComponents = 80;  // degrees 1..8, 2l + 1 components each
constexpr int kFlagCount = 6;

// ------------------------------------------------------------ compile-time tables

// f(std::integral_constant<int, I>) for I = Begin .. End - 1, unrolled.
template <int Begin, int End, typename F>
__host__ __device__ __forceinline__ void static_for(F&& f) {
    if constexpr (Begin < End) {
        f(std::integral_constant<int, Begin>{});
        static_for<Begin + 1, End>(f);
    }
}

// Position of Y_l0 (m = 0), Y_lm,c (part 0) or Y_lm,s (part 1) among the
// components: degree l starts at l^2 - 1.
__host__ __device__ constexpr int component_index(int l, int m, int part = 0) {
    return m == 0 ? l * l - 1 : l * l - 1 + 2 * m - 1 + part;
}

__host__ __device__ constexpr long long binomial(int n, int k) {
    long long value = 1;
    for (int i = 1; i <= k; ++i) {
        value = value * (n - k + i) / i;
    }
    return value;
}

__host__ __device__ constexpr double factorial(int n) {
    double value = 1.0;
    for (int i = 2; i <= n; ++i) {
        value *= i;
    }
    return value;
}

// Coefficient of z^j in the m-th derivative of 2^l P_l(z), where
// 2^l P_l(z) = sum_k (-1)^k C(l, k) C(2l - 2k, l) z^(l - 2k).
__host__ __device__ constexpr long long legendre_derivative_coefficient(int l, int m, int j) {
    const int power = j + m;
    if (j < 0 || power > l || (l - power) % 2 != 0) {
        return 0;
    }
    const int k = (l - power) / 2;
    long long value = binomial(l, k) * binomial(2 * l - 2 * k, l);
    for (int i = j + 1; i <= power; ++i) {
        value *= i;
    }
    return k % 2 == 0 ? value : -value;
}

__host__ __device__ constexpr long long gcd(long long a, long long b) {
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b != 0) {
        const long long t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Coefficient of z^j of Q_lm: the m-th derivative of P_l divided by the
// greatest common divisor of its integer coefficients (its leading
// coefficient is positive already).
__host__ __device__ constexpr long long angular_polynomial_coefficient(int l, int m, int j) {
    long long divisor = 0;
    for (int i = 0; i <= l - m; ++i) {
        divisor = gcd(divisor, legendre_derivative_coefficient(l, m, i));
    }
    return legendre_derivative_coefficient(l, m, j) / divisor;
}

// C_lm = (2l + 1) / (4 pi) (l - m)! / (l + m)! (c_lm / lead Q_lm)^2, with
// c_lm = (2l)! / (2^l l! (l - m)!) the leading coefficient of d^m P_l / dz^m.
__host__ __device__ constexpr double three_body_weight(int l, int m) {
    const double lead = factorial(2 * l) / (factorial(l) * factorial(l - m) * static_cast<double>(1LL << l));
    const double ratio = lead / static_cast<double>(angular_polynomial_coefficient(l, m, l - m));
    return (2 * l + 1) / (4.0 * 3.141592653589793) * (factorial(l - m) / factorial(l + m)) * ratio * ratio;
}

// ------------------------------------------------------------ basis

__host__ __device__ __forceinline__ float cosine(float x) { return cosf(x); }
__host__ __device__ __forceinline__ double cosine(double x) { return cos(x); }

// Cutoff function fc and Chebyshev argument x of a distance r below rc.
// Double: fc = cos((pi r) / rc) 0.5 + 0.5, x = 2 (r/rc - 1)(r/rc - 1) - 1.
__host__ __device__ __forceinline__ void cutoff_terms(double r, double rc, double& fc, double& x) {
    fc = cos((3.141592653589793 * r) / rc) * 0.5 + 0.5;
    const double u = r / rc - 1.0;
    x = 2.0 * u * u - 1.0;
}
// Float: with 1/rc the nearest float and pi the float 3.14159274,
// fc = fma(0.5, cos((pi r) (1/rc)), 0.5), x = u (2u) - 1 with u = r (1/rc) - 1.
__host__ __device__ __forceinline__ void cutoff_terms(float r, float rc, float& fc, float& x) {
    const float inverse = 1.0f / rc;
    fc = fmaf(0.5f, cosf((3.14159274f * r) * inverse), 0.5f);
    const float u = r * inverse - 1.0f;
    x = u * (2.0f * u) - 1.0f;
}

// phi_0 .. phi_K (K = basis_size) from fc and x: T_0 = 1, T_1 = x,
// T_k = 2x T_(k-1) - T_(k-2), phi_k = (T_k + 1) (fc / 2). With kBound > 0
// at most kBound values are written and the loop unrolls (phi stays in
// registers); kBound = 0 is the unbounded loop.
template <int kBound = 0, typename Real>
__host__ __device__ __forceinline__ void chebyshev_basis(Real fc, Real x, int basis_size, Real* phi) {
    const Real half = fc * Real(0.5);
    const Real two_x = Real(2) * x;
    Real previous = Real(1);
    Real current = x;
    phi[0] = (previous + Real(1)) * half;
    const int count = kBound > 0 ? kBound : basis_size + 1;
#pragma unroll
    for (int k = 1; k < count; ++k) {
        if (k > basis_size) {
            break;
        }
        if (k >= 2) {
            const Real next = two_x * current - previous;
            previous = current;
            current = next;
        }
        phi[k] = (current + Real(1)) * half;
    }
}

// fc, x and phi_0 .. phi_K of a distance r below rc.
template <int kBound = 0, typename Real>
__host__ __device__ __forceinline__ void radial_basis(Real r, Real rc, int basis_size, Real* phi) {
    Real fc;
    Real x;
    cutoff_terms(r, rc, fc, x);
    chebyshev_basis<kBound>(fc, x, basis_size, phi);
}

// ------------------------------------------------------------ angular functions

// The 2L + 1 components of degree L of the unit vector (x, y, z), in the
// order Y_L0, Y_L1,c, Y_L1,s, .., Y_LL,c, Y_LL,s. Q_Lm(z) by Horner's rule.
template <int L, typename Real>
__host__ __device__ __forceinline__ void degree_components(Real x, Real y, Real z, Real* out) {
    Real a = Real(1);  // Re (x + iy)^m
    Real b = Real(0);  // Im (x + iy)^m
    static_for<0, L + 1>([&](auto order) {
        constexpr int m = decltype(order)::value;
        if constexpr (m > 0) {
            const Real next_a = x * a - y * b;
            b = x * b + y * a;
            a = next_a;
        }
        constexpr long long leading = angular_polynomial_coefficient(L, m, L - m);
        Real q = Real(leading);
        static_for<1, L - m + 1>([&](auto step) {
            constexpr long long c = angular_polynomial_coefficient(L, m, L - m - decltype(step)::value);
            q = q * z + Real(c);
        });
        if constexpr (m == 0) {
            out[0] = q;
        } else {
            out[2 * m - 1] = q * a;
            out[2 * m] = q * b;
        }
    });
}

// Components of degrees 1 .. l_max into out[component_index(l, .)]; the
// entries of higher degrees are left as they are.
template <typename Real>
__host__ __device__ inline void angular_components(int l_max, Real x, Real y, Real z, Real* out) {
    static_for<1, kMaxDegree + 1>([&](auto degree) {
        constexpr int l = decltype(degree)::value;
        if (l <= l_max) {
            degree_components<l>(x, y, z, out + component_index(l, 0));
        }
    });
}

// ------------------------------------------------------------ blocks of one channel

// Three-body block of degree L from the channel's 80 sums: the sum over
// m >= 1 first, doubled, then the order-0 term.
template <int L, typename Real>
__host__ __device__ __forceinline__ Real three_body_block(const Real* s) {
    Real tail = Real(0);
    static_for<1, L + 1>([&](auto order) {
        constexpr int m = decltype(order)::value;
        constexpr double weight = three_body_weight(L, m);
        const Real c = s[component_index(L, m, 0)];
        const Real d = s[component_index(L, m, 1)];
        tail = tail + Real(weight) * (c * c + d * d);
    });
    constexpr double weight0 = three_body_weight(L, 0);
    const Real s0 = s[component_index(L, 0)];
    return Real(2) * tail + Real(weight0) * s0 * s0;
}

template <typename Real>
__host__ __device__ inline Real three_body_block(int l, const Real* s) {
    switch (l) {
        case 1: return three_body_block<1>(s);
        case 2: return three_body_block<2>(s);
        case 3: return three_body_block<3>(s);
        case 4: return three_body_block<4>(s);
        case 5: return three_body_block<5>(s);
        case 6: return three_body_block<6>(s);
        case 7: return three_body_block<7>(s);
        case 8: return three_body_block<8>(s);
        default: return Real(0);
    }
}

// The invariant of flag 0 .. 5 from the channel's sums: a cubic invariant of
// degree 2, a quartic one of degree 1, and the couplings of the degrees
// (1, 1, 2), (1, 2, 3), (2, 3, 3) and (1, 3, 4).
template <typename Real>
__host__ __device__ inline Real flag_invariant(int flag, const Real* s) {
    const Real s10 = s[0], s11c = s[1], s11s = s[2];
    const Real s20 = s[3], s21c = s[4], s21s = s[5], s22c = s[6], s22s = s[7];
    const Real s30 = s[8], s31c = s[9], s31s = s[10], s32c = s[11], s32s = s[12], s33c = s[13], s33s = s[14];
    const Real s40 = s[15], s41c = s[16], s41s = s[17], s42c = s[18], s42s = s[19], s43c = s[20], s43s = s[21],
               s44c = s[22], s44s = s[23];
    (void)s40;
    switch (flag) {
        case 0: {
            const Real C0 = Real(-0.007499480826664), C1 = Real(-0.134990654879954), C2 = Real(0.067495327439977),
                       C3 = Real(0.404971964639861), C4 = Real(-0.809943929279723);
            return C0 * s20 * s20 * s20 + C1 * s20 * (s21c * s21c + s21s * s21s) +
                   C2 * s20 * (s22c * s22c + s22s * s22s) + C3 * s22c * (s21s * s21s - s21c * s21c) +
                   C4 * s21c * s21s * s22s;
        }
        case 1: {
            const Real C0 = Real(0.026596810706114), C1 = Real(0.053193621412227), C2 = Real(0.026596810706114);
            const Real S = s11c * s11c + s11s * s11s;
            return C0 * s10 * s10 * s10 * s10 + C1 * s10 * s10 * S + C2 * S * S;
        }
        case 2: {
            const Real C0 = Real(0.027493550848847), C1 = Real(0.16496130509308), C2 = Real(-0.013746775424423),
                       C3 = Real(0.04124032627327), C4 = Real(0.08248065254654);
            return C0 * s10 * s10 * s20 + C1 * s10 * (s11c * s21c + s11s * s21s) +
                   C2 * s20 * (s11c * s11c + s11s * s11s) + C3 * s22c * (s11c * s11c - s11s * s11s) +
                   C4 * s11c * s11s * s22s;
        }
        case 3: {
            const Real C0 = Real(-0.008418146349617), C1 = Real(-0.016836292699234), C2 = Real(-0.033672585398469),
                       C3 = Real(-0.042090731748086), C4 = Real(-0.067345170796937), C5 = Real(-0.084181463496172),
                       C6 = Real(-0.168362926992344);
            return C6 * (s11c * s21c * s32c + s11c * s21s * s32s + s11s * s21c * s32s - s11s * s21s * s32c) +
                   C5 * s10 * (s22c * s32c + s22s * s32s) +
                   C3 * (s11c * s22c * s33c + s11c * s22s * s33s + s11s * s22c * s33s - s11s * s22s * s33c) +
                   C4 * s10 * (s21c * s31c + s21s * s31s) + C1 * s20 * (s10 * s30 + s11c * s31c + s11s * s31s) +
                   C0 * (s11s * s22c * s31s - s11c * s22s * s31s - s11s * s22s * s31c - s11c * s22c * s31c) -
                   C2 * s30 * (s11c * s21c + s11s * s21s);
        }
        case 4: {
            const Real C0 = Real(0.008572620635186), C1 = Real(0.009644198214584), C2 = Real(0.019288396429168),
                       C3 = Real(0.025717861905558), C4 = Real(0.026789439484956), C5 = Real(0.032147327381947),
                       C6 = Real(0.038576792858337), C7 = Real(0.12858930952779), C8 = Real(0.192883964291685),
                       C9 = Real(0.321473273819474);
            return C0 * s20 * s30 * s30 + C1 * s20 * (s31c * s31c + s31s * s31s) +
                   C2 * s22c * (s31c * s31c - s31s * s31s) + C3 * s30 * (s21c * s31c + s21s * s31s) -
                   C4 * s20 * (s33c * s33c + s33s * s33s) +
                   C5 * (s22s * s31s * s33c - s22s * s31c * s33s - s22c * s31c * s33c - s22c * s31s * s33s) +
                   C6 * s22s * s31c * s31s - C7 * s30 * (s22c * s32c + s22s * s32s) +
                   C8 * (s21c * s31c * s32c + s21s * s31c * s32s + s21c * s31s * s32s - s21s * s31s * s32c) +
                   C9 * (s21c * s32c * s33c + s21c * s32s * s33s + s21s * s32c * s33s - s21s * s32s * s33c);
        }
        case 5: {
            const Real C0 = Real(0.003645164295772), C1 = Real(0.004860219061029), C2 = Real(0.006075273826286),
                       C3 = Real(0.018225821478859), C4 = Real(0.024301095305146), C5 = Real(0.036451642957719),
                       C6 = Real(0.042526916784005), C7 = Real(0.072903285915437), C8 = Real(0.08505383356801),
                       C9 = Real(0.25516150070403);
            return C1 * s10 * s30 * s40 - C0 * s40 * (s11c * s31c + s11s * s31s) +
                   C2 * (s11s * s33c * s42s - s11c * s33c * s42c - s11c * s33s * s42s - s11s * s33s * s42c) +
                   C3 * (s11c * s31c * s42c + s11c * s31s * s42s + s11s * s31c * s42s - s11s * s31s * s42c) +
                   C4 * s30 * (s11c * s41c + s11s * s41s) +
                   C5 * (s10 * s31c * s41c + s10 * s31s * s41s - s11c * s32c * s41c - s11c * s32s * s41s -
                         s11s * s32s * s41c + s11s * s32c * s41s) +
                   C6 * (s11c * s33c * s44c + s11c * s33s * s44s - s11s * s33s * s44c + s11s * s33c * s44s) +
                   C7 * s10 * (s32c * s42c + s32s * s42s) + C8 * s10 * (s33c * s43c + s33s * s43s) +
                   C9 * (s11c * s32c * s43c + s11c * s32s * s43s - s11s * s32s * s43c + s11s * s32c * s43s);
        }
        default:
            return Real(0);
    }
}

// The angular blocks of one channel in column order: visit(b, value) for
// the three-body blocks of degrees 1 .. l_max, then for the invariant of
// each enabled flag; returns the number of blocks (num_L).
template <typename Real, typename Visit>
__host__ __device__ inline int for_each_angular_block(int l_max, const bool* flags, const Real* s, Visit&& visit) {
    int b = 0;
    for (int l = 1; l <= l_max; ++l) {
        visit(b++, three_body_block(l, s));
    }
    for (int f = 0; f < kFlagCount; ++f) {
        if (flags[f]) {
            visit(b++, flag_invariant(f, s));
        }
    }
    return b;
}

// Column of block b, channel n.
__host__ __device__ constexpr long long angular_column(int n_max_radial, int n_max_angular, int block, int n) {
    return (static_cast<long long>(n_max_radial) + 1) + static_cast<long long>(block) * (n_max_angular + 1) + n;
}

}  // namespace orbelix::nep
