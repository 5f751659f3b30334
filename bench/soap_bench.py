"""SOAP throughput: GTO basis, two species, default sizes (n_max 8, l_max 6,
r_cut 6, sigma 1), on one periodic 1,000-atom cell and on 1,000 small
molecules. Prints rows per second for atom rows ("average" "off") and for
structure rows (the default "inner").

    PYTHONPATH=<build>/python python bench/soap_bench.py [--seconds 5] [--quick]
"""


import numpy as np

from common import Batch, crystal, molecules, seconds_per_call, sizes, timing_options
from orbelix import _cuda


def gto_payload(n_max, l_max, seed=0):
    rng = np.random.default_rng(seed)
    alphas = np.array([[0.5 * (k + 1) ** 0.8 for k in range(n_max)] for _ in range(l_max + 1)])
    betas = rng.normal(size=(l_max + 1, n_max, n_max))
    return {"radial_basis": {"alphas": alphas.ravel(), "betas": betas.ravel()}}


def main():
    quick, seconds = timing_options(__doc__, 5.0)
    atoms, count = sizes(quick)
    config = {"species": [1, 8], "rbf": "gto", "_cuda_payload": gto_payload(8, 6)}
    cases = [(f"{atoms:,}-atom cell", Batch([crystal(atoms)])), (f"{count:,} molecules", Batch(molecules(count)))]
    print(f"{'case':<18}{'average':<9}{'rows':>7}{'rows/s':>12}{'s/call':>10}")
    for label, batch in cases:
        for average in ("off", "inner"):
            backend = _cuda.CudaBackend("SOAP", dict(config, average=average))
            rows = len(batch.numbers) if average == "off" else len(batch.offsets) - 1
            _, per_call = seconds_per_call(backend, batch, seconds)
            per_second = rows / per_call
            backend.close()
            print(f"{label:<18}{average:<9}{rows:>7}{per_second:>12.1f}{per_call:>10.3f}")


if __name__ == "__main__":
    main()
