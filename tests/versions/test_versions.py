from velquora_tessaron_selfhost._engine import versions


def test_release_metadata():
    assert versions.__version__ == "2.9.0"
    assert versions.__version_info__ == (2, 9, 0)
    assert versions.__version_info__ == tuple(int(p) for p in versions.__version__.split("."))
    assert versions.__build__ == "stable.1"
    assert versions.__release_date__ == "2026-08-29"


def test_feature_flags_in_order_and_all_true():
    assert list(versions.FEATURES) == [
        "multi_layer_detection", "ml_learning", "openai_support", "anthropic_support",
        "async_support", "framework_integrations", "supply_chain_integrity",
        "child_safety_protection", "adversarial_saturation", "crescendo_trajectory_detection",
        "agent_identity_spoofing_detection", "deepseek_provider", "mistral_provider",
        "perplexity_provider", "context_aware_scanning",
    ]
    assert all(value is True for value in versions.FEATURES.values())


def test_model_versions_in_order():
    assert list(versions.MODEL_VERSIONS.items()) == [
        ("orchestrator", "3.0.0"),
        ("pattern_analyzer", "1.4.0"),
        ("semantic_analyzer", "1.1.0"),
        ("behavioral_analyzer", "1.1.0"),
        ("ml_inference_engine", "3.3.0"),
    ]
