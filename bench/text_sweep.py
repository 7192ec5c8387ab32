"""The size sweep that the benchmarks of text analysers print, and the real
text they feed it."""

import functools
import pathlib

SIZES = (1_000, 10_000, 100_000)
LICENCES = pathlib.Path("/usr/share/common-licenses")


@functools.cache
def _licences():
    return "\n".join(path.read_text(errors="replace") for path in sorted(LICENCES.iterdir()) if path.is_file())


def licence_text(size):
    """Licence texts shipped with the system: long, ordinary English prose nobody here wrote."""
    corpus = _licences()
    return (corpus * (size // max(len(corpus), 1) + 1))[:size]


def print_size_sweep(inputs, measure):
    """For each (label, make) of `inputs` and each size, measure(make(size))
    gives the native and the plain milliseconds; prints both, plain as a ratio
    of native, and native as a ratio of the same input at 1 KB."""
    print(f"{'input':<10}{'size':>8}{'ms':>10}{'plain ms':>10}{'ratio':>8}{'vs 1 KB':>9}")
    for label, make in inputs:
        first = None
        for size in SIZES:
            native, plain = measure(make(size))
            first = first or native
            print(f"{label:<10}{size:>8}{native:>10.3f}{plain:>10.2f}{plain / native:>7.1f}x{native / first:>8.1f}x")
