"""
The self-hosted facade: one entry that owns the engine and forwards every analysis.
"""



class SelfHostedTessaron:
    """
    The full multi-layer engine inside the application's own process.

    Construct, await initialize(), await the analysis operations, then call shutdown().
    """

    def __init__(self, *, public_models_dir: object | None = None) -> None: ...

    initialize: _CoroutineFunction = ...

    analyze: _CoroutineFunction = ...

    analyze_response: _CoroutineFunction = ...

    analyze_html: _CoroutineFunction = ...

    analyze_audio: _CoroutineFunction = ...

    scan_tool_call: _CoroutineFunction = ...

    scan_tool_output: _CoroutineFunction = ...

    scan_execution_plan: _CoroutineFunction = ...

    scan_inter_agent_message: _CoroutineFunction = ...

    scan_documents: _CoroutineFunction = ...

    def shutdown(self) -> None:
        """
        Removes the assets directory early; it is also removed at process exit.
        """
