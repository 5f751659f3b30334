"""Names whose family this build does not have yet.

The registry table marks them pending. A pending name raises exactly
RuntimeError "<name> CUDA support is not available in this build yet"
wherever it stops (construction or compute, empty or not), and no other name
ever raises that message: a family that lands switches its rows to computes.
"""

import numpy as np
import pytest

from conftest import make_batch
from registry_table import pending_names, rows

EXTENDED = ["AtomicComposition", "SortedDistances", "SphericalExpansionByPair", "SOAP", "SOAPTurbo", "ACSF", "ACE",
            "LodeSphericalExpansion", "CoulombMatrix", "SineMatrix", "EwaldSumMatrix", "MBTR", "LMBTR",
            "ValleOganov", "EAD", "SO3", "SO4", "SNAP", "LBispectrum", "MTP", "C00PSMLFF"]
LOCAL = ["SphericalExpansion", "SoapRadialSpectrum", "SoapPowerSpectrum"]
MODELS = ["NEP", "VELK4", "VELK4C"]

PENDING = set(pending_names())

CONFIGS = {
    "NEP": {"model_path": "nep.txt"},
    "VELK4": {"_cuda_payload": {"feature_count": 64, "type_numbers": [1, 8]}},
    "VELK4C": {"_cuda_payload": {"feature_count": 8, "type_numbers": [1, 8]}},
}

BATCHES = [
    make_batch([]),
    make_batch([([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], None, False)]),
    make_batch([([1, 8], [[0, 0, 0], [1.0, 1.0, 1.0]], 3.0 * np.eye(3), True)]),
]


def outcomes(module, name):
    """'computed', the not-available message, or another error's text, for
    each probe batch."""
    config = dict(CONFIGS.get(name, {"species": [1, 8]}))
    try:
        backend = module.CudaBackend(name, config)
    except Exception as error:  # noqa: BLE001 - any error is an outcome here
        return [f"{type(error).__name__}: {error}"]
    results = []
    for batch in BATCHES:
        try:
            backend.compute(batch)
            results.append("computed")
        except Exception as error:  # noqa: BLE001
            results.append(f"{type(error).__name__}: {error}")
    backend.close()
    return results


def test_the_name_lists_are_the_served_names():
    assert len(EXTENDED) == 21 and len(set(EXTENDED + LOCAL + MODELS)) == 27
    assert [row.name for row in rows()] == ["NeighborList"] + LOCAL + EXTENDED + MODELS
    assert PENDING <= set(EXTENDED + LOCAL + MODELS)


@pytest.mark.parametrize("name", EXTENDED + LOCAL + MODELS + ["NeighborList"])
def test_each_name_computes_or_is_pending_never_both(module, name):
    message = f"RuntimeError: {name} CUDA support is not available in this build yet"
    seen = outcomes(module, name)
    if name in PENDING:
        assert seen == [message] * len(seen)
    else:
        assert all(" CUDA support is not available in this build yet" not in outcome for outcome in seen)
    if name == "NeighborList":
        assert seen == ["computed"] * len(BATCHES)
