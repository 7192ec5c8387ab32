"""The detection engine and its analyzers."""
