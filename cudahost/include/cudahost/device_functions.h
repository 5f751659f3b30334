// Device-side functions of the CPU stand-in: barriers, fences, atomics,
// intrinsics and the device math beyond <cmath>. Included by cuda_runtime.h.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

// ---------------------------------------------------------------------------
// Barriers and fences.
// ---------------------------------------------------------------------------
extern "C" {
// Waits until every thread of the block that has not exited arrives.
CUDAHOST_API void __syncthreads(void);
// Same barrier; returns the number of arriving threads with a non-zero
// predicate, whether all of them had one, whether any had one.
CUDAHOST_API int __syncthreads_count(int predicate);
CUDAHOST_API int __syncthreads_and(int predicate);
CUDAHOST_API int __syncthreads_or(int predicate);
}

// All three fences are the same full sequentially consistent fence: blocks run on OS threads, so
// block, device and system scope have no weaker form here.
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------------------
// Atomics: the overloads CUDA offers, with its signatures. Blocks run in
// parallel on several OS threads, so these are real atomic operations
// (relaxed, like CUDA's) on global and shared memory alike.
// ---------------------------------------------------------------------------
namespace cudahost::detail {

// Compare-and-swap loop behind the atomics that have no single builtin. It reads the current
// value, computes f(old) and tries to publish it. The weak exchange may fail because another
// thread wrote first, or spuriously. On failure it reloads `old` with the value now stored, so f
// is applied again to fresh data. f may therefore run several times and must have no side effects.
// The return value is the one replaced by the successful exchange, as CUDA atomics return.
template <class T, class F>
inline T atomic_update(T* address, F f) {
    T old;
    __atomic_load(address, &old, __ATOMIC_RELAXED);
    for (;;) {
        T desired = f(old);
        // The generic builtin compares the stored bytes with `old`, not values with ==, so a
        // stored NaN still matches the copy just loaded and the loop can finish.
        if (__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            return old;
        }
    }
}

}  // namespace cudahost::detail

// Each use defines one overload that forwards to a GCC fetch builtin and returns the value held
// before the update. Unsigned arithmetic wraps: atomicAdd on 0xFFFFFFFFu with 1 stores 0 and
// returns 0xFFFFFFFFu.
#define CUDAHOST_ATOMIC_FETCH(NAME, T, BUILTIN) \
    inline T NAME(T* address, T val) { return BUILTIN(address, val, __ATOMIC_RELAXED); }

// __atomic_exchange_n takes the same (pointer, value, order) arguments as the fetch builtins, so
// atomicExch fits the same macro.
CUDAHOST_ATOMIC_FETCH(atomicAdd, int, __atomic_fetch_add)
CUDAHOST_ATOMIC_FETCH(atomicAdd, unsigned int, __atomic_fetch_add)
CUDAHOST_ATOMIC_FETCH(atomicAdd, unsigned long long int, __atomic_fetch_add)
CUDAHOST_ATOMIC_FETCH(atomicSub, int, __atomic_fetch_sub)
CUDAHOST_ATOMIC_FETCH(atomicSub, unsigned int, __atomic_fetch_sub)
CUDAHOST_ATOMIC_FETCH(atomicAnd, int, __atomic_fetch_and)
CUDAHOST_ATOMIC_FETCH(atomicAnd, unsigned int, __atomic_fetch_and)
CUDAHOST_ATOMIC_FETCH(atomicAnd, unsigned long long int, __atomic_fetch_and)
CUDAHOST_ATOMIC_FETCH(atomicOr, int, __atomic_fetch_or)
CUDAHOST_ATOMIC_FETCH(atomicOr, unsigned int, __atomic_fetch_or)
CUDAHOST_ATOMIC_FETCH(atomicOr, unsigned long long int, __atomic_fetch_or)
CUDAHOST_ATOMIC_FETCH(atomicXor, int, __atomic_fetch_xor)
CUDAHOST_ATOMIC_FETCH(atomicXor, unsigned int, __atomic_fetch_xor)
CUDAHOST_ATOMIC_FETCH(atomicXor, unsigned long long int, __atomic_fetch_xor)
CUDAHOST_ATOMIC_FETCH(atomicExch, int, __atomic_exchange_n)
CUDAHOST_ATOMIC_FETCH(atomicExch, unsigned int, __atomic_exchange_n)
CUDAHOST_ATOMIC_FETCH(atomicExch, unsigned long long int, __atomic_exchange_n)
#undef CUDAHOST_ATOMIC_FETCH

inline float atomicExch(float* address, float val) {
    // The float exchange uses the generic builtin, which passes the new value by pointer and
    // writes the previous contents to `old`.
    float old;
    __atomic_exchange(address, &val, &old, __ATOMIC_RELAXED);
    return old;
}
// Floating-point add has no fetch builtin, so it goes through the CAS loop: with 1.5 stored and
// val 2.0 it stores 3.5 and returns 1.5.
inline float atomicAdd(float* address, float val) {
    return cudahost::detail::atomic_update(address, [val](float old) { return old + val; });
}
inline double atomicAdd(double* address, double val) {
    return cudahost::detail::atomic_update(address, [val](double old) { return old + val; });
}

// When val does not beat the stored value, desired equals old and the exchange rewrites the same
// value. The caller always gets the previous value: atomicMin with 7 stored and val 3 stores 3 and
// returns 7.
#define CUDAHOST_ATOMIC_MINMAX(T)                                                                   \
    inline T atomicMin(T* address, T val) {                                                         \
        return cudahost::detail::atomic_update(address, [val](T old) { return val < old ? val : old; }); \
    }                                                                                               \
    inline T atomicMax(T* address, T val) {                                                         \
        return cudahost::detail::atomic_update(address, [val](T old) { return val > old ? val : old; }); \
    }
// Unlike the fetch overloads above, min and max also cover signed 64-bit integers.
CUDAHOST_ATOMIC_MINMAX(int)
CUDAHOST_ATOMIC_MINMAX(unsigned int)
CUDAHOST_ATOMIC_MINMAX(long long int)
CUDAHOST_ATOMIC_MINMAX(unsigned long long int)
#undef CUDAHOST_ATOMIC_MINMAX

// ((old >= val) ? 0 : (old + 1))
inline unsigned int atomicInc(unsigned int* address, unsigned int val) {
    // Wrapping counter: with val 3, successive calls move the stored value 0, 1, 2, 3, 0. A stored
    // value already above val also resets to 0.
    return cudahost::detail::atomic_update(address,
                                           [val](unsigned int old) { return old >= val ? 0u : old + 1u; });
}
// (((old == 0) || (old > val)) ? val : (old - 1))
inline unsigned int atomicDec(unsigned int* address, unsigned int val) {
    // With val 3 the stored value moves 3, 2, 1, 0, 3. A stored value above val, such as 5, jumps
    // straight to 3.
    return cudahost::detail::atomic_update(
        address, [val](unsigned int old) { return (old == 0u || old > val) ? val : old - 1u; });
}

// A strong exchange (weak = false) fails only on a real mismatch. On failure the builtin writes
// the current contents into `compare`; on success `compare` already equals them. Returning
// `compare` therefore gives the old value in both cases.
#define CUDAHOST_ATOMIC_CAS(T)                                                                           \
    inline T atomicCAS(T* address, T compare, T val) {                                                   \
        __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
        return compare;                                                                                  \
    }
// The unsigned short overload makes this a 16-bit exchange.
CUDAHOST_ATOMIC_CAS(int)
CUDAHOST_ATOMIC_CAS(unsigned int)
CUDAHOST_ATOMIC_CAS(unsigned long long int)
CUDAHOST_ATOMIC_CAS(unsigned short int)
#undef CUDAHOST_ATOMIC_CAS

// ---------------------------------------------------------------------------
// Reinterpretation and load intrinsics.
// ---------------------------------------------------------------------------
namespace cudahost::detail {
// Copying through memcpy reinterprets the bytes without the aliasing violation of a pointer cast.
// The static_assert rejects type pairs of different sizes at compile time.
template <class To, class From>
inline To bit_cast(From v) {
    static_assert(sizeof(To) == sizeof(From));
    To out;
    std::memcpy(&out, &v, sizeof(To));
    return out;
}
}  // namespace cudahost::detail

// These give the raw IEEE bit pattern and back, with no numeric conversion: __float_as_uint(1.0f)
// is 0x3F800000.
inline long long int __double_as_longlong(double x) { return cudahost::detail::bit_cast<long long int>(x); }
inline double __longlong_as_double(long long int x) { return cudahost::detail::bit_cast<double>(x); }
inline int __float_as_int(float x) { return cudahost::detail::bit_cast<int>(x); }
inline float __int_as_float(int x) { return cudahost::detail::bit_cast<float>(x); }
inline unsigned int __float_as_uint(float x) { return cudahost::detail::bit_cast<unsigned int>(x); }
inline float __uint_as_float(unsigned int x) { return cudahost::detail::bit_cast<float>(x); }

// Read-only data cache load: a plain load here.
template <class T>
inline T __ldg(const T* ptr) {
    // No separate cache path exists, so this is an ordinary dereference of ptr.
    return *ptr;
}

// ---------------------------------------------------------------------------
// min / max as CUDA declares them in the global namespace.
// ---------------------------------------------------------------------------
#define CUDAHOST_MINMAX(R, A, B)                                                      \
    inline R min(A a, B b) { return static_cast<R>(a) < static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); } \
    inline R max(A a, B b) { return static_cast<R>(a) > static_cast<R>(b) ? static_cast<R>(a) : static_cast<R>(b); }
// R is the type both sides are cast to before comparing. With mixed signedness the signed argument
// becomes unsigned: min(-1, 5u) compares 4294967295u with 5u and returns 5u.
CUDAHOST_MINMAX(int, int, int)
CUDAHOST_MINMAX(unsigned int, unsigned int, unsigned int)
CUDAHOST_MINMAX(unsigned int, int, unsigned int)
CUDAHOST_MINMAX(unsigned int, unsigned int, int)
CUDAHOST_MINMAX(long, long, long)
CUDAHOST_MINMAX(unsigned long, unsigned long, unsigned long)
CUDAHOST_MINMAX(unsigned long, long, unsigned long)
CUDAHOST_MINMAX(unsigned long, unsigned long, long)
CUDAHOST_MINMAX(long long, long long, long long)
CUDAHOST_MINMAX(unsigned long long, unsigned long long, unsigned long long)
CUDAHOST_MINMAX(unsigned long long, long long, unsigned long long)
CUDAHOST_MINMAX(unsigned long long, unsigned long long, long long)
#undef CUDAHOST_MINMAX
inline float min(float a, float b) { return std::fmin(a, b); }
// fmin and fmax return the other argument when one is NaN, and NaN only when both are.
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
// With one float and one double argument, the float is widened and the result is double.
inline double min(float a, double b) { return std::fmin(static_cast<double>(a), b); }
inline double max(float a, double b) { return std::fmax(static_cast<double>(a), b); }
inline double min(double a, float b) { return std::fmin(a, static_cast<double>(b)); }
inline double max(double a, float b) { return std::fmax(a, static_cast<double>(b)); }

// ---------------------------------------------------------------------------
// Device math beyond <cmath>. sincos, sincosf, exp10 and exp10f come from
// the C library (GNU extensions, always visible to g++).
// ---------------------------------------------------------------------------
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
// A true reciprocal of the library root: +0 gives +infinity and a negative argument gives NaN.
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
// cbrt is defined for negative input, so rcbrt(-8.0) is -0.5.
inline double rcbrt(double x) { return 1.0 / std::cbrt(x); }
inline float rcbrtf(float x) { return 1.0f / std::cbrt(x); }
// hypot scales internally, so rhypot stays finite where x*x + y*y would overflow: rhypot(3, 4) is
// 0.2.
inline double rhypot(double x, double y) { return 1.0 / std::hypot(x, y); }
inline float rhypotf(float x, float y) { return 1.0f / std::hypot(x, y); }

namespace cudahost::detail {
// sqrt(a^2 + b^2 + c^2) without undue overflow or underflow.
template <class T>
inline T norm3(T a, T b, T c) {
    a = std::fabs(a);
    b = std::fabs(b);
    c = std::fabs(c);
    // Infinity is checked before the maximum is taken, so an infinite component gives +infinity
    // even when another component is NaN.
    if (std::isinf(a) || std::isinf(b) || std::isinf(c)) return std::numeric_limits<T>::infinity();
    // fmax skips NaN operands, so m is the largest magnitude that is not NaN.
    T m = std::fmax(a, std::fmax(b, c));
    // This branch is taken when every component is zero (result 0) or when NaN is the only nonzero
    // input (a + b + c then yields NaN). A NaN next to a nonzero value still reaches the square
    // root below and gives NaN there.
    if (!(m > T(0))) return (std::isnan(a) || std::isnan(b) || std::isnan(c)) ? a + b + c : T(0);
    // Below `big`, each square is under max/16, so the sum of three cannot overflow. Above
    // `small`, each square exceeds 16*min, so the squares are not subnormal.
    const T big = std::sqrt(std::numeric_limits<T>::max()) / T(4);
    const T small = std::sqrt(std::numeric_limits<T>::min()) * T(4);
    if (m < big && m > small) return std::sqrt(a * a + b * b + c * c);
    // Outside that range, dividing by m brings the largest component to 1, so the sum of squares
    // lies in [1, 3]. Multiplying by m restores the scale: a = 1e200 in double gives 1e200 *
    // sqrt(1 + ...).
    a /= m;
    b /= m;
    c /= m;
    return m * std::sqrt(a * a + b * b + c * c);
}

// sin(pi x) and cos(pi x) with an exact reduction of x, exact zeros at the
// integers and half-integers.
template <class T>
inline void sincospi(T x, T* s, T* c) {
    // The long double literal is rounded once to T.
    const T pi = T(3.141592653589793238462643383279502884L);
    // An infinite or NaN argument has no defined angle, so both outputs are NaN.
    if (std::isinf(x) || std::isnan(x)) {
        *s = *c = std::numeric_limits<T>::quiet_NaN();
        return;
    }
    // Example: x = 5.25 gives r = 1.25.
    T r = std::fmod(x, T(2));  // exact, |r| < 2, sign of x
    // Fold into [-0.5, 0.5] keeping track of the quadrant.
    T q = std::rint(r * T(2));  // -4 .. 4
    // Continuing: q = rint(2.5) = 2 under round-half-even, f = 1.25 - 1.0 = 0.25, quadrant 2, so
    // sin is -sin(pi/4), matching sin(1.25 pi).
    T f = r - q * T(0.5);       // exact, |f| <= 0.25
    // The mask works on negative q through two's complement: x = -0.75 gives q = -2 and quadrant
    // 2, and -1 & 3 is 3.
    int quadrant = static_cast<int>(q) & 3;
    T sf = std::sin(pi * f);
    T cf = std::cos(pi * f);
    T sv, cv;
    // Each quadrant adds a quarter turn: sin(t + pi/2) = cos t and cos(t + pi/2) = -sin t, applied
    // q times.
    switch (quadrant) {
        case 0: sv = sf; cv = cf; break;
        case 1: sv = cf; cv = -sf; break;
        case 2: sv = -sf; cv = -cf; break;
        default: sv = -cf; cv = sf; break;
    }
    // f == 0 means x is a multiple of 1/2. Negating a zero from the table can give the wrong sign:
    // x = 1 lands in quadrant 2 with sv = -0, and copysign turns it into +0. x = 0.5 lands in
    // quadrant 1 with cv = -0, and that is reset to +0.
    if (f == T(0)) {
        // Exact zeros: sin(pi n) = +-0 with the sign of x, cos(pi (n + 1/2)) = +0.
        if (quadrant == 0 || quadrant == 2) sv = std::copysign(T(0), x);
        if (quadrant == 1 || quadrant == 3) cv = T(0);
    }
    *s = sv;
    *c = cv;
}

// One of the two: cos(pi x) when `cosine`, else sin(pi x).
template <class T>
inline T sincospi_part(T x, bool cosine) {
    // Both values are computed and one is dropped.
    T s, c;
    sincospi(x, &s, &c);
    return cosine ? c : s;
}

// Inverse of erf by Newton refinement of a rational first guess.
inline double erfinv_refine(double y, double x) {
    // The derivative of erf(x) is (2/sqrt(pi)) exp(-x*x). The loop always runs three Newton steps,
    // with no convergence test.
    const double two_over_sqrt_pi = 1.1283791670955126;
    for (int i = 0; i < 3; ++i) {
        double err = std::erf(x) - y;
        x -= err / (two_over_sqrt_pi * std::exp(-x * x));
    }
    return x;
}
// p(w) by Horner's rule, coefficients from the highest degree down.
template <std::size_t N>
inline double horner(const double (&coefficients)[N], double w) {
    // coefficients[0] is the highest degree: {2, 3, 4} at w = 10 gives 2, then 23, then 234.
    double p = coefficients[0];
    for (std::size_t k = 1; k < N; ++k) p = coefficients[k] + p * w;
    return p;
}
// The branch on w picks one of three polynomials: w < 6.25 uses the central set on w shifted by a
// constant; below 16 and beyond, the middle and tail sets use sqrt(w) shifted by their own
// constants. w grows as |y| approaches 1: y = 0.5 gives w of about 0.288, the central branch. The
// result is a factor that erfinv multiplies by y.
inline double erfinv_guess(double w) {
    // Giles' approximation in terms of w = -log((1 - y)(1 + y)).
    static constexpr double kErfinvCentral[] = {
        -3.6444120640178196996e-21, -1.685059138182016589e-19, 1.2858480715256400167e-18, 1.115787767802518096e-17,
        -1.333171662854620906e-16, 2.0972767875968561637e-17, 6.6376381343583238325e-15, -4.0545662729752068639e-14,
        -8.1519341976054721522e-14, 2.6335093153082322977e-12, -1.2975133253453532498e-11,
        -5.4154120542946279317e-11, 1.051212273321532285e-09, -4.1126339803469836976e-09,
        -2.9070369957882005086e-08, 4.2347877827932403518e-07, -1.3654692000834678645e-06,
        -1.3882523362786468719e-05, 0.0001867342080340571352, -0.00074070253416626697512, -0.0060336708714301490533,
        0.24015818242558961693, 1.6536545626831027356,
    };
    static constexpr double kErfinvMiddle[] = {
        2.2137376921775787049e-09, 9.0756561938885390979e-08, -2.7517406297064545428e-07, 1.8239629214389227755e-08,
        1.5027403968909827627e-06, -4.013867526981545969e-06, 2.9234449089955446044e-06, 1.2475304481671778723e-05,
        -4.7318229009055733981e-05, 6.8284851459573175448e-05, 2.4031110387097893999e-05, -0.0003550375203628474796,
        0.00095328937973738049703, -0.0016882755560235047313, 0.0024914420961078508066, -0.0037512085075692412107,
        0.005370914553590063617, 1.0052589676941592334, 3.0838856104922207635,
    };
    static constexpr double kErfinvTail[] = {
        -2.7109920616438573243e-11, -2.5556418169965252055e-10, 1.5076572693500548083e-09,
        -3.7894654401267369937e-09, 7.6157012080783393804e-09, -1.4960026627149240478e-08,
        2.9147953450901080826e-08, -6.7711997758452339498e-08, 2.2900482228026654717e-07,
        -9.9298272942317002539e-07, 4.5260625972231537039e-06, -1.9681778105531670567e-05,
        7.5995277030017761139e-05, -0.00021503011930044477347, -0.00013871931833623122026, 1.0103004648645343977,
        4.8499064014085844221,
    };
    if (w < 6.25) {
        return horner(kErfinvCentral, w - 3.125);
    }
    if (w < 16.0) {
        return horner(kErfinvMiddle, std::sqrt(w) - 3.25);
    }
    return horner(kErfinvTail, std::sqrt(w) - 5.0);
}
}  // namespace cudahost::detail

inline double norm3d(double a, double b, double c) { return cudahost::detail::norm3(a, b, c); }
inline float norm3df(float a, float b, float c) { return cudahost::detail::norm3(a, b, c); }
inline double rnorm3d(double a, double b, double c) { return 1.0 / cudahost::detail::norm3(a, b, c); }
inline float rnorm3df(float a, float b, float c) { return 1.0f / cudahost::detail::norm3(a, b, c); }

inline void sincospi(double x, double* s, double* c) { cudahost::detail::sincospi(x, s, c); }
inline void sincospif(float x, float* s, float* c) { cudahost::detail::sincospi(x, s, c); }
inline double sinpi(double x) { return cudahost::detail::sincospi_part(x, false); }
inline double cospi(double x) { return cudahost::detail::sincospi_part(x, true); }
inline float sinpif(float x) { return cudahost::detail::sincospi_part(x, false); }
inline float cospif(float x) { return cudahost::detail::sincospi_part(x, true); }

inline double erfinv(double y) {
    // NaN and values outside [-1, 1] give NaN.
    if (std::isnan(y) || y < -1.0 || y > 1.0) return std::numeric_limits<double>::quiet_NaN();
    // The endpoints return infinities before log(0) is reached below.
    if (y == 1.0) return std::numeric_limits<double>::infinity();
    if (y == -1.0) return -std::numeric_limits<double>::infinity();
    // Writing 1 - y*y as (1 - y)(1 + y) avoids the cancellation of 1 - y*y when |y| is near 1.
    double w = -std::log((1.0 - y) * (1.0 + y));
    // Multiplying the factor by y makes the guess odd in y. y = 0 gives w = 0, guess 0, and Newton
    // steps that leave it at 0.
    return cudahost::detail::erfinv_refine(y, cudahost::detail::erfinv_guess(w) * y);
}
// Inverse of erfc on [0, 2]. Below 1 the root is refined on log(erfc) so
// that tiny arguments keep their relative precision.
inline double erfcinv(double y) {
    if (std::isnan(y) || y < 0.0 || y > 2.0) return std::numeric_limits<double>::quiet_NaN();
    // y = 2 is not caught here but goes through the next line as -erfinv(1) = -infinity.
    if (y == 0.0) return std::numeric_limits<double>::infinity();
    // For y in [1, 2], y - 1 has no rounding error; for example y = 1.5 returns -erfinv(0.5).
    if (y >= 1.0) return -erfinv(y - 1.0);  // y - 1 is exact here
    double x;
    if (y > 1e-10) {
        // With t = 1 - y, y(2 - y) equals (1 - t)(1 + t), so this is erfinv's own guess for t.
        x = cudahost::detail::erfinv_guess(-std::log(y * (2.0 - y))) * (1.0 - y);
    } else {
        // erfc(x) ~ exp(-x^2) / (x sqrt(pi)) for large x.
        x = std::sqrt(-std::log(y));
        // Fixed-point iteration of x*x = -log(y) - log(x sqrt(pi)), starting from sqrt(-log(y)),
        // for three rounds.
        for (int i = 0; i < 3; ++i) x = std::sqrt(-std::log(y) - std::log(x * 1.7724538509055160273));
    }
    const double log_y = std::log(y);
    // Newton's method on log(erfc(x)) - log(y). The derivative of log(erfc(x)) is -(2/sqrt(pi))
    // exp(-x*x) / erfc(x). It takes at most 8 steps and stops early once a step is within 1e-16 of
    // |x|.
    for (int i = 0; i < 8; ++i) {
        const double e = std::erfc(x);
        // The loop stops if erfc underflows to zero or gives NaN, since log(e) would then be
        // -infinity or NaN.
        if (!(e > 0.0)) break;
        const double slope = -1.1283791670955126 * std::exp(-x * x) / e;
        const double step = (std::log(e) - log_y) / slope;
        x -= step;
        if (std::fabs(step) <= 1e-16 * std::fabs(x)) break;
    }
    return x;
}
// The float versions compute in double and round once at the end.
inline float erfinvf(float y) { return static_cast<float>(erfinv(y)); }
inline float erfcinvf(float y) { return static_cast<float>(erfcinv(y)); }
// Phi(x) = erfc(-x / sqrt(2)) / 2 keeps relative precision deep in the lower tail, where 1 +
// erf(x) would round to 0. normcdf(0) is exactly 0.5.
inline double normcdf(double x) { return 0.5 * std::erfc(-x * 0.70710678118654752440); }
inline float normcdff(float x) { return static_cast<float>(normcdf(x)); }

// Fast-path intrinsics: full-precision library calls here.
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
// An ordinary IEEE division, so y = 0 gives an infinity or NaN as usual.
inline float __fdividef(float x, float y) { return x / y; }
// Clamps to [0, 1]: 1.7 gives 1 and -0.3 gives 0. NaN fails x > 0, so it gives 0.
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }
