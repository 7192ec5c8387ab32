"""The package as a type checker sees it: the types its stubs declare hold
in user code under mypy --strict, reject what fails at run time, and agree
with the objects they describe."""

import asyncio
import importlib
import inspect
import typing
from pathlib import Path

import pytest

import velquora_tessaron_selfhost
from velquora_tessaron_selfhost._engine import tessaron
from velquora_tessaron_selfhost._engine.analyzers import peer_memo_vetter
from velquora_tessaron_selfhost.sdk.onprem_facade import SelfHostedTessaron

from .test_stubs import reference_modules

USAGE = Path(__file__).resolve().parent / "typed_usage"


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


@pytest.fixture
def mypy_strict(run_python, mypy_cache):
    """mypy_strict(*arguments): runs mypy --strict in a child interpreter that
    imports the package these tests import, as its installed users see it;
    fails the test with mypy's report unless mypy found nothing."""
    def check(*arguments):
        result = run_python("from mypy.main import main; main()",
                            "--strict", "--cache-dir", str(mypy_cache), *arguments, timeout=600)
        assert result.returncode == 0, result.stdout + result.stderr

    return check


def test_user_code_passes_strict_checking_and_mistakes_do_not(mypy_strict):
    # The two files are top-level modules of their folder, as a user's scripts are;
    # without namespace packages mypy does not take the test package around them for
    # theirs.
    mypy_strict("--no-namespace-packages", str(USAGE / "guarded_app.py"), str(USAGE / "misuses.py"))


def test_every_stub_passes_strict_checking(mypy_strict):
    # Named modules are checked themselves, the ones they import only read.
    modules = [argument for name in reference_modules() for argument in ("-m", name)]
    mypy_strict("--follow-imports=silent", *modules)


def test_the_checked_user_code_runs(run_python):
    result = run_python("import guarded_app; guarded_app.main()", extra_path=[str(USAGE)],
                        check=True)
    lines = result.stdout.splitlines()
    for expected in ["release " + velquora_tessaron_selfhost._engine.versions.__version__,
                     "echo-1: What is the capital of France?",
                     "refused (CRITICAL): instructionOverride, systemPromptLeaks",
                     "notes.txt scanned", "installer.exe skipped", "tool call BLOCK"]:
        assert expected in lines
    assert any(line.startswith("page BLOCK: ") for line in lines)


@pytest.mark.parametrize("mistake, error", [
    ("call_a_client_method_the_proxy_does_not_offer", AttributeError),
    ("send_a_request_by_position", TypeError),
    ("read_the_analysis_of_a_refusal_raised_without_one", AttributeError),
    ("scan_a_response_given_by_position", TypeError),
])
def test_each_rejected_mistake_fails_at_run_time(monkeypatch, mistake, error):
    monkeypatch.syspath_prepend(str(USAGE))
    run = getattr(importlib.import_module("misuses"), mistake)
    with pytest.raises(error):
        if inspect.iscoroutinefunction(run):
            asyncio.run(run())
        else:
            run()


def declared_signature(method):
    """The signature that the stub gives a facade coroutine, as a function."""
    namespace = {"typing": typing, "velquora_tessaron_selfhost": velquora_tessaron_selfhost}
    exec(f"async def declared{method._stub_signature}: ...", namespace)
    return inspect.signature(namespace["declared"])


def parameter_shapes(signature):
    # A keyword catch-all is the same whatever its name.
    return [(p.kind, None if p.kind is p.VAR_KEYWORD else p.name, p.default)
            for p in signature.parameters.values()]


@pytest.mark.parametrize("operation", [
    "analyze", "analyze_response", "analyze_html", "analyze_audio",
    "scan_tool_call", "scan_tool_output", "scan_execution_plan",
])
def test_forwarders_declare_the_engines_parameters_and_result(operation):
    declared = declared_signature(getattr(SelfHostedTessaron, operation))
    engine = getattr(tessaron.Tessaron, operation)
    assert parameter_shapes(declared) == parameter_shapes(inspect.signature(engine))
    assert declared.return_annotation is typing.get_type_hints(engine)["return"]


def test_inter_agent_scan_declares_the_validators_result():
    declared = declared_signature(SelfHostedTessaron.scan_inter_agent_message)
    validate = peer_memo_vetter.PeerMemoVetter.validate
    assert declared.return_annotation is typing.get_type_hints(validate)["return"]
