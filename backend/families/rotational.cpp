// "SO3", "SO4", "SNAP" and "LBispectrum".
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/rotational/rotational.h"
#include "descriptors/rotational/rotational_cache.h"

namespace orbelix::cuda::families::rotational {

namespace {

// The parameters of a name, read in a fixed order (which decides which cast
// error surfaces first); nothing is checked here.
RotationalParams read_rotational_params(std::int32_t kind, const py::dict& config) {
    RotationalParams params;
    params.kind = kind;
    // SO3 reads nmax and leaves rfac0 at its default member value. SO4 fixes nmax at 1 with rfac0
    // defaulting to 1.0. Every other kind fixes nmax at 1 with rfac0 defaulting to 0.99363.
    switch (params.kind) {
        case kRotationalSO3:
            params.nmax = read_int(config, "nmax", 3);
            break;
        case kRotationalSO4:
            params.nmax = 1;
            params.rfac0 = read_double(config, "rfac0", 1.0);
            break;
        default:
            params.nmax = 1;
            params.rfac0 = read_double(config, "rfac0", 0.99363);
            break;
    }
    // These keys are read for every kind, even those whose layout may not use them.
    params.lmax = read_int(config, "lmax", 3);
    params.twojmax = read_int(config, "twojmax", 3);
    params.diagonal = read_int(config, "diagonal", 3);
    params.rcut = read_double(config, "rcut", 3.5);
    params.alpha = read_double(config, "alpha", 2.0);
    params.rmin0 = read_double(config, "rmin0", 0.0);
    params.rcutfac = read_double(config, "rcutfac", 1.0);
    params.weight_on = read_bool(config, "weight_on", false);
    params.normalize_U = read_bool(config, "normalize_U", false);
    return params;
}

// One value per atom from a per-element mapping.
std::vector<double> per_atom(const StructureBatchView& view, const std::vector<std::int32_t>& species,
                             const std::vector<double>& per_species) {
    // per_species is parallel to species, and the lookup relies on species being sorted and
    // holding every atom's number. For example, with species {1, 8}, an oxygen atom resolves to
    // index 1.
    std::vector<double> values(static_cast<std::size_t>(view.n_atoms));
    for (std::int64_t atom = 0; atom < view.n_atoms; ++atom) {
        const auto found = std::lower_bound(species.begin(), species.end(), view.numbers[atom]);
        values[static_cast<std::size_t>(atom)] = per_species[static_cast<std::size_t>(found - species.begin())];
    }
    return values;
}

// Everything the driver needs, read and checked before any device work.
RotationalSetup read_setup(std::int32_t kind, const ComputeCall& call) {
    const std::string& name = call.name;
    const py::dict& config = call.config;
    const std::vector<std::int32_t> species = batch_species(call.view);
    // An empty batch is refused before any configuration key is read.
    if (species.empty()) {
        throw std::invalid_argument(name + " requires at least one atom");
    }
    RotationalSetup setup;
    setup.name = name;
    setup.params = read_rotational_params(kind, config);
    const RotationalParams& p = setup.params;
    check_rotational_params(name, p);
    setup.feature_count = rotational_feature_count(p);
    // The computed count is the default, so a configured count is only accepted if it equals the
    // computed one. For example, a configured 10 against a computed 12 is a mismatch.
    const std::int64_t count = read_feature_count(config, setup.feature_count);
    if (count < 1) {
        throw std::invalid_argument(name + " has no CUDA feature layout");
    }
    if (count != setup.feature_count) {
        throw std::invalid_argument(name + " CUDA feature count mismatch");
    }
    std::vector<double> weights;
    // Weights apply only to SNAP and LBispectrum. An absent or None mapping leaves the vector
    // empty, and no per-atom weights are set.
    if (p.kind == kRotationalSNAP || p.kind == kRotationalLBispectrum) {
        const py::object value = lookup_key(config, "weights");
        if (!value.is_none()) {
            weights = read_species_weights(value, species, 1.0);
        }
    }
    std::vector<double> radii;
    if (p.kind == kRotationalLBispectrum) {
        const py::object value = lookup_key(config, "element_radii");
        if (!value.is_none()) {
            // Missing elements default to half of rcut; with the default rcut of 3.5, that is
            // 1.75.
            radii = read_species_weights(value, species, p.rcut / 2.0);
        }
    }
    // Per-element values are checked before they are expanded to one value per atom.
    check_rotational_element_values(name, p, weights, radii);
    if (!weights.empty()) {
        setup.weights = per_atom(call.view, species, weights);
    }
    setup.graph_cutoff = p.rcut;
    // The graph cutoff is twice the largest radius times rcutfac. With every radius at its default
    // of 1.75 and rcutfac 1.0, this gives 3.5, equal to rcut.
    if (!radii.empty()) {
        setup.radii = per_atom(call.view, species, radii);
        // A cutoff that is not positive or not finite is the graph builder's
        // to refuse.
        setup.graph_cutoff = 2.0 * *std::max_element(setup.radii.begin(), setup.radii.end()) * p.rcutfac;
    }
    return setup;
}

}  // namespace

// "SO4", "SNAP" and "LBispectrum" own their coupling-table cache from
// construction on (empty until the first compute fills it); "SO3" has none.
std::unique_ptr<Descriptor> make(std::int32_t variant, const std::string& /*name*/, const py::dict& config) {
    // The lambda owns the cache, so the same coupling tables are reused across every compute call
    // of this descriptor.
    auto cache = variant == kRotationalSO3 ? nullptr : std::make_unique<RotationalCache>();
    return make_extended(config, [variant, cache = std::move(cache)](ComputeCall& call) {
        // The setup is read and checked on each call, before the device is obtained.
        const RotationalSetup setup = read_setup(variant, call);
        DeviceCall device = call.device();
        return compute_rotational(device, setup, cache.get());
    });
}

}  // namespace orbelix::cuda::families::rotational
