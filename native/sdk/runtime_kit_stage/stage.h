// The engine's assets directory: staged for each start of the self-hosted
// facade, removed at shutdown or, at the latest, when the process exits.
//
// Layout of a staged directory (created by the host's mkdtemp, so only the
// creating user can enter it; its name is "vtsh_assets_" and a unique suffix):
//   data/     the engine's data files, from its asset bundle
//   models/   the engine's own model files, from the bundle, then the public
//             model files and the multilingual tokenizer directory, as far
//             as they are found
//
// Every directory is registered in a module-wide host list before anything
// is written into it, and one whose filling failed half-way is removed
// before the error reaches the caller. All file work goes through the host's tempfile, shutil and pathlib;
// nothing is logged.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::runtime_kit_stage {

namespace nb = nanobind;

// Names the model directory locator, this package's module imported at each
// use, relative to `module`; call once, while the module loads.
void name_locator_module(nb::module_& module);

// The public model file and directory names copied from a caller's directory,
// in copying order. Host lists, created once and shared with the module.
nb::list public_model_files();
nb::list public_model_dirs();

// The text form of every staged directory not yet removed by `wipe`.
nb::list ephemeral_dirs();

// Creates and registers a new directory, places the asset bundle (a directory
// holding `data` and `models`) and the public model files in it, and returns
// it as a host Path. `public_models_dir` is a path, its text or None; with
// None the files come from the model directory locator. Staging errors
// propagate after the half-filled directory was removed and unregistered.
nb::object assemble_assets_dir(nb::handle bundle, nb::handle public_models_dir);

// Copies the public model files into `models_dir` (created when missing).
// Names missing from the source are skipped silently. Without a source
// directory the embedder files come from the locator (its errors propagate)
// and the multilingual ones too, but any failure there only ends that group.
void place_public_models(nb::handle models_dir, nb::handle public_models_dir);

// Removes the tree at `assets_dir` (a path or its text), registered or not,
// and unregisters it. Never raises for a tree that is missing or stuck.
void wipe(nb::handle assets_dir);

// The exit handler: removes every registered tree, ignoring errors.
void wipe_all();

}  // namespace vq::runtime_kit_stage
