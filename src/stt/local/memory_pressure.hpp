#pragma once
// Memory-pressure relief of the local speech engines: at the warning level the engines idle for
// ten minutes or more go, at the critical level every idle engine; never the primary family's,
// never one a transcription holds.
namespace vorbellix::stt::local {

struct LocalEngines;

// Records the pressure time for the residency keeper, then unloads what the level allows. Does
// nothing more before the loading path has sized the cache (no tier yet).
void relieve_memory_pressure(LocalEngines& engines, bool critical);

}  // namespace vorbellix::stt::local
