"""Writes the type stub of one extension module (called by the build).

nanobind's stub generator, with these additions. Result records are host
dataclasses whose fields live in ``__annotations__``, which the generator
skips, so a record would show as an empty class. Here a record of the module
is written as a ``@dataclass`` with its fields, their types and whether
each has a default. A documented module function (common/host_class.h) is
an object of a private type in front of a nanobind function: it is written
as that nanobind function, whose signature and doc it shares. Coroutine methods made
in C++ (common/coroutine.h) are objects of a private type that the stub
could not name; they are written as ``async def`` methods, with the
signature the module gives in ``_stub_signature`` (or as taking anything
when it gives none). A module constant is written with the type the module
declares for it in its ``__annotations__``, as a Python module declares
it, when there is one; a declared constant named like ``__version__`` is the
release's metadata and is written without its value, so that a release
changes no reviewed stub. A host class declares the types of its instance
attributes the same way, in its own ``__annotations__``. A private class of
the module that the public surface names (the proxy a function returns) is
written too, so that the stub defines every name it uses.

    stubgen.py <dotted module name> <module dir> <source dir> <output .pyi>

The module is imported under its package name, as the installed package
imports it, so the names it takes from its own ``__name__`` (its classes'
``__module__``, package-relative imports) are the installed ones: the
package comes from <source dir> and the extension itself from <module dir>,
the build tree.
"""

import ast
import dataclasses
import importlib
import os
import re
import sys
import types

from nanobind import stubgen

# Names that record annotations use from modules other than builtins.
_IMPORTED_NAMES = {
    "Any": "typing",
    "Dict": "typing",
    "List": "typing",
    "Optional": "typing",
    "Set": "typing",
    "Tuple": "typing",
    "deque": "collections",
    "defaultdict": "collections",
}
# The type of C++ coroutine functions (common/coroutine.cpp).
_COROUTINE_FUNCTION = "_CoroutineFunction"
# The type of documented module functions (common/host_class.cpp).
_DOCUMENTED_FUNCTION = "_DocumentedFunction"
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z_0-9]*(?:\.[A-Za-z_][A-Za-z_0-9]*)*")


def is_private(name):
    """nanobind's rule: one leading or one trailing underscore."""
    return len(name) > 1 and ((name[0] == "_" and name[1] != "_")
                              or (name[-1] == "_" and name[-2] != "_"))


def declared_names(module):
    return vars(module).get("__annotations__", {})


class RecordStubGen(stubgen.StubGen):
    def __init__(self, module, published=frozenset()):
        super().__init__(module)
        # Private classes of the module that the stub writes all the same.
        self.published = published

    def put(self, value, name=None, parent=None):
        # A module binds None in place of a missing optional library's name
        # and the library's own object (an external import, left out) when
        # it is there: neither belongs to the module's surface, and leaving
        # both out keeps the stub the same whichever libraries the build has.
        if value is None and isinstance(parent, types.ModuleType):
            return
        # A declared constant is written even where nanobind skips its name
        # (it leaves out __version__ as a module's own metadata).
        if name in stubgen.SKIP_LIST and isinstance(parent, types.ModuleType) \
                and name in declared_names(parent):
            self.put_value(value, name, parent)
            return
        if name == "__annotations__" and isinstance(parent, type):
            self.put_attribute_types(value)
            return
        if name in self.published and parent is self.module:
            self.put_published(value, name, parent)
            return
        # Inside a published class, private members stay out as elsewhere.
        if self.include_private and name and is_private(name):
            return
        if type(value).__name__ == _COROUTINE_FUNCTION and name is not None:
            self.put_coroutine_function(value, name, parent)
            return
        if type(value).__name__ == _DOCUMENTED_FUNCTION:
            value = value._implementation
        super().put(value, name, parent)

    def put_coroutine_function(self, fn, name, parent):
        signature = getattr(fn, "_stub_signature", None)
        if signature is None:
            any_ = self.bind("typing", "Any")
            receiver = "self, " if isinstance(parent, type) else ""
            signature = f"({receiver}*args: {any_}, **kwargs: {any_}) -> {any_}"
        header = f"async def {name}{self.simplify_types(signature)}:"
        if fn.__doc__ and self.include_docstrings:
            self.write_ln(header)
            self.depth += 1
            self.put_docstr(fn.__doc__)
            self.depth -= 1
        else:
            self.write_ln(header + " ...")
        self.write("\n")

    def put_published(self, cls, name, parent):
        self.include_private = True
        try:
            super().put(cls, name, parent)
        finally:
            self.include_private = False

    def put_attribute_types(self, annotations):
        for name, annotation in annotations.items():
            if not is_private(name):
                self.write_ln(f"{name}: {self.annotation(annotation)}")
        if annotations:
            self.write("\n")

    def put_value(self, value, name, parent=None, abbrev=True):
        declared = declared_names(parent) if isinstance(parent, types.ModuleType) else {}
        if name not in declared:
            super().put_value(value, name, parent, abbrev)
            return
        if is_release_metadata(name):
            self.write_ln(f"{name}: {self.annotation(declared[name])}\n")
            return
        shown = self.expr_str(value, abbrev) or "..."
        self.write_ln(f"{name}: {self.annotation(declared[name])} = {shown}\n")

    def put_type(self, tp, name):
        if dataclasses.is_dataclass(tp) and tp.__module__ == self.module.__name__ \
                and name == tp.__name__:
            self.put_record(tp)
        else:
            super().put_type(tp, name)

    def put_record(self, tp):
        self.write_ln(f"@{self.bind('dataclasses', 'dataclass')}")
        self.write_ln(f"class {tp.__name__}:")
        self.depth += 1
        if tp.__doc__ and self.include_docstrings:
            self.put_docstr(tp.__doc__)
            self.write("\n")
        fields = dataclasses.fields(tp)
        for field in fields:
            self.write_ln(f"{field.name}: {self.annotation(field.type)}{self.default(field)}")
        if not fields:
            self.write_ln("pass")
        self.write("\n")
        # Methods the module adds to a record; dunders are the dataclass's own.
        field_names = {field.name for field in fields}
        for name, member in tp.__dict__.items():
            if not name.startswith("__") and name not in field_names:
                self.put(member, name, tp)
        self.depth -= 1

    def annotation(self, annotation):
        """The field's annotation, with the imports its names need."""
        text = annotation if isinstance(annotation, str) else self.type_str(annotation)
        for name in _IDENTIFIER.findall(text):
            if name in _IMPORTED_NAMES:
                self.bind(_IMPORTED_NAMES[name], name)
            elif "." in name:
                self.bind(name.rsplit(".", 1)[0])
        return text

    @staticmethod
    def default(field):
        # Only whether there is a default: some defaults depend on which
        # optional libraries are installed.
        if field.default is dataclasses.MISSING and field.default_factory is dataclasses.MISSING:
            return ""
        return " = ..."


def is_release_metadata(name):
    # __all__ is not metadata: type checkers read its value.
    return name.startswith("__") and name.endswith("__") and name != "__all__"


def private_classes(module):
    return {name for name, value in vars(module).items()
            if is_private(name) and isinstance(value, type)
            and value.__module__ == module.__name__}


def names_used(stub_text):
    """Names the stub's code uses; those in its doc texts do not count."""
    return {node.id for node in ast.walk(ast.parse(stub_text)) if isinstance(node, ast.Name)}


def stub_text(module):
    """The module's stub, with every private class that it names written too;
    a written class may name another, so this goes on until none is new."""
    published = frozenset()
    while True:
        generator = RecordStubGen(module, published)
        generator.put(module)
        text = generator.get()
        named = private_classes(module) & names_used(text)
        if named <= published:
            return text
        published |= named


def main(module_name, module_dir, source_dir, output):
    sys.path.insert(0, source_dir)
    package = importlib.import_module(module_name.rpartition(".")[0])
    package.__path__.insert(0, module_dir)
    # Lets a module tell that it is imported for its stub, as nanobind's own
    # generator does.
    os.environ["NB_STUBGEN"] = "1"
    text = stub_text(importlib.import_module(module_name))
    with open(output, "w", encoding="utf-8") as file:
        file.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
