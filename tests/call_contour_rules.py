"""The first form of the tool-call normaliser's port rule, whose two blank runs
around an optional separator were ambiguous (it backtracks quadratically on a
long blank run that no port follows); the normaliser holds a form without
that ambiguity. The tests check both give the same substitution; the
benchmark times both.
"""

ORIGINAL_PORT_RULE = r"(<IP>\s*[/:]?\s*)\d{2,5}\b"
