"""Installs the package's build requirements into the running interpreter,
so that pip can build the package there without an isolated environment
(scripts/prepare-venv). Run from the project root.

The requirements are pyproject.toml's, then whatever the build backend asks
for on this machine (cmake and ninja where none is installed), both read
through PyPA's `build`; pip runs only for those not met already, so a second
run installs nothing and asks no package index.
"""

import importlib
import subprocess
import sys


def pip_install(*requirements):
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", *requirements],
                   check=True)


def frontend():
    try:
        return importlib.import_module("build")
    except ModuleNotFoundError:
        pip_install("build")
        return importlib.import_module("build")


def install_missing(build, requirements):
    missing = sorted(requirement for requirement in requirements
                     if any(True for _ in build.check_dependency(requirement)))
    if missing:
        pip_install(*missing)


def main():
    build = frontend()
    builder = build.ProjectBuilder(".")
    install_missing(build, builder.build_system_requires)
    # The backend is asked only once its own requirements are in.
    install_missing(build, builder.get_requires_for_build("wheel"))


if __name__ == "__main__":
    main()
