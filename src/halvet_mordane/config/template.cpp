// The commented template that seeds a new configuration file. It is written by hand, not generated
// from the records, so that it can explain each setting where the user reads it.

#include "halvet_mordane/config/config.h"

namespace halvet_mordane::config {

// Holds the whole text of a new configuration file as one raw string, with comments and default
// values together. The literal has static storage, so the view stays valid for the life of the
// program. No code runs here: the text is data that has to parse as a single YAML document whose
// top level is a mapping of sections such as index, generation and decision. The # comments inside
// the literal are part of that text and end up in front of the user, so editing them changes what
// users read.
const std::string_view DEFAULT_CONFIG_YAML = R"yaml(# Halvet Mordane Configuration

index:
  max_file_size_mb: 10
  debounce_ms: 5000  # 5 second debounce for file saves
  syntax_retry_delay_s: 5.0  # Retry delay for syntax errors
  delta_check_interval_s: 300  # 5 minute fallback delta check
  git_timeout_s: 30  # Timeout for git ls-files command
  languages:
    - typescript
    - javascript
    - python
    - java
    - go
    - csharp
    - rust
    - ruby
    - php
    - sql
    - markdown
  # Languages without tree-sitter parsers (suppress parse warnings for these)
  no_parser_languages:
    - env
    - config
    - dockerfile
    - makefile
    - gradle
    - gomod
    - gosum
    - gitignore
    - gitattributes
    - shell

branches:
  max_count: 10
  max_age_days: 30
  disk_quota_gb: 2

context:
  default_token_budget: 800
  max_token_budget: 4000
  chars_per_token: 4.0  # Approximation ratio for token estimation
  answer_budget: 40000  # Most bytes of a tool answer's text; longer answers are paged

service:
  parent_check_interval_s: 1
  log_level: INFO
  log_max_size_mb: 10
  log_backup_count: 5
  log_retention_days: 7  # Delete log files older than this
  log_queue_size: 10000  # Max async log queue size (prevents memory growth)

daemon:
  max_workers: 10
  idle_worker_timeout_s: 3600
  idle_daemon_timeout_s: 86400
  health_check_interval_s: 30
  cleanup_interval_s: 300
  startup_mode: on-demand
  background_optimization_idle_s: 300  # 5 min idle before SQLite optimization
  embedding_backend: auto  # auto, local, api, tfidf, openai

# LLM generation for lorebook synthesis and Q&A. Defaults to GitHub Copilot (no API key —
# uses your editor's Copilot sign-in). For an OpenAI-compatible API instead, set provider +
# base_url and the HALVET_LLM_API_KEY environment variable ONLY (never put secrets in this file).
generation:
  provider: copilot  # copilot = GitHub Copilot adapter; "openai" = any OpenAI-compatible API
  base_url: https://api.openai.com/v1  # OpenAI-compatible endpoint (ignored when provider=copilot)
  model: claude-opus-4.8  # PREMIUM (needs Copilot premium quota); claude-haiku-4.5 = always-available + fast
  embedding_model: ""  # optional; enables the openai embedding backend
  timeout_s: 1200  # wall-clock per streamed call; high for verbose models on big pages
  max_retries: 2
  temperature: 0.2
  max_output_tokens: 16000  # ~2x observed peak (reasoning + answer); a ceiling
  stream: true  # stream responses (SSE); needed for >16k output on GitHub Copilot

# Lorebook (wiki) generation settings.
#
# `enabled` gates the API-LLM path ONLY (manual generate + file-change/schedule
# triggers): set it true AND configure `generation` above. The agent-written path
# (the /mordane-wiki skill -> wiki plan/page_context/save_page) needs neither and
# ignores this flag entirely.
wiki:
  enabled: false  # API-LLM/auto path only; /mordane-wiki works regardless
  branches: []  # empty => default branch (main/master) only
  default_branch_only: true  # restrict ALL wiki gen to the default branch; ignores `branches` when on
  view: comprehensive  # comprehensive (8-12 pages) or concise (4-6 pages)
  max_pages: 30
  max_pages_per_build: 40
  file_change_threshold: 25  # regenerate after N changed source files
  min_interval_s: 3600  # debounce: >=1h between automatic builds
  schedule_interval_s: 0  # 0 => disabled; else periodic build cadence (seconds)
  idle_only: true  # only auto-build when the worker is idle
  incremental_edits: true  # delta: reuse unchanged prose; minimal LLM edits when changed (force=full)
  retrieval_top_k: 30  # default RAG chunks per ask (the ask top_k param overrides)
  chunk_words: 350
  chunk_overlap: 100
  min_citations_per_page: 5
  answer_token_budget: 16000  # wiki-excerpt (and requested-file) context fed to ask
  code_context_token_budget: 16000  # code symbols+snippets attached to ask
  ask_followup: true  # if an answer lacks a named file, attach it and retry once
  deep_research_max_steps: 8  # cost bound of ask(mode=deep): max research steps
  diagrams: true
  sequence_diagrams: true  # LLM-proposed + validated sequence diagrams (key pages)
  planning: structural  # structural (default): deterministic, stable page set; auto|llm: LLM semantic grouping (richer, but churns across rebuilds)
  concurrency: 4  # parallel page builds (LLM calls overlap); 1 = sequential
  max_consecutive_model_failures: 3  # stop a build after N model calls in a row fail (provider down); 0 = never
  business_context: true  # one grounded pre-pass (product purpose) feeding overview/guide pages
  enrich: false  # claim-verification + correction pass for low-scoring pages
  enrich_threshold: 0.5  # correct pages whose verification score is below this
  enrich_max_fixes: 8  # cap pages re-prompted by the correction pass
  steering: true  # honor memory/lorebook/steering.yaml (owner notes/pages/emphasis/excludes)
  lint_llm: false  # wiki lint: also run the LLM contradiction/duplication pass (costs a call)
  max_files_per_page: 40  # split a module page into child pages above this many files
  include_tests: false  # document test code as module pages (default: tests ground pages, they are not subsystems)

# Decision model (TypeSafe System One API, e.g. Jev): typed answers with probabilities,
# no text generation. OPT-IN CLOUD CALLS. `enabled` + the HALVET_DECISION_API_KEY env var
# make the client usable; each feature has its own switch; `send_source` is a separate
# consent for features that upload source-code bodies. Defaults make no calls at all.
decision:
  enabled: false
  base_url: https://openrouter.ai/api/alpha/decisions  # or TypeSafe direct: https://api.typesafe.ai/v1/systemone
  model: typesafe/jev-1.13  # jev-latest on the direct TypeSafe API
  timeout_s: 30
  max_retries: 2
  max_concurrency: 8  # parallel calls in a batch pass
  max_calls_per_run: 500  # completed calls per batch pass (cache hits are free)
  max_tokens_per_run: 2000000  # input tokens per batch pass
  send_source: false  # consent to upload source bodies (required by resolve_edges)
  ask_filter: false  # wiki ask: relevance/injection/answerable gate on retrieved chunks
  resolve_edges: false  # daemon post-index pass: resolve ambiguous edges (needs send_source)
  lint_pairs: false  # wiki lint: pre-select page pairs for the LLM contradiction pass
  search_rerank: false  # search(action='semantic'): rerank the embedding shortlist, flag no-match
)yaml";

}  // namespace halvet_mordane::config
