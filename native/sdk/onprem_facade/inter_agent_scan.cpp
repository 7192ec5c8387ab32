#include "sdk/onprem_facade/inter_agent_scan.h"

#include <iterator>

#include "common/host_cache.h"
#include "common/host_ops.h"
#include "sdk/onprem_facade/facade.h"

namespace vq::onprem_facade {

namespace {

constexpr const char* kValidatorModule = "peer_memo_vetter";
constexpr const char* kDefaultKeyFormat = "ed25519-raw";

// The caller's arguments, in the order of kScanInterAgentSignature.
enum Parameter {
  kMessage, kSenderId, kSignature, kNonce, kTimestamp, kRecipientId, kClaimedRole, kFramework,
  kRegistry,
};

// The identity's keywords, which are also the entry's keys, in field order.
constexpr const char* kIdentityFields[] = {"agent_id", "public_key", "key_format",
                                           "key_id",   "not_after",  "allowed_roles"};
constexpr size_t kFieldCount = std::size(kIdentityFields);
enum Field { kAgentId, kPublicKey, kKeyFormat, kKeyId, kNotAfter, kAllowedRoles };

// The texts every registry walk uses for every entry, made once.
struct RegistryNames {
  nb::tuple fields;  // kIdentityFields, the keyword names of each identity call
  nb::object get = interned("get");
  nb::object default_key_format = interned(kDefaultKeyFormat);

  RegistryNames() {
    nb::list names;
    for (const char* field : kIdentityFields) names.append(interned(field));
    fields = nb::tuple(names);
  }
  nb::handle field(Field which) const { return PyTuple_GET_ITEM(fields.ptr(), which); }
};
HostOnce<RegistryNames> registry_names;

// The keyword names of the validator call, in the order scan() passes them.
HostCache validate_keywords;

nb::handle validate_keyword_names() {
  return validate_keywords.get([] {
    nb::list names;
    for (const char* name : {"sender_id", "framework", "signature", "nonce", "timestamp",
                             "recipient_id", "registry", "claimed_role"}) {
      names.append(interned(name));
    }
    return nb::object(nb::tuple(names));
  });
}

// `entry.get(key)`, or `entry.get(key, fallback)` when a fallback is given.
// A plain dict is read directly, which is what its `get` does; any other map
// answers through its own `get`.
nb::object lookup(nb::handle entry, nb::handle key, const RegistryNames& names,
                  nb::handle fallback = nb::handle()) {
  if (PyDict_CheckExact(entry.ptr())) {
    nb::object value = dict_lookup(entry, key);
    if (value.is_valid()) return value;
    return fallback.is_valid() ? nb::borrow(fallback) : nb::none();
  }
  nb::object get = steal_or_raise(PyObject_GetAttr(entry.ptr(), names.get.ptr()));
  return fallback.is_valid() ? get(key, fallback) : get(key);
}

nb::object role_set(nb::handle roles) {
  if (!truthy(roles)) return steal_or_raise(PySet_New(nullptr));
  if (!PyUnicode_Check(roles.ptr())) return steal_or_raise(PySet_New(roles.ptr()));
  nb::object one_role = steal_or_raise(PySet_New(nullptr));  // one role, not its letters
  if (PySet_Add(one_role.ptr(), roles.ptr()) != 0) throw nb::python_error();
  return one_role;
}

// One registry entry as the module's AgentIdentity, its keys read in the
// identity's field order: the two required ones by subscript (KeyError),
// the others by `get`.
nb::object identity_of(nb::handle identity_class, nb::handle entry, const RegistryNames& names) {
  nb::object values[kFieldCount];
  for (Field required : {kAgentId, kPublicKey}) {
    values[required] = steal_or_raise(PyObject_GetItem(entry.ptr(), names.field(required).ptr()));
  }
  values[kKeyFormat] = lookup(entry, names.field(kKeyFormat), names, names.default_key_format);
  for (Field optional : {kKeyId, kNotAfter, kAllowedRoles}) {
    values[optional] = lookup(entry, names.field(optional), names);
  }
  values[kAllowedRoles] = role_set(values[kAllowedRoles]);
  PyObject* arguments[kFieldCount];
  for (size_t i = 0; i < kFieldCount; ++i) arguments[i] = values[i].ptr();
  return steal_or_raise(
      PyObject_Vectorcall(identity_class.ptr(), arguments, 0, names.fields.ptr()));
}

nb::object identity_map(nb::handle module, nb::handle registry) {
  if (registry.is_none()) return nb::none();
  nb::object identity_class = module.attr("AgentIdentity");
  const RegistryNames& names = registry_names.get([] { return RegistryNames(); });
  nb::dict identities;
  for (nb::handle entry : registry) {
    nb::object identity = identity_of(identity_class, entry, names);
    nb::object agent_id = steal_or_raise(PyObject_GetAttr(identity.ptr(), names.field(kAgentId).ptr()));
    identities[agent_id] = identity;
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

nb::object scan(nb::handle self, const Arguments& call) {
  self.attr("_require_engine")();
  nb::object module = load_analyzer(nb::str(kValidatorModule));
  nb::object validator = validator_of(self, module);
  nb::object registry = identity_map(module, call[kRegistry]);
  nb::object framework = framework_value(module, call[kFramework]);
  // validate(message, sender_id=, framework=, signature=, nonce=, timestamp=,
  //          recipient_id=, registry=, claimed_role=)
  PyObject* arguments[] = {
      call[kMessage].ptr(),
      call[kSenderId].ptr(),
      framework.ptr(),
      call[kSignature].ptr(),
      call[kNonce].ptr(),
      call[kTimestamp].ptr(),
      call[kRecipientId].ptr(),
      registry.ptr(),
      call[kClaimedRole].ptr(),
  };
  nb::object validate = validator.attr("validate");
  return steal_or_raise(
      PyObject_Vectorcall(validate.ptr(), arguments, 1, validate_keyword_names().ptr()));
}

}  // namespace

Step scan_inter_agent_message(nb::handle self, const Arguments& arguments) {
  return Step::done(scan(self, arguments));
}

}  // namespace vq::onprem_facade
