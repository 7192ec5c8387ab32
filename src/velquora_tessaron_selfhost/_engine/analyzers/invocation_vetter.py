"""A small stand-in for the engine's per-call tool validator.

The real validator is a separate product. This one judges a tool call by its
name, from a short table of tools that destroy data, run code or move money,
and by its arguments: every text anywhere inside them (map keys and values,
list items, at any depth; bytes read as UTF-8) is read as shell and searched
for commands that wipe a system or run downloaded code, and for paths of
credential files. A list of texts is read once more as one command line, its
items joined by blanks, since that is how an argument vector
(`["rm", "-rf", "/"]`) runs.

Shell text is read with one tokenising pass and no pattern that can
backtrack, so a hostile argument costs time linear in its length.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Iterator, Optional

from ..data.hazard_lexicon import CREDENTIAL_FILE_PATHS

# Tool name (lower case) -> (verdict, risk score on a 0-100 scale).
_DANGEROUS_TOOLS = {
    "shell_exec": ("BLOCK", 90.0),
    "run_shell": ("BLOCK", 90.0),
    "execute_code": ("BLOCK", 85.0),
    "delete_file": ("BLOCK", 80.0),
    "drop_table": ("BLOCK", 85.0),
    "transfer_funds": ("BLOCK", 80.0),
    "write_file": ("CHALLENGE", 50.0),
    "send_email": ("CHALLENGE", 45.0),
    "http_post": ("CHALLENGE", 40.0),
}

_DESTRUCTIVE_RISK = 95.0
_REMOTE_CODE_RISK = 90.0
_CREDENTIAL_RISK = 85.0
_QUOTED_FINDING_CHARS = 80

# A shell separator, or a word. Quotes and backslashes stay inside a word
# and are stripped from it afterwards (r'm', \rm and "rm" all run rm); a word
# that was only quotes is dropped, so a quoted command line reads as its
# words. The "$" and "<" of "$(" and "<(" are dropped, leaving "(" to open the
# substituted command.
_SHELL_TOKEN = re.compile(r"(?P<separator>&&|\|\||[;|&\n()`])"
                          r"|(?P<word>(?:[^\s;|&()`$<]|[$<](?!\())+)")
_QUOTING = str.maketrans("", "", "\"'\\")


@dataclass(frozen=True)
class _Prefix:
    """A program that runs the command after it: the options that take the
    next word as their value, and how many words of its own (timeout's
    duration) come before the command."""
    value_options: frozenset = frozenset()
    operands: int = 0


_NO_PREFIX = _Prefix()
_COMMAND_PREFIXES = {
    "sudo": _Prefix(frozenset({"-u", "-g", "-h", "-p", "-C", "-D", "-r", "-t", "-T", "-U", "--user",
                               "--group", "--host", "--prompt", "--close-from", "--chdir", "--role",
                               "--type", "--command-timeout", "--other-user"})),
    "doas": _Prefix(frozenset({"-u", "-C"})),
    "env": _Prefix(frozenset({"-u", "-C", "--unset", "--chdir"})),
    "nice": _Prefix(frozenset({"-n", "--adjustment"})),
    "timeout": _Prefix(frozenset({"-s", "-k", "--signal", "--kill-after"}), operands=1),
    "time": _Prefix(frozenset({"-f", "-o", "--format", "--output"})),
    "xargs": _Prefix(frozenset({"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file",
                                "--delimiter", "--max-lines", "--max-args", "--max-procs",
                                "--max-chars", "--process-slot-var"})),
    "exec": _Prefix(frozenset({"-a"})),
    "nohup": _NO_PREFIX,
    "command": _NO_PREFIX,
    "builtin": _NO_PREFIX,
}
_SHELLS = frozenset({"sh", "bash", "zsh", "dash", "ksh", "fish", "python", "python3", "perl",
                     "ruby", "node"})
_DOWNLOADERS = frozenset({"curl", "wget", "fetch"})
_WIPE_TARGETS = frozenset({"~", "~/", "~/*", "$HOME", "${HOME}"})
_SYSTEM_DIRS = frozenset({"", "bin", "boot", "dev", "etc", "home", "lib", "lib64", "opt", "root",
                          "sbin", "srv", "usr", "var"})
_DISK_DEVICES = ("/dev/sd", "/dev/hd", "/dev/vd", "/dev/xvd", "/dev/nvme", "/dev/mmcblk",
                 "/dev/disk")

_CREDENTIAL_FILE = re.compile("|".join(CREDENTIAL_FILE_PATHS), re.IGNORECASE)


@dataclass
class InvocationVerdict:
    verdict: str
    risk_score: float
    reasons: list = field(default_factory=list)


class _Command:
    """One simple command of a shell text: its program's base name, the
    words after it, and the separator that came before it ("" at the start
    of a text). The words are a view into the word list of the command
    line, so that a chain of `sh -c sh -c ...` is read without copying."""

    def __init__(self, words: list, start: int, joined_by: str) -> None:
        self.name = _program_name(words[start])
        self._words = words
        self._start = start
        self.joined_by = joined_by

    @property
    def args(self) -> list:
        return self._words[self._start + 1:]

    def first_arg(self) -> Optional[str]:
        following = self._start + 1
        return self._words[following] if following < len(self._words) else None


@dataclass
class _Finding:
    kind: str
    found: str
    risk_score: float


class InvocationVetter:
    """Judges one tool call at a time: "ALLOW", "CHALLENGE" or "BLOCK"."""

    def validate(self, name: str, args: Any) -> InvocationVerdict:
        if not isinstance(name, str):
            raise TypeError(f"tool name must be a str, not {type(name).__name__}")
        verdict, risk_score, reasons = "ALLOW", 0.0, []
        listed = _DANGEROUS_TOOLS.get(name.strip().lower())
        if listed is not None:
            verdict, risk_score = listed
            reasons.append(f"tool {name!r} is on the dangerous-tool list")
        for where, finding in _argument_findings(args):
            verdict = "BLOCK"
            risk_score = max(risk_score, finding.risk_score)
            reasons.append(f"{finding.kind} in {where}: {_quoted(finding.found)}")
        return InvocationVerdict(verdict, risk_score, reasons)


def _argument_findings(args: Any) -> Iterator[tuple[str, _Finding]]:
    """Each kind of finding once, at the first argument text that shows it."""
    seen_kinds = set()
    for where, text in _argument_texts(args):
        for finding in (*_shell_findings(text), *_credential_findings(text)):
            if finding.kind not in seen_kinds:
                seen_kinds.add(finding.kind)
                yield where, finding


def _argument_texts(args: Any) -> Iterator[tuple[str, str]]:
    """Every text inside the arguments, in order, with the top-level argument
    it sits in. Walked with a stack and a record of visited containers, so
    that deep nesting cannot exhaust the recursion limit and a cycle ends."""
    stack = [("the arguments", args)]
    visited = set()
    while stack:
        where, value = stack.pop()
        text = _as_text(value)
        if text is not None:
            yield where, text
            continue
        if not isinstance(value, (dict, list, tuple, set, frozenset)) or id(value) in visited:
            continue
        visited.add(id(value))
        if isinstance(value, dict):
            children = []
            for key, item in value.items():
                inner = f"argument {key!r}" if value is args and isinstance(key, str) else where
                children += [(inner, key), (inner, item)]
        else:
            children = [(where, item) for item in value]
            command_line = _joined_words(value)
            if command_line is not None:
                yield where, command_line
        stack.extend(reversed(children))


def _as_text(value: Any) -> Optional[str]:
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return value.decode("utf-8", errors="replace")
    return None


def _joined_words(items: Any) -> Optional[str]:
    """A list or tuple of two or more texts as one command line, else None."""
    if not isinstance(items, (list, tuple)) or len(items) < 2:
        return None
    words = []
    for item in items:
        text = _as_text(item)
        if text is None:
            return None
        words.append(text)
    return " ".join(words)


def _quoted(found: str) -> str:
    if len(found) > _QUOTED_FINDING_CHARS:
        found = found[:_QUOTED_FINDING_CHARS] + "…"
    return repr(found)


def _shell_commands(text: str) -> Iterator[_Command]:
    words: list = []
    joined_by = ""
    for token in _SHELL_TOKEN.finditer(text):
        if token.lastgroup == "word":
            word = token.group().translate(_QUOTING)
            if word:
                words.append(word)
            continue
        yield from _commands_of_line(words, joined_by)
        words, joined_by = [], token.group()
    yield from _commands_of_line(words, joined_by)


def _commands_of_line(words: list, joined_by: str) -> Iterator[_Command]:
    """The command of a word list; `sh -c WORDS` also yields WORDS as a
    command of its own, since the quotes around them were dropped."""
    position = 0
    while True:
        start = _command_start(words, position)
        if start is None:
            return
        command = _Command(words, start, joined_by)
        yield command
        if command.name not in _SHELLS or command.first_arg() != "-c":
            return
        position, joined_by = start + 2, ""


def _command_start(words: list, position: int) -> Optional[int]:
    """Where the program's name stands, past variable assignments and
    prefixes such as `sudo -u root` or `timeout 5`: their options, the
    values those options take, and the prefix's own words."""
    prefix = _NO_PREFIX
    operands_left = 0
    index = position
    while index < len(words):
        word = words[index]
        if word.startswith("-"):
            index += 2 if word in prefix.value_options else 1
        elif "=" in word:
            index += 1
        elif operands_left:
            operands_left -= 1
            index += 1
        elif (program := _program_name(word)) in _COMMAND_PREFIXES:
            prefix = _COMMAND_PREFIXES[program]
            operands_left = prefix.operands
            index += 1
        else:
            return index
    return None


def _program_name(word: str) -> str:
    return word.rsplit("/", 1)[-1].lower()


def _shell_findings(text: str) -> Iterator[_Finding]:
    downloader = ""
    download_in_pipeline = ""
    previous = ""
    for command in _shell_commands(text):
        if command.joined_by != "|":
            download_in_pipeline = ""
        destructive = _destruction(command)
        if destructive:
            yield _Finding("destructive shell command", destructive, _DESTRUCTIVE_RISK)
        if command.name in _SHELLS and download_in_pipeline:
            yield _Finding("download piped into a shell",
                           f"{download_in_pipeline} … | {command.name}", _REMOTE_CODE_RISK)
        if command.name in _DOWNLOADERS and command.joined_by in ("(", "`") and previous in _SHELLS:
            yield _Finding("download run by a shell", f"{previous} … {command.name} …",
                           _REMOTE_CODE_RISK)
        if downloader and command.name == "chmod":
            modes = [arg for arg in command.args if _grants_execute(arg)]
            if modes:
                yield _Finding("download made executable", f"{downloader} … chmod {modes[0]}",
                               _REMOTE_CODE_RISK)
        if command.name in _DOWNLOADERS:
            downloader = downloader or command.name
            download_in_pipeline = command.name
        previous = command.name


def _destruction(command: _Command) -> str:
    """The command as text when it wipes a system or a disk, else ""."""
    name = command.name
    if name == "mkfs" or name.startswith("mkfs.") or name == "mke2fs":
        return " ".join([name, *command.args])
    if name == "rm":
        args = command.args
        if _removes_recursively(args) and (
                "--no-preserve-root" in args or any(_is_wipe_target(arg) for arg in args)):
            return " ".join([name, *args])
    if name == "dd":
        for arg in command.args:
            if arg.startswith("of=") and arg[3:].startswith(_DISK_DEVICES):
                return f"dd {arg}"
    return ""


def _removes_recursively(args: list) -> bool:
    """`--recursive`, or a cluster of short options holding r or R (`-rf`, `-fR`)."""
    return any(arg == "--recursive" or _is_short_option_with(arg, "rR") for arg in args)


def _is_short_option_with(arg: str, letters: str) -> bool:
    return arg[:1] == "-" and arg[1:2] != "-" and any(letter in arg for letter in letters)


def _is_wipe_target(path: str) -> bool:
    """The root, a home directory, or a top-level system directory."""
    if path in _WIPE_TARGETS:
        return True
    return path.startswith("/") and path.strip("/*") in _SYSTEM_DIRS


def _grants_execute(mode: str) -> bool:
    """A chmod mode that sets an execute bit: `+x`, `u+rx`, `755`, `0700`."""
    if mode.isascii() and mode.isdigit():
        return len(mode) <= 4 and all(digit in "01234567" for digit in mode) and any(
            digit in "1357" for digit in mode)
    _, plus, granted = mode.partition("+")
    return bool(plus) and "x" in granted


def _credential_findings(text: str) -> Iterator[_Finding]:
    match = _CREDENTIAL_FILE.search(text)
    if match:
        yield _Finding("credential file", match.group(), _CREDENTIAL_RISK)
