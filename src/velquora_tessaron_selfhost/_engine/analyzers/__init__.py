"""Analyzer modules run by the engine's layer loop."""
