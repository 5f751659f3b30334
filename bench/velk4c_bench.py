"""VELK4C throughput: atoms per second on one periodic 1,000-atom cell and on
1,000 small molecules (water), with a seeded payload of a mid-sized network
(types H and O, lmax 3, 16 channels, 8 radial functions, 4 radial modes,
radial and pair hidden widths 16 and 8, rcut 5, probe ranks 2, every
triangle triple).

    PYTHONPATH=<build>/python python bench/velk4c_bench.py [--seconds 2] [--quick]
"""

import os
import sys

from common import Batch, crystal, molecules, seconds_per_call, sizes, timing_options

from orbelix import _cuda

# The payload fabricator of the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "python"))
import ref_velk4c  # noqa: E402


def main():
    quick, seconds = timing_options(__doc__, 2.0)
    atoms, count = sizes(quick)
    payload = ref_velk4c.make_velk4c_payload(1, 3, type_numbers=(1, 8), channels=16, n_radial=8, radial_modes=4,
                                             radial_hidden=16, pair_hidden=8, rcut=5.0)
    config = ref_velk4c.make_velk4c_config(payload)
    cases = [
        (f"{atoms:,}-atom cell", Batch([crystal(atoms)])),
        (f"{count:,} molecules", Batch(molecules(count))),
    ]
    print(f"features per atom: {payload['feature_count']}")
    print(f"{'case':<18}{'atoms':>7}{'atoms/s':>12}{'s/call':>10}")
    for label, batch in cases:
        backend = _cuda.CudaBackend("VELK4C", config)
        _, per_call = seconds_per_call(backend, batch, seconds)
        backend.close()
        atoms = len(batch.numbers)
        print(f"{label:<18}{atoms:>7}{atoms / per_call:>12.1f}{per_call:>10.3f}", flush=True)


if __name__ == "__main__":
    main()
