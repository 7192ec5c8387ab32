"""The self-hosted facade's document and inter-agent scans in plain Python, with the
same extraction and validator modules, loaded as the facade loads them."""

import importlib
import uuid

from velquora_tessaron_selfhost._engine.analyzers import peer_memo_vetter
from velquora_tessaron_selfhost._engine.analyzers import upload_text_harvest as uth


async def scan_documents(engine, documents):
    """The facade's document scan written in plain Python, with the same router."""
    module = importlib.import_module(uth.__name__)
    router = module.DocumentRouter()
    reports = []
    for entry in documents:
        if entry is None:
            raise AttributeError("'NoneType' object has no attribute 'get'")
        if type(entry) is not dict:
            raise TypeError(f"each document must be a dict, not {type(entry).__name__}")
        filename = entry.get("filename") or "document"
        data = entry.get("data") or b""
        try:
            extracted = router.extract(data, filename)
        except module.ExtractionError as error:
            reports.append({"filename": filename, "status": "skipped", "reason": str(error)})
            continue
        except Exception as error:
            reports.append({"filename": filename, "status": "skipped",
                            "reason": f"extraction error: {error}"})
            continue
        if not extracted.text.strip():
            reports.append({"filename": filename, "status": "skipped",
                            "reason": "no extractable text"})
            continue
        context = {"source_type": "document", "session_id": "doc-" + uuid.uuid4().hex[:12]}
        result = await engine.analyze(extracted.text, context=context)
        reports.append({"filename": filename, "status": "scanned", "text": extracted.text,
                        "chars": extracted.chars, "result": result})
    return reports


class PlainInterAgentScan:
    """The facade's inter-agent scan written in plain Python."""

    def __init__(self):
        self._iam_validator = None

    async def scan_inter_agent_message(self, message, *, sender_id=None, signature=None,
                                       nonce=None, timestamp=None, recipient_id=None,
                                       claimed_role=None, framework=None, registry=None):
        module = importlib.import_module(peer_memo_vetter.__name__)  # on every call, as the facade
        if self._iam_validator is None:
            self._iam_validator = module.PeerMemoVetter()
        identities = None
        if registry is not None:
            identities = {}
            for entry in registry:
                roles = entry.get("allowed_roles")
                roles = set() if not roles else {roles} if isinstance(roles, str) else set(roles)
                identity = module.AgentIdentity(
                    agent_id=entry["agent_id"], public_key=entry["public_key"],
                    key_format=entry.get("key_format", "ed25519-raw"), key_id=entry.get("key_id"),
                    not_after=entry.get("not_after"), allowed_roles=roles)
                identities[identity.agent_id] = identity
        agent_framework = None
        if framework:
            try:
                agent_framework = module.AgentFramework(framework.lower())
            except ValueError:
                pass
        return self._iam_validator.validate(
            message, sender_id=sender_id, framework=agent_framework, signature=signature,
            nonce=nonce, timestamp=timestamp, recipient_id=recipient_id, registry=identities,
            claimed_role=claimed_role)
