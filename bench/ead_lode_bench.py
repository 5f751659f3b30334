"""EAD and LodeSphericalExpansion throughput: atom rows per second on one
periodic 1,000-atom cell and on 1,000 small molecules (water; EAD sees them
as isolated molecules, LODE, which needs a cell, in periodic 8 A boxes).

EAD: L 3, three exponents, four centres, Rc 6 (48 features). LODE: species
H and O with the defaults (max_radial 6, max_angular 4, k_cutoff 2.5,
700 features).

    PYTHONPATH=<build>/python python bench/ead_lode_bench.py [--seconds 2] [--quick]
"""


from common import Batch, crystal, molecules, seconds_per_call, sizes, timing_options

from orbelix import _cuda


def main():
    quick, seconds = timing_options(__doc__, 2.0)
    atoms, count = sizes(quick)
    cell, mols = f"{atoms:,}-atom cell", f"{count:,} molecules"
    ead = {"parameters": {"L": 3, "eta": [0.5, 1.0, 2.0], "Rs": [0.0, 1.0, 2.0, 3.0]}, "Rc": 6.0}
    lode = {"species": [1, 8]}
    cases = [
        ("EAD", ead, cell, Batch([crystal(atoms)])),
        ("EAD", ead, mols, Batch(molecules(count))),
        ("LodeSphericalExpansion", lode, cell, Batch([crystal(atoms)])),
        ("LodeSphericalExpansion", lode, mols, Batch(molecules(count, box=8.0))),
    ]
    print(f"{'descriptor':<24}{'case':<18}{'rows':>7}{'rows/s':>12}{'s/call':>10}")
    for name, config, label, batch in cases:
        backend = _cuda.CudaBackend(name, config)
        _, per_call = seconds_per_call(backend, batch, seconds)
        per_second = len(batch.numbers) / per_call
        backend.close()
        print(f"{name:<24}{label:<18}{len(batch.numbers):>7}{per_second:>12.1f}{per_call:>10.3f}", flush=True)


if __name__ == "__main__":
    main()
