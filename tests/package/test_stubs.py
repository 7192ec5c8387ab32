"""The Python surface of the extension modules, as their type stubs show it.

The build writes a stub beside every module (scripts/stubgen.py); stubs/
keeps the reviewed copy of each. A stub that differs from its reference
means the module's surface changed: when the change is meant, regenerate
the reference with scripts/update-stubs and commit it with the change.
"""

import ast
import builtins
import difflib
import importlib
import importlib.machinery
import importlib.util
import types
from pathlib import Path

import pytest

import velquora_tessaron_selfhost

REFERENCE_ROOT = Path(__file__).resolve().parents[2] / "stubs"
PACKAGE = velquora_tessaron_selfhost.__name__
TEST_ONLY_MODULES = {f"{PACKAGE}._engine._vq_common_probe"}


def reference_modules():
    return sorted(
        ".".join(path.relative_to(REFERENCE_ROOT).with_suffix("").parts)
        for path in REFERENCE_ROOT.rglob("*.pyi")
    )


def reference_stub(module_name):
    return REFERENCE_ROOT.joinpath(*module_name.split(".")).with_suffix(".pyi")


def built_module(module_name):
    if importlib.util.find_spec(module_name) is None:
        pytest.skip(f"{module_name} is not built")
    return importlib.import_module(module_name)


def built_stub(module):
    return Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[-1] + ".pyi")


def stub_names(stub_text):
    """Dotted names a stub declares: module members and class members."""
    names = set()

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                names.add(prefix + node.name)
                visit(node.body, prefix + node.name + ".")
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                names.add(prefix + node.name)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                names.add(prefix + node.target.id)
            elif isinstance(node, ast.Assign):
                names.update(prefix + t.id for t in node.targets if isinstance(t, ast.Name))
            elif isinstance(node, ast.ImportFrom):
                names.update(prefix + (a.asname or a.name) for a in node.names)

    visit(ast.parse(stub_text).body, "")
    return names


def stub_differences(reference, generated):
    """Empty when both stubs agree; else the names each lacks and a diff."""
    if reference == generated:
        return ""
    removed = sorted(stub_names(reference) - stub_names(generated))
    added = sorted(stub_names(generated) - stub_names(reference))
    diff = difflib.unified_diff(reference.splitlines(), generated.splitlines(),
                                "reference", "generated", lineterm="")
    return (f"removed names: {removed}\nadded names: {added}\n" + "\n".join(diff))


@pytest.mark.parametrize("module_name", reference_modules())
def test_generated_stub_matches_reference(module_name):
    module = built_module(module_name)
    stub = built_stub(module)
    assert stub.is_file(), f"the build wrote no stub for {module_name} at {stub}"
    differences = stub_differences(reference_stub(module_name).read_text(encoding="utf-8"),
                                   stub.read_text(encoding="utf-8"))
    assert not differences, (
        f"{module_name}: the Python surface changed; if that is intended, run "
        f"scripts/update-stubs and commit the reference.\n{differences}")


def test_every_shipped_module_has_a_reference():
    references = set(reference_modules())
    package_dir = Path(velquora_tessaron_selfhost.__file__).parent
    unreviewed = set()
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        for path in package_dir.rglob("*" + suffix):
            folder = path.parent.relative_to(package_dir.parent).parts
            name = ".".join(folder + (path.name.split(".")[0],))
            if name not in references and name not in TEST_ONLY_MODULES:
                unreviewed.add(name)
    assert not unreviewed, f"modules without a reference stub in stubs/: {sorted(unreviewed)}"


def defined_elsewhere(value, module):
    """A module, a class or function that another module defines, or the None
    a module binds in place of a missing optional library."""
    if value is None or isinstance(value, types.ModuleType):
        return True
    if isinstance(value, type) or callable(value):
        return getattr(value, "__module__", module.__name__) != module.__name__
    return False


def public_members(module):
    """Dotted public names of the module, and of the classes it defines."""
    names = set()
    for name, value in vars(module).items():
        if name.startswith("_") or defined_elsewhere(value, module):
            continue
        names.add(name)
        if isinstance(value, type) and value.__module__ == module.__name__:
            names.update(f"{name}.{member}" for member in vars(value)
                         if not member.startswith("_"))
    return names


@pytest.mark.parametrize("module_name", reference_modules())
def test_stub_declares_every_public_member(module_name):
    module = built_module(module_name)
    missing = public_members(module) - stub_names(built_stub(module).read_text(encoding="utf-8"))
    assert not missing, f"{module_name}: public names the stub leaves out: {sorted(missing)}"


def undefined_names(stub_text):
    """Names a stub uses that it neither defines nor imports."""
    tree = ast.parse(stub_text)
    known = set(dir(builtins))
    for node in ast.walk(tree):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            known.add(node.name)
        elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            known.add(node.id)
        elif isinstance(node, ast.arg):
            known.add(node.arg)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            known.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
    used = {node.id for node in ast.walk(tree)
            if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load)}
    return used - known


@pytest.mark.parametrize("module_name", reference_modules())
def test_reference_stub_names_only_what_it_defines_or_imports(module_name):
    stub_text = reference_stub(module_name).read_text(encoding="utf-8")
    assert undefined_names(stub_text) == set()


def test_a_name_from_nowhere_is_found():
    assert undefined_names("class A:\n    run: _Hidden = ...\n") == {"_Hidden"}


def declared_coroutine_methods():
    """(class, method) of every C++ coroutine method that gives its stub signature."""
    found = []
    for module_name in reference_modules():
        if importlib.util.find_spec(module_name) is None:
            continue
        module = importlib.import_module(module_name)
        for cls in vars(module).values():
            if isinstance(cls, type) and cls.__module__ == module_name:
                found += [pytest.param(cls, method, id=method.__qualname__)
                          for method in vars(cls).values()
                          if getattr(method, "_stub_signature", None)]
    return found


@pytest.mark.parametrize("cls, method", declared_coroutine_methods())
def test_coroutine_method_takes_the_keywords_its_stub_declares(cls, method):
    # Arguments are bound when the method is called, before the coroutine runs.
    parameters = ast.parse(f"def f{method._stub_signature}: ...").body[0].args
    declared = {p.arg: None for p in parameters.args[1:] + parameters.kwonlyargs}
    instance = cls.__new__(cls)
    method(instance, **declared).close()
    if parameters.kwarg is None:
        with pytest.raises(TypeError, match="unexpected keyword argument 'undeclared'"):
            method(instance, **declared, undeclared=None)


STUB_FIXTURE = '''\
from dataclasses import dataclass

@dataclass
class ScanResult:
    verdict: str
    score: float = 0.0

class Scanner:
    def scan(self, text: str) -> ScanResult: ...

def load(path: str) -> Scanner: ...
'''


@pytest.mark.parametrize("edit, removed, added", [
    (("def load", "def open_scanner"), ["load"], ["open_scanner"]),
    (("    score: float = 0.0\n", ""), ["ScanResult.score"], []),
    (("class Scanner", "class TextScanner"), ["Scanner", "Scanner.scan"],
     ["TextScanner", "TextScanner.scan"]),
])
def test_differences_name_a_removed_or_renamed_member(edit, removed, added):
    generated = STUB_FIXTURE.replace(*edit)
    differences = stub_differences(STUB_FIXTURE, generated)
    assert f"removed names: {removed}" in differences
    assert f"added names: {added}" in differences
    assert stub_differences(STUB_FIXTURE, STUB_FIXTURE) == ""


def test_type_only_changes_show_as_differences():
    generated = STUB_FIXTURE.replace("text: str", "text: object")
    assert "+    def scan(self, text: object) -> ScanResult: ..." in stub_differences(
        STUB_FIXTURE, generated)
