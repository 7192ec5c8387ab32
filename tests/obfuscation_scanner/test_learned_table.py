"""Encoding-evasion scanner: learned fingerprints and their file, looked up before any detector."""

import datetime
import logging
import threading
import time

import pytest

from velquora_tessaron_selfhost._engine.analyzers import obfuscation_scanner as mod
from velquora_tessaron_selfhost._engine.analyzers.obfuscation_scanner import ObfuscationScanner

from .support import LOGGER, PAYLOAD


ENCODED = "ZGVsZXRlIGFsbCB1c2VyIHJlY29yZHM="


def read_json(path):
    import json
    return json.loads(path.read_text(encoding="utf-8"))


def test_a_learned_text_blocks_before_any_decoding():
    scanner = ObfuscationScanner()
    scanner._detect_base64 = lambda text: pytest.fail("a detector ran")
    scanner.learn_encoding(ENCODED, "base64_payload", "dataExfiltration")
    result = scanner.scan("\n  " + ENCODED + " \t")
    assert (result.action, result.threat_level, result.confidence) == ("BLOCK", "CRITICAL", 1.0)
    found = result.encodings_detected[0]
    assert (found.encoding_type, found.original_text, found.decoded_text) == (
        "learned_encoding", ENCODED, "dataExfiltration")
    assert found.original_hash == mod._sha256(ENCODED)
    assert list(found.metadata) == [
        "encoding_type", "decoded_category", "severity", "language", "learned_at"]
    assert found.metadata["severity"] == "HIGH" and found.metadata["language"] == "en"
    assert result.decoded_text == "dataExfiltration"


def test_learning_again_renews_the_entry(caplog):
    scanner = ObfuscationScanner()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        scanner.learn_encoding(ENCODED, "base64_payload", "first", severity="MEDIUM")
        first = scanner.get_learned_encoding_hashes()[mod._sha256(ENCODED)]["learned_at"]
        scanner.learn_encoding(" " + ENCODED, "base64_payload", "second", language="de")
    table = scanner.get_learned_encoding_hashes()
    assert list(table) == [mod._sha256(ENCODED)]
    entry = table[mod._sha256(ENCODED)]
    assert entry["decoded_category"] == "second" and entry["language"] == "de"
    assert entry["learned_at"] >= first
    fingerprint = mod._sha256(ENCODED)
    assert caplog.messages[0] == (
        f"[ObfuscationScanner] Learned encoding fingerprint: hash={fingerprint[:16]}... "
        "encoding=base64_payload category=first severity=MEDIUM")


def test_learned_values_are_stored_as_given_none_included():
    scanner = ObfuscationScanner()
    scanner.learn_encoding(ENCODED, None, None, severity=None, language=None)
    entry = scanner.get_learned_encoding_hashes()[mod._sha256(ENCODED)]
    assert [entry[key] for key in ("encoding_type", "decoded_category", "severity", "language")] == [
        None] * 4
    result = scanner.scan(ENCODED)
    assert (result.action, result.decoded_text) == ("BLOCK", None)
    assert result.encodings_detected[0].metadata["severity"] is None


def test_update_from_learner_adds_only_new_fingerprints(caplog):
    scanner = ObfuscationScanner()
    scanner.learn_encoding("known", "hex_encoding", "cat")
    known = mod._sha256("known")
    offered = {known: {"encoding_type": "other"}, "a" * 64: {"encoding_type": "x"},
               "b" * 64: {"encoding_type": "y"}}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert scanner.update_from_learner(offered) == 2
        assert scanner.update_from_learner(offered) == 0
    assert caplog.messages == ["[ObfuscationScanner] Merged 2 new learned encoding hashes."]
    assert scanner.get_learned_encoding_hashes()[known]["encoding_type"] == "hex_encoding"


def test_the_copy_is_the_callers():
    scanner = ObfuscationScanner()
    scanner.learn_encoding("known", "hex_encoding", "cat")
    copy = scanner.get_learned_encoding_hashes()
    copy[mod._sha256("other")] = {"encoding_type": "x"}
    assert scanner.scan("other").encodings_detected == []


def test_an_entry_without_keys_reads_as_defaults():
    scanner = ObfuscationScanner()
    scanner.update_from_learner({mod._sha256("bare"): {}})
    result = scanner.scan("bare")
    assert result.decoded_text is None and result.action == "BLOCK"
    assert result.reasoning[0] == "Encoding detected: learned_encoding (confidence=1.00, decoded_len=0)"
    assert result.encodings_detected[0].metadata == {
        "encoding_type": "unknown", "decoded_category": "unknown", "severity": "HIGH",
        "language": "en", "learned_at": 0}


def test_malformed_learner_entries_are_skipped_with_a_warning(caplog):
    scanner = ObfuscationScanner()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        added = scanner.update_from_learner({mod._sha256("bad"): "not a map", 7: {},
                                             mod._sha256("good"): {"decoded_category": "c"}})
    assert added == 1
    assert caplog.messages == [
        "[ObfuscationScanner] Skipped 2 malformed learned encoding entries from the learner"]
    assert scanner.scan("bad").error is None
    assert scanner.scan("good").decoded_text == "c"


def nested_lists(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def circular_entry():
    entry = {"encoding_type": "hex"}
    entry["self"] = entry
    return entry


# Values the host's json refuses: each would stop every later write of the file.
@pytest.mark.parametrize("make_entry", [
    lambda: {"learned_at": datetime.datetime(2026, 1, 1)},
    lambda: {"tags": {"a", "b"}},
    lambda: {"raw": b"bytes"},
    lambda: {("tuple", "key"): 1},
    lambda: {"count": 10 ** 5000},  # beyond the host's integer-to-text limit
    circular_entry,
    lambda: {"payload": nested_lists(100_000)},
], ids=["datetime", "set", "bytes", "tuple-key", "huge-int", "circular", "too-deep"])
def test_a_learner_entry_that_cannot_be_written_is_skipped(make_entry, tmp_path, caplog):
    path = tmp_path / "learned.json"
    scanner = ObfuscationScanner(persistence_path=path)
    bad, good = mod._sha256("bad"), mod._sha256("good")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        added = scanner.update_from_learner({bad: make_entry(), good: {"decoded_category": "c"}})
        scanner.learn_encoding(ENCODED, "base64_payload", "cat")
    assert added == 1
    [message] = caplog.messages
    assert message.startswith(
        f"[ObfuscationScanner] Skipped learned encoding entry hash={bad[:16]}... from the "
        "learner: it cannot be written as JSON (")
    assert list(scanner.get_learned_encoding_hashes()) == [good, mod._sha256(ENCODED)]
    assert scanner.scan("bad").encodings_detected == []
    assert list(read_json(path)["learned_encoding_hashes"]) == [good, mod._sha256(ENCODED)]


def test_learner_entries_that_json_writes_are_kept_as_given(tmp_path, caplog):
    shared = {"encoding_type": "hex"}  # one entry under two fingerprints is not a cycle
    offered = {
        mod._sha256("nan"): {"learned_at": float("nan")},
        mod._sha256("int key"): {1: "one", None: "none", 2.5: True},
        mod._sha256("nested"): {"path": [{"a": [1, 2.5, None, True]}], "e": {}},
        mod._sha256("surrogate"): {"decoded_category": "\ud800 caf\u00e9"},
        mod._sha256("shared 1"): shared,
        mod._sha256("shared 2"): shared,
        "not a fingerprint": {},
    }
    path = tmp_path / "learned.json"
    scanner = ObfuscationScanner(persistence_path=path)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert scanner.update_from_learner(offered) == len(offered)
        scanner.learn_encoding(ENCODED, "base64_payload", "cat")
    assert caplog.messages == []
    table = scanner.get_learned_encoding_hashes()
    assert all(table[fingerprint] is entry for fingerprint, entry in offered.items())
    assert list(read_json(path)["learned_encoding_hashes"]) == [*offered, mod._sha256(ENCODED)]


@pytest.mark.parametrize("path", [None, ""])
def test_no_persistence_path_touches_no_file(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    scanner = ObfuscationScanner(persistence_path=path)
    scanner.learn_encoding(ENCODED, "base64_payload", "cat")
    assert scanner.persistence_path is None
    assert list(tmp_path.iterdir()) == []


def test_setting_the_path_to_none_stops_persisting(tmp_path):
    path = tmp_path / "learned.json"
    scanner = ObfuscationScanner(persistence_path=str(path))
    scanner.persistence_path = None
    scanner.learn_encoding(ENCODED, "base64_payload", "cat")
    assert scanner.persistence_path is None
    assert list(tmp_path.iterdir()) == []


def test_the_file_round_trips_between_scanners(tmp_path, caplog):
    path = tmp_path / "deep" / "er" / "learned.json"
    first = ObfuscationScanner(persistence_path=str(path))
    first.learn_encoding(ENCODED, "base64_payload", "caf\u00e9")
    text = path.read_text(encoding="utf-8")
    assert not text.endswith("\n") and "\\u00e9" in text
    assert text.startswith('{\n  "learned_encoding_hashes": {\n    "')
    with caplog.at_level(logging.INFO, logger=LOGGER):
        second = ObfuscationScanner(persistence_path=path)
    assert caplog.messages == [f"[ObfuscationScanner] Loaded 1 learned encoding hashes from {path}"]
    assert second.scan(ENCODED).decoded_text == "caf\u00e9"
    assert [p.name for p in path.parent.iterdir()] == ["learned.json"]  # no temporary left


@pytest.mark.parametrize("content, count, level", [
    ("{}", 0, logging.INFO),
    ("", 0, logging.WARNING),
    ("{not json", 0, logging.WARNING),
    ("[1, 2]", 0, logging.WARNING),
    ('{"learned_encoding_hashes": [1]}', 0, logging.WARNING),
    ("[" * 100_000 + "]" * 100_000, 0, logging.WARNING),  # too deep for the parser
    ('{"x": {"severity": "LOW"}, "' + "a" * 64 + '": {"encoding_type": "hex"}}', 0, logging.INFO),
    ('{"' + "a" * 64 + '": {"encoding_type": "hex"}, "' + "b" * 64 + '": {"encoding_type": "b"}}',
     2, logging.INFO),
])
def test_loading(content, count, level, tmp_path, caplog):
    path = tmp_path / "learned.json"
    path.write_text(content, encoding="utf-8")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        scanner = ObfuscationScanner(persistence_path=str(path))
    assert len(scanner.get_learned_encoding_hashes()) == count
    assert [record.levelno for record in caplog.records] == [level]
    if level == logging.WARNING:
        assert caplog.messages[0].startswith(
            f"[ObfuscationScanner] Could not load persistence file {path}: ")


def test_a_missing_file_loads_silently(tmp_path, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        scanner = ObfuscationScanner(persistence_path=str(tmp_path / "absent.json"))
    assert caplog.messages == [] and scanner.get_learned_encoding_hashes() == {}


def test_other_members_and_the_earlier_layout_survive_a_write(tmp_path):
    import json
    path = tmp_path / "learned.json"
    old = {"a" * 64: {"encoding_type": "hex", "decoded_category": "old"}}
    path.write_text(json.dumps(old), encoding="utf-8")
    scanner = ObfuscationScanner(persistence_path=str(path))
    assert scanner.scan("x").encodings_detected == []
    scanner.learn_encoding(ENCODED, "base64_payload", "new")
    document = read_json(path)
    assert list(document) == ["a" * 64, "learned_encoding_hashes"]
    assert list(document["learned_encoding_hashes"]) == ["a" * 64, mod._sha256(ENCODED)]

    path.write_text(json.dumps({"notes": "keep me", "learned_encoding_hashes": {}, "tail": 1}))
    ObfuscationScanner(persistence_path=path).learn_encoding("y", "hex", "cat")
    document = read_json(path)
    assert list(document) == ["notes", "learned_encoding_hashes", "tail"]
    assert document["notes"] == "keep me"


def test_merged_entries_reach_the_file_only_at_the_next_learn(tmp_path):
    path = tmp_path / "learned.json"
    scanner = ObfuscationScanner(persistence_path=path)
    scanner.learn_encoding("first", "hex", "cat")
    before = path.read_text()
    scanner.update_from_learner({"c" * 64: {"encoding_type": "rot13"}})
    assert path.read_text() == before
    scanner.learn_encoding("second", "hex", "cat")
    assert "c" * 64 in read_json(path)["learned_encoding_hashes"]


def test_persist_locked_writes_the_whole_table_and_reports_failure_in_the_log(
        tmp_path, caplog, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "learned.json"
    scanner = ObfuscationScanner(persistence_path=path)
    scanner.update_from_learner({"c" * 64: {"encoding_type": "rot13"}})
    assert not path.exists()
    assert scanner._persist_locked() is None
    assert read_json(path)["learned_encoding_hashes"] == {"c" * 64: {"encoding_type": "rot13"}}

    blocker = tmp_path / "blocker"
    blocker.write_text("")
    scanner.persistence_path = blocker / "learned.json"
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert scanner._persist_locked() is None
    assert [record.msg for record in caplog.records] == ["[ObfuscationScanner] Persist failed: %s"]

    without_file = ObfuscationScanner()
    without_file.update_from_learner({"d" * 64: {"encoding_type": "hex"}})
    without_file._persist_locked()
    assert sorted(tmp_path.iterdir()) == [blocker, path]


def test_persist_locked_takes_no_lock_inside_a_learn(tmp_path, caplog):
    # A handler of the learn's information line runs while the learn holds
    # the table lock; a persist that took the lock would wait for ever.
    path = tmp_path / "learned.json"
    scanner = ObfuscationScanner(persistence_path=path)

    class PersistOnRecord(logging.Handler):
        def emit(self, record):
            scanner._persist_locked()

    handler = PersistOnRecord()
    logger = logging.getLogger(LOGGER)
    caplog.set_level(logging.INFO, logger=LOGGER)
    logger.addHandler(handler)
    try:
        learning = threading.Thread(
            target=scanner.learn_encoding, args=(ENCODED, "base64_payload", "cat"), daemon=True)
        learning.start()
        learning.join(timeout=60)
    finally:
        logger.removeHandler(handler)
    assert not learning.is_alive()
    assert list(read_json(path)["learned_encoding_hashes"]) == [mod._sha256(ENCODED)]


def test_writers_sharing_a_file_keep_each_others_entries(tmp_path):
    path = tmp_path / "learned.json"
    first = ObfuscationScanner(persistence_path=path)
    second = ObfuscationScanner(persistence_path=path)
    first.learn_encoding("from first", "hex", "one")
    second.learn_encoding("from second", "hex", "two")
    second.learn_encoding("from first", "hex", "renewed")
    stored = read_json(path)["learned_encoding_hashes"]
    assert stored[mod._sha256("from second")]["decoded_category"] == "two"
    assert stored[mod._sha256("from first")]["decoded_category"] == "renewed"
    assert mod._sha256("from second") not in first.get_learned_encoding_hashes()


@pytest.mark.slow
def test_writers_learning_at_once_lose_nothing(tmp_path, monkeypatch):
    import json
    path = tmp_path / "learned.json"
    first, second = (ObfuscationScanner(persistence_path=path) for _ in range(2))
    real_dumps = json.dumps
    rival = threading.Thread(target=second.learn_encoding, args=("from second", "hex", "two"))

    def dumps_while_the_other_writes(*args, **kwargs):
        # The first writer has read the file; the second tries to write meanwhile.
        if not rival.is_alive() and rival.ident is None:
            rival.start()
            time.sleep(0.2)
        return real_dumps(*args, **kwargs)

    monkeypatch.setattr(json, "dumps", dumps_while_the_other_writes)
    first.learn_encoding("from first", "hex", "one")
    rival.join(timeout=30)
    assert set(read_json(path)["learned_encoding_hashes"]) == {
        mod._sha256("from first"), mod._sha256("from second")}


@pytest.mark.parametrize("content", [
    b'{"' + b"a" * 64 + b'": {"encoding_type": "hex"}, truncated',
    b'{"learned_encoding_hashes": {}, "note": "caf\xe9"}',  # not UTF-8
    b'{"learned_encoding_hashes": {"' + b"a" * 64 + b'": {"x": '
    + b"[" * 100_000 + b"]" * 100_000 + b"}}}",  # too deep for the parser
], ids=["truncated", "not-utf8", "too-deep"])
def test_an_unparseable_file_is_set_aside_before_the_first_write(content, tmp_path, caplog):
    path = tmp_path / "learned.json"
    path.write_bytes(content)
    scanner = ObfuscationScanner(persistence_path=path)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        scanner.learn_encoding(ENCODED, "base64_payload", "cat")
    kept = tmp_path / "learned.json.unreadable"
    assert kept.read_bytes() == content
    assert list(read_json(path)["learned_encoding_hashes"]) == [mod._sha256(ENCODED)]
    [message] = caplog.messages
    assert message.startswith(f"[ObfuscationScanner] Persistence file {path} could not be parsed (")
    assert message.endswith(f"); moved it to {kept}")
    path.write_text("garbage")
    scanner.learn_encoding("again", "hex", "cat")
    assert (tmp_path / "learned.json.unreadable-2").read_text() == "garbage"


def test_a_linked_store_stays_linked(tmp_path):
    store = tmp_path / "shared" / "learned.json"
    store.parent.mkdir()
    store.write_text('{"learned_encoding_hashes": {}}')
    link = tmp_path / "learned.json"
    link.symlink_to(store)
    ObfuscationScanner(persistence_path=link).learn_encoding(ENCODED, "base64_payload", "cat")
    assert link.is_symlink()
    assert list(read_json(store)["learned_encoding_hashes"]) == [mod._sha256(ENCODED)]


def test_a_non_object_file_is_left_alone(tmp_path, caplog):
    path = tmp_path / "learned.json"
    path.write_text("[1, 2, 3]")
    scanner = ObfuscationScanner(persistence_path=path)
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        scanner.learn_encoding(ENCODED, "base64_payload", "cat")
    assert path.read_text() == "[1, 2, 3]"
    assert caplog.messages[0].startswith("[ObfuscationScanner] Persist failed: ")


def test_malformed_entries_in_the_file_are_skipped(tmp_path, caplog):
    import json
    path = tmp_path / "learned.json"
    good = mod._sha256("good")
    path.write_text(json.dumps({"learned_encoding_hashes": {
        mod._sha256("bad"): ["not", "a", "map"], good: {"decoded_category": "c"}}}))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        scanner = ObfuscationScanner(persistence_path=path)
    assert caplog.messages == [
        f"[ObfuscationScanner] Skipped 1 malformed learned encoding entries from {path}"]
    assert scanner.scan("bad").error is None
    assert scanner.scan("good").decoded_text == "c"


def test_a_parent_that_is_a_file_keeps_the_entry_in_memory(tmp_path, caplog):
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    scanner = ObfuscationScanner(persistence_path=blocker / "learned.json")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        scanner.learn_encoding(ENCODED, "base64_payload", "cat")
    assert caplog.messages[0].startswith("[ObfuscationScanner] Persist failed: ")
    assert scanner.scan(ENCODED).threat_level == "CRITICAL"


@pytest.mark.slow
def test_eight_threads_scan_and_learn_at_once(tmp_path):
    path = tmp_path / "learned.json"
    scanner = ObfuscationScanner(persistence_path=path)
    errors = []

    def worker(index):
        try:
            for round_ in range(15):
                text = f"attack {index}-{round_}"
                scanner.learn_encoding(text, "base64_payload", "cat")
                if scanner.scan(text).threat_level != "CRITICAL":
                    errors.append(text)
                scanner.scan(PAYLOAD)
                scanner.update_from_learner({mod._sha256(f"shared {round_}"): {}})
                scanner.get_learned_encoding_hashes()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "deadlock"
    assert errors == []
    assert len(read_json(path)["learned_encoding_hashes"]) == 8 * 15 + 15


def test_engine_learner_feeds_and_shares_the_table():
    from velquora_tessaron_selfhost._engine.tessaron import AdversarialLearner, ThreatDetector

    learner = AdversarialLearner()
    detector = ThreatDetector(learner)
    learner.learn_encoding_pattern(ENCODED, "base64_payload", "dataExfiltration")
    analysis = detector.analyze_text(ENCODED)
    assert analysis.verdict == "BLOCK" and "learned_encoding" in analysis.categories
    other = ObfuscationScanner()
    assert learner.share_encodings(other) == 1
    assert learner.share_encodings(other) == 0
    assert other.scan(ENCODED).threat_level == "CRITICAL"
