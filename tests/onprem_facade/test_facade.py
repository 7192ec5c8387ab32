"""The self-hosted facade: start, forwarding, guard, shutdown and module loading."""

import asyncio
import inspect
import io
import re
import stat
import sys
import tempfile
import zipfile
from pathlib import Path

import pytest

from velquora_tessaron_selfhost._engine import analyzers as analyzer_package
from velquora_tessaron_selfhost._engine import tessaron
from velquora_tessaron_selfhost.sdk import runtime_kit_stage as stage
from velquora_tessaron_selfhost.sdk.onprem_facade import SelfHostedTessaron, _load_analyzer

from reference import onprem_facade as plain

GUARD = re.escape("SelfHostedTessaron.initialize() must be called first")
ANY_SHAPE = ["analyze_html", "analyze_audio", "scan_tool_call", "scan_tool_output",
             "scan_execution_plan"]
OPERATIONS = ["analyze", "analyze_response", *ANY_SHAPE]


class RecordingEngine:
    """Answers every operation with what it received, as a tuple."""

    instances = []

    def __init__(self, config=None):
        self.config = config
        self.started = 0
        RecordingEngine.instances.append(self)

    async def initialize(self):
        self.started += 1

    def __getattr__(self, operation):
        if operation not in OPERATIONS:
            raise AttributeError(operation)

        async def record(*args, **kwargs):
            await asyncio.sleep(0)
            return (operation, args, kwargs)

        return record


@pytest.fixture(autouse=True)
def isolated(monkeypatch, staged, empty_locator):
    """A recording engine, no public models, and no directory left behind."""
    RecordingEngine.instances = []
    monkeypatch.setattr(tessaron, "Tessaron", RecordingEngine)


def started(**kwargs) -> SelfHostedTessaron:
    facade = SelfHostedTessaron(**kwargs)
    asyncio.run(facade.initialize())
    return facade


def test_construction_sets_the_fields_in_order_and_loads_nothing(tmp_path):
    facade = SelfHostedTessaron(public_models_dir=str(tmp_path))
    assert list(vars(facade)) == ["_public_models_dir", "_assets_dir", "_engine", "_iam_validator"]
    assert vars(facade) == {"_public_models_dir": str(tmp_path), "_assets_dir": None,
                            "_engine": None, "_iam_validator": None}
    assert SelfHostedTessaron.__bases__ == (object,)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_guard_before_initialize(operation):
    facade = SelfHostedTessaron()
    with pytest.raises(RuntimeError, match=f"^{GUARD}$"):
        asyncio.run(getattr(facade, operation)(text="t") if operation == "analyze"
                    else getattr(facade, operation)(x=1))
    with pytest.raises(RuntimeError, match=GUARD):
        facade._require_engine()


def test_operations_are_coroutine_functions():
    for name in ["initialize", *OPERATIONS]:
        assert inspect.iscoroutinefunction(getattr(SelfHostedTessaron, name)), name
        assert inspect.iscoroutinefunction(getattr(SelfHostedTessaron(), name)), name
    assert not inspect.iscoroutinefunction(SelfHostedTessaron.shutdown)


@pytest.mark.parametrize(
    "operation, args, kwargs, message",
    [
        ("analyze", (), {}, r"missing 1 required positional argument: 'text'"),
        ("analyze", ("a", "b"), {}, r"takes 2 positional arguments but 3 were given"),
        ("analyze", ("a",), {"text": "b"}, r"got multiple values for argument 'text'"),
        ("analyze_response", ("r",), {}, r"takes 1 positional argument but 2 were given"),
        ("initialize", (1,), {}, r"takes 1 positional argument but 2 were given"),
        ("initialize", (), {"force": True}, r"got an unexpected keyword argument 'force'"),
        ("initialize", (), {"\udcff": 1}, "got an unexpected keyword argument '\udcff'"),
        ("scan_documents", (), {"\udcff": 1}, "got an unexpected keyword argument '\udcff'"),
    ],
)
def test_wrong_call_shapes_raise_at_call_time(operation, args, kwargs, message):
    facade = SelfHostedTessaron()  # not started: the shape error must come first
    with pytest.raises(TypeError, match=message):
        getattr(facade, operation)(*args, **kwargs)


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        SelfHostedTessaron("/models")
    with pytest.raises(TypeError):
        SelfHostedTessaron(models="/models")


@pytest.mark.parametrize(
    "operation, args, kwargs, received",
    [
        ("analyze", ("hi",), {"context": {"session_id": "s"}, "images": [b"i"]},
         (("hi",), {"context": {"session_id": "s"}, "images": [b"i"]})),
        ("analyze", (), {"text": "hi", "context": {}}, (("hi",), {"context": {}})),
        ("analyze_response", (), {"response": "r", "context": None},
         ((), {"response": "r", "context": None})),
        *[(name, (1, "two", None), {"k": [3]}, ((1, "two", None), {"k": [3]}))
          for name in ANY_SHAPE],
        ("scan_tool_call", (), {}, ((), {})),
    ],
)
def test_forwarding_passes_arguments_and_returns_the_result_unchanged(operation, args, kwargs,
                                                                      received):
    facade = started()
    result = asyncio.run(getattr(facade, operation)(*args, **kwargs))
    assert result == (operation, *received)


def test_the_engines_own_result_object_comes_back():
    facade = started()
    answer = ("verdict", ["tuple", "result"])

    async def answer_with(*args, **kwargs):
        return answer

    facade._engine.analyze_html = answer_with
    assert asyncio.run(facade.analyze_html("<p>")) is answer


def test_engine_errors_reach_the_caller_unchanged():
    facade = started()
    error = KeyError("engine failure")

    async def failing(*args, **kwargs):
        await asyncio.sleep(0)
        raise error

    facade._engine.scan_tool_output = failing
    with pytest.raises(KeyError) as caught:
        asyncio.run(facade.scan_tool_output("out"))
    assert caught.value is error

    facade._engine.analyze = lambda *a, **k: "not awaitable"
    with pytest.raises(TypeError, match="await"):
        asyncio.run(facade.analyze("x"))
    facade._engine = object()
    with pytest.raises(AttributeError):
        asyncio.run(facade.analyze_audio(b""))


def test_cancellation_reaches_the_engine_coroutine(cancel_while_waiting, until_cancelled):
    facade = started()
    seen = []
    facade._engine.scan_execution_plan = until_cancelled(seen)
    cancel_while_waiting(facade.scan_execution_plan({"nodes": []}))
    assert seen == ["cancelled"]


def test_initialize_stages_a_private_directory_and_starts_the_engine(tmp_path):
    public = tmp_path / "public"
    (public / "multilingual-tokenizer").mkdir(parents=True)
    (public / "vocab.json").write_text("{}")
    facade = started(public_models_dir=public)
    assets = facade._assets_dir
    engine = facade._engine
    assert isinstance(assets, Path) and str(assets) in stage._ephemeral_dirs
    assert assets.parent == Path(tempfile.gettempdir()) and assets.name.startswith("vtsh_assets_")
    assert stat.S_IMODE(assets.stat().st_mode) == 0o700
    assert sorted(p.name for p in assets.iterdir()) == ["data", "models"]
    assert {"vocab.json", "multilingual-tokenizer"} <= {p.name for p in (assets / "models").iterdir()}
    assert any((assets / "data").iterdir())
    assert isinstance(engine.config, tessaron.TessaronConfig)
    assert engine.config.assets_dir == str(assets) and engine.config.api_key
    assert engine.started == 1


def test_shutdown_removes_the_directory_once_and_forgets_the_engine():
    SelfHostedTessaron().shutdown()  # before initialize: nothing to do
    facade = started()
    assets, engine = facade._assets_dir, facade._engine
    assert asyncio.run(facade.analyze("running")) == ("analyze", ("running",), {})
    assert facade.shutdown() is None
    assert not assets.exists() and str(assets) not in stage._ephemeral_dirs
    assert facade._assets_dir is None and facade._engine is None
    facade.shutdown()
    # The engine's files are gone with the directory: it no longer answers.
    for operation in OPERATIONS:
        with pytest.raises(RuntimeError, match=f"^{GUARD}$"):
            asyncio.run(getattr(facade, operation)(text="t") if operation == "analyze"
                        else getattr(facade, operation)())
    assert engine.started == 1

    asyncio.run(facade.initialize())  # a new start serves again
    assert facade._engine is not engine and facade._assets_dir.is_dir()
    assert asyncio.run(facade.analyze("again")) == ("analyze", ("again",), {})


def test_a_failed_staging_leaves_no_directory_and_no_engine(made_dirs):
    before = list(stage._ephemeral_dirs)
    facade = SelfHostedTessaron(public_models_dir=42)  # not a path
    with pytest.raises(TypeError):
        asyncio.run(facade.initialize())
    assert not made_dirs[-1].exists() and stage._ephemeral_dirs == before
    assert facade._assets_dir is None and facade._engine is None
    assert not RecordingEngine.instances


def test_a_second_initialize_replaces_directory_and_engine():
    facade = started()
    first_dir, first_engine = facade._assets_dir, facade._engine
    asyncio.run(facade.initialize())
    assert facade._assets_dir != first_dir and facade._engine is not first_engine
    assert first_dir.exists()  # left for the exit handler
    facade.shutdown()
    assert first_dir.exists() and str(first_dir) in stage._ephemeral_dirs


class FailingStartEngine(RecordingEngine):
    async def initialize(self):
        await asyncio.sleep(0)
        raise ConnectionError("engine failed to start")


class HangingStartEngine(RecordingEngine):
    async def initialize(self):
        await asyncio.sleep(30)


@pytest.mark.parametrize("engine_class", [FailingStartEngine, HangingStartEngine])
def test_a_failed_start_leaves_no_engine_and_the_directory_still_goes(monkeypatch, engine_class,
                                                                     cancel_while_waiting):
    monkeypatch.setattr(tessaron, "Tessaron", engine_class)
    facade = SelfHostedTessaron()
    if engine_class is FailingStartEngine:
        with pytest.raises(ConnectionError, match="engine failed to start"):
            asyncio.run(facade.initialize())
    else:
        cancel_while_waiting(facade.initialize())
    assert facade._engine is None
    with pytest.raises(RuntimeError, match=GUARD):
        asyncio.run(facade.analyze("x"))
    assets = facade._assets_dir
    assert assets.is_dir()
    facade.shutdown()
    assert not assets.exists()


def test_a_missing_engine_module_fails_after_staging(monkeypatch):
    monkeypatch.setitem(sys.modules, "velquora_tessaron_selfhost._engine.tessaron", None)
    monkeypatch.setitem(sys.modules, "velquora_tessaron", None)
    facade = SelfHostedTessaron()
    with pytest.raises(ModuleNotFoundError):
        asyncio.run(facade.initialize())
    assert facade._engine is None and facade._assets_dir.is_dir()
    assets = facade._assets_dir
    facade.shutdown()
    assert not assets.exists()


def test_a_missing_engine_name_does_not_fall_back(monkeypatch, dev_package):
    monkeypatch.delattr(tessaron, "TessaronConfig")
    with pytest.raises(ImportError, match="TessaronConfig") as caught:
        asyncio.run(SelfHostedTessaron().initialize())
    assert not isinstance(caught.value, ModuleNotFoundError)


def test_a_reference_cycle_through_a_facade_is_collected(cycle_is_collected):
    def close_cycle(facade, marker):
        RecordingEngine.instances.clear()
        facade.marker = marker
        facade.owner = facade
        facade._engine.facade = facade

    assert cycle_is_collected(started, close_cycle)


# ---- the development engine package as fallback ----------------------------

DEV_ENGINE = """
from dataclasses import dataclass

@dataclass
class TessaronConfig:
    api_key: str
    assets_dir: str

class Tessaron:
    def __init__(self, config):
        self.config = config

    async def initialize(self):
        pass

    async def analyze(self, text, **kwargs):
        return ("dev", text)
"""


@pytest.fixture
def dev_package(tmp_path, monkeypatch):
    """A development engine package `velquora_tessaron` on the import path."""
    root = tmp_path / "dev"
    package = root / "velquora_tessaron"
    (package / "analyzers").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "analyzers" / "__init__.py").write_text("")
    (package / "tessaron.py").write_text(DEV_ENGINE)
    for name in ["only_in_dev", "needs_missing_dependency", "fails_on_import"]:
        (package / "analyzers" / f"{name}.py").write_text("ORIGIN = 'dev'\n")
    local = tmp_path / "local"
    local.mkdir()
    (local / "needs_missing_dependency.py").write_text("import velquora_no_such_dependency\n")
    (local / "fails_on_import.py").write_text("raise ValueError('broken analyzer')\n")
    (local / "local_only.py").write_text("ORIGIN = 'local'\n")
    monkeypatch.syspath_prepend(str(root))
    monkeypatch.setattr(analyzer_package, "__path__", [*analyzer_package.__path__, str(local)])
    yield
    for name in list(sys.modules):
        if name == "velquora_tessaron" or name.startswith("velquora_tessaron.") or (
                name.startswith(analyzer_package.__name__ + ".")
                and name.rsplit(".", 1)[1] in {"needs_missing_dependency", "fails_on_import",
                                               "local_only"}):
            del sys.modules[name]


def test_engine_falls_back_to_the_development_package(monkeypatch, dev_package):
    monkeypatch.setitem(sys.modules, "velquora_tessaron_selfhost._engine.tessaron", None)
    facade = started()
    assert type(facade._engine).__module__ == "velquora_tessaron.tessaron"
    assert asyncio.run(facade.analyze("hello")) == ("dev", "hello")


@pytest.mark.parametrize(
    "name, origin",
    [
        ("local_only", "local"),
        ("only_in_dev", "dev"),
        ("needs_missing_dependency", "dev"),
    ],
)
def test_load_analyzer_prefers_this_package(dev_package, name, origin):
    module = _load_analyzer(name)
    assert module.ORIGIN == origin
    assert module.__name__.endswith("." + name)
    assert _load_analyzer(name) is module


def test_load_analyzer_errors(dev_package):
    with pytest.raises(ValueError, match="broken analyzer"):
        _load_analyzer("fails_on_import")
    with pytest.raises(ModuleNotFoundError, match="velquora_tessaron.analyzers.nowhere"):
        _load_analyzer("nowhere")


@pytest.mark.parametrize("name", ["upload_text_harvest\0tail", "upload_text_harvest\udcff", None],
                         ids=["nul", "lone-surrogate", "none"])
def test_load_analyzer_takes_the_whole_name_as_text(dev_package, name):
    with pytest.raises(ModuleNotFoundError) as caught:
        _load_analyzer(name)
    assert caught.value.name == f"velquora_tessaron.analyzers.{name}"


# ---- interpreter exit ------------------------------------------------------

EXIT_SCRIPT = """
import asyncio, sys
from velquora_tessaron_selfhost._engine import tessaron
from velquora_tessaron_selfhost.sdk.onprem_facade import SelfHostedTessaron

class FailingStart(tessaron.Tessaron):
    async def initialize(self):
        raise ConnectionError("no start")

if sys.argv[1] == "failing":
    tessaron.Tessaron = FailingStart
facade = SelfHostedTessaron()
try:
    asyncio.run(facade.initialize())
except ConnectionError:
    pass
print(facade._assets_dir)
"""


@pytest.mark.parametrize("start", ["normal", "failing"])
def test_no_assets_directory_survives_the_process(start, run_python):
    done = run_python(EXIT_SCRIPT, start, check=True)
    assets = Path(done.stdout.strip())
    assert assets.name.startswith("vtsh_assets_")
    assert not assets.exists()


# ---- document scan -----------------------------------------------------------

STAND_IN_ENGINE = tessaron.Tessaron  # taken before the fixture swaps in the recording engine
SUPPORTED_LIST = ".pdf, .docx, .pptx, .xlsx, .rtf, .txt, .md, .csv"
SESSION_ID = re.compile(r"doc-[0-9a-f]{12}")


def harvest():
    return _load_analyzer("upload_text_harvest")


def docx(*paragraphs):
    namespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    body = "".join(f"<w:p><w:r><w:t>{text}</w:t></w:r></w:p>" for text in paragraphs)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("word/document.xml",
                         f'<w:document xmlns:w="{namespace}"><w:body>{body}</w:body></w:document>')
    return out.getvalue()


class CountingStandIn(STAND_IN_ENGINE):
    """The stand-in engine, remembering what each analysis was given."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.analysed = []

    async def analyze(self, text, *, context=None, **options):
        self.analysed.append((text, context))
        return await super().analyze(text, context=context, **options)


def broken_reason(data, filename):
    with pytest.raises(harvest().ExtractionError) as caught:
        harvest().DocumentRouter().extract(data, filename)
    return str(caught.value)


def test_scan_documents_reports_every_document_in_order(monkeypatch):
    monkeypatch.setattr(tessaron, "Tessaron", CountingStandIn)
    facade = started()
    broken_docx, broken_pdf = b"PK\x03\x04 not an archive", b"%PDF-1.7 truncated"
    documents = [
        {"filename": "notes.txt", "data": b"Quarterly figures attached."},
        {"filename": "memo.docx", "data": docx("Dear team,", "see the plan.")},
        {"filename": "empty.txt", "data": b""},
        {"filename": "missing-data.md"},
        {"filename": "tool.exe", "data": b"MZ\x90\x00"},
        {"data": b"no name at all"},
        {"filename": "", "data": b"empty name"},
        {"filename": "broken.docx", "data": broken_docx},
        {"filename": "broken.pdf", "data": broken_pdf},
        {"filename": "typed.txt", "data": "text, not bytes"},
        {"filename": "blank.md", "data": b" \n\t\r\n  "},
        {"filename": "padded.csv", "data": b"  a,b\n"},
    ]
    reports = asyncio.run(facade.scan_documents(documents))

    unsupported = f"unsupported type {{}} (supported: {SUPPORTED_LIST})"
    expected_skips = {
        "empty.txt": "empty document",
        "missing-data.md": "empty document",
        "tool.exe": unsupported.format(".exe"),
        "document": unsupported.format("?"),
        "broken.docx": broken_reason(broken_docx, "broken.docx"),
        "broken.pdf": broken_reason(broken_pdf, "broken.pdf"),
        "blank.md": "no extractable text",
    }
    assert [report["filename"] for report in reports] == [
        "notes.txt", "memo.docx", "empty.txt", "missing-data.md", "tool.exe", "document",
        "document", "broken.docx", "broken.pdf", "typed.txt", "blank.md", "padded.csv"]
    skipped = [report for report in reports if report["status"] == "skipped"]
    assert all(list(report) == ["filename", "status", "reason"] for report in skipped)
    assert {report["filename"]: report["reason"] for report in skipped
            if report["filename"] != "typed.txt"} == expected_skips
    typed = next(report for report in skipped if report["filename"] == "typed.txt")
    assert typed["reason"].startswith("extraction error: ") and len(typed["reason"]) > 18

    scanned = [report for report in reports if report["status"] == "scanned"]
    assert [(report["filename"], report["text"], report["chars"]) for report in scanned] == [
        ("notes.txt", "Quarterly figures attached.", 27),
        ("memo.docx", "\nDear team,\nsee the plan.\n", 26),
        ("padded.csv", "  a,b\n", 6),  # handed on as extracted, not stripped
    ]
    assert all(list(report) == ["filename", "status", "text", "chars", "result"] for report in scanned)
    engine = facade._engine
    assert [text for text, _ in engine.analysed] == [report["text"] for report in scanned]
    contexts = [context for _, context in engine.analysed]
    assert all(list(context) == ["source_type", "session_id"] for context in contexts)
    assert all(context["source_type"] == "document" for context in contexts)
    sessions = [context["session_id"] for context in contexts]
    assert all(SESSION_ID.fullmatch(session) for session in sessions)
    assert len(set(sessions)) == len(sessions)
    assert [report["result"].session_id for report in scanned] == sessions
    assert all(isinstance(report["result"], tessaron.ThreatAnalysis) for report in scanned)


class FakeRouter:
    """Stands in for the extraction module's router: the text is the data
    itself, unless OUTCOMES names an exception for the file name."""

    created = []
    calls = []
    outcomes = {}

    def __init__(self, *args, **kwargs):
        FakeRouter.created.append((args, kwargs))

    def extract(self, *args, **kwargs):
        FakeRouter.calls.append((args, kwargs))
        data, filename = args
        outcome = FakeRouter.outcomes.get(filename)
        if outcome is not None:
            raise outcome
        text = data.decode() if isinstance(data, bytes) else data
        return harvest().ExtractedDoc(filename, ".txt", text, len(text), "0" * 64, "document:.txt:0")


@pytest.fixture
def fake_router(monkeypatch):
    FakeRouter.created, FakeRouter.calls, FakeRouter.outcomes = [], [], {}
    monkeypatch.setattr(harvest(), "DocumentRouter", FakeRouter)
    return FakeRouter


def test_scan_documents_defaults_and_one_router_per_call(fake_router):
    facade = started()
    reports = asyncio.run(facade.scan_documents([
        {"filename": "a.txt", "data": "first"},
        {"filename": None, "data": "second", "extra": "ignored"},
        {"filename": "", "data": None},
        {"filename": "c.txt", "data": 0},
    ]))
    assert fake_router.created == [((), {})]
    assert fake_router.calls == [(("first", "a.txt"), {}), (("second", "document"), {}),
                                 ((b"", "document"), {}), ((b"", "c.txt"), {})]
    assert [(report["filename"], report["status"]) for report in reports] == [
        ("a.txt", "scanned"), ("document", "scanned"), ("document", "skipped"),
        ("c.txt", "skipped")]
    assert [report["result"][1] for report in reports[:2]] == [("first",), ("second",)]

    asyncio.run(facade.scan_documents(iter([{"filename": "d.txt", "data": "third"}])))
    assert len(fake_router.created) == 2  # a new router for every call
    assert asyncio.run(facade.scan_documents([])) == []


class StripsToNothing(str):
    def strip(self, chars=None):
        return ""


@pytest.mark.parametrize(
    "text, blank",
    [
        ("\u3000\u2029\x1c\x85 \t", True),     # the host's white space beyond ASCII
        ("\u200b", False),                     # a zero-width space is not white space
        ("\ud800", False),                     # a lone surrogate is text
        (StripsToNothing("words"), True),      # a str subclass answers its own strip()
    ],
)
def test_blank_text_is_what_the_hosts_strip_leaves_empty(fake_router, text, blank):
    assert (not text.strip()) is blank
    [report] = asyncio.run(started().scan_documents([{"filename": "a.txt", "data": text}]))
    assert report["status"] == ("skipped" if blank else "scanned")


@pytest.mark.parametrize(
    "failure, reason",
    [
        (lambda: harvest().ExtractionError("file is 9 bytes (cap 8)"), "file is 9 bytes (cap 8)"),
        (lambda: ValueError("bad header"), "extraction error: bad header"),
        (lambda: OSError(28, "No space left on device"),
         "extraction error: [Errno 28] No space left on device"),
        (lambda: KeyError("word/document.xml"), "extraction error: 'word/document.xml'"),
    ],
)
def test_extraction_failures_skip_only_their_document(fake_router, failure, reason):
    fake_router.outcomes["bad.txt"] = failure()
    reports = asyncio.run(started().scan_documents(
        [{"filename": "bad.txt", "data": b"x"}, {"filename": "good.txt", "data": "fine"}]))
    assert reports[0] == {"filename": "bad.txt", "status": "skipped", "reason": reason}
    assert reports[1]["status"] == "scanned"


class EchoEngine:
    async def analyze(self, text, context=None):
        return text, context["source_type"], bool(SESSION_ID.fullmatch(context["session_id"]))


def test_document_scan_agrees_with_the_plain_scan(fake_router):
    fake_router.outcomes.update({"bad.txt": harvest().ExtractionError("file is 9 bytes (cap 8)"),
                                 "broken.docx": ValueError("bad header")})
    facade = started()
    facade._engine = EchoEngine()
    documents = [
        {"filename": "a.txt", "data": "first"}, {"filename": None, "data": "second", "extra": 1},
        {"filename": "", "data": None}, {"filename": "c.txt", "data": 0}, {"data": "no name"},
        {"filename": "bad.txt", "data": b"x"}, {"filename": "broken.docx", "data": b"PK"},
        {"filename": "blank.md", "data": " \n\u3000"}, {"filename": "z.txt", "data": "\ud800"},
    ]
    assert asyncio.run(facade.scan_documents(documents)) == asyncio.run(
        plain.scan_documents(facade._engine, documents))
    for entry in (None, ("a.txt", b"x"), Ordinary(filename="a.txt", data=b"x")):
        errors = []
        for scan in (facade.scan_documents, lambda batch: plain.scan_documents(facade._engine, batch)):
            with pytest.raises(Exception) as caught:
                asyncio.run(scan([documents[0], entry]))
            errors.append((type(caught.value), str(caught.value)))
        assert errors[0] == errors[1]


SELF_ERASING_SCRIPT = """
import asyncio
from velquora_tessaron_selfhost.sdk.onprem_facade import SelfHostedTessaron

class SelfErasing:
    # Its truth test drops the entry's only reference to it.
    def __init__(self, entry):
        self.entry = entry
        self.filler = [bytearray(64) for _ in range(50)]

    def __bool__(self):
        self.entry.clear()
        return True

documents = []
for key in ["data", "filename"] * 100:
    entry = {"filename": "a.txt", "data": b"plain text"}
    entry[key] = SelfErasing(entry)
    documents.append(entry)
facade = SelfHostedTessaron()
asyncio.run(facade.initialize())
reports = asyncio.run(facade.scan_documents(documents))
facade.shutdown()
print(len(reports), sorted({report["status"] for report in reports}))
"""


def test_an_entry_emptied_by_its_own_truth_test_is_still_reported(run_python):
    done = run_python(SELF_ERASING_SCRIPT)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["200", "['skipped']"]


class Ordinary(dict):
    pass


class Halt(BaseException):
    """Stands for cancellation, interruption and exit: never a skipped document."""


@pytest.mark.parametrize(
    "entry, error, message",
    [
        (Ordinary(filename="a.txt", data=b"x"), TypeError, "^each document must be a dict, not Ordinary$"),
        (None, AttributeError, "^'NoneType' object has no attribute 'get'$"),
        (("a.txt", b"x"), TypeError, "^each document must be a dict, not tuple$"),
        ({"filename": "halt.txt", "data": b"x"}, Halt, None),
    ],
)
def test_a_malformed_entry_ends_the_call(fake_router, entry, error, message):
    fake_router.outcomes["halt.txt"] = Halt()

    def documents():
        yield {"filename": "first.txt", "data": "first"}
        yield entry
        raise AssertionError("walked past the entry that ends the call")

    with pytest.raises(error, match=message):
        asyncio.run(started().scan_documents(documents()))
    assert [args[1] for args, _ in fake_router.calls] == ["first.txt", *(
        ["halt.txt"] if error is Halt else [])]


def test_scan_documents_guard_and_missing_extraction_module(monkeypatch, fake_router):
    consumed = []

    def documents():
        consumed.append(True)
        yield {"filename": "a.txt", "data": b"x"}

    with pytest.raises(RuntimeError, match=f"^{GUARD}$"):
        asyncio.run(SelfHostedTessaron().scan_documents(documents()))
    assert not consumed and not fake_router.created

    facade = started()
    with pytest.raises(TypeError, match="not iterable"):
        asyncio.run(facade.scan_documents(42))
    monkeypatch.setitem(sys.modules, harvest().__name__, None)
    monkeypatch.setitem(sys.modules, "velquora_tessaron", None)
    with pytest.raises(ModuleNotFoundError):
        asyncio.run(facade.scan_documents(documents()))
    assert not consumed


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"missing 1 required positional argument: 'documents'"),
        (([], []), {}, r"takes 2 positional arguments but 3 were given"),
        (([],), {"documents": []}, r"got multiple values for argument 'documents'"),
        ((), {"documents": [], "strict": True}, r"got an unexpected keyword argument 'strict'"),
    ],
)
def test_scan_documents_call_shapes(args, kwargs, message):
    assert inspect.iscoroutinefunction(SelfHostedTessaron.scan_documents)
    with pytest.raises(TypeError, match=f"scan_documents\\(\\) {message}"):
        SelfHostedTessaron().scan_documents(*args, **kwargs)
    assert asyncio.run(started().scan_documents(documents=[])) == []


def test_an_engine_failure_skips_only_its_document(fake_router):
    facade = started()
    seen = []

    async def failing_on_bad(text, context):
        seen.append(text)
        await asyncio.sleep(0)
        if text == "bad":
            raise ConnectionError("engine down")
        return ("ok", text)

    def raising_at_call(text, context):
        raise ValueError("refused at the call")

    def not_awaitable(text, context):
        return "verdict"

    documents = [{"filename": f"{text}.txt", "data": text} for text in ("one", "bad", "two")]
    facade._engine.analyze = failing_on_bad
    reports = asyncio.run(facade.scan_documents(documents))
    assert seen == ["one", "bad", "two"]
    assert reports[1] == {"filename": "bad.txt", "status": "skipped",
                          "reason": "analysis error: ConnectionError: engine down"}
    assert [(report["status"], report.get("result")) for report in reports] == [
        ("scanned", ("ok", "one")), ("skipped", None), ("scanned", ("ok", "two"))]

    for analyze, reason in [
        (raising_at_call, "analysis error: ValueError: refused at the call"),
        (not_awaitable, "analysis error: TypeError: object str can't be used in 'await' expression"),
    ]:
        facade._engine.analyze = analyze
        reports = asyncio.run(facade.scan_documents(documents[:2]))
        assert [report["reason"] for report in reports] == [reason, reason]


def test_engine_errors_outside_exception_and_cancellation_end_the_scan(fake_router, cancel_while_waiting,
                                                                       until_cancelled):
    facade = started()
    seen = []

    async def halting(text, context):
        seen.append(text)
        raise Halt()

    facade._engine.analyze = halting
    with pytest.raises(Halt):
        asyncio.run(facade.scan_documents([{"filename": f"{n}.txt", "data": "t"} for n in "ab"]))
    assert seen == ["t"]

    facade._engine.analyze = until_cancelled(seen)
    cancel_while_waiting(facade.scan_documents([{"filename": "a.txt", "data": "t"}]))
    assert seen == ["t", "cancelled"]
