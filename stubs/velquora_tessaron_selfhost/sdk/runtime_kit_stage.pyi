"""Staging and removal of the engine's temporary assets directory."""

import pathlib


def assemble_assets_dir(bundle: object, *, public_models_dir: pathlib.Path | str | None = None) -> pathlib.Path:
    """
    Creates a private assets directory, registers it for removal at exit, fills it and returns its path.
    """

def wipe(assets_dir: pathlib.Path | str) -> None:
    """Removes an assets directory now and unregisters it; never raises."""
