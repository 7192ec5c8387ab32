#include "sdk/runtime_kit_stage/stage.h"

#include <initializer_list>

#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/ordinary_errors.h"

namespace vq::runtime_kit_stage {

using namespace nb::literals;

namespace {

constexpr const char* kDirPrefix = "vtsh_assets_";
constexpr const char* kTokenizerDir = "multilingual-tokenizer";

// The locator's two directories hold the same public files as a caller's
// directory, grouped by the model they belong to.
constexpr std::initializer_list<const char*> kEmbedderFiles = {
    "minilm-l6-v2.onnx", "minilm-l6-v2.onnx.data", "vocab.json"};
constexpr std::initializer_list<const char*> kMultilingualFiles = {
    "paraphrase-multilingual-minilm-l12-v2.onnx", "special_tokens.json"};

nb::list host_list(std::initializer_list<const char*> names) {
  nb::list list;
  for (const char* name : names) list.append(nb::str(name));
  return list;
}

nb::object as_path(nb::handle path) { return host_attr("pathlib", "Path")(path); }

void copy_file(nb::handle source, nb::handle destination) {
  host_attr("shutil", "copy2")(source, destination);
}

// Copies a whole tree, merging into a directory that already exists.
void copy_tree(nb::handle source, nb::handle destination) {
  host_attr("shutil", "copytree")(source, destination, "dirs_exist_ok"_a = true);
}

bool exists(nb::handle path) { return truthy(path.attr("exists")()); }
bool is_dir(nb::handle path) { return truthy(path.attr("is_dir")()); }

void copy_files_found(nb::handle source_dir, nb::handle models_dir, nb::handle names) {
  for (nb::handle name : names) {
    nb::object source = source_dir / name;
    if (exists(source)) copy_file(source, models_dir / name);
  }
}

void copy_dirs_found(nb::handle source_dir, nb::handle models_dir, nb::handle names) {
  for (nb::handle name : names) {
    nb::object source = source_dir / name;
    if (is_dir(source)) copy_tree(source, models_dir / name);
  }
}

void place_multilingual(nb::handle resolve_multilingual_dir, nb::handle models_dir) {
  nb::object source_dir = resolve_multilingual_dir();
  copy_files_found(source_dir, models_dir, host_list(kMultilingualFiles));
  nb::object tokenizer = source_dir / nb::str(kTokenizerDir);
  if (is_dir(tokenizer)) copy_tree(tokenizer, models_dir / nb::str(kTokenizerDir));
}

// The multilingual model is optional: an error of the `Exception` family ends
// its copying quietly and keeps what was copied; anything else (interrupt,
// exit) still propagates.
void place_multilingual_if_possible(nb::handle resolve_multilingual_dir, nb::handle models_dir) {
  on_exception([&] { place_multilingual(resolve_multilingual_dir, models_dir); },
               [](nb::python_error&) {});
}

HostCache locator_module_name;

void place_from_locator(nb::handle models_dir) {
  nb::object locator = import_module(*locator_module_name);
  nb::object resolve_embedder_dir = import_name(locator, "resolve_embedder_dir");
  nb::object resolve_multilingual_dir = import_name(locator, "resolve_multilingual_dir");
  copy_files_found(resolve_embedder_dir(), models_dir, host_list(kEmbedderFiles));
  place_multilingual_if_possible(resolve_multilingual_dir, models_dir);
}

// The bundle is a directory with the engine's `data` and `models`; a bundle
// without either is broken and fails the start.
void place_bundle(nb::handle bundle, nb::handle assets_dir) {
  nb::object bundle_dir = as_path(bundle);
  for (const char* part : {"data", "models"}) {
    copy_tree(bundle_dir / nb::str(part), assets_dir / nb::str(part));
  }
}

// Module-wide host lists, made on first use and kept for the life of the process.
HostCache public_model_files_cache;
HostCache public_model_dirs_cache;
HostCache ephemeral_dirs_cache;

}  // namespace

void name_locator_module(nb::module_& module) {
  locator_module_name.get([&] { return sibling_name(module, ".model_dir_locator"); });
}

nb::list public_model_files() {
  return nb::borrow<nb::list>(public_model_files_cache.get([] {
    return host_list({"minilm-l6-v2.onnx", "minilm-l6-v2.onnx.data", "vocab.json", "special_tokens.json",
                      "paraphrase-multilingual-minilm-l12-v2.onnx"});
  }));
}

nb::list public_model_dirs() {
  return nb::borrow<nb::list>(public_model_dirs_cache.get([] { return host_list({kTokenizerDir}); }));
}

nb::list ephemeral_dirs() {
  return nb::borrow<nb::list>(ephemeral_dirs_cache.get([] { return nb::list(); }));
}

// A directory whose filling failed is removed before the error reaches the
// caller, who never learns its path and so could never wipe it.
nb::object assemble_assets_dir(nb::handle bundle, nb::handle public_models_dir) {
  nb::object assets_dir = as_path(host_attr("tempfile", "mkdtemp")("prefix"_a = kDirPrefix));
  ephemeral_dirs().append(nb::str(assets_dir));
  try {
    place_bundle(bundle, assets_dir);
    place_public_models(assets_dir / nb::str("models"), public_models_dir);
  } catch (...) {
    wipe(assets_dir);
    throw;
  }
  return assets_dir;
}

void place_public_models(nb::handle models_dir_arg, nb::handle public_models_dir) {
  nb::object models_dir = as_path(models_dir_arg);
  models_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  if (public_models_dir.is_none()) {
    place_from_locator(models_dir);
    return;
  }
  nb::object source_dir = as_path(public_models_dir);
  copy_files_found(source_dir, models_dir, public_model_files());
  copy_dirs_found(source_dir, models_dir, public_model_dirs());
}

void wipe(nb::handle assets_dir) {
  host_attr("shutil", "rmtree")(assets_dir, "ignore_errors"_a = true);
  nb::str key(assets_dir);
  nb::list registered = ephemeral_dirs();
  if (contains(registered, key)) registered.attr("remove")(key);
}

void wipe_all() {
  nb::object rmtree = host_attr("shutil", "rmtree");
  for (nb::handle entry : ephemeral_dirs()) rmtree(entry, "ignore_errors"_a = true);
}

}  // namespace vq::runtime_kit_stage
