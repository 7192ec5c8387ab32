"""The modules' rules written in plain Python: one file per module, named after it.

Each file follows the rules step by step with the host doing the work (`re`,
hashlib, numpy, the parsing libraries), so it is slow and plainly right. The
module's tests compare the module with it, on generated inputs too, and the
benchmarks in bench/ time the module against it in the same process. Where a
module holds a rewritten form of a pattern that backtracked badly, its first
form is kept here as well: the tests show both find the same, the benchmarks
time both.
"""
