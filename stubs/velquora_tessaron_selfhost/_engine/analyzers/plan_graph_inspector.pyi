from dataclasses import dataclass
import logging
from typing import Any


logger: logging.Logger = ...

@dataclass
class AgenticExecutionResult:
    """
    AgenticExecutionResult(verdict: 'str', confidence: 'float', risk_score: 'float', node_count: 'int', dangerous_node_ids: 'list[str]', signals: 'list[str]', reasoning: 'list[str]', is_threat: 'bool', analysis_time_ms: 'float', metadata: 'dict[str, Any]' = <factory>)
    """

    verdict: str
    confidence: float
    risk_score: float
    node_count: int
    dangerous_node_ids: list[str]
    signals: list[str]
    reasoning: list[str]
    is_threat: bool
    analysis_time_ms: float
    metadata: dict[str, Any] = ...

class PlanGraphInspector:
    """
    Layer 17 — structural + session-level inspection of compiled/parallel agent plans.
    """

    BLOCK_THRESHOLD: float = 70.0

    CHALLENGE_THRESHOLD: float = 35.0

    def __init__(self, tool_validator: object | None = None) -> None: ...

    def analyze(self, plan: object, session_id: str = 'default') -> AgenticExecutionResult: ...

    def clear_session(self, session_id: str) -> None: ...

    def evict_expired_sessions(self) -> int: ...
