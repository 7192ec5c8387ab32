"""Cost of awaiting a coroutine written in C++ with the helper library.

    scripts/dev-build _vq_common_probe   (the test-only helper module)
    PYTHONPATH=src .venv/bin/python bench/bench_coroutine.py

Each row times one way of running a trivial coroutine, per coroutine run,
beside the same coroutine written as an `async def` in plain Python:
- awaited from an `async def` (`await` drives it through the send slot);
- driven by hand with send(None) until StopIteration (the path of callers
  that run a coroutine themselves);
- awaiting an `async def` itself, so that its result is handed back through
  the native coroutine (`yield from` delegation);
- run with asyncio.run, the whole event loop included.
Prints the best of a few runs in microseconds and the ratio plain/native
(above 1: the native coroutine is faster).
"""

import asyncio

from velquora_tessaron_selfhost._engine import _vq_common_probe as probe

from timing import best_ms

AWAITS = 20_000


class PlainDoubler:
    async def double_later(self, value):
        return value * 2


async def plain_await_and_pair(prefix, awaitable):
    return (prefix, await awaitable)


async def ready(value):
    return value


def awaited_in_a_loop(doubler):
    async def loop():
        for value in range(AWAITS):
            await doubler.double_later(value)

    return lambda: _run_to_end(loop())


def sent_by_hand(doubler):
    def run():
        for value in range(AWAITS):
            _run_to_end(doubler.double_later(value))

    return run


def delegating(await_and_pair):
    async def loop():
        for value in range(AWAITS):
            await await_and_pair("x", ready(value))

    return lambda: _run_to_end(loop())


def under_asyncio_run(doubler):
    def run():
        for value in range(AWAITS // 100):
            asyncio.run(doubler.double_later(value))

    return run


def _run_to_end(coroutine):
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


CASES = [
    ("awaited from async def", awaited_in_a_loop(probe.Doubler()),
     awaited_in_a_loop(PlainDoubler()), AWAITS),
    ("send() by hand", sent_by_hand(probe.Doubler()), sent_by_hand(PlainDoubler()), AWAITS),
    ("awaiting an async def", delegating(probe.await_and_pair),
     delegating(plain_await_and_pair), AWAITS),
    ("asyncio.run", under_asyncio_run(probe.Doubler()), under_asyncio_run(PlainDoubler()),
     AWAITS // 100),
]


def main():
    assert asyncio.run(probe.Doubler().double_later(21)) == 42
    assert _run_to_end(probe.await_and_pair("x", ready((1, 2)))) == ("x", (1, 2))
    print(f"{'coroutine run':<26}{'native us':>11}{'plain us':>10}{'plain/native':>14}")
    for name, native, plain, count in CASES:
        ours = best_ms(native, 5) * 1000 / count
        theirs = best_ms(plain, 5) * 1000 / count
        print(f"{name:<26}{ours:>11.2f}{theirs:>10.2f}{theirs / ours:>14.2f}")


if __name__ == "__main__":
    main()
