# The tree-sitter runtime and every grammar, compiled as C from the pinned npm
# sources. They change only with the lock file, so ccache keeps rebuilds cheap.
set(HM_GRAMMAR_ROOT ${PROJECT_SOURCE_DIR}/third_party/grammars/node_modules)
if(NOT EXISTS ${HM_GRAMMAR_ROOT}/tree-sitter/vendor/tree-sitter/lib/src/lib.c)
  message(FATAL_ERROR "Grammar sources missing: run scripts/bootstrap")
endif()

# name;directory holding src/parser.c
set(HM_GRAMMARS
    "python|tree-sitter-python"
    "javascript|tree-sitter-javascript"
    "typescript|tree-sitter-typescript/typescript"
    "tsx|tree-sitter-typescript/tsx"
    "java|tree-sitter-java"
    "go|tree-sitter-go"
    "c_sharp|tree-sitter-c-sharp"
    "rust|tree-sitter-rust"
    "ruby|tree-sitter-ruby"
    "php|tree-sitter-php/php"
    "sql|@derekstride/tree-sitter-sql"
    "json|tree-sitter-json"
    "yaml|@tree-sitter-grammars/tree-sitter-yaml"
    "toml|@tree-sitter-grammars/tree-sitter-toml"
    "xml|@tree-sitter-grammars/tree-sitter-xml/xml"
    "markdown|@tree-sitter-grammars/tree-sitter-markdown/tree-sitter-markdown")

add_library(hm_treesitter_runtime OBJECT ${HM_GRAMMAR_ROOT}/tree-sitter/vendor/tree-sitter/lib/src/lib.c)
target_include_directories(hm_treesitter_runtime PUBLIC ${HM_GRAMMAR_ROOT}/tree-sitter/vendor/tree-sitter/lib/include
                                                 PRIVATE ${HM_GRAMMAR_ROOT}/tree-sitter/vendor/tree-sitter/lib/src)
target_compile_definitions(hm_treesitter_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(hm_treesitter_runtime PRIVATE -O2 -w)

# Replaces the one place `from` stands in the text held by `var` with `to`; a pinned source that no
# longer reads as expected stops the configuration rather than building unmended.
function(hm_mend var from to)
  string(FIND "${${var}}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Grammar source to mend has changed; review the mend: ${from}")
  endif()
  string(REPLACE "${from}" "${to}" mended "${${var}}")
  set(${var} "${mended}" PARENT_SCOPE)
endfunction()

# The pinned SQL grammar's external scanner leaks: restoring its state drops the tag it holds without
# freeing it (on every SQL file that holds a dollar-quoted string), and one scan returns without
# freeing the tag it has just read. A worker parses for days, so a mended copy of the scanner is
# compiled in place of the package's own; the package itself stays as published.
function(hm_mended_sql_scanner source result)
  file(READ ${source} text)
  hm_mend(text "  LexerState *state = (LexerState *)payload;\n  state->start_tag = NULL;"
          "  LexerState *state = (LexerState *)payload;\n  free(state->start_tag);\n  state->start_tag = NULL;")
  hm_mend(text "strcmp(state->start_tag, start_tag) == 0) {\n      return false;"
          "strcmp(state->start_tag, start_tag) == 0) {\n      free(start_tag);\n      return false;")
  set(mended ${CMAKE_BINARY_DIR}/mended-grammars/sql/scanner.c)
  file(CONFIGURE OUTPUT ${mended} CONTENT "${text}" @ONLY)
  set(${result} ${mended} PARENT_SCOPE)
endfunction()

set(HM_GRAMMAR_OBJECTS)
foreach(entry IN LISTS HM_GRAMMARS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 gname)
  list(GET parts 1 gdir)
  set(gsrc ${HM_GRAMMAR_ROOT}/${gdir}/src)
  set(files ${gsrc}/parser.c)
  if(gname STREQUAL "sql")
    hm_mended_sql_scanner(${gsrc}/scanner.c mended)
    list(APPEND files ${mended})
  elseif(EXISTS ${gsrc}/scanner.c)
    list(APPEND files ${gsrc}/scanner.c)
  endif()
  add_library(hm_grammar_${gname} OBJECT ${files})
  target_include_directories(hm_grammar_${gname} PRIVATE ${gsrc})
  # Parse tables are data; -O1 builds them far faster than -O2 at no measurable parse cost.
  # No debug info, so ccache can share the objects between build directories.
  target_compile_options(hm_grammar_${gname} PRIVATE -O1 -g0 -w)
  list(APPEND HM_GRAMMAR_OBJECTS $<TARGET_OBJECTS:hm_grammar_${gname}>)
endforeach()

add_library(hm_grammars STATIC $<TARGET_OBJECTS:hm_treesitter_runtime> ${HM_GRAMMAR_OBJECTS})
target_include_directories(hm_grammars PUBLIC ${HM_GRAMMAR_ROOT}/tree-sitter/vendor/tree-sitter/lib/include)
