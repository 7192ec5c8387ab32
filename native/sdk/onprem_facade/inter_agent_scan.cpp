#include "sdk/onprem_facade/inter_agent_scan.h"

#include <string>
#include <vector>

#include "common/coroutine.h"
#include "common/host_ops.h"
#include "sdk/onprem_facade/call_shape.h"
#include "sdk/onprem_facade/facade.h"

namespace vq::onprem_facade {

namespace {

constexpr const char* kValidatorModule = "peer_memo_vetter";
constexpr const char* kDefaultKeyFormat = "ed25519-raw";

// The caller's arguments, in the method's parameter order.
enum Parameter {
  kMessage, kSenderId, kSignature, kNonce, kTimestamp, kRecipientId, kClaimedRole, kFramework,
  kRegistry,
};

nb::object item(nb::handle entry, const char* key) {
  return steal_or_raise(PyObject_GetItem(entry.ptr(), nb::str(key).ptr()));
}

nb::object role_set(nb::handle roles) {
  nb::handle set_type = reinterpret_cast<PyObject*>(&PySet_Type);
  if (!truthy(roles)) return set_type();
  if (PyUnicode_Check(roles.ptr())) return set_type(nb::make_tuple(roles));  // one role, not its letters
  return set_type(roles);
}

// One registry entry as the module's AgentIdentity, its keys read in the
// identity's field order.
nb::object identity_of(nb::handle identity_class, nb::handle entry) {
  nb::object agent_id = item(entry, "agent_id");
  nb::object public_key = item(entry, "public_key");
  nb::object get = entry.attr("get");
  nb::object key_format = get("key_format", kDefaultKeyFormat);
  nb::object key_id = get("key_id");
  nb::object not_after = get("not_after");
  nb::object allowed_roles = role_set(get("allowed_roles"));
  nb::dict fields;
  fields["agent_id"] = agent_id;
  fields["public_key"] = public_key;
  fields["key_format"] = key_format;
  fields["key_id"] = key_id;
  fields["not_after"] = not_after;
  fields["allowed_roles"] = allowed_roles;
  return steal_or_raise(PyObject_Call(identity_class.ptr(), nb::tuple().ptr(), fields.ptr()));
}

nb::object identity_map(nb::handle module, nb::handle registry) {
  if (registry.is_none()) return nb::none();
  nb::object identity_class = module.attr("AgentIdentity");
  nb::dict identities;
  for (nb::handle entry : registry) {
    nb::object identity = identity_of(identity_class, entry);
    identities[identity.attr("agent_id")] = identity;
  }
  return identities;
}

nb::object framework_value(nb::handle module, nb::handle framework) {
  if (!truthy(framework)) return nb::none();
  nb::object name = framework.attr("lower")();
  try {
    return module.attr("AgentFramework")(name);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    return nb::none();  // a framework the validator does not know is no error
  }
}

nb::object validator_of(nb::handle self, nb::handle module) {
  nb::object validator = self.attr("_iam_validator");
  if (validator.is_none()) {
    validator = module.attr("PeerMemoVetter")();
    self.attr("_iam_validator") = validator;
  }
  return validator;
}

nb::object scan(nb::handle self, const std::vector<nb::object>& call) {
  self.attr("_require_engine")();
  nb::object module = load_analyzer(nb::str(kValidatorModule));
  nb::object validator = validator_of(self, module);
  nb::object registry = identity_map(module, call[kRegistry]);
  nb::object framework = framework_value(module, call[kFramework]);
  nb::dict keywords;
  keywords["sender_id"] = call[kSenderId];
  keywords["framework"] = framework;
  keywords["signature"] = call[kSignature];
  keywords["nonce"] = call[kNonce];
  keywords["timestamp"] = call[kTimestamp];
  keywords["recipient_id"] = call[kRecipientId];
  keywords["registry"] = registry;
  keywords["claimed_role"] = call[kClaimedRole];
  nb::object validate = validator.attr("validate");
  return steal_or_raise(
      PyObject_Call(validate.ptr(), nb::make_tuple(call[kMessage]).ptr(), keywords.ptr()));
}

}  // namespace

nb::object scan_inter_agent_message(nb::handle self, nb::args args, nb::kwargs kwargs) {
  const std::string qualname = qualname_of("scan_inter_agent_message");
  std::vector<nb::object> call = bind_arguments(
      qualname, "message",
      {"sender_id", "signature", "nonce", "timestamp", "recipient_id", "claimed_role", "framework",
       "registry"},
      args, kwargs);
  return make_coroutine(
      [self = nb::borrow(self), call = std::move(call)]() { return Step::done(scan(self, call)); },
      qualname.c_str());
}

}  // namespace vq::onprem_facade
