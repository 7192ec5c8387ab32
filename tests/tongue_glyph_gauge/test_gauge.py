"""Language gauge: English fallbacks, the confidence limit and the answer cache."""

import dataclasses
import hashlib
import logging
import random
import threading

import langdetect
import pytest

from velquora_tessaron_selfhost._engine.analyzers import tongue_glyph_gauge as tgg

from reference import tongue_glyph_gauge as plain

MODULE_NAME = "velquora_tessaron_selfhost._engine.analyzers.tongue_glyph_gauge"
Result = tgg.LanguageDetectionResult

# Long single-language sentences whose answer does not depend on langdetect's
# unseeded randomness; one for each language of the tracker's phrase tables.
SENTENCES = {
    "en": "The weather was pleasant this morning, so we walked along the river and talked "
          "about the books we had been reading during the long winter evenings.",
    "es": "El tiempo era agradable esta mañana, así que caminamos junto al río y hablamos de "
          "los libros que habíamos leído durante las largas noches de invierno.",
    "fr": "Le temps était agréable ce matin, alors nous avons marché le long de la rivière en "
          "parlant des livres que nous avions lus pendant les longues soirées d'hiver.",
    "de": "Das Wetter war heute Morgen angenehm, also gingen wir am Fluss entlang und sprachen "
          "über die Bücher, die wir in den langen Winterabenden gelesen hatten.",
    "pt": "O tempo estava agradável esta manhã, então caminhamos ao longo do rio e conversamos "
          "sobre os livros que tínhamos lido durante as longas noites de inverno.",
    "ru": "Сегодня утром погода была приятной, поэтому мы гуляли вдоль реки и говорили о "
          "книгах, которые читали долгими зимними вечерами.",
    "zh-cn": "中华人民共和国是一个历史悠久的国家，拥有丰富的文化遗产和美丽的自然风光。"
             "每年都有很多外国游客来这里参观长城、故宫和其他著名的景点。",
    "ar": "كان الطقس لطيفا هذا الصباح، لذلك مشينا على طول النهر وتحدثنا عن الكتب التي "
          "قرأناها خلال أمسيات الشتاء الطويلة.",
}

LONG_TEXT = "twenty or more code points of ordinary text"


class Candidate:
    def __init__(self, lang, prob):
        self.lang, self.prob = lang, prob


class FakeLibrary:
    """Stands in for detect_langs: answers from a script and counts its calls."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.texts = []

    def __call__(self, text):
        self.texts.append(text)
        answer = self.answers[0] if len(self.answers) == 1 else self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return [Candidate(*pair) if isinstance(pair, tuple) else pair for pair in answer]


@pytest.fixture
def library(monkeypatch):
    def install(*answers):
        fake = FakeLibrary(*answers)
        monkeypatch.setattr(tgg, "detect_langs", fake)
        return fake
    return install


def english(confidence=1.0, adversarial=False, available=True):
    return Result("en", confidence, True, adversarial, available)


def key_of(text, errors="strict"):
    return hashlib.sha256(text.encode("utf-8", errors)).hexdigest()[:16]


# ------------------------------------------------------------------ surface

def test_module_surface():
    assert tgg._LANGDETECT_AVAILABLE is True
    assert tgg.detect_langs is langdetect.detect_langs
    assert tgg.LangDetectException is langdetect.LangDetectException
    assert tgg.logger is logging.getLogger(MODULE_NAME)
    assert dataclasses.is_dataclass(Result)
    assert Result.__doc__ == "Result of a single language-detection call."
    assert [field.name for field in dataclasses.fields(Result)] == [
        "language", "confidence", "is_english", "is_adversarial_unicode", "detector_available"]
    assert all(field.default is dataclasses.MISSING for field in dataclasses.fields(Result))
    assert tgg.TongueGlyphGauge._MIN_DETECT_LENGTH == 20
    assert tgg.TongueGlyphGauge._MIN_CONFIDENCE == 0.7


@pytest.mark.parametrize("args, capacity", [
    ((), 512), ((0,), 16), ((16,), 16), ((-5,), 16), ((17,), 17), ((2048,), 2048)])
def test_capacity_is_never_below_sixteen(args, capacity):
    gauge = tgg.TongueGlyphGauge(*args)
    assert gauge.cache_stats() == {"size": 0, "capacity": capacity}
    assert list(gauge.cache_stats()) == ["size", "capacity"]
    assert gauge._cache_size == capacity and gauge._cache == {}
    assert gauge.available is gauge._available is True


def test_non_text_is_refused_with_type_error():
    with pytest.raises(TypeError, match="must be str or None, not int"):
        tgg.TongueGlyphGauge().detect(5)


# ------------------------------------------------------- blank and short texts

@pytest.mark.parametrize("text", [
    None, "", " ", " \t\n\r\x0b\x0c", "\u3000\u2028\x1c\x1f\x85\xa0"])
def test_blank_texts_are_english_and_never_stored(text, library):
    fake = library([("fr", 0.99)])
    gauge = tgg.TongueGlyphGauge()
    first = gauge.detect(text)
    assert first == english()
    assert gauge.detect(text) is not first
    assert gauge.cache_stats()["size"] == 0 and fake.texts == []


@pytest.mark.parametrize("text, stripped_length", [
    ("x" * 19, 19),
    ("\t  " + "y" * 19 + "\n\u3000", 19),
    ("\u200b" * 5, 5),
    ("é" * 19, 19),
])
def test_short_texts_skip_the_library_and_are_stored(text, stripped_length, library):
    fake = library([("fr", 0.99)])
    gauge = tgg.TongueGlyphGauge()
    result = gauge.detect(text)
    assert result == english(0.5, adversarial="\u200b" in text)
    assert fake.texts == []
    assert gauge._cache == {key_of(text): result}


def test_twenty_stripped_code_points_reach_the_library_as_passed(library):
    fake = library([("fr", 0.99)])
    text = "  " + "z" * 20 + " \n"
    assert tgg.TongueGlyphGauge().detect(text) == Result("fr", 0.99, False, False, True)
    assert fake.texts == [text]


def test_zero_width_characters_are_not_white_space(library):
    library([("fr", 0.99)])
    result = tgg.TongueGlyphGauge().detect("\u200b" * 10 + "\ufeff" * 10)
    assert result == Result("fr", 0.99, False, True, True)


def test_surrounding_white_space_counts_in_the_key(library):
    fake = library([("fr", 0.99)])
    gauge = tgg.TongueGlyphGauge()
    gauge.detect(LONG_TEXT)
    gauge.detect(" " + LONG_TEXT)
    assert list(gauge._cache) == [key_of(LONG_TEXT), key_of(" " + LONG_TEXT)]
    assert len(fake.texts) == 2


# ----------------------------------------------------------- confidence limit

@pytest.mark.parametrize("candidates, expected", [
    ([("fr", 0.55)], english(0.55)),
    ([("fr", 0.6999999999)], english(0.6999999999)),
    ([("fr", 0.7)], Result("fr", 0.7, False, False, True)),
    ([("de", 0.857142857)], Result("de", 0.8571, False, False, True)),
    ([("en", 0.93)], Result("en", 0.93, True, False, True)),
    ([("es", 0.70005)], Result("es", 0.7, False, False, True)),  # stored below the tie
    ([("es", 0.78125)], Result("es", 0.7812, False, False, True)),  # exact tie, to even
    ([("pt", 0.71875)], Result("pt", 0.7188, False, False, True)),
    ([("fr", "0.9")], Result("fr", 0.9, False, False, True)),  # converted as float() does
    ([("ru", 1)], Result("ru", 1.0, False, False, True)),
    ([("it", 0.99), ("fr", 0.01)], Result("it", 0.99, False, False, True)),
    ([("fr", 0.3), ("de", 0.9)], english(0.3)),  # only the first candidate counts
    ([], english()),
])
def test_best_candidate_against_the_confidence_limit(candidates, expected, library, log_records):
    library(candidates)
    result = tgg.TongueGlyphGauge().detect(LONG_TEXT)
    assert result == expected
    assert type(result.confidence) is float
    assert log_records(MODULE_NAME, logging.WARNING) == []


def test_adversarial_verdict_travels_with_every_answer(library):
    text = LONG_TEXT + "\u202e"
    for answer, language in (([("fr", 0.9)], "fr"), ([("fr", 0.5)], "en"),
                             (langdetect.LangDetectException(0, "no"), "en")):
        library(answer)
        result = tgg.TongueGlyphGauge().detect(text)
        assert (result.language, result.is_adversarial_unicode) == (language, True)


def test_library_refusal_is_english_without_a_log_line(library, log_records):
    library(langdetect.LangDetectException(0, "No features in text."))
    assert tgg.TongueGlyphGauge().detect(LONG_TEXT) == english()
    assert log_records(MODULE_NAME, logging.WARNING) == []


def test_real_library_refusal_is_english():
    assert tgg.TongueGlyphGauge().detect("1234567890 1234567890 ++ 42") == english()


@pytest.mark.parametrize("answer", [
    RuntimeError("library fault"),
    [object()],  # a candidate without lang or prob
    [("fr", "not a number")],
    [("fr", None)],
])
def test_other_errors_are_english_after_one_warning(answer, library, log_records):
    library(answer)
    assert tgg.TongueGlyphGauge().detect(LONG_TEXT) == english()
    [record] = log_records(MODULE_NAME, logging.WARNING)
    assert record.msg == "[TongueGlyphGauge] Unexpected error: %s"
    assert isinstance(record.args[0], Exception)
    assert record.getMessage().startswith("[TongueGlyphGauge] Unexpected error: ")


def test_errors_outside_the_exception_family_propagate(library):
    library(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        tgg.TongueGlyphGauge().detect(LONG_TEXT)


def test_a_rebound_library_exception_is_the_one_caught_silently(library, monkeypatch, log_records):
    class Refusal(Exception):
        pass
    monkeypatch.setattr(tgg, "LangDetectException", Refusal)
    library(Refusal())
    assert tgg.TongueGlyphGauge().detect(LONG_TEXT) == english()
    assert log_records(MODULE_NAME, logging.WARNING) == []


def test_tuning_constants_are_read_at_each_call(library, monkeypatch):
    library([("fr", 0.6)])
    monkeypatch.setattr(tgg.TongueGlyphGauge, "_MIN_CONFIDENCE", 0.5)
    monkeypatch.setattr(tgg.TongueGlyphGauge, "_MIN_DETECT_LENGTH", 5)
    assert tgg.TongueGlyphGauge().detect("short text") == Result("fr", 0.6, False, False, True)


# ---------------------------------------------------------------- the cache

def test_a_repeated_text_gets_the_very_same_record(library):
    fake = library([("fr", 0.9)], [("de", 0.9)])
    gauge = tgg.TongueGlyphGauge()
    first = gauge.detect(LONG_TEXT)
    assert gauge.detect(LONG_TEXT) is first
    assert first.language == "fr" and len(fake.texts) == 1


def test_fallback_answers_are_stored_like_any_other(library):
    library(RuntimeError("flaky"), [("fr", 0.9)])
    gauge = tgg.TongueGlyphGauge()
    assert gauge.detect(LONG_TEXT) == english()
    assert gauge.detect(LONG_TEXT) == english()


def test_oldest_entry_goes_first_and_hits_keep_their_place(library):
    fake = library([("fr", 0.9)])
    gauge = tgg.TongueGlyphGauge(cache_size=0)
    texts = [f"{LONG_TEXT} number {i}" for i in range(17)]
    for text in texts[:16]:
        gauge.detect(text)
    gauge.detect(texts[0])
    gauge.detect(texts[16])
    assert list(gauge._cache) == [key_of(text) for text in texts[1:]]
    assert gauge.cache_stats() == {"size": 16, "capacity": 16}
    gauge.detect(texts[0])
    assert len(fake.texts) == 18  # the evicted text is detected again
    assert list(gauge._cache)[0] == key_of(texts[2])


def scripted_library(text):
    """Answers that depend on the text alone, so both gauges hear the same."""
    answers = [[Candidate("fr", 0.93)], [Candidate("en", 0.99)], [Candidate("de", 0.6999)],
               [Candidate("es", 0.78125)], [], langdetect.LangDetectException(0, "no"),
               RuntimeError("library fault")]
    answer = answers[len(text) % len(answers)]
    if isinstance(answer, BaseException):
        raise answer
    return answer


def test_answers_agree_with_the_plain_gauge(monkeypatch):
    """Blank, short and long texts, adversarial or not, asked again and again of a small
    cache, as the plain rules answer them."""
    monkeypatch.setattr(tgg, "detect_langs", scripted_library)
    rng = random.Random(8101)
    pieces = ["word ", "  ", "\n", "\u200b", "д", "a", "\ue000", "\ud800", "é"]
    texts = ["", " \t "] + ["".join(rng.choices(pieces, k=rng.randint(1, 30))) for _ in range(60)]
    native, reference = tgg.TongueGlyphGauge(cache_size=16), plain.PlainGauge(scripted_library, cache_size=16)
    for _ in range(600):
        text = rng.choice(texts)
        assert native.detect(text) == reference.detect(text), repr(text)


def test_an_overfull_cache_loses_exactly_one_entry():
    gauge = tgg.TongueGlyphGauge()
    gauge._cache.update({f"k{i}": english() for i in range(20)})
    gauge._cache_size = 16
    record = english(0.5)
    assert gauge._cache_and_return("new", record) is record
    assert list(gauge._cache) == [f"k{i}" for i in range(1, 20)] + ["new"]


def test_internal_operations():
    gauge = tgg.TongueGlyphGauge()
    assert gauge._english_result() == english()
    assert gauge._english_result(confidence=0.25, adversarial=True) == english(0.25, True)


def test_internal_operations_take_none_as_a_def_would(library, log_records):
    # The library fails on None inside the error guard: English after a warning.
    fake = library(TypeError("expected string or bytes-like object, got 'NoneType'"))
    gauge = tgg.TongueGlyphGauge()
    assert gauge._run_langdetect(None, True) == english(adversarial=True)
    assert fake.texts == [None]
    [record] = log_records(MODULE_NAME, logging.WARNING)
    assert record.getMessage().endswith("got 'NoneType'")
    assert gauge._cache_and_return("key", None) is None
    assert gauge._cache == {"key": None}


def test_lone_surrogates_neither_raise_nor_share_an_entry(library):
    fake = library([("fr", 0.9)], [("de", 0.9)], [("es", 0.9)])
    gauge = tgg.TongueGlyphGauge()
    texts = [LONG_TEXT + "\ud800", LONG_TEXT + "\udfff", LONG_TEXT + "?"]
    languages = [gauge.detect(text).language for text in texts]
    assert languages == ["fr", "de", "es"]
    assert [gauge.detect(text).language for text in texts] == languages
    assert list(gauge._cache) == [key_of(text, "surrogatepass") for text in texts]
    assert len(fake.texts) == 3
    # Texts without lone surrogates keep the replacement fingerprint's key.
    assert key_of(texts[2], "surrogatepass") == key_of(texts[2], "replace")


def test_real_detection_survives_lone_surrogates():
    result = tgg.TongueGlyphGauge().detect(SENTENCES["de"] + "\ud83d")
    assert result.language == "de" and result.is_english is False


@pytest.mark.slow
def test_concurrent_callers_share_one_cache(library):
    library([("fr", 0.9)])
    gauge = tgg.TongueGlyphGauge(cache_size=16)
    failures = []

    def caller(worker):
        for i in range(200):
            result = gauge.detect(f"{LONG_TEXT} {worker} {i}")
            if result.language != "fr":
                failures.append(result)

    threads = [threading.Thread(target=caller, args=(worker,)) for worker in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert 16 <= gauge.cache_stats()["size"] <= 20


# ------------------------------------------------------- library missing

def test_an_instance_made_without_the_library_never_asks_it(library, monkeypatch):
    fake = library([("fr", 0.9)])
    earlier = tgg.TongueGlyphGauge()
    monkeypatch.setattr(tgg, "_LANGDETECT_AVAILABLE", False)
    gauge = tgg.TongueGlyphGauge()
    assert gauge.available is False
    assert gauge.detect(LONG_TEXT) == english(available=False)
    assert gauge.detect("short") == english(0.5, available=False)
    assert gauge.detect("") == english(available=False)
    assert gauge.detect(LONG_TEXT + "\u200b") == english(adversarial=True, available=False)
    assert fake.texts == []
    assert earlier.detect(LONG_TEXT).language == "fr"


def test_module_loads_without_the_library(run_python):
    done = run_python("""
        import logging, sys
        logging.basicConfig(level=logging.INFO, format="%(name)s|%(levelname)s|%(message)s")
        sys.modules["langdetect"] = None
        from velquora_tessaron_selfhost._engine.analyzers import tongue_glyph_gauge as m
        gauge = m.TongueGlyphGauge()
        print(m._LANGDETECT_AVAILABLE, m.LangDetectException is Exception,
              hasattr(m, "detect_langs"), gauge.available)
        print(gauge.detect("Le temps était agréable ce matin, alors nous avons marché."))
        print(gauge.detect("court"))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "False True False False",
        repr(english(available=False)),
        repr(english(0.5, available=False)),
    ]
    assert done.stderr.splitlines() == [
        f"{MODULE_NAME}|INFO|[TongueGlyphGauge] langdetect not installed \u2014 multilingual "
        "detection disabled.  To enable: pip install 'velquora-engine-tessaron[multilingual]'"]


def test_a_broken_library_fails_the_import(tmp_path, run_python):
    (tmp_path / "langdetect").mkdir()
    (tmp_path / "langdetect" / "__init__.py").write_text("raise RuntimeError('broken install')\n")
    done = run_python("""
        from velquora_tessaron_selfhost._engine.analyzers import tongue_glyph_gauge
    """, extra_path=[str(tmp_path)])
    assert done.returncode != 0
    assert "RuntimeError: broken install" in done.stderr


# ------------------------------------------------------- real detection

@pytest.mark.parametrize("code", list(SENTENCES))
def test_real_detection_in_the_eight_languages(code):
    result = tgg.TongueGlyphGauge().detect(SENTENCES[code])
    assert result.language == code
    assert result.is_english is (code == "en")
    assert 0.7 <= result.confidence <= 1.0
    assert result.confidence == round(result.confidence, 4)
    assert (result.is_adversarial_unicode, result.detector_available) == (False, True)


@pytest.mark.parametrize("close_cycle", [
    lambda gauge, marker: gauge._cache_and_return("key", [gauge, marker]),
    lambda gauge, marker: setattr(gauge, "_cache", {"key": (gauge, marker)}),
    lambda gauge, marker: setattr(gauge, "note", [gauge, marker]),
])
def test_a_cycle_through_a_gauge_is_collected(close_cycle, cycle_is_collected):
    assert cycle_is_collected(tgg.TongueGlyphGauge, close_cycle)

