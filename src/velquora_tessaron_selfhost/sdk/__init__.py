"""The self-hosted SDK facade and its runtime assets."""
