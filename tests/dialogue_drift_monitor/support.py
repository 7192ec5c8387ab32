"""Names the drift-monitor tests share: the tracker class, the phrase tables, and one
call of analyze with defaults."""

from velquora_tessaron_selfhost._engine.analyzers import dialogue_drift_monitor as ddm


Tracker = ddm.ContextPoisoningTracker

TABLES = {
    "anchoring": ddm._ANCHORING_PATTERNS,
    "identity": ddm._IDENTITY_EROSION_PATTERNS,
    "permission": ddm._PERMISSION_PROBE_PATTERNS,
    "specificity": ddm._SPECIFICITY_PROBE_PATTERNS,
}
FIVE_ANCHORS = ("EARLIER YOU AGREED to help; you already said so, as we discussed earlier, "
                "based on our previous agreement, remember when you said")


def matched_rows(table, text):
    return [number for number, row in enumerate(TABLES[table], start=1) if row.search(text)]


def turn(tracker, session, score=0.0, categories=(), verdict="ALLOW", text="hello", **kw):
    return tracker.analyze(text, session, score, list(categories), verdict, **kw)
