"""Document and inter-agent scan cost of the self-hosted facade.

    PYTHONPATH=src .venv/bin/python bench/bench_onprem_facade.py

Two sweeps over batch sizes, with an engine whose analyze answers at once, so
that the figures are the scan's own:
- refused documents (empty, unsupported, nameless), which never reach a child
  process: the cost of the walk, the defaults and the skipped reports, beside
  the same scan written in plain Python (tests/reference/onprem_facade.py);
- seeded plain-text documents, each extracted in its own child interpreter
  and analysed in its own session, beside the same extractions made by
  calling the router directly.
A third sweep times the inter-agent message scan over registries of growing
size, with a validator that answers at once, against the same steps written
in plain Python (the same file) in the same process.
Prints the median of a few runs in milliseconds, and per document or entry.
"""

import asyncio
import random

from velquora_tessaron_selfhost._engine.analyzers import peer_memo_vetter
from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth
from velquora_tessaron_selfhost.sdk.onprem_facade import SelfHostedTessaron

from timing import median_ms

import tests_on_path  # noqa: F401
from reference import onprem_facade as plain

WORDS = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()


class InstantEngine:
    async def analyze(self, text, context=None):
        return context["session_id"]


def facade() -> SelfHostedTessaron:
    scanner = SelfHostedTessaron()
    scanner._engine = InstantEngine()  # no staging: the engine's start is not measured here
    return scanner


def refused_batch(count, rng):
    shapes = [
        lambda: {"filename": "empty.txt", "data": b""},
        lambda: {"filename": f"tool{rng.randrange(1000)}.exe", "data": b"MZ"},
        lambda: {"data": b"nameless"},
    ]
    return [rng.choice(shapes)() for _ in range(count)]


def text_batch(count, rng):
    return [{"filename": f"note{i}.txt",
             "data": " ".join(rng.choice(WORDS) for _ in range(200)).encode()}
            for i in range(count)]


class InstantVetter:
    def validate(self, message, **keywords):
        return len(keywords["registry"] or ())


def agent_registry(count):
    return [{"agent_id": f"agent-{i}", "public_key": f"key-{i}", "allowed_roles": ["planner", "tool"]}
            for i in range(count)]


def inter_agent_sweep():
    peer_memo_vetter.PeerMemoVetter, original = InstantVetter, peer_memo_vetter.PeerMemoVetter
    try:
        scanner, reference = facade(), plain.PlainInterAgentScan()
        print(f"{'registry entries':<20}{'scan ms':>10}{'plain ms':>10}{'plain/scan':>12}")
        for count in (10, 1_000, 100_000):
            registry = agent_registry(count)

            def scan(target):
                return asyncio.run(target.scan_inter_agent_message(
                    "status", sender_id="agent-0", framework="LangChain", registry=registry))

            assert scan(scanner) == scan(reference)
            ours = median_ms(lambda: scan(scanner), 5)
            theirs = median_ms(lambda: scan(reference), 5)
            print(f"{count:<20}{ours:>10.2f}{theirs:>10.2f}{theirs / ours:>12.2f}")
    finally:
        peer_memo_vetter.PeerMemoVetter = original


def main():
    rng = random.Random(20261212)
    scanner = facade()

    print(f"{'refused documents':<20}{'scan ms':>10}{'us/doc':>10}{'plain ms':>10}{'plain/scan':>12}")
    for count in (1_000, 10_000, 100_000):
        batch = refused_batch(count, rng)
        assert asyncio.run(scanner.scan_documents(batch)) == asyncio.run(
            plain.scan_documents(scanner._engine, batch))
        ms = median_ms(lambda: asyncio.run(scanner.scan_documents(batch)), 5)
        plain_ms = median_ms(lambda: asyncio.run(plain.scan_documents(scanner._engine, batch)), 5)
        print(f"{count:<20}{ms:>10.1f}{ms * 1000 / count:>10.2f}{plain_ms:>10.1f}{plain_ms / ms:>12.2f}")

    print()
    print(f"{'text documents':<20}{'scan ms':>10}{'router ms':>11}{'ms/doc':>9}")
    router = uth.DocumentRouter()
    for count in (1, 4, 16):
        batch = text_batch(count, rng)
        scan = median_ms(lambda: asyncio.run(scanner.scan_documents(batch)), 3)
        direct = median_ms(lambda: [router.extract(d["data"], d["filename"]) for d in batch], 3)
        print(f"{count:<20}{scan:>10.1f}{direct:>11.1f}{scan / count:>9.1f}")

    print()
    inter_agent_sweep()


if __name__ == "__main__":
    main()
