"""Provider wrappers for LLM clients."""
