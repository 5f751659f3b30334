"""SNAP and SO3 throughput: atom rows per second on one periodic 1,000-atom
cell (H and O, density 0.1 per cubic A).

SNAP: J = 8 (lmax 4, 55 features), rcut 4.5, the default rfac0. SO3: nmax 4,
lmax 4 (50 features), rcut 4.5, alpha 1.0; and the largest orders (nmax 8,
lmax 8, 324 features).

    PYTHONPATH=<build>/python python bench/rotational_bench.py [--seconds 2] [--quick]
"""


from common import Batch, crystal, seconds_per_call, sizes, timing_options

from orbelix import _cuda


def main():
    quick, seconds = timing_options(__doc__, 2.0)
    cell = Batch([crystal(sizes(quick)[0])])
    cases = [
        ("SNAP", {"lmax": 4, "rcut": 4.5}, "J 8"),
        ("SO3", {"nmax": 4, "lmax": 4, "rcut": 4.5, "alpha": 1.0}, "nmax 4, lmax 4"),
        ("SO3", {"nmax": 8, "lmax": 8, "rcut": 4.5, "alpha": 1.0}, "nmax 8, lmax 8"),
    ]
    print(f"{'descriptor':<12}{'orders':<16}{'rows':>7}{'features':>10}{'rows/s':>12}{'s/call':>10}")
    for name, config, label in cases:
        backend = _cuda.CudaBackend(name, config)
        result, per_call = seconds_per_call(backend, cell, seconds)
        backend.close()
        rows, features = result["values"].shape
        print(f"{name:<12}{label:<16}{rows:>7}{features:>10}{rows / per_call:>12.1f}{per_call:>10.3f}", flush=True)


if __name__ == "__main__":
    main()
