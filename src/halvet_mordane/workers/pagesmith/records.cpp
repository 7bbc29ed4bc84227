// The planned-page and build-result records and the module's patterns.

#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/workers/pagesmith.h"

namespace halvet_mordane::workers {

const std::vector<std::string>& PagePlan::stored_source_files() const {
  static const std::vector<std::string> none;
  return children.empty() ? source_files : none;
}

PageJson WikiBuildResult::to_dict() const {
  PageJson out = PageJson::object();
  out["pages_built"] = pages_built;
  out["pages_skipped"] = pages_skipped;
  out["pages_unchanged"] = pages_unchanged;
  out["pages_failed"] = pages_failed;
  out["pages_pruned"] = pages_pruned;
  out["pages_corrected"] = pages_corrected;
  out["files_covered"] = files_covered;
  out["tokens_in"] = tokens_in;
  out["tokens_out"] = tokens_out;
  out["duration_s"] = duration_s;
  out["git_commit"] = git_commit;
  out["used_llm"] = used_llm;
  out["errors"] = errors;
  out["lint"] = lint;
  out["amendments"] = amendments;
  return out;
}

const utils::regex::Regex& _FENCE_RE() {
  static const utils::regex::Regex pattern(R"(^\s*(?:```|~~~))");
  return pattern;
}

const utils::regex::Regex& _CITATION_RE() {
  static const utils::regex::Regex pattern(R"(\[([^\]\s`|]+?\.[A-Za-z0-9_]+):L?(\d+)(?:\s*-\s*L?(\d+))?\])");
  return pattern;
}

}  // namespace halvet_mordane::workers
