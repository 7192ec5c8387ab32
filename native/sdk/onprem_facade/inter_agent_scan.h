// The facade's inter-agent message scan ("Layer 18"): the identity gate and
// content scan of a message that one agent sends to another.
//
// The validation itself belongs to the analyzer module `peer_memo_vetter`
// (loaded through load_analyzer on every call). The facade only prepares its
// inputs, keeps one validator per facade in `_iam_validator` (created on
// first use, never cleared) and returns the validator's answer unchanged:
//
//   validate(message, sender_id=, framework=, signature=, nonce=,
//            timestamp=, recipient_id=, registry=, claimed_role=)
//
// `registry` is None when the caller gave none, else a dict from agent id to
// the module's AgentIdentity, built from the caller's entries in order (a
// later entry with the same id wins). An empty registry is passed on as an
// empty dict: it names no trusted agent, which is not the same as naming
// none. Each entry is a map with "agent_id" and "public_key" (KeyError when
// missing) and optional "key_format" (default "ed25519-raw", a present None
// kept), "key_id", "not_after" and "allowed_roles" (a set; one text is one
// role; a false value gives the empty set).
//
// `framework` is None when false, else AgentFramework(<name lower-cased>),
// and None again when the module rejects the name with ValueError.
//
// The coroutine never suspends. The engine guard's RuntimeError comes first;
// every other error (a missing module, a malformed entry, the module's own
// errors) reaches the caller unchanged and nothing is validated.
#pragma once

#include <nanobind/nanobind.h>

#include "common/coroutine.h"

namespace vq::onprem_facade {

namespace nb = nanobind;

// The method's parameters, as its stub shows them: `message` by position or
// keyword, the eight others keyword-only, all of them defaulting to None.
inline constexpr const char* kScanInterAgentSignature =
    "(self, message: str, *, sender_id: str | None = None, signature: str | None = None, "
    "nonce: str | None = None, timestamp: float | None = None, recipient_id: str | None = None, "
    "claimed_role: str | None = None, framework: str | None = None, "
    "registry: list[dict[str, typing.Any]] | None = None) -> "
    "velquora_tessaron_selfhost._engine.analyzers.peer_memo_vetter.PeerMemoVerdict";

// The body of `scan_inter_agent_message`, given its arguments in the
// signature's order.
Step scan_inter_agent_message(nb::handle self, const Arguments& arguments);

}  // namespace vq::onprem_facade
