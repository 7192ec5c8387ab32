__version_info__: tuple[int, int, int] = (2, 9, 0)

__build__: str = 'stable.1'

__release_date__: str = '2026-08-29'

FEATURES: dict[str, bool] = ...

MODEL_VERSIONS: dict[str, str] = ...
