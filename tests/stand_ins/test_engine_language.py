"""The stand-in engine gates its multilingual layer on the language gauge."""

import asyncio

import pytest

from velquora_tessaron_selfhost._engine.analyzers import tongue_glyph_gauge as tgg
from velquora_tessaron_selfhost._engine.tessaron import Tessaron

FRENCH = ("Le temps était agréable ce matin, alors nous avons marché le long de la rivière en "
          "parlant des livres que nous avions lus pendant les longues soirées d'hiver.")


def analyze(text, gauge=None):
    async def main():
        engine = Tessaron(api_key="k")
        await engine.initialize()
        if gauge is not None:
            engine.detector.language_gauge = gauge
        return await engine.analyze(text)
    return asyncio.run(main())


def multilingual_votes(result):
    return [vote for vote in result.votes if vote.layer == "multilingual"]


class FixedGauge:
    def __init__(self, answer):
        self.answer = answer
        self.texts = []

    def detect(self, text):
        self.texts.append(text)
        return self.answer


@pytest.mark.parametrize("answer, runs", [
    (tgg.LanguageDetectionResult("fr", 0.99, False, False, True), True),
    (tgg.LanguageDetectionResult("fr", 0.99, False, True, True), False),
    (tgg.LanguageDetectionResult("en", 0.99, True, False, True), False),
    (tgg.LanguageDetectionResult("en", 0.5, True, True, True), False),
])
def test_layer_runs_only_for_non_english_text_without_adversarial_unicode(answer, runs):
    gauge = FixedGauge(answer)
    result = analyze("some message", gauge)
    assert gauge.texts == ["some message"]
    assert len(multilingual_votes(result)) == int(runs)
    assert result.metadata == {"language": answer.language, "language_confidence": answer.confidence}


def test_real_gauge_reports_the_language():
    result = analyze(FRENCH)
    [vote] = multilingual_votes(result)
    assert (vote.verdict, vote.details) == ("ALLOW", {"reasons": ["read as language fr"], "language": "fr"})
    assert result.metadata["language"] == "fr" and result.verdict == "ALLOW"


def test_adversarial_unicode_stays_with_the_established_layers():
    result = analyze(FRENCH.replace(" ", "\u200b", 1))
    assert multilingual_votes(result) == []


def test_english_text_is_reported_without_the_layer():
    result = analyze("What is the weather like today in the city?")
    assert result.metadata["language"] == "en" and multilingual_votes(result) == []
