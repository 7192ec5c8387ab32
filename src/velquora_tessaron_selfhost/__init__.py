"""Self-hosted threat detection for LLM applications and tool-calling agents."""

import logging

# A library's records go where the application sends them: with no logging
# configured they are dropped rather than printed by the last-resort handler.
logging.getLogger(__name__).addHandler(logging.NullHandler())
