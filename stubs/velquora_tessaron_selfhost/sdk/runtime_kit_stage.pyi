"""Staging and removal of the engine's temporary assets directory."""



def assemble_assets_dir(bundle: object, *, public_models_dir: object | None = None) -> object:
    """
    Creates a private assets directory, registers it for removal at exit, fills it and returns its path.
    """

def wipe(assets_dir: object | None) -> None:
    """Removes an assets directory now and unregisters it; never raises."""
