// The clean-up of model-written page bodies: sanitising, the structural body and the page Markdown,
// gap markers and hedges, blank runs and empty sections. Each function is checked over a table of
// inputs with the exact text it must give; quoted code must come out byte for byte.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/workers/pagesmith.h"

namespace halvet_mordane::workers {
namespace {

using Texts = std::vector<std::string>;

// Joins without a final line feed, so a trailing empty part is what makes the text end in one: the
// parts "a" and "" give a followed by a line feed. Expected values below often add the line feed
// after the call instead.
std::string lines(const Texts& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

struct TextCase {
  std::string input;
  std::string expected;
};

// Fn can be a function name or a lambda. EXPECT goes on after a mismatch, so one run reports each
// failing row, and the printed input tells which it was.
template <class Fn>
void check_table(const std::vector<TextCase>& cases, Fn fn) {
  for (const TextCase& c : cases) EXPECT_EQ(fn(c.input), c.expected) << "input: " << c.input;
}

// A run of three empty lines inside a fence, used as input and as expected text alike; outside a
// fence the same run would shrink to one.
const std::string kCodeWithBlanks = lines({"```", "a", "", "", "", "b", "```"});
// Has to match the builder's wording to the byte, since the structural-body cases compare whole
// texts.
const std::string kNote =
    "_Auto-generated structural summary (no LLM configured). Configure `generation` + "
    "`HALVET_LLM_API_KEY` for full prose._";

TEST(SanitizeBody, RemovesModelArtifactsAndKeepsFencedCode) {
  // An image goes when its target is a web address, even after blanks or a line feed; the relative
  // images/d.png stays. A Mermaid block is removed if its fence is in lower case and closed, so
  // the unclosed one stays whole. A rendering link takes its punctuation along, hence no comma
  // after `Render`. A script or iframe with both tags loses its content, while an opening tag
  // alone goes and the text after it stays. Tag names match whole, which keeps `<imgur>`.
  const std::vector<TextCase> cases = {
      // The image link goes and the run of line feeds it leaves becomes one empty line.
      {lines({"Intro", "", "![logo](https://example.com/logo.png)", "", "", "", "Text"}), "Intro\n\nText"},
      {"See ![diagram](images/d.png) and [home](https://example.com).",
       "See ![diagram](images/d.png) and [home](https://example.com)."},
      {"A ![x](  \n https://e.com/p.png) B", "A  B"},
      {"![multi\nline](http://e.com/p.png)tail", "tail"},
      // The model's own Mermaid diagrams go with their content; other fences stay.
      {lines({"Before", "```mermaid", "graph TD", "  A-->B", "```", "After"}), "Before\n\nAfter"},
      {lines({"```python", "x = 1", "```"}), lines({"```python", "x = 1", "```"})},
      {lines({"```Mermaid", "graph TD", "```"}), lines({"```Mermaid", "graph TD", "```"})},
      {lines({"x", "```mermaid", "graph TD"}), lines({"x", "```mermaid", "graph TD"})},
      {lines({"```md", "x = \"```mermaid\" y", "```"}), lines({"```md", "x = \"```mermaid\" y", "```"})},
      // Bare links to the diagram-rendering services go up to the next white space.
      {"Render https://mermaid.ink/img/abc, then go.", "Render  then go."},
      {"See http://www.kroki.io/mermaid/svg/xyz. Done", "See  Done"},
      {"See https://kroki.example/x and https://example.com/x", "See  and https://example.com/x"},
      // Blank runs shrink outside fenced code only; whitespace-only lines count as blank.
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\n  \n\t\nb", "a\n\nb"},
      {kCodeWithBlanks, kCodeWithBlanks},
      {"\n\n  body  \n\n", "body"},
      // Planted markup goes outside fenced code, with the content of scripts and frames.
      {"a <script>alert(1)</script> b", "a  b"},
      {"a <SCRIPT type=\"x\">\nsteal()\n</script >b", "a b"},
      {"x<IFRAME src='https://e.com'>inner</iframe>y", "xy"},
      {"px <img src=\"https://t.example/p.gif\" width=1> end", "px  end"},
      {"half <script src=x> open", "half  open"},
      {"stray </iframe> tag", "stray  tag"},
      {"<imgur> and <image> stay", "<imgur> and <image> stay"},
      {lines({"```html", "<script>x()</script>", "<img src=a>", "![i](https://e.com/i.png)", "```"}),
       lines({"```html", "<script>x()</script>", "<img src=a>", "![i](https://e.com/i.png)", "```"})},
      {lines({"~~~", "<iframe>", "~~~", "<iframe src=x></iframe>ok"}),
       lines({"~~~", "<iframe>", "~~~", "ok"})},
  };
  check_table(cases, [](const std::string& s) { return Pagesmith::_sanitize_body(s); });
}

TEST(StructuralBody, ListsKeySymbolsAndTheNote) {
  struct Case {
    std::string description;
    Texts symbols;
    std::string grounding;
    std::string expected;
  };
  // 45 symbols against a list that stops at 30: s0 to s29 are expected in plan order, and the rest
  // are left out without a remark.
  Texts many;
  for (int i = 0; i < 45; ++i) many.push_back("s" + std::to_string(i));
  std::string first_thirty;
  for (int i = 0; i < 30; ++i) first_thirty += "- `s" + std::to_string(i) + "`\n";
  // Grounding works as a switch: its text does not appear in the body, but when it is not empty
  // the Details section with the note is added. An empty symbol list drops its heading as well. An
  // empty description still takes up its line, so that body starts with line feeds.
  const std::vector<Case> cases = {
      {"D", {"a.B", "c"}, "g", "D\n\n## Key Symbols\n\n- `a.B`\n- `c`\n\n## Details\n\n" + kNote + "\n"},
      {"D", {}, "", "D\n"},
      {"D", {"a"}, "", "D\n\n## Key Symbols\n\n- `a`\n"},
      {"", {}, "grounding", "\n\n## Details\n\n" + kNote + "\n"},
      {"D", many, "", "D\n\n## Key Symbols\n\n" + first_thirty},
  };
  for (const Case& c : cases) {
    // The title T must not show up in the result: the structural body starts with the description,
    // and the heading is the work of _assemble.
    PagePlan plan{.page_id = "p",
                  .title = "T",
                  .level = "module",
                  .importance = "low",
                  .description = c.description,
                  .topic = ""};
    plan.symbols = c.symbols;
    EXPECT_EQ(Pagesmith::_structural_body(plan, c.grounding), c.expected) << c.description;
  }
}

TEST(Assemble, WritesTitleDescriptionBodyAndDiagrams) {
  struct Case {
    std::string description;
    std::string body;
    DiagramList diagrams;
    std::string expected;
  };
  // An empty description leaves out the quote line, but an empty body keeps its place, which gives
  // four line feeds before the first diagram heading. The body is trimmed, while diagram titles
  // and text are copied as they are, so " H " keeps its blanks in the heading. A description of
  // two lines gets one quote mark, at its start.
  const std::vector<Case> cases = {
      {"D", "B", {{"H", "graph TD"}}, "# T\n\n> D\n\nB\n\n## H\n\n```mermaid\ngraph TD\n```\n"},
      {"", "B", {}, "# T\n\nB\n"},
      {"", "", {{"H", "x"}}, "# T\n\n\n\n## H\n\n```mermaid\nx\n```\n"},
      {"D1\nD2", "  \n B \n", {}, "# T\n\n> D1\nD2\n\nB\n"},
      {"",
       "B",
       {{" H ", "  graph TD\n    A-->B  "}, {"Two", "classDiagram"}},
       "# T\n\nB\n\n##  H \n\n```mermaid\n  graph TD\n    A-->B  \n```\n\n## "
       "Two\n\n```mermaid\nclassDiagram\n```\n"},
  };
  for (const Case& c : cases) {
    PagePlan plan{.page_id = "p",
                  .title = "T",
                  .level = "module",
                  .importance = "low",
                  .description = c.description,
                  .topic = ""};
    EXPECT_EQ(Pagesmith::_assemble(plan, c.body, c.diagrams), c.expected) << c.body;
  }
}

TEST(HedgePattern, MatchesWhereBacktrackingStarts) {
  struct Case {
    std::string text;
    std::optional<std::string> match;
  };
  // The expected value is the matched piece, not the sentence, so the final period stays outside.
  // Matching ignores case. The words between `No` and `context` cannot run across a period, which
  // is why `No data. The context is fine` has no match.
  const std::vector<Case> cases = {
      {"The handler does not appear in the provided context", "does not appear in the provided context"},
      {"It is not included in the provided context.", "is not included in the provided context"},
      {"this was Not In Context here", "Not In Context"},
      {"The type could not be determined from the context.", "could not be determined from the context"},
      {"There are no symbols for this in the context", "no symbols for this in the context"},
      {"The given snippets do not show it", "given snippets do not show"},
      {"Nothing not shown in supplied snippet here", "not shown in supplied snippet"},
      {"We have no clue in the given context", "no clue in the given context"},
      {"This is signalled as a gap.", "signalled as a gap"},
      {"Signals as gaps", "Signals as gaps"},
      {"It is not in scope.", std::nullopt},
      {"No data. The context is fine", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = _HEDGE_RE().search(c.text);
    const std::optional<std::string> matched =
        found ? std::optional<std::string>(found->group(0)) : std::nullopt;
    EXPECT_EQ(matched, c.match) << c.text;
  }
}

TEST(HedgeTarget, PrefersTheNearestTokenThenAFilePath) {
  struct Case {
    std::string text;
    // Position in the text to measure from, such as the start of a hedge; without one the first
    // token in backticks is taken.
    std::optional<std::int64_t> near;
    std::optional<std::string> expected;
  };
  // `not in context` begins at offset 44. `DaemonConfig` opens at 26 and is nearer to it than
  // `Repository` at 0.
  const std::string two = "`Repository` is shown but `DaemonConfig` is not in context";
  // From offset 3 the tokens opening at 0 and 6 are equally far and the earlier wins; from 4 the
  // second is 2 away against 4. A token in backticks beats a path even when it is blank, so the
  // target is empty although src/app.py follows. A path needs a known ending: foo.py.bak yields
  // foo.py, but y.json5 and notes.txt yield nothing. A leading `./` is dropped.
  const std::vector<Case> cases = {
      {two, std::nullopt, "Repository"},
      {two, 44, "DaemonConfig"},
      {two, 0, "Repository"},
      {"`A` x `B`", 3, "A"},
      {"`A` x `B`", 4, "B"},
      {"see ` ` and src/app.py", std::nullopt, ""},
      {"`  padded  ` token", std::nullopt, "padded"},
      {"see src/app/main.py and cfg.yaml", std::nullopt, "src/app/main.py"},
      {"Config.YAML is missing", std::nullopt, "Config.YAML"},
      {"The module in ./src/app.py is not in the provided context", std::nullopt, "src/app.py"},
      {"foo.py.bak and y.json5", std::nullopt, "foo.py"},
      {"y.json5 only", std::nullopt, std::nullopt},
      {"notes.txt is missing", std::nullopt, std::nullopt},
      {"données/été.yml manquant", std::nullopt, "données/été.yml"},
  };
  for (const Case& c : cases) {
    // A printed -1 means that no position was given.
    EXPECT_EQ(_hedge_target(c.text, c.near), c.expected) << c.text << " near " << c.near.value_or(-1);
  }
}

TEST(HedgeToMarker, TurnsNamedHedgesIntoMarkers) {
  // In prose the marker replaces the whole sentence, list bullet included; in a table row it
  // replaces the cell, so the column count holds. A cell without a name of its own borrows one
  // from its row, as with `main.py`. A hedge with no name to be found stays, though the blanks
  // between its sentences shrink to one. Text without a hedge keeps its spacing. Line ends come
  // out as plain line feeds, and the final one is dropped.
  const std::vector<TextCase> cases = {
      {"The `Repository` is shown but `DaemonConfig` is not in the provided context. Next sentence.",
       "<<NEED: DaemonConfig>> Next sentence."},
      {"- `Foo` is not in the provided context.", "<<NEED: Foo>>"},
      {"`X` and `Y`: no data about them in the provided context.", "<<NEED: Y>>"},
      {"The config lives in settings/base.yaml, which is not in the provided context.",
       "<<NEED: settings/base.yaml>>"},
      {"First sentence.   The details could not be determined from the context.  Last one.",
       "First sentence. The details could not be determined from the context. Last one."},
      {"Already <<NEED: x>> and not in the provided context.",
       "Already <<NEED: x>> and not in the provided context."},
      {"Plain   spacing. Stays   as is.", "Plain   spacing. Stays   as is."},
      {"| `main` | not in the provided context | x |", "| `main` | <<NEED: main>> | x |"},
      {"| run | does not appear in the provided context | see `main.py` |",
       "| run | <<NEED: main.py>> | see `main.py` |"},
      {"| `A` | b | not in the provided context; `C` |", "| `A` | b | <<NEED: C>> |"},
      {"| a | no details in the provided context |", "| a | no details in the provided context |"},
      {"|a|not in context `B`|`C` not in context|", "|a| <<NEED: B>> | <<NEED: C>> |"},
      {lines({"```", "not in the provided context `X`", "```"}),
       lines({"```", "not in the provided context `X`", "```"})},
      {"Text.\r\n`X` is not in context.\r\n", "Text.\n<<NEED: X>>"},
      {"", ""},
  };
  check_table(cases, _hedge_to_marker);
}

TEST(StripMarkers, RemovesMarkersByKindOfLine) {
  // The kind of line decides what is left. Prose has its blanks squeezed, and a table cell that
  // held just the marker gets a dash. In code, an emptied comment after a statement goes with its
  // sign, while one on its own line keeps `//`. Code lines without a marker are not touched, as
  // the indented `code()` shows. A marker with nothing after its colon, or with a `>` in its name,
  // is not recognised and stays.
  const std::vector<TextCase> cases = {
      {"The <<NEED: `Foo`>> is used.", "The is used."},
      {"  - item <<NEED: x>>  ", " - item"},
      {"  text <<NEED: c>> more <<NEED: d>>.", " text more ."},
      {"| a |  <<NEED: b>>  |", "| a |  \u2014  |"},
      {lines({"```sh", "import X  # <<NEED: path>>", "foo()  # see <<NEED: bar>>", "// <<NEED: y>>",
              "  <<NEED: z>>", "    code()   ", "```"}),
       lines({"```sh", "import X", "foo()  # see", "//", "", "    code()   ", "```"})},
      {"<<NEED:>> stays", "<<NEED:>> stays"},
      {"x <<NEED: a>b>> y", "x <<NEED: a>b>> y"},
      {"<<NEED:   >> x", " x"},
      {"no marker   here  ", "no marker   here  "},
      {"a\r\nb <<NEED: c>>\r\n", "a\nb"},
  };
  check_table(cases, _strip_markers);
}

TEST(ScrubHedges, DropsHedgeSentencesAndPointers) {
  // Sentences go even when they name something, since nothing is asked for here. The bullet
  // belongs to the first sentence: it goes with that of `X` but stays with `nested item.`. In a
  // table a dash replaces the phrase alone, so `The handler` remains before it; a changed row is
  // respaced, an untouched one keeps its padding. The result ends in one line feed, which is all
  // that is left when the whole text is dropped.
  const std::vector<TextCase> cases = {
      {lines({"Intro.", "", "The details could not be determined from the context. Real fact."}),
       "Intro.\n\nReal fact.\n"},
      {"- `X` is not in the provided context. Other text.", "Other text.\n"},
      {lines({"Intro.", "    - nested item. `X` is not in the provided context."}),
       "Intro.\n - nested item.\n"},
      {lines({"See the placeholder below.", "", "", "", "Next paragraph."}), "Next paragraph.\n"},
      {"| a    | not in the provided context | see placeholder below |", "| a | \u2014 | below |\n"},
      {"| a | The handler does not appear in the provided context | b |", "| a | The handler \u2014 | b |\n"},
      {"|   x   |   y   |", "|   x   |   y   |\n"},
      {"Everything here is signalled as a gap.", "\n"},
      {"", "\n"},
      {"The `X` value is signalled as a gap!  Next?   Yes.", "Next? Yes.\n"},
      {lines({"```", "no data in the provided context", "```"}),
       lines({"```", "no data in the provided context", "```"}) + "\n"},
      {lines({"```", "x", "", "", "y", "```", "", "", "z"}),
       lines({"```", "x", "", "", "y", "```", "", "z"}) + "\n"},
  };
  check_table(cases, _scrub_hedges);
}

TEST(ParseNeeds, ListsDistinctTargetsInOrder) {
  struct Case {
    std::string text;
    Texts expected;
  };
  // Targets are trimmed before they are compared, so a.b.C appears once, at its first place.
  // Blanks alone give an empty target. A line feed or a `>` in the name, or a lower-case keyword,
  // gives none. Markers inside fenced code are listed too.
  const std::vector<Case> cases = {
      {"a <<NEED: a.b.C>> b <<NEED:src/x.py >> c <<NEED:  a.b.C>>", {"a.b.C", "src/x.py"}},
      {"<<NEED:   >>", {""}},
      {"<<NEED: a\nb>> <<NEED: x>y>> <<need: z>>", {}},
      {lines({"```", "# <<NEED: in.code>>", "```"}), {"in.code"}},
  };
  for (const Case& c : cases) EXPECT_EQ(_parse_needs(c.text), c.expected) << c.text;
}

TEST(CollapseBlankRuns, KeepsOneEmptyLineOutsideFencedCode) {
  // Counting goes by the pieces between line feeds: three line feeds are four empty lines, cut to
  // one, which is the empty string. The blank line kept from a run is written out empty, so its CR
  // is lost while the `a` before it keeps its own. Fence lines may be indented, even by a tab, and
  // a tilde line closes a backtick fence or the reverse.
  const std::vector<TextCase> cases = {
      {lines({"a", "", "", "", "b"}), lines({"a", "", "b"})},
      {lines({"a", "   ", "\t", "b"}), lines({"a", "", "b"})},
      {"", ""},
      {"\n\n\n", ""},
      {"a\n\n\n", "a\n"},
      {"a\n", "a\n"},
      {"\n\na", "\na"},
      {lines({"```", "", "", "", "```", "", "", "x"}), lines({"```", "", "", "", "```", "", "x"})},
      {lines({"~~~", "", "", "```", "", "", "x"}), lines({"~~~", "", "", "```", "", "x"})},
      {lines({"a", "", "```py", "", ""}), lines({"a", "", "```py", "", ""})},
      {"a\r\n\r\n\r\nb", "a\r\n\nb"},
      {lines({"    ```", "  ", "  ", "\t~~~ x", "  ", "  "}), lines({"    ```", "  ", "  ", "\t~~~ x", ""})},
  };
  check_table(cases, _collapse_blank_runs);
}

TEST(DropEmptySections, RemovesHeadingsLeftWithoutContent) {
  // Subsections count for their parent: `### A1` has no text, so `## A` above it goes too, while
  // `### B` with text keeps its parent. Headings of one hash are kept and count as content. So do
  // a bare `##` and the indented `  ## B`, which are not read as headings, but seven hashes are. A
  // code block is content even when it holds blank lines alone, and hashes inside it start no
  // section.
  const std::vector<TextCase> cases = {
      {lines({"# T", "", "## A", "", "## B", "text"}), "# T\n\n## B\ntext\n"},
      {lines({"# T", "## A", "### A1", "", "## B", "x"}), "# T\n## B\nx\n"},
      {lines({"## A", "### B", "text"}), "## A\n### B\ntext\n"},
      {lines({"## A", "### B", ""}), "\n"},
      {lines({"## A", "```", "## not a heading", "```"}),
       lines({"## A", "```", "## not a heading", "```"}) + "\n"},
      {lines({"## A", "# Title"}), "## A\n# Title\n"},
      {lines({"##", "## A"}), "##\n"},
      {lines({"## A", "  ## B"}), "## A\n  ## B\n"},
      {lines({"  # T", "", "", "## A", "", "", "## B", "b", "", ""}), "# T\n\n## B\nb\n"},
      {"## A\r\n\r\n## B\r\nb", "## B\nb\n"},
      {"", "\n"},
      {lines({"## A", "", "## B", "", "## C", "text"}), "## C\ntext\n"},
      {lines({"### A", "", "## B", "text"}), "## B\ntext\n"},
      {lines({"####### x", "", "## y", "z"}), "## y\nz\n"},
      {lines({"## A", "```", "", "", "```"}), lines({"## A", "```", "", "", "```"}) + "\n"},
  };
  check_table(cases, _drop_empty_sections);
}

}  // namespace
}  // namespace halvet_mordane::workers
