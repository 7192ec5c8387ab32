"""The host `re`'s own parser, opcode constants and table of extra case
folds, where the running Python keeps them: inside the `re` package from
3.11 on, as top-level modules before."""

import sys

if sys.version_info >= (3, 11):
    from re import _constants as constants
    from re import _parser as parser
    from re._casefix import _EXTRA_CASES as extra_cases
else:
    import sre_constants as constants
    import sre_parse as parser
    from sre_compile import _ignorecase_fixes as extra_cases

__all__ = ["constants", "parser", "extra_cases"]
