"""Staging and removal of the engine's private assets directory."""

import os
import stat
import tempfile
from pathlib import Path

import pytest

from velquora_tessaron_selfhost.sdk import model_dir_locator
from velquora_tessaron_selfhost.sdk import runtime_kit_stage as stage

PUBLIC_FILES = [
    "minilm-l6-v2.onnx",
    "minilm-l6-v2.onnx.data",
    "vocab.json",
    "special_tokens.json",
    "paraphrase-multilingual-minilm-l12-v2.onnx",
]
EMBEDDER_FILES = ["minilm-l6-v2.onnx", "minilm-l6-v2.onnx.data", "vocab.json"]
MULTILINGUAL_FILES = ["paraphrase-multilingual-minilm-l12-v2.onnx", "special_tokens.json"]


def write(path: Path, content: str = "x") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content)
    return path


def tree(root: Path) -> set:
    return {str(p.relative_to(root)) for p in root.rglob("*")}


@pytest.fixture
def bundle(tmp_path):
    root = tmp_path / "bundle"
    write(root / "data" / "rules.json", "{}")
    write(root / "models" / "engine.bin", "engine")
    write(root / "models" / "vocab.json", "bundle vocab")
    return root


def test_module_tables():
    assert stage._PUBLIC_MODEL_FILES == PUBLIC_FILES
    assert stage._PUBLIC_MODEL_DIRS == ["multilingual-tokenizer"]


def test_each_call_stages_a_new_private_registered_directory(bundle, staged, empty_locator):
    first = stage.assemble_assets_dir(bundle)
    second = stage.assemble_assets_dir(bundle)
    assert isinstance(first, Path) and first != second
    for path in (first, second):
        assert path.parent == Path(tempfile.gettempdir())
        assert path.name.startswith("vtsh_assets_") and len(path.name) > len("vtsh_assets_")
        assert stat.S_IMODE(path.stat().st_mode) == 0o700
        assert str(path) in stage._ephemeral_dirs
        assert tree(path) == {"data", "data/rules.json", "models", "models/engine.bin",
                              "models/vocab.json"}


def test_wipe_removes_and_unregisters_and_is_harmless_twice(bundle, staged, empty_locator, tmp_path):
    path = stage.assemble_assets_dir(bundle)
    stage.wipe(path)
    assert not path.exists() and str(path) not in stage._ephemeral_dirs
    assert stage.wipe(path) is None

    text_form = str(stage.assemble_assets_dir(bundle))
    stage.wipe(text_form)
    assert not os.path.exists(text_form) and text_form not in stage._ephemeral_dirs

    foreign = write(tmp_path / "foreign" / "f.txt").parent
    listed = list(stage._ephemeral_dirs)
    stage.wipe(foreign)
    assert not foreign.exists() and stage._ephemeral_dirs == listed


@pytest.mark.parametrize(
    "public_files, public_dirs, expected",
    [
        (["vocab.json"], [], {"vocab.json"}),
        (PUBLIC_FILES + ["unlisted.onnx"], ["multilingual-tokenizer", "unlisted-dir"],
         set(PUBLIC_FILES) | {"multilingual-tokenizer", "multilingual-tokenizer/tok.json",
                              "multilingual-tokenizer/nested", "multilingual-tokenizer/nested/m.txt"}),
        (None, [], set()),
    ],
    ids=["only-vocab", "everything", "directory-missing"],
)
def test_public_models_from_the_callers_directory(bundle, staged, tmp_path, public_files,
                                                   public_dirs, expected):
    source = tmp_path / "public"
    for name in public_files or []:
        write(source / name, f"public {name}")
    for name in public_dirs:
        write(source / name / "tok.json")
        write(source / name / "nested" / "m.txt")
    path = stage.assemble_assets_dir(bundle, public_models_dir=str(source))
    models = path / "models"
    assert tree(models) - {"engine.bin"} == expected | {"vocab.json"}
    # a public file replaces the bundle's copy of the same name
    expected_vocab = "public vocab.json" if "vocab.json" in expected else "bundle vocab"
    assert (models / "vocab.json").read_text() == expected_vocab


def test_public_copy_keeps_modes_and_merges_into_an_existing_tree(tmp_path):
    source = tmp_path / "public"
    write(source / "vocab.json").chmod(0o640)
    write(source / "multilingual-tokenizer" / "new.json")
    models = tmp_path / "deep" / "models"
    write(models / "multilingual-tokenizer" / "old.json")
    stage._place_public_models(models, source)
    assert stat.S_IMODE((models / "vocab.json").stat().st_mode) == 0o640
    assert tree(models / "multilingual-tokenizer") == {"old.json", "new.json"}


def make_locator_dirs(tmp_path):
    embedder = tmp_path / "embedder"
    multilingual = tmp_path / "multilingual"
    for name in EMBEDDER_FILES + ["special_tokens.json"]:
        write(embedder / name, f"embedder {name}")
    for name in MULTILINGUAL_FILES:
        write(multilingual / name, f"multilingual {name}")
    write(multilingual / "multilingual-tokenizer" / "tok.json")
    return embedder, multilingual


def test_public_models_from_the_locator(bundle, staged, tmp_path, monkeypatch):
    embedder, multilingual = make_locator_dirs(tmp_path)
    monkeypatch.setattr(model_dir_locator, "resolve_embedder_dir", lambda: embedder)
    monkeypatch.setattr(model_dir_locator, "resolve_multilingual_dir", lambda: multilingual)
    models = stage.assemble_assets_dir(bundle) / "models"
    assert tree(models) == {"engine.bin", *EMBEDDER_FILES, *MULTILINGUAL_FILES,
                            "multilingual-tokenizer", "multilingual-tokenizer/tok.json"}
    # without a caller's directory the multilingual group owns special_tokens.json
    assert (models / "special_tokens.json").read_text() == "multilingual special_tokens.json"


def boom():
    raise OSError("resolver down")


def test_a_failing_multilingual_resolver_leaves_the_embedder_files(bundle, staged, tmp_path,
                                                                   monkeypatch):
    embedder, _ = make_locator_dirs(tmp_path)
    monkeypatch.setattr(model_dir_locator, "resolve_embedder_dir", lambda: embedder)
    monkeypatch.setattr(model_dir_locator, "resolve_multilingual_dir", boom)
    models = stage.assemble_assets_dir(bundle) / "models"
    assert tree(models) == {"engine.bin", *EMBEDDER_FILES}


def test_an_interrupt_in_the_multilingual_step_is_not_swallowed(bundle, staged, tmp_path,
                                                               monkeypatch, made_dirs):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(model_dir_locator, "resolve_embedder_dir", lambda: tmp_path)
    monkeypatch.setattr(model_dir_locator, "resolve_multilingual_dir", interrupted)
    before = list(stage._ephemeral_dirs)
    with pytest.raises(KeyboardInterrupt):
        stage.assemble_assets_dir(bundle)
    assert not made_dirs[-1].exists() and stage._ephemeral_dirs == before


def test_failed_staging_removes_its_directory_before_raising(bundle, staged, tmp_path,
                                                             monkeypatch, made_dirs):
    bad_public = tmp_path / "bad-public"
    (bad_public / "vocab.json").mkdir(parents=True)  # a directory where a file is expected
    monkeypatch.setattr(model_dir_locator, "resolve_embedder_dir", boom)
    cases = [
        (dict(bundle=bundle), OSError, "resolver down"),
        (dict(bundle=tmp_path / "no-bundle", public_models_dir=tmp_path), FileNotFoundError, None),
        (dict(bundle=bundle, public_models_dir=bad_public), OSError, None),
        (dict(bundle=bundle, public_models_dir=42), TypeError, None),  # not a path
        (dict(bundle=None), TypeError, "NoneType"),  # refused where the path is made, as by a def
    ]
    for kwargs, error, message in cases:
        before = list(stage._ephemeral_dirs)
        with pytest.raises(error, match=message):
            stage.assemble_assets_dir(kwargs.pop("bundle"), **kwargs)
        assert not made_dirs[-1].exists()
        assert stage._ephemeral_dirs == before
    # The same calls that succeed keep their directory registered.
    kept = stage.assemble_assets_dir(bundle, public_models_dir=tmp_path)
    assert kept == made_dirs[-1] and kept.is_dir() and str(kept) in stage._ephemeral_dirs


def test_locator_without_a_function_raises_import_error(bundle, staged, monkeypatch):
    monkeypatch.delattr(model_dir_locator, "resolve_multilingual_dir")
    with pytest.raises(ImportError, match="resolve_multilingual_dir"):
        stage.assemble_assets_dir(bundle)


def test_nothing_is_registered_when_the_directory_cannot_be_created(bundle, monkeypatch):
    def no_space(**_):
        raise OSError("no space")

    monkeypatch.setattr(tempfile, "mkdtemp", no_space)
    before = list(stage._ephemeral_dirs)
    with pytest.raises(OSError, match="no space"):
        stage.assemble_assets_dir(bundle)
    assert stage._ephemeral_dirs == before


def test_call_shapes():
    with pytest.raises(TypeError):
        stage.assemble_assets_dir("bundle", "public")  # public_models_dir is keyword-only
    with pytest.raises(TypeError):
        stage.assemble_assets_dir()
    with pytest.raises(TypeError, match="NoneType"):
        stage._place_public_models(None, None)


def test_registered_directories_are_removed_at_interpreter_exit(bundle, tmp_path, run_python):
    done = run_python(f"""
from pathlib import Path
from velquora_tessaron_selfhost.sdk import runtime_kit_stage as stage
bundle = Path({str(bundle)!r})
kept = stage.assemble_assets_dir(bundle, public_models_dir=bundle)
wiped = stage.assemble_assets_dir(bundle, public_models_dir=bundle)
stage.wipe(wiped)
print(kept)
""", check=True)
    assert not Path(done.stdout.strip()).exists()
