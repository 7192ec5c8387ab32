"""The package's metadata: its version, written once in pyproject.toml, and
what an installed copy tells pip and indexes about itself."""

import importlib.metadata
from pathlib import Path

import pytest

import velquora_tessaron_selfhost
from velquora_tessaron_selfhost._engine import versions

DISTRIBUTION = "velquora-tessaron-selfhost"
PROJECT_FILE = Path(__file__).resolve().parents[2] / "pyproject.toml"

# The optional libraries that each kind of input's analyzer uses.
EXTRAS_BY_INPUT = {
    "html": {"beautifulsoup4", "lxml"},
    "images": {"Pillow", "scipy"},
    "documents": {"pypdf", "defusedxml", "striprtf"},
    "language": {"langdetect"},
}


def test_the_built_version_is_the_projects():
    tomllib = pytest.importorskip("tomllib")
    project = tomllib.loads(PROJECT_FILE.read_text(encoding="utf-8"))["project"]
    assert versions.__version__ == project["version"]


@pytest.fixture
def installed():
    """The metadata of the installed distribution, when it is the package
    these tests import (not a build in src/ that PYTHONPATH puts first)."""
    try:
        distribution = importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package is not installed")
    package_file = Path(distribution.locate_file("velquora_tessaron_selfhost/__init__.py"))
    if package_file.resolve() != Path(velquora_tessaron_selfhost.__file__).resolve():
        pytest.skip("these tests import the package from another place than its installation")
    return distribution.metadata


def test_installed_version_pythons_and_system(installed):
    assert installed["Version"] == versions.__version__
    assert installed["Requires-Python"] == ">=3.10"
    classifiers = installed.get_all("Classifier")
    pythons = {c.rpartition(" :: ")[2] for c in classifiers
               if c.startswith("Programming Language :: Python :: 3.")}
    assert pythons == {"3.10", "3.11", "3.12", "3.13"}
    assert "Operating System :: POSIX :: Linux" in classifiers


def extra_libraries(metadata, extra):
    """The libraries that installing the extra brings, through the package's
    own extras that it names."""
    requirements = pytest.importorskip("packaging.requirements")
    libraries = set()
    for line in metadata.get_all("Requires-Dist"):
        requirement = requirements.Requirement(line)
        if requirement.marker is None or not requirement.marker.evaluate({"extra": extra}):
            continue
        if requirement.name == DISTRIBUTION:
            for inner in requirement.extras:
                libraries |= extra_libraries(metadata, inner)
        else:
            libraries.add(requirement.name)
    return libraries


def test_one_extra_per_kind_of_input_and_full_is_their_union(installed):
    for kind, libraries in EXTRAS_BY_INPUT.items():
        assert extra_libraries(installed, kind) == libraries, kind
    assert extra_libraries(installed, "full") == set().union(*EXTRAS_BY_INPUT.values())
