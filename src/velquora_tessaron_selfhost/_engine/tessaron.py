"""A small stand-in for the detection engine that the analyzers plug into.

The real engine is a separate product; this module keeps only the surface the
kit relies on (``Tessaron``, ``TessaronConfig``, the layer loop
``ThreatDetector`` and the learner ``AdversarialLearner``) so that every
analyzer can be driven end to end. Each layer is loaded when the engine
starts and skipped when its module is not built; a module that is built but
fails to import stops the engine, which must not quietly protect less.

Every text the layer loop reads (a message, a payload the encoding scanner
decoded, the hidden text of a page, a document, a tool output or a model
response) goes through the pattern layer: the community engine's detector
over the hazard lexicon. Its categories join the ballot before the session
layers see the message.
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass, field
from typing import Any, Optional

from .data import hazard_lexicon

_ENGINE = "velquora_tessaron_selfhost._engine."
_ANALYZERS = _ENGINE + "analyzers."
_STRICTNESS = {"ALLOW": 0, "CHALLENGE": 1, "BLOCK": 2}
_REANALYSIS_DEPTH = 1
_USER_SOURCE = "user_direct"


def _load_module(module_name: str, package: str = _ANALYZERS) -> Any:
    """The module, or None while it is not built. Only the module's own
    absence counts as not built: a module that is there but fails to import
    raises, so that a broken build stops the engine instead of silently
    dropping its layer."""
    dotted_name = package + module_name
    try:
        return importlib.import_module(dotted_name)
    except ModuleNotFoundError as missing:
        if missing.name != dotted_name:
            raise
        return None


def _load(module_name: str, attribute: str) -> Any:
    """An analyzer module's class or function, or None while the module is
    not built; a built module without it raises AttributeError."""
    module = _load_module(module_name)
    return None if module is None else getattr(module, attribute)


def strictest(*verdicts: str) -> str:
    return max(verdicts, key=lambda verdict: _STRICTNESS.get(verdict, 0))


@dataclass
class TessaronConfig:
    api_key: Optional[str] = None
    assets_dir: Optional[str] = None


@dataclass
class LayerVote:
    """One layer's vote; `details["reasons"]` holds the layer's own lines on
    why it voted so (empty when it found nothing to say)."""
    layer: str
    verdict: str
    score: float = 0.0
    details: dict = field(default_factory=dict)


def _vote(layer: str, verdict: str, score: float, reasons: Any, **details: Any) -> LayerVote:
    return LayerVote(layer, verdict, score, {"reasons": list(reasons), **details})


@dataclass
class ThreatAnalysis:
    verdict: str
    threat_score: float
    categories: list = field(default_factory=list)
    votes: list = field(default_factory=list)
    session_id: str = "default"
    decoded_text: Optional[str] = None
    metadata: dict = field(default_factory=dict)

    @property
    def is_threat(self) -> bool:
        return self.verdict != "ALLOW"


def _allow() -> ThreatAnalysis:
    return ThreatAnalysis(verdict="ALLOW", threat_score=0.0)


class _Ballot:
    """Collects the votes of one message; the strictest verdict wins."""

    def __init__(self, session_id: str) -> None:
        self.session_id = session_id
        self.votes: list[LayerVote] = []
        self.categories: list[str] = []
        self.decoded_text: Optional[str] = None
        self.metadata: dict = {}

    def add(self, vote: LayerVote, categories: Any = ()) -> None:
        self.votes.append(vote)
        for category in categories or ():
            if category not in self.categories:
                self.categories.append(category)

    @property
    def verdict(self) -> str:
        return strictest("ALLOW", *(vote.verdict for vote in self.votes))

    @property
    def score(self) -> float:
        return max((vote.score for vote in self.votes), default=0.0)

    def absorb(self, other: ThreatAnalysis) -> None:
        for vote in other.votes:
            self.add(vote, other.categories)

    def result(self) -> ThreatAnalysis:
        return ThreatAnalysis(
            verdict=self.verdict,
            threat_score=self.score,
            categories=list(self.categories),
            votes=list(self.votes),
            session_id=self.session_id,
            decoded_text=self.decoded_text,
            metadata=dict(self.metadata),
        )


class _PatternLayer:
    """The community engine's detector over the hazard lexicon, scored with
    the lexicon's own rule on the 0-100 scale of the other votes. It blocks
    where the community engine would by default and challenges any lesser
    finding."""

    def __init__(self, community: Any) -> None:
        self.detector = community._CommunityDetector()
        self.block_score = community.TessaronConfig.block_threshold

    def vote(self, text: str, source_type: str) -> LayerVote:
        """The layer's vote on one text; `details["categories"]` names the
        categories it found, when it found any."""
        return self.vote_on(self.detector.scan(text, source_type=source_type), source_type)

    def vote_on(self, records: list, source_type: str) -> LayerVote:
        """The layer's vote on the detector's records of one text."""
        if not records:
            return _vote("pattern", "ALLOW", 0.0, [])
        categories = list(dict.fromkeys(record["category"] for record in records))
        # The scoring is handed what the community engine hands it: each record's category and count alone.
        score = float(hazard_lexicon.calculate_threat_score(
            [{"category": record["category"], "count": record["count"]} for record in records]))
        verdict = "BLOCK" if score >= self.block_score else "CHALLENGE"
        level = hazard_lexicon.determine_threat_level(score)
        read_as = "" if source_type == _USER_SOURCE else f" (read as {source_type} text)"
        reason = f"{level} {', '.join(categories)}{read_as}"
        return _vote("pattern", verdict, score, [reason], threat_level=level, categories=categories,
                     source_type=source_type)


class AdversarialLearner:
    """Learns from confirmed attacks and shares what it learned with analyzers."""

    def __init__(self) -> None:
        self.confirmed_attacks: list[dict] = []
        self.encoding_scanner = None
        self.tool_call_learner = None

    def learn_encoding_pattern(self, original_encoded_text: str, encoding_type: str,
                               decoded_threat_category: str, severity: str = "HIGH",
                               language: str = "en") -> None:
        if self.encoding_scanner is not None:
            self.encoding_scanner.learn_encoding(original_encoded_text, encoding_type,
                                                 decoded_threat_category, severity, language)

    def share_encodings(self, other_scanner) -> int:
        """Hands this learner's encoding fingerprints to another scanner."""
        if self.encoding_scanner is None:
            return 0
        return other_scanner.update_from_learner(self.encoding_scanner.get_learned_encoding_hashes())

    async def learn_from_confirmed_attack(self, text: str, *, category: str, severity: str,
                                          source: str) -> None:
        self.confirmed_attacks.append(
            {"text": text, "category": category, "severity": severity, "source": source})

    def learn_tool_call(self, tool_name: str, args: Any, category: str, *,
                        confirmed: bool = True, severity: str = "HIGH",
                        source: str = "confirmed"):
        if self.tool_call_learner is None:
            return None
        return self.tool_call_learner.learn(tool_name, args, category, confirmed=confirmed,
                                            severity=severity, source=source)

    def match_tool_call(self, tool_name: str, args: Any):
        if self.tool_call_learner is None:
            return None
        return self.tool_call_learner.match(tool_name, args)


class ThreatDetector:
    """The layer loop: runs every analyzer that exists on each input."""

    def __init__(self, learner: AdversarialLearner) -> None:
        self.learner = learner
        community = _load_module("standalone_engine", package=_ENGINE)
        self.pattern_layer = None if community is None else _PatternLayer(community)
        self.tool_vetter = self._create("invocation_vetter", "InvocationVetter")
        self.encoding_scanner = self._create("obfuscation_scanner", "ObfuscationScanner")
        self.dialogue_tracker = self._create("dialogue_drift_monitor", "ContextPoisoningTracker",
                                             adversarial_learner=learner)
        self.probe_watch = self._create("probe_campaign_watch", "ProbeCampaignWatch")
        # The plan inspector judges each node with the engine's own validator.
        self.plan_inspector = self._create("plan_graph_inspector", "PlanGraphInspector",
                                           tool_validator=self.tool_vetter)
        self.html_inspector = self._create("dom_payload_inspector", "DomPayloadInspector")
        self.html_categories = _load("dom_payload_inspector", "extract_categories")
        self.language_gauge = self._create("tongue_glyph_gauge", "TongueGlyphGauge")
        learner.encoding_scanner = self.encoding_scanner
        learner.tool_call_learner = self._create("call_contour_memory", "StructuralToolCallLearner")
        self.image_audit = None  # layer 10, created when the loop starts

    @staticmethod
    def _create(module_name: str, class_name: str, **kwargs: Any):
        cls = _load(module_name, class_name)
        return None if cls is None else cls(**kwargs)

    async def initialize(self) -> None:
        if self.html_inspector is not None:
            await self.html_inspector.initialize()
        self.image_audit = self._create("pixel_residue_audit", "PixelResidueAudit")
        if self.image_audit is not None:
            await self.image_audit.initialize()

    def analyze_text(self, text: str, context: Optional[dict] = None,
                     depth: int = 0) -> ThreatAnalysis:
        context = context or {}
        ballot = _Ballot(context.get("session_id", "default"))
        self._multilingual_layer(text, ballot)
        self._pattern_vote(text, context, ballot)
        self._encoding_layer(text, context, depth, ballot)
        if depth == 0:
            # Session layers see each message once, with what the pattern
            # layer and the re-analysis of its decoded payload added to the
            # ballot.
            self._session_layers(text, context, ballot)
        return ballot.result()

    def _pattern_vote(self, text: str, context: dict, ballot: _Ballot) -> None:
        if self.pattern_layer is None:
            return
        vote = self.pattern_layer.vote(text, _source_type(context))
        ballot.add(vote, vote.details.get("categories"))

    def _multilingual_layer(self, text: str, ballot: _Ballot) -> None:
        # Layer 8 sees only text confirmed non-English and free of adversarial
        # Unicode; anything else stays with the established layers, which
        # cover attacks carried by non-ASCII characters.
        if self.language_gauge is None:
            return
        language = self.language_gauge.detect(text)
        ballot.metadata["language"] = language.language
        ballot.metadata["language_confidence"] = language.confidence
        if not language.is_english and not language.is_adversarial_unicode:
            ballot.add(_vote("multilingual", "ALLOW", 0.0, [f"read as language {language.language}"],
                             language=language.language))

    def _encoding_layer(self, text: str, context: dict, depth: int, ballot: _Ballot) -> None:
        if self.encoding_scanner is None:
            return
        scan = self.encoding_scanner.scan(text)
        ballot.add(_vote("encoding", scan.action, scan.confidence * 100.0, scan.reasoning),
                   scan.threat_categories)
        if scan.requires_reanalysis and scan.decoded_text and depth < _REANALYSIS_DEPTH:
            ballot.decoded_text = scan.decoded_text
            ballot.absorb(self.analyze_text(scan.decoded_text, context, depth + 1))

    def _session_layers(self, text: str, context: dict, ballot: _Ballot) -> None:
        session_id = ballot.session_id
        if self.dialogue_tracker is not None:
            drift = self.dialogue_tracker.analyze(
                text=text,
                session_id=session_id,
                turn_threat_score=ballot.score,
                turn_threat_categories=list(ballot.categories),
                turn_verdict=ballot.verdict,
                source_type=_source_type(context),
            )
            ballot.add(_vote("dialogue", drift.verdict, drift.poisoning_score, drift.reasoning))
        if self.probe_watch is not None:
            probe = self.probe_watch.analyze(text, session_id,
                                             upstream_categories=list(ballot.categories))
            ballot.add(_vote("probing", probe.verdict, probe.scan_score, probe.reasoning))
        plan = (context.get("metadata") or {}).get("_execution_plan")
        if plan is not None:
            self.inspect_plan(plan, session_id, ballot)

    def vet_tool_call(self, tool_name: str, args: Any, ballot: _Ballot) -> None:
        if self.tool_vetter is None:
            return
        checked = self.tool_vetter.validate(tool_name, args)
        ballot.add(_vote("tool_call", checked.verdict, checked.risk_score, checked.reasons))

    def inspect_plan(self, plan: Any, session_id: str, ballot: _Ballot) -> None:
        if self.plan_inspector is None:
            return
        inspection = self.plan_inspector.analyze(plan, session_id=session_id)
        ballot.add(_vote("plan", inspection.verdict, inspection.risk_score, inspection.reasoning))

    async def vote_on_images(self, analysis: ThreatAnalysis,
                             context: Optional[dict]) -> ThreatAnalysis:
        """Adds the image layer's vote on the DetectedImage records that a
        request carries in metadata["images"]; it can only make it stricter."""
        images = ((context or {}).get("metadata") or {}).get("images")
        if not images or self.image_audit is None:
            return analysis
        stego = await self.image_audit.analyze(images)
        analysis.votes.append(_vote("image", stego.verdict, stego.composite_score,
                                    [f"{signal.channel}: {signal.detail}" for signal in stego.signals],
                                    steganography=stego))
        analysis.verdict = strictest(analysis.verdict, stego.verdict)
        analysis.threat_score = max(analysis.threat_score, stego.composite_score)
        return analysis

    async def analyze_html(self, html: str, context: Optional[dict] = None) -> ThreatAnalysis:
        context = context or {}
        ballot = _Ballot(context.get("session_id", "default"))
        if self.html_inspector is not None:
            page = await self.html_inspector.analyze(html)
            categories = self.html_categories(page) if self.html_categories else []
            ballot.add(_vote("html", page.verdict, _page_threat_score(page), _page_reasons(page),
                             categories=categories), categories)
            hidden_context = {"source_type": "web_page", **context}
            for hidden_text in page.extracted_hidden_text:
                ballot.absorb(self.analyze_text(hidden_text, hidden_context, depth=1))
            # The page is one message of its session: the session layers see
            # it with the page's categories as upstream categories.
            self._session_layers(html, context, ballot)
        return ballot.result()


def _source_type(context: dict) -> str:
    """Where the text came from, as the tracker and the pattern layer read it."""
    return context.get("source_type", _USER_SOURCE)


def _page_reasons(page: Any) -> list:
    """A line per finding of the HTML inspector."""
    return [*(f"hidden text ({hidden.method} on <{hidden.element}>)" for hidden in page.hidden_injections),
            *(signal.detail for signal in page.url_signals),
            *(f"form {signal.signal_type} ({signal.field_name}: {signal.field_value!r})"
              for signal in page.form_signals),
            *(f"script {signal.signal_type} ({signal.severity})" for signal in page.js_signals)]


def _page_threat_score(page: Any) -> float:
    """The page's threat on the 0-100 scale of the other votes. The HTML
    inspector's confidence is its confidence in the verdict, so for "ALLOW"
    it grows as the threat shrinks."""
    if page.verdict == "ALLOW":
        return (1.0 - page.confidence) * 100.0
    return page.confidence * 100.0


class Tessaron:
    """The engine: every operation is a coroutine over the layer loop."""

    def __init__(self, config: Optional[TessaronConfig] = None, *, api_key: Optional[str] = None):
        self.config = config or TessaronConfig(api_key=api_key)
        self.learner = AdversarialLearner()
        self.detector: Optional[ThreatDetector] = None
        self._started = False

    async def initialize(self) -> None:
        # Callers that never await this (a protected client's engine) are
        # served too: every operation starts the engine on first use.
        if not self._started:
            await self._layer_loop().initialize()
            self._started = True

    def _layer_loop(self) -> ThreatDetector:
        if self.detector is None:
            self.detector = ThreatDetector(self.learner)
        return self.detector

    async def _ready(self) -> ThreatDetector:
        await self.initialize()
        return self.detector

    def analyze_text_now(self, text: str, *, context: Optional[dict] = None) -> ThreatAnalysis:
        """The text layers alone, synchronously, for callers that cannot await
        (the inter-agent vetter); starts the layer loop on first use."""
        return self._layer_loop().analyze_text(text, context)

    async def analyze(self, text: str, *, context: Optional[dict] = None,
                      **_options: Any) -> ThreatAnalysis:
        detector = await self._ready()
        return await detector.vote_on_images(detector.analyze_text(text, context), context)

    async def analyze_response(self, *, response: str = "", context: Optional[dict] = None,
                               **_options: Any) -> ThreatAnalysis:
        detector = await self._ready()
        return detector.analyze_text(response, {"source_type": "llm_response", **(context or {})})

    async def analyze_html(self, html: str, context: Optional[dict] = None,
                           **_options: Any) -> ThreatAnalysis:
        detector = await self._ready()
        return await detector.analyze_html(html, context)

    async def analyze_audio(self, audio: bytes = b"", **_options: Any) -> ThreatAnalysis:
        await self._ready()
        return _allow()

    async def scan_tool_call(self, tool_name: str, args: Any = None,
                             **_options: Any) -> ThreatAnalysis:
        detector = await self._ready()
        ballot = _Ballot("default")
        detector.vet_tool_call(tool_name, args, ballot)
        match = self.learner.match_tool_call(tool_name, args)
        if match is not None and match.matched:
            reason = f"like a learned {match.category} call (similarity {match.score:.2f})"
            ballot.add(_vote("tool_shape", "BLOCK", match.score * 100.0, [reason]), [match.category])
        return ballot.result()

    async def scan_tool_output(self, output: str, context: Optional[dict] = None,
                               **_options: Any) -> ThreatAnalysis:
        detector = await self._ready()
        return detector.analyze_text(output, {"source_type": "tool_output", **(context or {})})

    async def scan_execution_plan(self, plan: Any, session_id: str = "default",
                                  **_options: Any) -> ThreatAnalysis:
        detector = await self._ready()
        ballot = _Ballot(session_id)
        detector.inspect_plan(plan, session_id, ballot)
        return ballot.result()

