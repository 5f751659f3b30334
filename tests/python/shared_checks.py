"""Checks shared by the descriptor tests: rows against expected ones, the
message of a refusal, the invariance of the rows under rotations, shifts
and permutations and in supercells, and the rule that a payload value is
checked only where it is read."""

import numpy as np
import pytest

from brute_neighbors import rotation, supercell


def assert_close(actual, expected, tol=1e-10):
    """Same shape, and equal within tol times the larger of 1 and the largest
    expected magnitude."""
    assert np.shape(actual) == np.shape(expected)
    scale = max(1.0, float(np.max(np.abs(expected))) if np.size(expected) else 1.0)
    np.testing.assert_allclose(actual, expected, rtol=0, atol=tol * scale)


def assert_refusal(error, exc, message):
    """A refusal of type exc says `message`: a KeyError names the key, a
    conversion error of the binding library (RuntimeError) starts with the
    text, any other error says it exactly."""
    if exc is KeyError:
        assert error.args == (message,)
    elif exc is RuntimeError:
        assert str(error).startswith(message)
    else:
        assert str(error) == message


def check_rotation_and_supercell(compute, config, molecule, cell, seed, reps, **tolerance):
    """Rows of a molecule and a periodic cell (compute(structures, config))
    do not change when both turn by rotation(seed), and the cell's repeat in
    every copy of a supercell of `reps` cells."""
    q = rotation(seed)
    rotated = [(molecule[0], np.asarray(molecule[1]) @ q.T, None, False),
               (cell[0], np.asarray(cell[1]) @ q.T, cell[2] @ q.T, True)]
    base = compute([molecule, cell], config)["values"]
    np.testing.assert_allclose(compute(rotated, config)["values"], base, **tolerance)
    numbers, positions, big = supercell(cell[0], cell[1], cell[2], reps)
    rows = compute([(numbers, positions, big, True)], config)["values"]
    np.testing.assert_allclose(rows, np.tile(base[len(molecule[0]):], (int(np.prod(reps)), 1)), **tolerance)


def check_moved_molecule(run, config, molecule, seed, shift, order, atol=1e-12):
    """Rows of a molecule (run(structures, config)) that a rotation(seed)
    and a shift leave as they are and a permutation of its atoms permutes;
    returns them."""
    z, r = molecule
    base = run([(z, r, None, False)], config)
    np.testing.assert_allclose(run([(z, r @ rotation(seed).T + shift, None, False)], config), base, atol=atol)
    np.testing.assert_allclose(run([(np.array(z)[order], r[order], None, False)], config), base[order], atol=atol)
    return base


def check_moved_structures(rows_of, structures, rng, rel=1e-10):
    """Rows of structures (rows_of(structures); the first one periodic) stay
    within rel of each row's largest magnitude when every structure turns by
    one random rotation, when each is shifted, and, put back in order, when
    the atoms of each are permuted; the first structure's 2 x 1 x 2
    supercell repeats its rows."""
    base = rows_of(structures)
    scale = np.abs(base).max(axis=1, keepdims=True) + 1e-300

    def same(rows):
        assert np.all(np.abs(rows - base) <= rel * scale), np.max(np.abs(rows - base) / scale)

    q = rotation(rng)
    same(rows_of([(z, np.asarray(r) @ q.T, None if c is None else c @ q.T, p) for z, r, c, p in structures]))
    same(rows_of([(z, np.asarray(r) + rng.normal(size=3) * (3 if p else 1), c, p) for z, r, c, p in structures]))
    orders = [rng.permutation(len(z)) for z, *_ in structures]
    permuted = rows_of([(np.asarray(z)[o], np.asarray(r).reshape(-1, 3)[o], c, p)
                        for (z, r, c, p), o in zip(structures, orders)])
    back, start = [], 0
    for o in orders:
        back.extend(start + np.argsort(o))
        start += len(o)
    same(permuted[back])
    z, r, cell, _ = structures[0]
    big = rows_of([supercell(z, r, cell, (2, 1, 2)) + (True,)])
    n = len(z)
    assert np.all(np.abs(big - np.tile(base[:n], (4, 1))) <= rel * np.tile(scale[:n], (4, 1)))


def check_read_and_unread(compute, reference, structures, config, plain, message, expected_config, **tolerance):
    """A changed value the kernel reads is refused with `message` by the
    device and the reference alike; one it never reads (message None) leaves
    the rows of the unchanged configuration `plain`, which the reference
    gives for expected_config."""
    if message is not None:
        with pytest.raises(ValueError) as raised:
            compute(structures, config)
        assert str(raised.value) == message
        with pytest.raises(ValueError, match=f"^{message}$"):
            reference(structures, config)
        return
    out = compute(structures, config)["values"]
    np.testing.assert_array_equal(out, compute(structures, plain)["values"])
    np.testing.assert_allclose(out, reference(structures, expected_config), **tolerance)
