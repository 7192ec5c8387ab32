"""Pattern data shipped with the engine."""
