#pragma once
// Local engine values for catalog entries: the shared value of the entry's family cache slot, or a
// value of its own for a caller that must not touch the cache.
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "models/integrity.hpp"
#include "models/registry.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::stt::local {

// The family of a speech entry; none for the classifier, text and speaker models.
std::optional<Family> family_of(const models::registry::CatalogModel& model);

// Whether this build can load the speech entry as it lies on disk. Its model files in GGUF form
// need a GGUF speech runtime, which this build does not link, and whisper.cpp reads only its own
// format; Parakeet's ONNX form runs. False for an entry that is not a speech model.
bool runs_here(const models::registry::CatalogModel& model);
// The same judged by the catalog's file names alone, for an entry not on disk yet.
bool could_run_here(const models::registry::CatalogModel& model);

// A new value for the entry (nothing loaded), timed on `clock`, its load checked against `checked`;
// null for an entry that is not a speech model.
std::shared_ptr<LocalEngine> new_engine_for(const models::registry::CatalogModel& model,
                                            std::shared_ptr<const core::Clock> clock,
                                            std::shared_ptr<models::integrity::Record> checked);

// The family slot's value when it serves this entry's path, else a new value stored in the slot (the
// old one lives on with its other holders). Null for an entry that is not a speech model.
std::shared_ptr<LocalEngine> make_local_engine(EngineCache& cache, const models::registry::CatalogModel& model);

// `make_local_engine`, or with `fresh` a new value that neither reads nor fills the slot.
std::shared_ptr<LocalEngine> engine_for_model(EngineCache& cache, const models::registry::CatalogModel& model, bool fresh);

// Makes the entry's engine the residency primary, under the tier already recorded, and lets the
// primary recorded before go: a model chosen while the application runs is the one the residency
// keeper keeps loaded, as after a restart. Nothing happens before a tier is recorded or for an
// entry that is not a speech model.
void keep_resident(LocalEngines& engines, const models::registry::CatalogModel& model);

}  // namespace vorbellix::stt::local
