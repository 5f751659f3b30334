// Parameters of the local spherical-expansion descriptors ("SphericalExpansion",
// "SoapRadialSpectrum", "SoapPowerSpectrum") and their feature counts. Also
// read by the host reference calculators.
#pragma once

#include <cstdint>
#include <vector>

namespace orbelix::cuda {

// Descriptor kind selector; the value 1 is not used.
enum LocalDescriptorKind : std::int32_t {
    kLocalSphericalExpansion = 0,
    kLocalRadialSpectrum = 2,
    kLocalPowerSpectrum = 3,
};

struct LocalDescriptorParameters {
    std::vector<std::int32_t> species;  // atomic numbers; position = species index
    double cutoff = 6.0;
    double density_width = 0.3;
    std::int32_t max_radial = 6;   // max_radial + 1 radial functions
    std::int32_t max_angular = 4;  // angular orders 0 .. max_angular
    double k_cutoff = 2.5;         // long-range expansion of the host calculators
    std::int32_t exponent = 1;
    double radial_radius = 6.0;
    std::int32_t num_threads = 0;

    // Validates the record and returns the length of one feature row for the
    // kind (any kind other than 2 and 3 counts as the spherical expansion).
    // Throws std::invalid_argument "invalid local descriptor descriptor
    // parameters" or "species must not be empty".
    std::int64_t features_per_atom(std::int32_t kind) const;
};

}  // namespace orbelix::cuda
