#pragma once
// The dictation's name for the prompts' dictionary terms (settings/prompt_terms.hpp), kept while the
// pipeline's and the application's code still say `pipeline::polish::dictionary_prompt_terms`.
#include "settings/prompt_terms.hpp"

namespace vorbellix::pipeline::polish {

using settings::dictionary_prompt_terms;

}  // namespace vorbellix::pipeline::polish
