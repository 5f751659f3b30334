/*
 * Validates a calculator's species list against a batch's atomic numbers. It also keeps one radial
 * basis per angular channel, rebuilt only when max_radial, max_angular or the radius change. The
 * density-width terms are filled in a separate step and the set records the width they were filled
 * for. Call ensure or rebuild before set_density_width: a rebuild resets the recorded width to -1,
 * so the next set_density_width refills every new basis even for an unchanged width.
 */
#include "host/local_support.h"

#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace orbelix::host {

void validate_species(const StructureBatchView& batch, const LocalDescriptorParameters& parameters) {
    const std::vector<std::int32_t>& species = parameters.species;
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    for (std::size_t k = 0; k < species.size(); ++k) {
        if (species[k] <= 0) {
            throw std::invalid_argument("species must contain positive atomic numbers");
        }
        // Compares each entry with every earlier one, so the first repeat in list order is the one
        // refused, before any atom is checked.
        for (std::size_t before = 0; before < k; ++before) {
            if (species[before] == species[k]) {
                throw std::invalid_argument("species must contain unique atomic numbers");
            }
        }
    }
    // The batch check runs only after the list itself has passed, so list errors take precedence
    // over atom errors.
    const std::unordered_set<std::int32_t> known(species.begin(), species.end());
    for (std::int64_t atom = 0; atom < batch.n_atoms; ++atom) {
        const std::int32_t number = batch.numbers[atom];
        if (number <= 0) {
            throw std::invalid_argument("atomic numbers must be positive");
        }
        if (known.count(number) == 0) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
    }
}

void LocalRadialBasisSet::rebuild(std::int32_t max_radial_, std::int32_t max_angular_, double radius_) {
    max_radial = max_radial_;
    max_angular = max_angular_;
    radius = radius_;
    // The new bases hold no width terms yet; -1 forces the next set_density_width to fill them.
    density_width = -1.0;
    bases.clear();
    // A negative max_angular leaves the parameters recorded but no bases, so ensure with the same
    // values does nothing.
    if (max_angular < 0) {
        return;
    }
    try {
        // Refused before max_radial + 1 is formed, since that sum would overflow int32.
        if (max_radial >= std::numeric_limits<std::int32_t>::max()) {
            throw std::length_error("local descriptor radial basis is too large");
        }
        bases.reserve(static_cast<std::size_t>(max_angular) + 1);
        for (std::int32_t l = 0; l <= max_angular; ++l) {
            bases.emplace_back(max_radial + 1, l, radius);
        }
    } catch (...) {
        *this = LocalRadialBasisSet{};
        throw;
    }
}

void LocalRadialBasisSet::ensure(std::int32_t max_radial_, std::int32_t max_angular_, double radius_) {
    if (max_radial != max_radial_ || max_angular != max_angular_ || radius != radius_) {
        rebuild(max_radial_, max_angular_, radius_);
    }
}

void LocalRadialBasisSet::set_density_width(double width) {
    if (width == density_width) {
        return;
    }
    for (LocalRadialBasis& basis : bases) {
        // The basis refills its terms unless it holds them for this width.
        basis.set_density_width(width);
    }
    // Recorded only after every basis accepted the width; if one throws, the old value stays and
    // the next call retries all of them.
    density_width = width;
}

}  // namespace orbelix::host
