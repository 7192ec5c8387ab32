"""Command-line entry of the document extractor, run in a child interpreter.

The extractor is a compiled module, and the interpreter cannot run a shared
library as a program, so the parent starts this file (found beside the
module) with the path of one document: ``python <this file> <path>``.
"""

import os
import sys


def _package_root() -> str:
    # <root>/velquora_tessaron_selfhost/_engine/analyzers/<this file>
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.dirname(os.path.dirname(os.path.dirname(here)))


if __name__ == "__main__":
    # Import the package this file was installed with, never whatever the
    # working directory or the script's own folder would shadow it with.
    sys.path[0] = _package_root()
    from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest

    status = upload_text_harvest._main(sys.argv)
    sys.stdout.flush()
    sys.stderr.flush()
    # After an exceeded time budget the abandoned extraction worker may still
    # run; a normal exit would wait for it, so leave at once with the result
    # line already written.
    os._exit(status)
