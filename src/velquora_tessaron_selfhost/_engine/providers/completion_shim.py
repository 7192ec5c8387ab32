"""A small stand-in for the provider family's OpenAI-shaped protection.

`CompletionShim` recognises client objects of the chat-completions shape and
wraps them in `ProtectedOpenAIClient`, which scans each request through the
engine before the client sends it: the prompt with `analyze`, tool results
with `scan_tool_output`, and the tool calls of each answer with
`scan_tool_call`. Clients whose `create` is a coroutine function are scanned
with awaits; synchronous clients run the engine's coroutines to their end.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import json
from typing import Any

from .shim_foundation import ProviderError


class ThreatBlockedException(Exception):
    """The prompt was blocked; `analysis` holds the engine's result."""

    def __init__(self, message: str, analysis: Any = None) -> None:
        super().__init__(message)
        self.analysis = analysis


class ThreatChallengeException(ThreatBlockedException):
    """The prompt needs a human look before it is sent."""


class ToolOutputBlockedException(ThreatBlockedException):
    """A tool result in the request carries an injection."""


class AgentToolBlockedException(ThreatBlockedException):
    """The model asked for a tool call that must not run."""


class CompletionShim:
    """Hands OpenAI-shaped clients to `ProtectedOpenAIClient`."""

    def __init__(self, tessaron_instance: Any) -> None:
        self.tessaron = tessaron_instance
        self.provider_name = "openai"

    def _is_openai_client(self, client: Any) -> bool:
        completions = getattr(getattr(client, "chat", None), "completions", None)
        return callable(getattr(completions, "create", None))

    def wrap_client(self, client: Any) -> "ProtectedOpenAIClient":
        if not self._is_openai_client(client):
            raise ProviderError(f"Expected an OpenAI client, got {type(client).__name__}")
        return ProtectedOpenAIClient(client, self.tessaron)


def _text_of(content: Any) -> str:
    """The text of a message's content: a string, or a list of parts."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(part.get("text", "") for part in content
                         if isinstance(part, dict) and part.get("type") == "text")
    return ""


def _tool_calls_of(response: Any) -> list:
    """(name, arguments) of every tool call the answer asks for."""
    calls = []
    for choice in getattr(response, "choices", None) or []:
        message = getattr(choice, "message", None)
        for call in getattr(message, "tool_calls", None) or []:
            function = getattr(call, "function", None)
            arguments = getattr(function, "arguments", None)
            try:
                arguments = json.loads(arguments) if isinstance(arguments, str) else arguments
            except ValueError:
                pass  # scanned as the text it is
            calls.append((getattr(function, "name", ""), arguments))
    return calls


class _RequestScan:
    """The engine's judgement of one request and of its answer."""

    def __init__(self, tessaron: Any) -> None:
        self.tessaron = tessaron

    async def before_sending(self, messages: Any) -> None:
        prompt = []
        for message in messages or []:
            role, text = message.get("role"), _text_of(message.get("content"))
            if role == "tool":
                result = await self.tessaron.scan_tool_output(text)
                if result.verdict == "BLOCK":
                    raise ToolOutputBlockedException("tool output blocked", result)
            elif text:
                prompt.append(text)
        if prompt:
            result = await self.tessaron.analyze("\n".join(prompt))
            if result.verdict == "BLOCK":
                raise ThreatBlockedException("prompt blocked", result)
            if result.verdict == "CHALLENGE":
                raise ThreatChallengeException("prompt challenged", result)

    async def after_answer(self, response: Any) -> None:
        for name, arguments in _tool_calls_of(response):
            result = await self.tessaron.scan_tool_call(name, arguments)
            if result.verdict == "BLOCK":
                raise AgentToolBlockedException(f"tool call {name!r} blocked", result)


def _run_to_end(awaitable: Any) -> Any:
    """The result of an engine coroutine, from synchronous code."""

    async def waited():
        return await awaitable

    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(waited())
    # A synchronous client used inside a running loop: that loop cannot be
    # re-entered, so the scan gets a loop of its own on a helper thread.
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as helper:
        return helper.submit(asyncio.run, waited()).result()


class _Completions:
    def __init__(self, completions: Any, scan: _RequestScan) -> None:
        self._completions = completions
        self._scan = scan
        if inspect.iscoroutinefunction(completions.create):
            self.create = self._create_async

    def create(self, **request: Any) -> Any:
        _run_to_end(self._scan.before_sending(request.get("messages")))
        response = self._completions.create(**request)
        _run_to_end(self._scan.after_answer(response))
        return response

    async def _create_async(self, **request: Any) -> Any:
        await self._scan.before_sending(request.get("messages"))
        response = await self._completions.create(**request)
        await self._scan.after_answer(response)
        return response

    def __getattr__(self, name: str) -> Any:
        return getattr(self._completions, name)


class _Chat:
    def __init__(self, chat: Any, scan: _RequestScan) -> None:
        self._chat = chat
        self.completions = _Completions(chat.completions, scan)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._chat, name)


class ProtectedOpenAIClient:
    """The client with every chat completion scanned by the engine; all
    other attributes are the client's own."""

    def __init__(self, client: Any, tessaron: Any) -> None:
        self._client = client
        self.tessaron = tessaron
        chat = getattr(client, "chat", None)
        if chat is not None:
            self.chat = _Chat(chat, _RequestScan(tessaron))

    def __getattr__(self, name: str) -> Any:
        return getattr(self._client, name)
