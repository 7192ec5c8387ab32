"""Self-hosted threat detection for LLM applications and tool-calling agents."""
