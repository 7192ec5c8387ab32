"""Document harvest: the child process, its limits and its answers."""

import json
import os
import subprocess
import sys
import time

import pytest

from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth

from .support import LAUNCHER, UNSUPPORTED, _child_pids, make_text_pdf, slow_pdf, write


def test_rlimit_hook_applies_both_limits_in_the_child():
    hook = uth._posix_rlimits()
    assert callable(hook) and hook.__name__ == "_apply"
    assert uth._posix_rlimits() is not hook
    probe = "import resource; print(resource.getrlimit(resource.RLIMIT_AS), resource.getrlimit(resource.RLIMIT_CPU))"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, preexec_fn=hook)
    assert out.stdout.strip() == "(1073741824, 1073741824) (20, 20)"


def test_no_resource_limits_means_extraction_in_process(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "resource", None)
    assert uth._posix_rlimits() is None
    monkeypatch.setattr(subprocess, "run", lambda *a, **k: pytest.fail("no child may be started"))
    path = write(tmp_path, "a.pdf", b"%PDF-1.7\nbroken")
    from pypdf.errors import PyPdfError
    with pytest.raises(PyPdfError):
        uth.DocumentRouter()._run_subprocess(path)
    assert uth.DocumentRouter()._run_subprocess(tmp_path=write(tmp_path, "a.txt", b"in process")) == "in process"
    monkeypatch.undo()
    monkeypatch.setattr(os, "name", "nt")
    assert uth._posix_rlimits() is None


class FakeRun:
    """Stands in for the process runner and answers with fixed output."""

    def __init__(self, stdout, returncode=0):
        self.stdout, self.returncode, self.calls = stdout, returncode, []

    def __call__(self, command, **options):
        self.calls.append((command, options))
        return subprocess.CompletedProcess(command, self.returncode, self.stdout, b"trace on stderr")


@pytest.mark.parametrize("stdout, outcome", [
    (b'{"ok": true, "text": "hi", "chars": 2, "ext": ".txt"}\n', "hi"),
    (b'warning: noise\n{"ok": true, "text": "hi"}\n\n\n', "hi"),
    (b'{"ok": true, "text": "caf\\u00e9 \\ud83d\\ude00"}', "caf\u00e9 \U0001f600"),
    (b'{"ok": true, "text": "bad \xff"}', "bad \ufffd"),
    (b'{"ok": true}', ""),
    (b'{"ok": 1, "text": null}', ""),
    (b'{"ok": true, "text": "hi"}\nnot json', "unparseable"),
    (b'[1, 2]', "unparseable"),
    # A text member that is no text would reach the caller as a wrong record.
    (b'{"ok": true, "text": ["a", "b"]}', "unparseable"),
    (b'{"ok": true, "text": 42}', "unparseable"),
    (b'{"ok": true, "text": 0}', ""),
    (b'"just text"', "unparseable"),
    (b'null', "unparseable"),
    (b'[' * 100000, "unparseable"),
    (b'{"ok": false}', "extraction failed"),
    (b'{"ok": false, "error": ""}', "extraction failed"),
    (b'{"error": "no ok member"}', "no ok member"),
    (b'{"ok": false, "error": 42}', "42"),
    (b'{"ok": false, "error": "ValueError: boom"}', "ValueError: boom"),
    (b'', "no output"),
    (b' \n\t\n', "no output"),
    (None, "no output"),
])
def test_child_result_line(stdout, outcome, monkeypatch, tmp_path):
    fake = FakeRun(stdout, returncode=1)
    monkeypatch.setattr(subprocess, "run", fake)
    messages = {
        "unparseable": "extractor returned unparseable output",
        "no output": "extractor produced no output (killed by resource limit?)",
    }
    router = uth.DocumentRouter(subprocess_timeout_s=7)
    path = str(tmp_path / "doc.txt")
    if outcome in ("hi", "", "caf\u00e9 \U0001f600", "bad \ufffd"):
        assert router._run_subprocess(path) == outcome
    else:
        with pytest.raises(uth.ExtractionError) as caught:
            router._run_subprocess(path)
        assert str(caught.value) == messages.get(outcome, outcome)
    (command, options), = fake.calls
    assert command == [sys.executable, LAUNCHER, path]
    assert os.path.isabs(command[1])
    assert options["capture_output"] is True and options["timeout"] == 7
    assert options["preexec_fn"].__name__ == "_apply"


def test_child_runner_errors_pass_unchanged(monkeypatch, tmp_path):
    def cannot_start(command, **options):
        raise FileNotFoundError(2, "No such file", command[0])

    monkeypatch.setattr(subprocess, "run", cannot_start)
    with pytest.raises(FileNotFoundError):
        uth.DocumentRouter()._run_subprocess(str(tmp_path / "a.txt"))


@pytest.mark.parametrize("argv, status, payload", [
    (["prog"], 1, {"ok": False, "error": "usage: upload_text_harvest <path>"}),
    (["prog", "a", "b"], 1, {"ok": False, "error": "usage: upload_text_harvest <path>"}),
    (["prog", "MISSING"], 1, {"ok": False, "error": "file not found"}),
    (["prog", "DIRECTORY"], 1, {"ok": False, "error": "file not found"}),
    (["prog", "GOOD"], 0, {"ok": True, "text": "h\u00e9 \U0001f600", "chars": 4, "ext": ".txt"}),
    (["prog", "EXE"], 1, {"ok": False, "error": f"unsupported type .exe {UNSUPPORTED}"}),
])
def test_main(argv, status, payload, tmp_path, capsys):
    paths = {
        "MISSING": str(tmp_path / "missing.txt"),
        "DIRECTORY": str(tmp_path),
        "GOOD": write(tmp_path, "A.TXT", "h\u00e9 \U0001f600".encode()),
        "EXE": write(tmp_path, "tool.exe", b"MZ"),
    }
    argv = [paths.get(a, a) for a in argv]
    assert uth._main(argv) == status
    out = capsys.readouterr().out
    assert out.endswith("\n") and out.count("\n") == 1 and out.isascii()
    assert json.loads(out) == payload
    assert list(json.loads(out)) == list(payload)


def test_main_reports_other_errors_with_their_class_name(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "pypdf", None)
    assert uth._main(["prog", write(tmp_path, "a.pdf", b"%PDF-1.7")]) == 1
    error = json.loads(capsys.readouterr().out)["error"]
    assert error.startswith("ModuleNotFoundError: ")

    def silent(path):
        raise KeyError()

    monkeypatch.setitem(uth._EXTRACTORS, ".txt", silent)
    assert uth._main(["prog", write(tmp_path, "a.txt", b"x")]) == 1
    assert json.loads(capsys.readouterr().out) == {"ok": False, "error": "KeyError: "}


def test_launcher_runs_the_entry_as_a_real_child(tmp_path, monkeypatch):
    # Found beside the module, whatever the working directory and search path.
    monkeypatch.chdir(tmp_path)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    good = write(tmp_path, "a.txt", b"from the child")
    out = subprocess.run([sys.executable, LAUNCHER, good], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert out.returncode == 0
    assert json.loads(out.stdout) == {"ok": True, "text": "from the child", "chars": 14, "ext": ".txt"}
    out = subprocess.run([sys.executable, LAUNCHER], capture_output=True, text=True, env=env)
    assert (out.returncode, json.loads(out.stdout)["error"]) == (1, "usage: upload_text_harvest <path>")


def test_child_leaves_at_once_after_its_budget(tmp_path, run_python):
    # The abandoned worker still sleeps; the child must not wait for it.
    path = write(tmp_path, "a.txt", b"x")
    script = (
        "import runpy, sys, time\n"
        "from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth\n"
        "uth.EXTRACT_TIMEOUT_S = 0.2\n"
        "uth._EXTRACTORS['.txt'] = lambda path: time.sleep(60)\n"
        f"sys.argv = [{LAUNCHER!r}, {path!r}]\n"
        f"runpy.run_path({LAUNCHER!r}, run_name='__main__')\n"
    )
    started = time.monotonic()
    out = run_python(script, timeout=30)
    assert time.monotonic() - started < 10
    assert out.returncode == 1
    assert json.loads(out.stdout) == {"ok": False, "error": "extraction exceeded 0.2s budget"}


def test_router_through_child_without_search_path(monkeypatch, tmp_path):
    monkeypatch.delenv("PYTHONPATH", raising=False)
    monkeypatch.chdir(tmp_path)
    assert uth.DocumentRouter().extract(make_text_pdf("Quarterly", "report"), "r.pdf").text == "Quarterly\nreport"


class TestPathologicalDocuments:
    """Documents that cost far more than their size kill only their child."""

    def test_fractional_timeout_kills_the_child(self):
        data = slow_pdf()
        started = time.monotonic()
        with pytest.raises(uth.ExtractionError) as caught:
            uth.DocumentRouter(subprocess_timeout_s=0.5).extract(data, "slow.pdf")
        assert str(caught.value) == "extraction exceeded 0.5s budget"
        assert time.monotonic() - started < 5
        assert _child_pids() == []

    @pytest.mark.slow
    def test_cpu_limit_kills_the_child(self, monkeypatch):
        monkeypatch.setattr(uth, "_RLIMIT_CPU_SECONDS", 1)
        started = time.monotonic()
        with pytest.raises(uth.ExtractionError) as caught:
            uth.DocumentRouter().extract(slow_pdf(), "slow.pdf")
        assert str(caught.value) == "extractor produced no output (killed by resource limit?)"
        assert time.monotonic() - started < 10
        assert _child_pids() == []
        # The serving process is unharmed and goes on extracting.
        assert uth.DocumentRouter().extract(b"still fine", "a.txt").text == "still fine"
