"""The shared C++ helpers agree with the host they stand in for."""

import asyncio
import collections
import dataclasses
import hashlib
import inspect
import itertools
import logging
import math
import random
import sys
import types
import weakref
from pathlib import Path

import pytest

from velquora_tessaron_selfhost._engine import _vq_common_probe as probe

from host_float_sum import compensated_sum, plain_sum
from outcomes import result_or_error


@pytest.mark.parametrize(
    "value, digits, expected",
    [
        (0.6525, 3, 0.652),
        (0.5625, 3, 0.562),
        (20 / 64, 3, 0.312),
        (0.125, 2, 0.12),
        (0.375, 2, 0.38),
        (2.5, 0, 2.0),
        (3.5, 0, 4.0),
        (-0.5625, 3, -0.562),
        (1.005, 2, 1.0),
        (99.995, 2, 100.0),
        (0.0, 2, 0.0),
        (1e300, 2, 1e300),
        (-1.5e-300, 3, -0.0),
    ],
)
def test_round_matches_known_ties(value, digits, expected):
    assert probe.round_to(value, digits) == expected == round(value, digits)


def test_round_and_formats_match_host_on_random_values():
    rng = random.Random(7)
    values = [rng.uniform(-1000, 1000) for _ in range(3000)]
    values += [k / 2**rng.randint(1, 12) for k in range(-500, 500)]  # exact binary ties
    for value in values:
        for digits in (0, 1, 2, 3, 4):
            assert probe.round_to(value, digits) == round(value, digits), (value, digits)
            assert probe.format_fixed(value, digits) == "%.*f" % (digits, value)
        assert probe.format_percent(value / 1000, 1) == "{:.1%}".format(value / 1000)


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


def test_float_sums_add_in_either_order_and_by_default_in_the_hosts():
    inf, nan = float("inf"), float("nan")
    rng = random.Random(12)
    lists = [[], [-0.0], [-0.0, -0.0], [0.1] * 10, [1e16, 1.0, -1e16], [1.0, 1e100, 1.0, -1e100],
             [1e308, 1e308, -1e308], [inf, 1.0], [1.0, inf], [inf, -inf], [nan, 1.0], [-1e308, -1e308]]
    lists += [[rng.uniform(-1, 1) * 10.0 ** rng.randint(-20, 20) for _ in range(rng.randint(2, 40))]
              for _ in range(500)]
    host_order = compensated_sum if sys.version_info >= (3, 12) else plain_sum
    orders_part = 0
    for values in lists:
        plain, compensated = probe.float_sum(values, False), probe.float_sum(values, True)
        assert same_float(plain, plain_sum(values)), values
        assert same_float(compensated, compensated_sum(values)), values
        assert same_float(probe.float_sum(values), sum(values)), values
        assert same_float(sum(values), host_order(values)), values
        orders_part += plain != compensated
    assert orders_part > 100


def test_formatting_ignores_the_process_locale():
    import locale

    try:
        previous = locale.setlocale(locale.LC_NUMERIC)
        locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
    except locale.Error:
        pytest.skip("no comma-decimal locale installed")
    try:
        assert probe.format_fixed(0.905, 2) == "%.2f" % 0.905
        assert probe.round_to(0.6525, 3) == 0.652
    finally:
        locale.setlocale(locale.LC_NUMERIC, previous)


@pytest.mark.parametrize(
    "text",
    ["", "plain", "caf\u00e9", "\u00ff latin-1 \u00e9", "\U0001F600 emoji", "lone \ud800 high", "\udfff first", "\ud83d\ude00 pair"],
)
def test_text_round_trip_keeps_code_points(text):
    assert probe.text_round_trip(text) == text
    assert probe.text_length(text) == len(text)
    for errors in ("replace", "surrogatepass"):
        assert probe.encode_utf8(text, errors) == text.encode("utf-8", errors)
    assert probe.text_fingerprint(text) == hashlib.sha256(text.encode("utf-8", "replace")).hexdigest()


@pytest.mark.parametrize(
    "data",
    [b"ok", b"\xff", b"\xe2\x82", b"a\xed\xa0\x80b", b"\xf0\x9f\x98", b"\xc0\xaf", b"\xf4\x90\x80\x80"],
)
def test_utf8_decoding_replaces_like_host(data):
    assert probe.decode_utf8_replace(data) == data.decode("utf-8", "replace")


def test_utf8_decoding_replaces_like_host_on_every_short_sequence():
    """Every sequence of one or two bytes, and longer ones built from the bytes where
    the ranges of well-formed sequences begin and end, each followed by an ASCII byte and
    by nothing."""
    edges = [0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
             0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF]
    sequences = [bytes([a, b]) for a in range(256) for b in range(256)]
    sequences += [bytes(chosen) for chosen in itertools.product(edges, repeat=3)]
    sequences += [bytes([lead, *rest]) for lead in (0xF0, 0xF1, 0xF4, 0xE0, 0xED)
                  for rest in itertools.product(edges, repeat=3)]
    for data in sequences:
        for tail in (b"", b"a"):
            assert probe.decode_utf8_replace(data + tail) == (data + tail).decode("utf-8", "replace"), data


def raising(error):
    def work():
        raise error
    return work


@pytest.mark.parametrize("work, answer", [
    (lambda: "done", "done"),
    (raising(ValueError("bad")), "recovered"),
    (raising(OSError("gone")), "recovered"),
])
def test_ordinary_errors_are_recovered_from(work, answer):
    assert probe.recovering(work) == answer


@pytest.mark.parametrize("kind, answer", [
    ("length", ("ValueError", "vector::reserve")),
    ("memory", ("MemoryError", "std::bad_alloc")),
    ("type", ("TypeError", "refused")),
])
def test_cpp_failures_are_recovered_from_as_the_host_errors_they_become(kind, answer):
    assert probe.recovered_cpp_error(kind) == answer


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_errors_outside_exception_reach_the_caller(error):
    with pytest.raises(error):
        probe.recovering(raising(error()))


def test_white_space_is_the_hosts_over_every_code_point():
    assert probe.space_code_points() == [c for c in range(sys.maxunicode + 1) if chr(c).isspace()]


def test_strip_uses_host_white_space():
    text = "\u3000\u2003 x y \x1c\x85"
    assert probe.strip(text) == text.strip()


@pytest.mark.parametrize("work_size, held", [(0, True), (probe.UNLOCKED_FROM - 1, True), (probe.UNLOCKED_FROM, False)])
def test_long_work_runs_without_the_interpreter_lock(work_size, held):
    assert probe.lock_held_during_work(work_size) is held


@pytest.mark.parametrize(
    "text, start, end",
    [("plain", 1, 3), ("plain", 0, 99), ("plain", 7, 9), ("plain", 3, 1), ("", 0, 5),
     ("a\ud800b\U0001F600c", 1, 4), ("\udfff\ud83d\ude00", 0, 2)],
)
def test_substring_cuts_like_a_host_slice(text, start, end):
    assert probe.substring(text, start, end) == text[start:end]


def test_substring_refuses_what_is_not_text():
    with pytest.raises(TypeError):
        probe.substring(b"bytes", 0, 1)


def test_lower_text_is_the_values_own_lower():
    class Shouting(str):
        def lower(self):
            return self.upper()

    class Lowerable:
        def lower(self):
            return "from lower()"

    for text in ["\u0130 \u03a3\u039f\u03a3 \ud800 \U00010400", "", "ASCII"]:
        assert probe.lower_text(text) == text.lower()
    assert probe.lower_text(Shouting("Mixed")) == "MIXED"
    assert probe.lower_text(Lowerable()) == "from lower()"
    with pytest.raises(AttributeError):
        probe.lower_text(None)
    with pytest.raises(TypeError):
        probe.lower_text(b"bytes")  # bytes.lower() answers bytes, not text


def test_is_blank_value_is_not_the_values_own_strip():
    class Padded(str):
        def strip(self):
            return "kept"

    for text in ["", " \t\n\u3000\x1c", " x ", "\u200b"]:
        assert probe.is_blank_value(text) is (not text.strip())
    assert probe.is_blank_value(Padded("   ")) is False
    assert probe.is_blank_value(b" \n") is True  # bytes strip their ASCII white space
    with pytest.raises(AttributeError):
        probe.is_blank_value(None)


def test_records_are_dataclasses():
    record = probe.SampleRecord("a")
    assert dataclasses.is_dataclass(record)
    assert [f.name for f in dataclasses.fields(record)] == ["name", "score", "tags"]
    assert record == probe.SampleRecord(name="a", score=0.0, tags=[])
    assert record != probe.SampleRecord("b")
    assert dataclasses.asdict(record) == {"name": "a", "score": 0.0, "tags": []}
    assert probe.SampleRecord("a").tags is not probe.SampleRecord("a").tags
    assert repr(record) == "SampleRecord(name='a', score=0.0, tags=[])"
    assert type(record).__module__ == probe.__name__
    with pytest.raises(TypeError):
        probe.SampleRecord()


def test_container_fields_start_empty_and_apart():
    first, second = probe.ContainerRecord(), probe.ContainerRecord()
    assert (first.items, first.extras, first.seen) == ([], {}, set())
    assert [f.default_factory for f in dataclasses.fields(first)] == [list, dict, set]
    assert first.items is not second.items and first.extras is not second.extras
    assert first.seen is not second.seen


class _Raising:
    """Every host protocol the helpers use raises, so errors must come through."""

    def __bool__(self):
        raise ValueError("no truth")

    def __ge__(self, other):
        raise ValueError("no order")

    def __contains__(self, key):
        raise ValueError("no membership")

    def __float__(self):
        raise ValueError("no number")


@pytest.mark.parametrize("value", [0, 1, 0.0, -2.5, "", "x", [], [0], {}, None, True, False])
def test_truthy_is_the_host_truth_test(value):
    assert probe.truthy(value) is bool(value)


@pytest.mark.parametrize(
    "value, threshold",
    [(70.0, 70), (69.999, 70), (70, 69.5), (True, 1), (2**70, 1e21), (float("nan"), 0.0)],
)
def test_at_least_compares_as_the_host(value, threshold):
    assert probe.at_least(value, threshold) is (value >= threshold)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: probe.truthy(_Raising()), ValueError),
        (lambda: probe.at_least(_Raising(), 1.0), ValueError),
        (lambda: probe.at_least(1.0, "70"), TypeError),
        (lambda: probe.contains(_Raising(), "k"), ValueError),
        (lambda: probe.contains(5, "k"), TypeError),
        (lambda: probe.dict_lookup({}, []), TypeError),
        (lambda: probe.as_double(_Raising()), ValueError),
        (lambda: probe.as_double("1.5"), TypeError),
        (lambda: probe.steal_or_raise_float("x"), ValueError),
    ],
)
def test_host_operations_raise_the_host_error(call, error):
    with pytest.raises(error):
        call()


def test_raised_messages_are_formatted_as_the_host_formats_them():
    with pytest.raises(KeyError) as raised:
        probe.raise_formatted(KeyError, "%R of %zu, %s", "k\udc80", 3)
    assert raised.value.args == ("'k\\udc80' of 3, literal",)
    with pytest.raises(ValueError, match="^100% sure$"):
        probe.raise_message(ValueError, "100% sure")


@pytest.mark.parametrize("argument", ["k\udc80", ("session", 7), (), None, 3])
def test_an_object_raised_is_the_single_argument_as_the_host_raises_it(argument):
    with pytest.raises(KeyError) as raised:
        probe.raise_object(KeyError, argument)
    assert raised.value.args == (argument,)


@pytest.mark.parametrize("value", [{}, {"k": 1}, collections.OrderedDict()], ids=repr)
def test_a_dict_is_taken_as_it_is(value):
    assert probe.as_dict(value, "table") is value


@pytest.mark.parametrize("value, kind", [([], "list"), (None, "NoneType"), (types.MappingProxyType({}), "mappingproxy")])
def test_anything_else_is_not_a_dict(value, kind):
    with pytest.raises(TypeError, match=f"^Owner._state must be a dict, not {kind}$"):
        probe.as_dict(value, "Owner._state")


class _IterRaises:
    def __iter__(self):
        raise ValueError("no iteration today")


def _values_then_failure():
    yield 1
    raise LookupError("second value")


# Each made afresh for every unpacking: iterators are used up by one.
UNPACKED = {
    "pair": lambda: (1, 2), "one": lambda: [1], "three": lambda: (1, 2, 3), "str": lambda: "ab",
    "dict": lambda: {"a": 1, "b": 2}, "iterator": lambda: iter([1, 2]), "int": lambda: 5, "None": lambda: None,
    "iter raises": _IterRaises, "fails midway": _values_then_failure, "endless": itertools.count,
}


@pytest.mark.parametrize("make", UNPACKED.values(), ids=UNPACKED.keys())
def test_unpacking_answers_and_fails_as_the_host_does(make):
    def host():
        first, second = make()
        return [first, second]

    assert result_or_error(lambda: probe.unpack(make(), 2)) == result_or_error(host)


def _module_binding(**names):
    module = types.ModuleType("pkg.sub.mod")
    vars(module).update(names)
    return module


@pytest.mark.parametrize(
    "missing, error, message",
    [
        ("key_error", KeyError, "'_LIMIT'"),
        ("attribute_error", AttributeError, "module 'pkg.sub.mod' has no attribute '_LIMIT'"),
        ("name_error", NameError, "name '_LIMIT' is not defined"),
    ],
)
def test_a_missing_module_global_raises_the_error_the_module_chose(missing, error, message):
    module = _module_binding()
    for read in (probe.module_global, probe.module_number):
        with pytest.raises(error) as caught:
            read(module, "_LIMIT", missing)
        assert str(caught.value) == message


def test_module_globals_are_read_at_each_use():
    module = _module_binding(_LIMIT=128, _RATIO=0.25, _TEXT="3")
    assert probe.module_number(module, "_LIMIT", "key_error") == (128.0, "128")
    module._LIMIT = 0.1
    assert probe.module_number(module, "_LIMIT", "key_error") == (0.1, "0.1")
    assert probe.module_global(module, "_TEXT", "name_error") == "3"
    with pytest.raises(TypeError):
        probe.module_number(module, "_TEXT", "key_error")
    # An attribute read goes through the host's own lookup, __getattr__ included.
    module.__getattr__ = lambda name: f"computed {name}"
    assert probe.module_global(module, "_ELSEWHERE", "attribute_error") == "computed _ELSEWHERE"


@pytest.mark.parametrize(
    "relative, expected",
    [
        (".media_sorter", "pkg.sub.media_sorter"),
        ("..data.hazard_lexicon", "pkg.data.hazard_lexicon"),
        (".", "pkg.sub"),
    ],
)
def test_sibling_names_resolve_as_relative_imports_do(relative, expected):
    assert probe.sibling_name(_module_binding(), relative) == expected


def test_sibling_names_beyond_the_top_package_fail_as_the_host_fails():
    with pytest.raises(ImportError):
        probe.sibling_name(_module_binding(), "....outside")
    with pytest.raises(ImportError):
        probe.sibling_name(types.ModuleType("toplevel"), ".x")


def test_library_objects_and_builtins_are_read_as_bound_now(monkeypatch):
    import builtins
    import json
    import os.path

    assert probe.host_module("os.path") is os.path
    monkeypatch.setattr(json, "loads", lambda text: "rebound")
    assert probe.host_attr("json", "loads")("{}") == "rebound"
    monkeypatch.setattr(builtins, "sorted", lambda items: "rebound")
    assert probe.builtin("sorted")([2, 1]) == "rebound"
    monkeypatch.setitem(sys.modules, "vq_blocked_library", None)
    with pytest.raises(ModuleNotFoundError):
        probe.host_module("vq_blocked_library")
    with pytest.raises(AttributeError):
        probe.host_attr("json", "no_such_name")


def test_an_optional_library_is_absent_only_on_import_error(monkeypatch, tmp_path):
    assert probe.import_optional("json", []) == [sys.modules["json"]]
    assert probe.import_optional("json", ["dumps", "loads"]) == [sys.modules["json"].dumps, sys.modules["json"].loads]
    assert probe.import_optional("vq_no_such_library", []) is None
    assert probe.import_optional("json", ["dumps", "no_such_name"]) is None
    (tmp_path / "vq_broken_library.py").write_text("raise RuntimeError('broken on import')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(RuntimeError, match="broken on import"):
        probe.import_optional("vq_broken_library", [])


def test_lookups_and_numbers_read_as_the_host_reads_them():
    assert probe.contains({"k": 1}, "k") and not probe.contains("abc", "d")
    assert probe.dict_lookup({"k": None}, "k") == (True, None)
    assert probe.dict_lookup({"k": None}, "j") == (False, None)
    assert probe.as_double(3) == 3.0 and probe.as_double(True) == 1.0
    assert probe.steal_or_raise_float("2.5") == 2.5


def test_clock_follows_a_patched_time(clock):
    clock.now = 1234
    assert probe.wall_clock() == 1234.0
    assert probe.time_now() == 1234 and type(probe.time_now()) is int
    clock.now = "late"
    with pytest.raises(TypeError):
        probe.wall_clock()


def test_logger_passes_arguments_unformatted(caplog):
    with caplog.at_level(logging.WARNING):
        probe.log_warning("value %r here", "x")
    (record,) = caplog.records
    assert record.name == "velquora_tessaron_selfhost._engine._vq_common_probe"
    assert record.msg == "value %r here" and record.args == ("x",)
    assert record.getMessage() == "value 'x' here"


def test_a_logger_prefix_is_part_of_every_record_message(caplog):
    with caplog.at_level(logging.WARNING):
        probe.log_warning_prefixed("value %r and 100%% here", "x")
    (record,) = caplog.records
    assert record.msg == "[Probe] value %r and 100%% here" and record.args == ("x",)
    assert record.getMessage() == "[Probe] value 'x' and 100% here"


def test_logger_reads_its_arguments_at_every_level(caplog):
    # As in a host call, the arguments are read before the level is looked
    # at: a read that raises raises whether or not the record is kept.
    class Image:
        origin_hint = "upload"

    for level in (logging.DEBUG, logging.WARNING):
        with caplog.at_level(level):
            probe.log_debug_attribute(Image(), "origin_hint")
            with pytest.raises(AttributeError):
                probe.log_debug_attribute(Image(), "missing")
    assert [record.getMessage() for record in caplog.records] == ["upload"]


def test_regex_uses_host_semantics():
    text = "\u00c9cole na\u00efve \u0434\u043e\u043c"
    import re

    expected = [m.span() for m in re.finditer(r"\b\w+\b", text, re.I)]
    assert probe.word_spans(text) == expected


async def _pair_after_sleep(value):
    await asyncio.sleep(0)
    return value


def test_coroutine_runs_under_asyncio_run_with_tuple_result():
    assert asyncio.run(probe.returning((1, 2))) == (1, 2)
    assert asyncio.run(probe.await_and_pair("p", _pair_after_sleep((3, 4)))) == ("p", (3, 4))


def test_coroutine_as_task_and_nested():
    async def main():
        inner = probe.await_and_pair("inner", _pair_after_sleep(1))
        task = asyncio.create_task(probe.await_and_pair("outer", inner))
        return await task

    assert asyncio.run(main()) == ("outer", ("inner", 1))


def test_coroutine_body_runs_only_when_awaited():
    calls = []

    async def record():
        calls.append(1)
        return "done"

    coroutine = probe.await_and_pair("x", record())
    assert calls == []
    assert asyncio.run(coroutine) == ("x", "done")
    assert calls == [1]
    with pytest.raises(RuntimeError):
        coroutine.send(None)


def test_coroutine_exceptions_pass_through():
    async def failing():
        await asyncio.sleep(0)
        raise KeyError("inner")

    with pytest.raises(KeyError, match="inner"):
        asyncio.run(probe.await_and_pair("x", failing()))
    with pytest.raises(ValueError, match="body"):
        asyncio.run(probe.raising("body"))


def test_stop_iteration_in_the_body_is_an_error_not_a_result():
    with pytest.raises(RuntimeError, match="raised StopIteration"):
        asyncio.run(probe.raising_stop_iteration())


def test_cancellation_reaches_inner_coroutine(cancel_while_waiting, until_cancelled):
    seen = []
    cancel_while_waiting(probe.await_and_pair("x", until_cancelled(seen)()))
    assert seen == ["cancelled"]


def test_inner_can_catch_thrown_exception_and_return():
    async def forgiving():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            return "recovered"

    async def main():
        task = asyncio.create_task(probe.await_and_pair("x", forgiving()))
        await asyncio.sleep(0.01)
        task.cancel()
        return await task

    assert asyncio.run(main()) == ("x", "recovered")


def test_close_closes_inner_coroutine():
    closed = []

    @types.coroutine
    def suspend():
        yield

    async def inner():
        try:
            await suspend()
        finally:
            closed.append(True)

    coroutine = probe.await_and_pair("x", inner())
    coroutine.send(None)
    coroutine.close()
    assert closed == [True]


def test_protocol_edges():
    coroutine = probe.returning(1)
    with pytest.raises(TypeError):
        coroutine.send(5)
    with pytest.raises(KeyError):
        probe.returning(1).throw(KeyError("early"))
    with pytest.raises(TypeError, match="await"):
        asyncio.run(probe.await_and_pair("x", 42))


async def _host_await_and_pair(prefix, awaitable):
    return (prefix, await awaitable)


@types.coroutine
def _suspend(value="tick"):
    return (yield value)


def _outcome(action):
    """What `action` returned, or the type and text of what it raised."""
    try:
        return ("returned", action())
    except StopIteration as stop:
        return ("finished", stop.args)
    except BaseException as error:  # noqa: BLE001 - the outcome itself is compared
        return (type(error).__name__, str(error))


def _started(make, awaitable):
    coroutine = make("x", awaitable)
    coroutine.send(None)
    return coroutine


def _close_while_running(make):
    holder = []

    async def closes_its_awaiter():
        holder[0].close()
        await _suspend()

    holder.append(make("x", closes_its_awaiter()))
    return holder[0].send(None)


def _throw_after_finishing(make):
    coroutine = make("x", _pair_after_sleep(1))
    with pytest.raises(StopIteration):
        while True:
            coroutine.send(None)
    return coroutine.throw(KeyError("late"))


class _AwaitReturning:
    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value


def _stubborn():
    @types.coroutine
    def ignores_close():
        try:
            yield "first"
        except GeneratorExit:
            yield "again"

    return ignores_close()


async def _ready(value):
    return value


def _async_def_coroutine():
    async def inner():
        pass

    return inner()


PROTOCOL_CASES = {
    "close while running": _close_while_running,
    "throw after finishing": _throw_after_finishing,
    "throw an instance with a value": lambda make: _started(make, _suspend()).throw(
        KeyError("a"), "b"),
    "generator-based coroutine": lambda make: make("x", _suspend("gen")).send(None),
    "send through a generator-based coroutine": lambda make: _started(
        make, _suspend()).send("sent"),
    "close a generator ignoring GeneratorExit": lambda make: _started(make, _stubborn()).close(),
    "__await__ returning a non-iterator": lambda make: make("x", _AwaitReturning(5)).send(None),
    "__await__ returning a coroutine": lambda make: make(
        "x", _AwaitReturning(_async_def_coroutine())).send(None),
    "throw GeneratorExit": lambda make: _started(make, _suspend()).throw(GeneratorExit),
    "throw caught by the awaited coroutine": lambda make: _started(
        make, _host_await_and_pair("inner", _suspend())).throw(KeyError("k")),
    "throw with too many arguments": lambda make: _started(make, _suspend()).throw(
        KeyError, None, None, None),
    "throw with no argument": lambda make: _started(make, _suspend()).throw(),
    "__next__ of the awaitable": lambda make: make("x", _ready((1, 2))).__await__().__next__(),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # never-awaited helper coroutines
@pytest.mark.parametrize("case", PROTOCOL_CASES.values(), ids=PROTOCOL_CASES.keys())
def test_coroutine_protocol_agrees_with_async_def(case):
    assert _outcome(lambda: case(probe.await_and_pair)) == _outcome(
        lambda: case(_host_await_and_pair))


async def _host_returning(value):
    return value


def _traced(action):
    previous = sys.gettrace()
    sys.settrace(lambda frame, event, arg: None)
    try:
        return action()
    finally:
        sys.settrace(previous)


async def _await_in_turn(make, value):
    return (await make(value), await probe.await_and_pair("x", _pair_after_sleep(value)))


RESULT_DRIVERS = {
    "send": lambda coroutine: coroutine.send(None),
    "__next__": lambda coroutine: next(coroutine.__await__()),
    "yield from": lambda coroutine: types.coroutine(lambda: (yield from coroutine))().send(None),
}


# A finished coroutine's result reaches whoever drives it by hand inside
# StopIteration, exactly as the host puts it there: no arguments for None, a
# tuple result as one argument rather than unpacked.
@pytest.mark.parametrize("value", [None, (1, 2), (), 0], ids=repr)
@pytest.mark.parametrize("drive", RESULT_DRIVERS.values(), ids=RESULT_DRIVERS.keys())
def test_results_reach_callers_as_the_host_raises_them(drive, value):
    assert _outcome(lambda: drive(probe.returning(value))) == _outcome(
        lambda: drive(_host_returning(value)))


# With a trace function set, the host drives `await` through __next__ and
# send() instead of the send slot; both ways give the same results.
@pytest.mark.parametrize("value", [None, (1, 2)], ids=repr)
def test_awaiting_under_a_trace_function_agrees(value):
    def run(make):
        return asyncio.run(_await_in_turn(make, value))

    expected = run(_host_returning)
    assert run(probe.returning) == expected
    assert _traced(lambda: run(probe.returning)) == expected


def _bare(cls):
    """An instance made through __new__ alone, which holds no C++ object."""
    return cls.__new__(cls)


_COROUTINE_TYPE = type(probe.returning(1))
_FUNCTION_TYPE = type(probe.Doubler.double_later)
_DOCUMENTED_TYPE = type(probe.documented)

BARE_INSTANCE_USES = {
    "send": lambda: _bare(_COROUTINE_TYPE).send(None),
    "await": lambda: asyncio.run(_host_await_and_pair("x", _bare(_COROUTINE_TYPE))),
    "__next__": lambda: next(_bare(_COROUTINE_TYPE)),
    "throw": lambda: _bare(_COROUTINE_TYPE).throw(KeyError),
    "close": lambda: _bare(_COROUTINE_TYPE).close(),
    "__name__": lambda: _bare(_COROUTINE_TYPE).__name__,
    "call": lambda: _bare(_FUNCTION_TYPE)(probe.Doubler(), 1),
    "documented call": lambda: _bare(_DOCUMENTED_TYPE)(1),
}


@pytest.mark.parametrize("use", BARE_INSTANCE_USES.values(), ids=BARE_INSTANCE_USES.keys())
def test_instances_made_through_new_are_refused_not_run(use):
    with pytest.raises(TypeError, match="^uninitialized .*_[A-Z]\\w+ object$"):
        use()


def test_throw_takes_positional_arguments_only():
    coroutine = _started(probe.await_and_pair, _suspend())
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        coroutine.throw(KeyError, value="v")
    coroutine.close()


def test_a_started_coroutine_lets_go_of_its_arguments():
    class Payload:
        pass

    payload = Payload()
    alive = weakref.ref(payload)
    task = probe.await_and_pair(payload, _pair_after_sleep(1))
    del payload
    assert asyncio.run(task)[1] == 1
    assert alive() is None  # an async def drops its frame when it finishes, too


def test_an_abandoned_suspended_coroutine_is_collected(cycle_is_collected):
    class Owner:
        pass

    async def waits_forever(owner):
        await _suspend()

    def suspend_a_coroutine_that_holds_the_owner(owner, marker):
        owner.marker = marker
        owner.coroutine = probe.await_and_pair("x", waits_forever(owner))
        owner.coroutine.send(None)

    assert cycle_is_collected(Owner, suspend_a_coroutine_that_holds_the_owner)


def test_coroutine_method_is_a_coroutine_function():
    doubler = probe.Doubler()
    assert inspect.iscoroutinefunction(doubler.double_later)
    assert inspect.iscoroutinefunction(probe.Doubler.double_later)
    assert asyncio.iscoroutinefunction(doubler.double_later)
    assert asyncio.iscoroutine(doubler.double_later(2))
    assert asyncio.run(doubler.double_later(21)) == 42
    bound = doubler.double_later
    assert (bound.__self__, bound.__func__) == (doubler, probe.Doubler.double_later)
    assert asyncio.run(probe.Doubler.double_later(doubler, 4)) == 8
    with pytest.raises(TypeError, match="missing 'self'"):
        probe.Doubler.double_later()
    assert probe.Doubler.double_later.__doc__ == "Twice the value, once awaited."


def test_a_coroutine_method_signature_shows_in_the_stub_and_leaves_inspect_alone():
    stub = Path(probe.__file__).with_name("_vq_common_probe.pyi").read_text(encoding="utf-8")
    assert 'async def double_later(self, value: int) -> int:\n        """Twice the value, once awaited."""' in stub
    # inspect reads the code object as before; its parser of text signatures
    # would fail on the annotations.
    assert str(inspect.signature(probe.Doubler.double_later)) == "(*args, **kwargs)"
    assert str(inspect.signature(probe.Doubler().double_later)) == "(*args, **kwargs)"


def test_coroutines_carry_their_names_into_task_reprs():
    coroutine = probe.Doubler().double_later(1)
    assert (coroutine.__name__, coroutine.__qualname__) == ("double_later", "Doubler.double_later")

    async def main():
        task = asyncio.create_task(coroutine)
        shown = repr(task)
        await task
        return shown

    assert "coro=<Doubler.double_later()" in asyncio.run(main())


@pytest.mark.slow
def test_first_fingerprints_from_many_threads_do_not_deadlock(run_python):
    # The hash kernel is chosen on first use; racing first users must
    # neither deadlock nor see a half-made choice.
    script = """
import sys, threading
sys.setswitchinterval(1e-6)
from velquora_tessaron_selfhost._engine import _vq_common_probe as probe
barrier = threading.Barrier(8)
def work():
    barrier.wait()
    for _ in range(200):
        probe.text_fingerprint("x")
threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print("done")
"""
    completed = run_python(script)
    assert completed.stdout.strip() == "done", completed.stderr


CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((), {"text": 1}),
    ((1,), {"text": 2}),
    ((1,), {"metadata": 2}),
    ((1, 2), {"metadata": 3}),
    ((), {"metadata": 1}),
    ((), {"tool_input": 1, "metadata": 2}),
    ((), {"b": 1}),
    ((1, 2, 3), {"b": 1}),
    ((), {"images": 1, "other": 2}),
    ((1,), {"other": 2, "images": 3}),
    ((1,), {"images": 3, "other": 2}),
    ((1, 2), {"sender_id": 1}),
    ((1, 2), {"sender_id": 1, "nonce": 2}),
    ((), {"sender_id": 1}),
    (("m",), {"nonce": 1, "message": 2}),
    ((), {"\udcff": 1}),
    ((1,), {"api_key": 2, "client": 3}),
    ((1, 2, 3), {"api_key": 2}),
]


def outcome(call):
    try:
        return list(call())
    except TypeError as error:
        return str(error)


# Signatures as stubs write them, beside the same parameters as a plain def;
# then bare parameter lists, which are their own def's parameters.
SIGNATURES = [
    ("(self) -> None", "self"),
    ("(self, text: str, metadata: dict[str, typing.Any] | None = None) -> ThreatAnalysis",
     "self, text, metadata=None"),
    ("(self, message: str, *, sender_id: str | None = None, nonce: str | None = None) -> typing.Any",
     "self, message, *, sender_id=None, nonce=None"),
    ("(self, text: str, **kwargs: typing.Any) -> typing.Any", "self, text, **kwargs"),
    ("(self, *args: typing.Any, **kwargs: typing.Any) -> typing.Any", "self, *args, **kwargs"),
    ("(self, first, *rest, last=None)", "self, first, *rest, last=None"),
    ("def protect(client: object, api_key: str | None = None) -> typing.Any", "client, api_key=None"),
] + [(f"({parameters})", parameters) for parameters in [
    "self", "self, images", "self, text, metadata=None", "self, tool_name, tool_input, metadata=None",
    "self, a=None, b=None", "self, a, b, c", "self, message, *, sender_id=None, nonce=None",
    "self, text, **kwargs", "self, **kwargs", "client, api_key=None", "",
]]


def host_def_of(parameters):
    names = [name.strip(" *").split("=")[0] for name in parameters.split(",")]
    values = ", ".join(name for name in names if name not in ("self", ""))
    body = f"def method({parameters}):\n    return [{values}]\n"
    scope = {}
    if names[0] != "self":
        exec(body.replace("def method", "def protect"), scope)
        return "protect", scope["protect"]
    exec("class Shape:\n" + "".join("    " + line + "\n" for line in body.splitlines()), scope)
    return "Shape.method", scope["Shape"]().method


@pytest.mark.parametrize("signature, parameters", SIGNATURES)
def test_a_signature_binds_calls_as_its_def_does(signature, parameters):
    qualname, host = host_def_of(parameters)
    for args, kwargs in CALLS:
        expected = outcome(lambda: host(*args, **kwargs))
        bound = outcome(lambda: probe.bind_signature(qualname, signature, args, kwargs))
        assert bound == expected, (args, kwargs)


@pytest.mark.parametrize("signature", ["(self, limit: int = 3)", "(self, *, flag)", "(self, a=None, b)", "(self, /, a)", "(x"])
def test_signatures_a_bound_call_cannot_honour_are_refused(signature):
    with pytest.raises(ValueError):
        probe.bind_signature("Shape.method", signature, (), {})


class _HostDoubler:
    async def scale_later(self, value, *, factor=None):
        return value * (3 if factor is None else factor)


SCALE_CALLS = [((2,), {}), ((2,), {"factor": 5}), ((), {"value": 4}), ((2, 5), {}), ((), {}), ((2,), {"other": 1})]


@pytest.mark.parametrize("args, kwargs", SCALE_CALLS)
def test_an_async_method_declared_once_binds_at_the_call_and_runs_when_awaited(args, kwargs):
    def run(instance):
        try:
            coroutine = instance.scale_later(*args, **kwargs)
        except TypeError as error:
            return str(error).replace("_HostDoubler", "Doubler")
        return asyncio.run(coroutine)

    assert run(probe.Doubler()) == run(_HostDoubler())


def test_an_async_method_declared_once_carries_its_names_and_stub_signature():
    method = probe.Doubler.scale_later
    assert inspect.iscoroutinefunction(method)
    assert (method.__name__, method.__qualname__) == ("scale_later", "Doubler.scale_later")
    assert method._stub_signature == "(self, value: int, *, factor: int | None = None) -> int"
    assert not hasattr(probe.Doubler.echo_later, "_stub_signature")
    assert asyncio.run(probe.Doubler().echo_later(1, 2, k=3)) == ((1, 2), {"k": 3})


def test_a_forwarding_async_method_shows_one_signature_and_binds_by_another():
    method = probe.Doubler.pass_on
    assert method._stub_signature == "(self, value: int, *, factor: int = 2, **kwargs: int) -> tuple"
    doubler = probe.Doubler()
    # The shown default is the forwarded operation's: nothing is bound for it.
    assert asyncio.run(doubler.pass_on(1)) == (1, {})
    assert asyncio.run(doubler.pass_on(value=1, factor=5, k=3)) == (1, {"factor": 5, "k": 3})
    with pytest.raises(TypeError, match=r"^Doubler\.pass_on\(\) missing 1 required positional argument: 'value'$"):
        doubler.pass_on(factor=5)
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        doubler.pass_on(1, 5)


@pytest.mark.parametrize("call, answer", [
    (lambda: probe.scaled(2), "x=5.0"),
    (lambda: probe.scaled(2, 3, label="y"), "y=6.0"),
    (lambda: probe.scaled(value=1.0, label=None), "x=2.5"),
    (lambda: probe.scaled(1, 2, "z"), TypeError),  # label is keyword-only
    (lambda: probe.scaled(None), TypeError),  # a float parameter refuses None
    (lambda: probe.kind_of(None), "NoneType"),  # a host object takes anything
    (lambda: probe.kind_of_refusing_none(None), TypeError),
    (lambda: probe.gathered(1, 2, 3, flag=True, x=4), (1, (2, 3), True, {"x": 4})),
    (lambda: probe.Counter().add(), 1),
    (lambda: probe.Counter(start=10).add(amount=5), 15),
])
def test_functions_bound_from_their_signature_take_its_parameters(call, answer):
    if isinstance(answer, type):
        with pytest.raises(answer):
            call()
    else:
        assert call() == answer


def test_functions_bound_from_their_signature_show_it():
    assert probe.scaled.__nb_signature__[0][0] == (
        "def scaled(value: float, factor: float = 2.5, *, label: str | None = None) -> str")
    assert probe.gathered.__doc__ == "Its arguments as bound."
    assert probe.Counter.add.__doc__.endswith("Adds `amount`; the new count.")


def _replaced_on_instance(**methods):
    pipeline = probe.Pipeline()
    for name, method in methods.items():
        setattr(pipeline, name, method)
    return pipeline


def _subclass_with(**members):
    return type("Custom", (probe.Pipeline,), members)()


# What run() answers, each step as the instance has it: (measure, checked,
# label, whether every step ran in C++).
REPLACED_STEPS = {
    "as built": (probe.Pipeline, (6.0, True, "score 6.0", True)),
    "on the instance": (lambda: _replaced_on_instance(_measure=lambda text: 7), (7.0, True, "score 7.0", False)),
    "in a subclass": (lambda: _subclass_with(_label=lambda self, score: f"custom {score}"),
                      (6.0, True, "custom 6.0", False)),
    "static step": (lambda: _subclass_with(_check=staticmethod(lambda text: [])), (6.0, False, "score 6.0", False)),
    "answer read as the host reads it": (lambda: _replaced_on_instance(_measure=lambda text: True),
                                         (1.0, True, "score 1.0", False)),
    "subclass that keeps the steps": (lambda: _subclass_with(extra=1), (6.0, True, "score 6.0", True)),
}


@pytest.mark.parametrize("make, answer", REPLACED_STEPS.values(), ids=REPLACED_STEPS.keys())
def test_replaceable_steps_run_as_the_instance_has_them(make, answer):
    assert make().run("abcd") == answer


def test_steps_as_built_are_called_in_cxx_and_replaced_ones_through_the_instance():
    before = probe.native_step_calls()
    probe.Pipeline().run("abcd")
    assert probe.native_step_calls() - before == 3
    before = probe.native_step_calls()
    _replaced_on_instance(_measure=lambda text: 7).run("abcd")
    assert probe.native_step_calls() - before == 2  # the two others, reached through the instance


def test_a_replaced_steps_answer_that_cannot_be_read_fails_as_the_host_does():
    with pytest.raises(TypeError, match="must be real number"):
        _replaced_on_instance(_measure=lambda text: "7").run("abcd")
