__version__: str

__version_info__: tuple[int, int, int]

__build__: str

__release_date__: str

FEATURES: dict[str, bool] = ...

MODEL_VERSIONS: dict[str, str] = ...
