"""Mistakes that the package's types must reject, each marked with the error
mypy gives. The check runs with warn_unused_ignores (part of --strict), so a
mistake that the types let through leaves its ignore unused and fails it;
tests/package/test_typed_surface.py runs each one too, to show that it fails
at run time as the types say."""

from velquora_tessaron_selfhost._engine.standalone_engine import Tessaron, ThreatChallengeException
from velquora_tessaron_selfhost.sdk.onprem_facade import SelfHostedTessaron

from guarded_app import EchoClient


def call_a_client_method_the_proxy_does_not_offer() -> None:
    # The wrapped client is a proxy, not an EchoClient: its completions offer
    # create and acreate alone.
    guarded = Tessaron().wrap(EchoClient())
    guarded.chat.completions.parse(model="echo-1", messages=[])  # type: ignore[attr-defined]


def send_a_request_by_position() -> None:
    guarded = Tessaron().wrap(EchoClient())
    guarded.chat.completions.create([{"role": "user", "content": "hi"}])  # type: ignore[call-arg]


def read_the_analysis_of_a_refusal_raised_without_one() -> None:
    ThreatChallengeException().threat_analysis.blocked  # type: ignore[union-attr]


async def scan_a_response_given_by_position() -> None:
    await SelfHostedTessaron().analyze_response("model output")  # type: ignore[call-arg]
