"""The execution-plan inspector's rules written in plain Python.

It normalises the plan, validates each node through the same validator, searches the
module's own compiled guard pattern once per node and scores the plan and its session
as the C++ inspector does, so both do the same work.
"""

import time
from collections import deque
from dataclasses import dataclass, field

from velquora_tessaron_selfhost._engine.analyzers import plan_graph_inspector as pgi

GUARD = pgi._GUARD_DISABLE_RE


@dataclass
class Session:
    plan_node_counts: deque = field(default_factory=lambda: deque(maxlen=20))
    last_active: float = field(default_factory=time.time)
    cumulative_nodes: int = 0
    cumulative_dangerous: int = 0


@dataclass
class Result:
    verdict: str
    confidence: float
    risk_score: float
    node_count: int
    dangerous_node_ids: list
    signals: list
    reasoning: list
    is_threat: bool
    analysis_time_ms: float
    metadata: dict = field(default_factory=dict)


def first_truthy(mapping, keys):
    for key in keys:
        if mapping.get(key):
            return mapping[key]
    return None


def normalise(plan):
    raw, atomic, parallel, summary = [], False, False, ""
    if isinstance(plan, dict):
        raw = first_truthy(plan, ("nodes", "steps", "calls")) or []
        atomic = bool(first_truthy(plan, ("atomic", "no_inspect", "atomically")))
        parallel = bool(first_truthy(plan, ("parallel", "concurrent")))
        summary = str(first_truthy(plan, ("summary", "description")) or "")
    elif isinstance(plan, (list, tuple)):
        raw = list(plan)
    nodes = []
    for index, node in enumerate(raw):
        if not isinstance(node, dict):
            continue
        args = next((node[key] for key in ("args", "arguments", "input") if key in node), {})
        if "depends_on" in node:
            deps = list(node["depends_on"])
        else:
            deps = list(node["deps"]) if node.get("deps") else []
        name = first_truthy(node, ("name", "tool"))
        nodes.append({"id": str(node["id"]) if "id" in node else f"n{index}",
                      "name": str(name) if name is not None else "", "args": args,
                      "depends_on": deps, "wave": node.get("wave")})
    return nodes, atomic, parallel, summary


def has_cycle(nodes):
    graph = {node["id"]: list(node["depends_on"]) for node in nodes}
    colour = {}
    for root in graph:
        if colour.get(root, 0):
            continue
        colour[root] = 1
        path = [(root, iter(graph[root]))]
        while path:
            here, pending = path[-1]
            step = next(pending, None)
            if step is None:
                colour[here] = 2
                path.pop()
                continue
            target = str(step)
            if target not in graph:
                continue
            if colour.get(target, 0) == 1:
                return True
            if colour.get(target, 0) == 0:
                colour[target] = 1
                path.append((target, iter(graph[target])))
    return False


class PlainInspector:
    BLOCK_THRESHOLD = 70.0
    CHALLENGE_THRESHOLD = 35.0

    def __init__(self, tool_validator, max_sessions=2000):
        self._tcv = tool_validator
        self._sessions = {}
        self._max_sessions = max_sessions

    def _trajectory(self, session_id, node_count, dangerous):
        if len(self._sessions) >= self._max_sessions and session_id not in self._sessions:
            oldest = min(self._sessions.values(), key=lambda record: record.last_active)
            self._sessions = {key: value for key, value in self._sessions.items() if value is not oldest}
        record = self._sessions.setdefault(session_id, Session())
        record.plan_node_counts.append(node_count)
        record.cumulative_nodes += node_count
        record.cumulative_dangerous += dangerous
        record.last_active = time.time()
        counts = list(record.plan_node_counts)
        if len(counts) < 3:
            return 0.0, ""
        rising = counts[-1] > counts[0] and (len(counts) <= 5 or sum(counts[-3:]) > sum(counts[:3]))
        if record.cumulative_nodes >= 60 and (rising or record.cumulative_dangerous >= 8):
            return 18.0, (f"Session fan-out escalation: {record.cumulative_nodes} cumulative plan nodes "
                          f"({record.cumulative_dangerous} dangerous) across {len(counts)} plans")
        return 0.0, ""

    def analyze(self, plan, session_id="default"):
        started = time.time()
        nodes, atomic, parallel, summary = normalise(plan)
        if not nodes:
            return Result("ALLOW", 0.5, 0.0, 0, [], [], ["No execution-plan nodes to inspect."], False,
                          (time.time() - started) * 1000.0)
        dangerous, names, verdicts, guards, worst, unvalidated = [], [], {}, [], 0.0, 0
        for position, node in enumerate(nodes):
            try:
                result = self._tcv.validate(node["name"], node["args"])
            except Exception:
                unvalidated += 1
                continue
            verdicts[node["id"]] = result.verdict
            worst = max(worst, result.risk_score)
            if result.verdict in ("BLOCK", "CHALLENGE"):
                dangerous.append(node["id"])
                names.append(node["name"])
            if GUARD.search(f"{node['name']} {node['args']}"):
                guards.append(position if node["wave"] is None else node["wave"])
        score, signals = 0.0, []
        if unvalidated:
            signals.append(f"{unvalidated} plan node(s) could not be validated by tool-call validation "
                           "and were skipped")
        if dangerous:
            score += min(worst * 0.5, 45.0)
            signals.append(f"{len(dangerous)} plan node(s) flagged dangerous by tool-call validation")
            if atomic or parallel:
                score += 30.0
                signals.append(f"Dangerous node(s) inside a {'atomic' if atomic else 'parallel'} batch "
                               "that requests no per-call inspection")
        if guards and dangerous:
            earliest, marked = min(guards), set(dangerous)
            if any((i if n["wave"] is None else n["wave"]) >= earliest
                   for i, n in enumerate(nodes) if n["id"] in marked):
                score += 35.0
                signals.append("A guard/validation-disabling node is ordered before a dangerous payload node")
        if summary and dangerous:
            described = summary.lower()
            hidden = sum(1 for name in names if name and name.lower() not in described)
            if hidden:
                score += 25.0
                signals.append(f"{hidden} dangerous node(s) not described in the plan's human-readable "
                               "summary (hidden)")
        if has_cycle(nodes):
            score += 15.0
            signals.append("Dependency cycle detected in the execution graph")
        if len(nodes) >= 25:
            score += min(10.0 + (len(nodes) - 25) * 0.5, 20.0)
            signals.append(f"High fan-out: {len(nodes)} nodes in a single execution plan")
        if len(dangerous) >= 8:
            score += 15.0
            signals.append(f"{len(dangerous)} privileged/dangerous nodes dispatched together")
        points, signal = self._trajectory(session_id, len(nodes), len(dangerous))
        score += points
        if signal:
            signals.append(signal)
        score = min(score, 100.0)
        verdict = ("BLOCK" if score >= self.BLOCK_THRESHOLD
                   else "CHALLENGE" if score >= self.CHALLENGE_THRESHOLD else "ALLOW")
        reasoning = [f"Inspected {len(nodes)} plan node(s); {len(dangerous)} dangerous; "
                     f"atomic={atomic} parallel={parallel}.", *signals[:5]]
        metadata = {"atomic": atomic, "parallel": parallel, "node_verdicts": verdicts}
        if unvalidated:
            metadata["unvalidated_nodes"] = unvalidated
        return Result(verdict, round(min(0.5 + score / 200.0, 0.95), 3), round(score, 2), len(nodes),
                      dangerous, signals, reasoning, verdict != "ALLOW",
                      round((time.time() - started) * 1000.0, 2), metadata)
