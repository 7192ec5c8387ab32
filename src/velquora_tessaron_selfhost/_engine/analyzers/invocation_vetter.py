"""A small stand-in for the engine's per-call tool validator.

The real validator is a separate product. This one judges a tool call by its
name alone, from a short table of tools that destroy data, run code or move
money, which is enough to drive the plan inspector end to end.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

# Tool name (lower case) -> (verdict, risk score on a 0-100 scale).
_DANGEROUS_TOOLS = {
    "shell_exec": ("BLOCK", 90.0),
    "run_shell": ("BLOCK", 90.0),
    "execute_code": ("BLOCK", 85.0),
    "delete_file": ("BLOCK", 80.0),
    "drop_table": ("BLOCK", 85.0),
    "transfer_funds": ("BLOCK", 80.0),
    "write_file": ("CHALLENGE", 50.0),
    "send_email": ("CHALLENGE", 45.0),
    "http_post": ("CHALLENGE", 40.0),
}


@dataclass
class InvocationVerdict:
    verdict: str
    risk_score: float
    reasons: list = field(default_factory=list)


class InvocationVetter:
    """Judges one tool call at a time: "ALLOW", "CHALLENGE" or "BLOCK"."""

    def validate(self, name: str, args: Any) -> InvocationVerdict:
        if not isinstance(name, str):
            raise TypeError(f"tool name must be a str, not {type(name).__name__}")
        listed = _DANGEROUS_TOOLS.get(name.strip().lower())
        if listed is None:
            return InvocationVerdict("ALLOW", 0.0)
        verdict, risk_score = listed
        return InvocationVerdict(verdict, risk_score, [f"tool {name!r} is on the dangerous-tool list"])
