// Host surface of the assets staging module; the work is in stage.cpp.
#include <nanobind/nanobind.h>

#include "common/imports.h"
#include "common/module_entry.h"
#include "common/parameters.h"
#include "sdk/runtime_kit_stage/stage.h"

namespace nb = nanobind;
namespace stage = vq::runtime_kit_stage;

VQ_MODULE(runtime_kit_stage, m) {
  m.doc() = "Staging and removal of the engine's temporary assets directory.";
  // Has to happen at load: place_from_locator imports the locator by this cached name whenever no
  // public directory is given.
  stage::name_locator_module(m);

  // These three attributes are the very lists the C++ code reads, so a change made to one in place
  // from Python alters what is later copied or wiped.
  m.attr("_PUBLIC_MODEL_FILES") = stage::public_model_files();
  m.attr("_PUBLIC_MODEL_DIRS") = stage::public_model_dirs();
  m.attr("_ephemeral_dirs") = stage::ephemeral_dirs();

  vq::define_function<"def assemble_assets_dir(bundle: object, *, "
                      "public_models_dir: pathlib.Path | str | None = None) -> pathlib.Path">(
      m, &stage::assemble_assets_dir,
      "Creates a private assets directory, registers it for removal at exit, fills it and returns its path.");
  vq::define_function<"def wipe(assets_dir: pathlib.Path | str) -> None">(
      m, &stage::wipe, "Removes an assets directory now and unregisters it; never raises.");
  vq::def<"def _place_public_models(models_dir: pathlib.Path, public_models_dir: pathlib.Path | str | None) -> None">(
      m, &stage::place_public_models);
  vq::def<"def _wipe_all() -> None">(m, &stage::wipe_all);

  // Looked up on the module, so it must follow the definition of _wipe_all. The handler reads the
  // list only at exit, which covers directories staged after this line.
  vq::host_attr("atexit", "register")(m.attr("_wipe_all"));
}
