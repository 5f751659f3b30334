"""ACSF and MBTR throughput on one periodic 1,000-atom cell and on 1,000 small
molecules (two species). Prints rows per second: atom rows for ACSF and
LMBTR, structure rows for MBTR, with two-body (k2, distances) and three-body
(k3, angles) terms.

    PYTHONPATH=<build>/python python bench/acsf_mbtr_bench.py [--seconds 3] [--quick]
"""


from common import Batch, crystal, molecules, seconds_per_call, sizes, timing_options
from orbelix import _cuda


ACSF = {"species": [1, 8], "r_cut": 6.0,
        "g2_params": {"eta": [0.05, 0.2, 0.8, 2.0], "rs": [0.0, 2.0]},
        "g3_params": [1.0, 2.0],
        "g4_params": {"eta": [0.005, 0.05], "zeta": [1.0, 4.0], "lambda": [1.0, -1.0]},
        "g5_params": [[0.01, 1.0, 1.0], [0.01, 2.0, -1.0]]}
K2 = {"species": [1, 8], "geometry": {"function": "distance"},
      "grid": {"min": 0.0, "max": 6.0, "n": 100, "sigma": 0.1},
      "weighting": {"function": "smooth_cutoff", "r_cut": 6.0}, "normalization": "l2"}
K3 = {"species": [1, 8], "geometry": {"function": "angle"},
      "grid": {"min": 0.0, "max": 180.0, "n": 100, "sigma": 2.0},
      "weighting": {"function": "smooth_cutoff", "r_cut": 4.0}, "normalization": "l2"}
CASES = [("ACSF", "ACSF", ACSF), ("MBTR k2", "MBTR", K2), ("MBTR k3", "MBTR", K3),
         ("LMBTR k2", "LMBTR", K2), ("LMBTR k3", "LMBTR", K3)]


def main():
    quick, seconds = timing_options(__doc__, 3.0)
    atoms, count = sizes(quick)
    batches = [(f"{atoms:,}-atom cell", Batch([crystal(atoms)])), (f"{count:,} molecules", Batch(molecules(count)))]
    print(f"{'case':<18}{'descriptor':<11}{'rows':>7}{'features':>10}{'rows/s':>12}{'s/call':>10}")
    for label, batch in batches:
        for title, name, config in CASES:
            backend = _cuda.CudaBackend(name, config)
            result, per_call = seconds_per_call(backend, batch, seconds)
            rows = result["values"].shape[0]
            per_second = rows / per_call
            features = backend.feature_count
            backend.close()
            print(f"{label:<18}{title:<11}{rows:>7}{features:>10}{per_second:>12.1f}{per_call:>10.3f}")


if __name__ == "__main__":
    main()
