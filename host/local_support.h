// What the host local-descriptor calculators share: the check of their
// species list against a batch and the set of radial bases of every angular
// channel, rebuilt only when the parameters that shape it change.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/local/local_parameters.h"
#include "math/radial_basis.h"
#include "runtime/structure_batch.h"

namespace orbelix::host {

using cuda::LocalDescriptorParameters;
using cuda::LocalRadialBasis;
using cuda::StructureBatchView;

// Refuses, with std::invalid_argument, an empty species list ("species must
// not be empty"), a non-positive entry ("species must contain positive atomic
// numbers"), a repeated one ("species must contain unique atomic numbers"),
// then the first atom of the batch whose number is not positive ("atomic
// numbers must be positive") or not in the list ("batch contains an atomic
// number outside calculator species").
void validate_species(const StructureBatchView& batch, const LocalDescriptorParameters& parameters);

// bases[l] is the basis of channel l = 0 .. max_angular, each of
// max_radial + 1 functions of the given radius; `density_width` is the width
// whose terms every basis holds (-1 when none). Never built: -1, -1, 0, no
// bases, -1.
struct LocalRadialBasisSet {
    std::int32_t max_radial = -1;
    std::int32_t max_angular = -1;
    double radius = 0.0;
    std::vector<LocalRadialBasis> bases;
    double density_width = -1.0;

    // Replaces every basis; a failed construction leaves the set never built
    // and propagates the basis's error.
    void rebuild(std::int32_t max_radial, std::int32_t max_angular, double radius);

    // rebuild unless the set already holds these parameters (radius compared
    // exactly).
    void ensure(std::int32_t max_radial, std::int32_t max_angular, double radius);

    // Fills the density-width terms of every basis that lacks them for
    // `width`; nothing when the set already holds them.
    void set_density_width(double width);
};

}  // namespace orbelix::host
