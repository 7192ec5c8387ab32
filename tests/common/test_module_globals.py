"""Each module reads its globals at use and, for a name it no longer binds,
raises the error its callers have always seen from it."""

import importlib

import pytest

PACKAGE = "velquora_tessaron_selfhost._engine"


@pytest.mark.parametrize(
    "module_name, name, operation, error",
    [
        ("analyzers.tongue_glyph_gauge", "_LANGDETECT_AVAILABLE", lambda m: m.TongueGlyphGauge(), NameError),
        ("analyzers.dom_payload_inspector", "_BS4_AVAILABLE", lambda m: m.DomPayloadInspector(), AttributeError),
        ("analyzers.pixel_residue_audit", "_PIL_AVAILABLE", lambda m: m.PixelResidueAudit(), AttributeError),
        ("analyzers.plan_graph_inspector", "_WINDOW", lambda m: m._SessionFanout(), KeyError),
        ("analyzers.probe_campaign_watch", "_SESSION_WINDOW", lambda m: m.ProbeCampaignWatch(), KeyError),
        ("analyzers.dialogue_drift_monitor", "_WINDOW_SIZE", lambda m: m.ContextPoisoningTracker(), KeyError),
        ("analyzers.upload_text_harvest", "_EXTRACTORS", lambda m: m.extract_text("notes.txt"), KeyError),
        ("standalone_engine", "_WrappedClient", lambda m: m.Tessaron().wrap(object()), KeyError),
    ],
)
def test_a_deleted_global_fails_with_the_modules_own_error(monkeypatch, module_name, name, operation, error):
    module = importlib.import_module(f"{PACKAGE}.{module_name}")
    monkeypatch.delattr(module, name)
    with pytest.raises(error, match=name):
        operation(module)


def test_a_rebound_global_takes_effect_at_the_next_use(monkeypatch):
    module = importlib.import_module(f"{PACKAGE}.analyzers.plan_graph_inspector")
    monkeypatch.setattr(module, "_WINDOW", 3)
    assert module._SessionFanout().plan_node_counts.maxlen == 3
