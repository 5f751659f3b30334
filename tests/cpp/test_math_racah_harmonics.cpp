// models/velk4c/racah_harmonics.h: the single-precision Racah-normalised harmonics up
// to degree 4 against the orthonormal recursion of math/spherical_harmonics.h
// (an independent algorithm), scaled by sqrt(4 pi / (2l + 1)), with degree 1
// in Cartesian order.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "models/velk4c/racah_harmonics.h"
#include "math/spherical_harmonics.h"

using namespace orbelix::cuda;

namespace {

// The reference value of model index l^2 + k (k = 0 .. 2l) of a unit vector.
double reference(int l, int k, double x, double y, double z) {
    double orthonormal[25];
    real_spherical_harmonics(4, x, y, z, orthonormal);
    const double scale = std::sqrt(4.0 * M_PI / (2.0 * l + 1.0));
    if (l == 1) {
        // The recursion orders degree 1 as (y, z, x).
        const int from[3] = {3, 1, 2};
        return scale * orthonormal[from[k]];
    }
    return scale * orthonormal[l * l + k];
}

TEST(RacahHarmonics, MatchTheOrthonormalRecursionOnRandomDirections) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        double v[3] = {normal(rng), normal(rng), normal(rng)};
        if (trial == 0) {
            v[0] = 0.0;  // on the z axis
            v[1] = 0.0;
        }
        const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const double x = v[0] / n, y = v[1] / n, z = v[2] / n;
        float out[kRacahHarmonicCount];
        racah_harmonics(4, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), out);
        EXPECT_EQ(out[0], 1.0f);
        for (int l = 1; l <= 4; ++l) {
            double squares = 0.0;
            for (int k = 0; k <= 2 * l; ++k) {
                EXPECT_NEAR(out[l * l + k], reference(l, k, x, y, z), 3e-6) << "l=" << l << " k=" << k;
                squares += static_cast<double>(out[l * l + k]) * out[l * l + k];
            }
            EXPECT_NEAR(squares, 1.0, 1e-5) << "l=" << l;
        }
    }
}

TEST(RacahHarmonics, DegreesAboveTheRequestedOneAreCleared) {
    for (int lmax = 0; lmax <= 4; ++lmax) {
        float out[kRacahHarmonicCount];
        for (float& value : out) {
            value = 9.0f;
        }
        racah_harmonics(lmax, 0.6f, 0.0f, 0.8f, out);
        for (int k = (lmax + 1) * (lmax + 1); k < kRacahHarmonicCount; ++k) {
            EXPECT_EQ(out[k], 0.0f) << "lmax=" << lmax << " k=" << k;
        }
        // Degree 2 of the unit z axis: (3 z^2 - r^2) / 2 = 1 at index 6.
        if (lmax >= 2) {
            float axis[kRacahHarmonicCount];
            racah_harmonics(lmax, 0.0f, 0.0f, 1.0f, axis);
            EXPECT_FLOAT_EQ(axis[6], 1.0f);
        }
    }
}

// The zero vector (a zero-length pair) gives 1 and zeros.
TEST(RacahHarmonics, ZeroVectorGivesOnlyTheConstant) {
    float out[kRacahHarmonicCount];
    racah_harmonics(4, 0.0f, 0.0f, 0.0f, out);
    EXPECT_EQ(out[0], 1.0f);
    for (int k = 1; k < kRacahHarmonicCount; ++k) {
        EXPECT_EQ(out[k], 0.0f);
    }
}

}  // namespace
