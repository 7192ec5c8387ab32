// The child extraction process. The parent starts a fresh interpreter on the
// launcher installed beside this module, under an address-space and a
// CPU-time limit set between fork and exec, and kills it after the router's
// time-out. The child answers with one JSON object on the last line of its
// standard output; its standard error is captured and dropped.
#include "_engine/analyzers/upload_text_harvest/upload_text_harvest.h"

#include "common/host_ops.h"
#include "common/imports.h"
#include "common/ordinary_errors.h"

namespace vq::harvest {

namespace {

using namespace nb::literals;

// Installed next to the compiled module: the interpreter cannot run a shared
// library as a program.
constexpr const char* kLauncherName = "_upload_text_harvest_child.py";

nb::object launcher_path() {
  nb::object os_path = host_module("os.path");
  nb::object module_dir = os_path.attr("dirname")(os_path.attr("abspath")(module_globals().get("__file__")));
  return os_path.attr("join")(module_dir, kLauncherName);
}

void apply_rlimits(nb::handle resource) {
  // Soft = hard, so the child cannot raise them again.
  nb::object address_space = module_globals().get("_RLIMIT_AS_BYTES");
  resource.attr("setrlimit")(resource.attr("RLIMIT_AS"), nb::make_tuple(address_space, address_space));
  nb::object cpu_seconds = module_globals().get("_RLIMIT_CPU_SECONDS");
  resource.attr("setrlimit")(resource.attr("RLIMIT_CPU"), nb::make_tuple(cpu_seconds, cpu_seconds));
}

[[noreturn]] void raise_unparseable() { raise_extraction_error(nb::str("extractor returned unparseable output")); }

// The last line of the child's output as a JSON object. Anything else,
// including valid JSON that is not an object, is one failure: the boundary
// fails closed with a single error type.
nb::dict parse_result_line(nb::handle output) {
  nb::object lines = output.attr("splitlines")();
  nb::object last_line = lines[nb::len(lines) - 1];
  nb::object payload = on_exception([&] { return nb::object(host_attr("json", "loads")(last_line)); },
                                    [](nb::python_error&) { return nb::object(); });
  if (!payload.is_valid() || !PyDict_Check(payload.ptr())) raise_unparseable();
  return nb::borrow<nb::dict>(payload);
}

void print_result(nb::handle payload) {
  builtin("print")(host_attr("json", "dumps")(payload));
}

void print_failure(nb::handle message) {
  nb::dict payload;
  payload["ok"] = false;
  payload["error"] = message;
  print_result(payload);
}

// "ClassName: message", or "ClassName: " for an exception without one.
nb::str describe(const nb::python_error& error) {
  nb::handle value = error.value();
  nb::object class_name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__");
  return nb::str("{}: {}").format(class_name, nb::str(value));
}

}  // namespace

nb::object posix_rlimits() {
  if (!host_attr("os", "name").equal(nb::str("posix"))) return nb::none();
  const auto resource = import_optional("resource");
  if (!resource) return nb::none();
  return nb::cpp_function([resource = resource->front()]() { apply_rlimits(resource); }, nb::name("_apply"));
}

nb::object run_subprocess(nb::handle timeout, nb::handle tmp_path) {
  nb::object hook = module_globals().get("_posix_rlimits")();
  if (hook.is_none()) return module_globals().get("extract_text")(tmp_path);

  nb::object subprocess = host_module("subprocess");
  nb::list command;
  command.append(host_attr("sys", "executable"));
  command.append(launcher_path());
  command.append(tmp_path);

  nb::object completed;
  try {
    // On a time-out the runner kills the child and reaps it before raising.
    completed = subprocess.attr("run")(command, "capture_output"_a = true, "timeout"_a = timeout,
                                       "preexec_fn"_a = hook);
  } catch (nb::python_error& error) {
    if (!error.matches(subprocess.attr("TimeoutExpired"))) throw;
  }
  if (!completed.is_valid()) raise_extraction_error(nb::str("extraction exceeded {}s budget").format(timeout));

  nb::object stdout_bytes = completed.attr("stdout");
  if (!truthy(stdout_bytes)) stdout_bytes = nb::bytes("", 0);
  nb::object output = stdout_bytes.attr("decode")("utf-8", "replace").attr("strip")();
  if (!truthy(output)) {
    raise_extraction_error(nb::str("extractor produced no output (killed by resource limit?)"));
  }

  nb::dict payload = parse_result_line(output);
  if (!truthy(payload.attr("get")("ok"))) {
    nb::object error = payload.attr("get")("error");
    raise_extraction_error(truthy(error) ? nb::str(error) : nb::str("extraction failed"));
  }
  nb::object text = payload.attr("get")("text");
  if (!truthy(text)) return nb::str("");
  // Fail closed as for a line that is no object: anything but text would
  // reach the caller's record as its text.
  if (!PyUnicode_Check(text.ptr())) raise_unparseable();
  return text;
}

int child_main(nb::handle argv) {
  if (nb::len(argv) != 2) {
    print_failure(nb::str("usage: upload_text_harvest <path>"));
    return 1;
  }
  nb::object path = argv[1];
  return on_exception(
      [&] {
        if (!truthy(host_attr("os.path", "isfile")(path))) {
          raise_extraction_error(nb::str("file not found"));
        }
        nb::object text = module_globals().get("extract_text")(path);
        nb::dict payload;
        payload["ok"] = true;
        payload["text"] = text;
        payload["chars"] = nb::len(text);
        payload["ext"] = lowered_extension(path);
        print_result(payload);
        return 0;
      },
      [](nb::python_error& error) {
        // A refusal reports its own message; any other failure its class too.
        print_failure(error.matches(extraction_error_type()) ? nb::str(error.value()) : describe(error));
        return 1;
      });
}

}  // namespace vq::harvest
