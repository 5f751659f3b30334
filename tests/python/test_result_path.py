"""The result of a compute call as the caller holds it: arrays that own their
memory and are the caller's alone, the same values however often the memory
of earlier results is reused, and no NaN or infinity ever returned."""

import numpy as np
import pytest

from conftest import RecordingControl, make_batch

WATER = ([8, 1, 1], [[0.0, 0.0, 0.1], [0.76, 0.0, -0.48], [-0.71, 0.12, -0.5]], None, False)
CELL = ([14, 8, 8], [[0.1, 0.2, 0.0], [1.3, 0.9, 0.4], [0.5, 1.9, 1.6]],
        [[2.9, 0.0, 0.0], [0.4, 3.1, 0.0], [-0.3, 0.2, 3.3]], True)
SOAP_PAYLOAD = {"radial_basis": {"alphas": np.linspace(0.5, 2.0, 6), "betas": np.array([np.eye(2)] * 3).ravel()}}
SOAP = {"species": [1, 8, 14], "n_max": 2, "l_max": 2, "r_cut": 3.0, "sigma": 0.5, "average": "off",
        "_cuda_payload": SOAP_PAYLOAD}


def many_waters(count, rng):
    return [(WATER[0], np.asarray(WATER[1]) + rng.uniform(-30, 30, 3), None, False) for _ in range(count)]


# Sizes well above the point where result memory is recycled (8 MiB), and a
# small one.
CASES = [
    ("SoapPowerSpectrum", {"species": [1, 8], "max_radial": 5, "max_angular": 4}, 1500),
    ("SphericalExpansion", {"species": [1, 8], "max_radial": 5, "max_angular": 4}, 40),
    ("SOAP", SOAP, 800),
    ("SphericalExpansionByPair", {"cutoff": 3.0, "max_radial": 4, "max_angular": 3}, 600),
    ("NeighborList", {"cutoff": 4.0}, 5),
]


@pytest.mark.parametrize("name, config, waters", CASES, ids=[c[0] for c in CASES])
def test_results_own_their_memory_and_keep_their_values(module, name, config, waters):
    rng = np.random.default_rng(3)
    batch = make_batch(many_waters(waters, rng) + [CELL])
    backend = module.CudaBackend(name, config)
    try:
        first = backend.compute(batch)
        kept = {key: first[key].copy() for key in ("values", "pair_records") if key in first}
        for key, array in kept.items():
            held = first[key]
            assert held.flags.owndata and held.flags.c_contiguous and held.flags.writeable, key
            assert held.dtype == np.float64 and np.isfinite(held).all(), key
        # A result the caller drops lends its memory to the next one, which
        # must still be written in full; one the caller keeps is never touched.
        for _ in range(3):
            dropped = backend.compute(batch)
            for key in kept:
                np.testing.assert_array_equal(dropped[key], kept[key])
                dropped[key][...] = np.nan
            del dropped
        again = backend.compute(batch)
        for key in kept:
            np.testing.assert_array_equal(first[key], kept[key])
            np.testing.assert_array_equal(again[key], kept[key])
            assert not np.shares_memory(again[key], first[key])
    finally:
        backend.close()
    # Without an open backend, nothing is kept for reuse.
    del first, again
    later = module.CudaBackend(name, config)
    try:
        for key, array in kept.items():
            np.testing.assert_array_equal(later.compute(batch)[key], array)
    finally:
        later.close()


# Results that come out non-finite for inputs no check refuses: two atoms at
# one place give an infinite Coulomb element; an atom at x = -1.7e308 (a
# finite coordinate) gives NaN structure factors in LODE's reciprocal sums.
# Each with a batch whose result is finite.
NONFINITE = [
    ("CoulombMatrix", {"permutation": "none"}, [([1, 1], [[0, 0, 0], [0, 0, 0]], None, False)], [WATER]),
    ("LodeSphericalExpansion", {"species": [1, 8]},
     [([8, 1], [[0, 0, 0], [-1.7e308, 0, 0]], np.eye(3) * 3.3, True)],
     [([8, 1], [[0, 0, 0], [0.96, 0, 0]], np.eye(3) * 3.3, True)]),
]


@pytest.mark.parametrize("name, config, structures, finite", NONFINITE, ids=[c[0] for c in NONFINITE])
def test_non_finite_results_are_refused_without_completion(module, name, config, structures, finite):
    backend = module.CudaBackend(name, config)
    try:
        control = RecordingControl()
        with pytest.raises(RuntimeError, match=f"^CUDA {name} descriptor produced non-finite values$"):
            backend.compute(make_batch(structures), control)
        assert ("mark_completed",) not in control.calls
        # The backend stays usable.
        assert np.isfinite(backend.compute(make_batch(finite))["values"]).all()
    finally:
        backend.close()
