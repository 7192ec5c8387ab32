"""Numeric cores."""
