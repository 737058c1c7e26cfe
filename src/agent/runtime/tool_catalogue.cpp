/*
 * Describes the built-in tools as a name, an English description and a JSON schema of the input,
 * and helps with reading calls: one function finds the MCP tool behind a name, another makes a
 * short text for a call block. Small schema helpers feed one builder per tool, and tool_catalogue
 * runs the builders once and keeps the list for the life of the program. The schemas tell the
 * model what to send; nothing here checks an input against them.
 */
#include "agent/runtime/tool_catalogue.hpp"

#include <utility>

#include "core/text.hpp"

namespace kavra::agent {

namespace {

// For properties whose name says enough. Callers that need more, such as an enum or items, add
// those keys to the returned object before moving it into a schema.
Json typed(std::string_view type)
{
    return Json{{"type", type}};
}

Json described(std::string_view type, std::string_view description)
{
    return Json{{"type", type}, {"description", description}};
}

// Callers pass both arguments as brace lists, and the JSON library decides their shape: a list of
// pairs that start with a string becomes an object, other lists become arrays. So {{"task_id", …}}
// gives an object with one property, while {"task_id"} gives the array ["task_id"] that a schema's
// required needs.
Json object_schema(Json properties, Json required)
{
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

ToolSpec spec(std::string_view name, std::string_view description, Json schema)
{
    return ToolSpec{std::string(name), std::string(description), std::move(schema)};
}

// Only command is required. The timeout limits stand in the description text alone, as the schema
// sets no maximum. The text sends the model to TaskOutput and TaskStop by name, so renaming either
// tool means changing this wording too.
ToolSpec bash_tool()
{
    return spec(
        "Bash",
        "Run a shell command on the user's computer in the working folder and get its output (stdout and stderr "
        "together). Use it for anything a terminal can do: inspect the system, run programs and scripts, git, "
        "package managers, network requests (curl). Every call starts a fresh shell: `cd` does not persist, so use "
        "absolute paths or `cd dir && …`. Do not use it to read, search or edit files when Read, Glob, Grep, Edit or "
        "Write fit. Avoid interactive commands — they get no input. Default timeout 120000 ms, maximum 600000. The "
        "user sees every command and may have to approve it.",
        object_schema(
            {{"command", described("string", "The command to run")},
             {"description", described("string", "What the command does, in 5–10 words, in the user's language")},
             {"timeout", described("number", "Timeout in milliseconds (max 600000)")},
             {"run_in_background",
              described("boolean", "Start the command in the background and return at once (servers, watchers, long "
                                   "builds). Read its output with TaskOutput, stop it with TaskStop.")}},
            {"command"}));
}

// task_id is the key TaskStop uses as well, and describe_tool_call looks for it to label both
// calls. wait_seconds may be left out, and its limit of 60 is stated in the text only.
ToolSpec task_output_tool()
{
    return spec("TaskOutput",
                "Get new output of a background command started with Bash run_in_background, and whether it is still "
                "running. wait_seconds (up to 60) waits for new output or for the command to finish.",
                object_schema({{"task_id", typed("string")}, {"wait_seconds", typed("number")}}, {"task_id"}));
}

ToolSpec task_stop_tool()
{
    return spec("TaskStop", "Stop a background command (and everything it started).",
                object_schema({{"task_id", typed("string")}}, {"task_id"}));
}

ToolSpec read_tool()
{
    return spec(
        "Read",
        "Read a text file. Returns lines prefixed with line numbers (cat -n format): by default up to 2000 lines from "
        "the start; for long files pass offset (1-based line) and limit. Always Read a file before rewriting it with "
        "Write. Documents are read as text too: PDF, Word (.docx), Excel (.xlsx — each sheet as tab-separated rows) "
        "and PowerPoint (.pptx — slide by slide); they cannot be edited with Edit/Write. Pictures (PNG, JPEG — "
        "screenshots, photos, diagrams) are shown to you as images: Read one to look at it.",
        object_schema({{"file_path", described("string", "Absolute path, or relative to the working folder")},
                       {"offset", described("integer", "First line to read (1-based)")},
                       {"limit", described("integer", "How many lines to read")}},
                      {"file_path"}));
}

// path is optional and falls back to the working folder. When a call gives both fields,
// describe_tool_call shows the pattern, because it looks for that key first.
ToolSpec glob_tool()
{
    return spec("Glob",
                "Find files by path pattern (glob such as **/*.rs or src/**/*.tsx) in a folder — by default the "
                "working folder. Respects .gitignore and skips hidden files. Returns absolute paths, most recently "
                "modified first.",
                object_schema({{"pattern", described("string", "Glob pattern relative to the folder")},
                               {"path", described("string", "Folder to search (default: working folder)")}},
                              {"pattern"}));
}

ToolSpec grep_tool()
{
    // Built ahead of the schema because the typed helper makes no enum. It is moved into the
    // properties below and must not be used after that.
    Json output_mode = typed("string");
    output_mode["enum"] = {"files_with_matches", "content", "count"};
    return spec(
        "Grep",
        "Search file contents with a regular expression (Rust regex syntax) in a folder or a file, respecting "
        ".gitignore. output_mode: files_with_matches (default — matching files), content (matching lines with "
        "numbers; context, before_context and after_context add lines around), count (matches per file). Narrow the "
        "search with glob (e.g. *.ts or *.{ts,tsx}) or type: a language (ts — .ts and .tsx, js — .js and .jsx, py, "
        "go, rust, java…) or a file extension (tsx, vue); several — comma-separated.",
        object_schema(
            {{"pattern", described("string", "Regular expression")},
             {"path", described("string", "File or folder (default: working folder)")},
             {"glob", described("string", "Only files matching this glob")},
             {"type", described("string", "Only files of this language (ts, js, py, go, rust…) or extension (tsx, vue)")},
             {"output_mode", std::move(output_mode)},
             {"case_insensitive", typed("boolean")},
             {"context", described("integer", "Lines before and after each match (content mode)")},
             {"before_context", typed("integer")},
             {"after_context", typed("integer")},
             {"head_limit", described("integer", "Maximum lines in the answer (default 250)")},
             {"multiline", described("boolean", "Let . match newlines (patterns across lines)")}},
            {"pattern"}));
}

// Both fields are required, so creating an empty file takes an explicit empty content. The
// description also draws the line to Edit: Write replaces the whole file, and a document is
// rebuilt from the given text, losing formatting that Edit would keep.
ToolSpec write_tool_spec()
{
    return spec(
        "Write",
        "Create a file or completely replace one. An existing file must be Read first. To change part of a file use "
        "Edit. Missing folders are created. Documents: for a Word file (.docx) write Markdown — headings, "
        "paragraphs, **bold**, *italic*, lists, tables, code blocks — and it is saved as a real Word document; for an "
        "Excel file (.xlsx) write tables — Markdown tables, CSV or TSV rows, a line \"## Name\" starts a new sheet, "
        "cells starting with = are formulas, the row above |---| is the header. To change part of an existing Word "
        "or Excel file use Edit — it keeps the formatting; Write rebuilds the document from your text.",
        object_schema({{"file_path", described("string", "Absolute path, or relative to the working folder")},
                       {"content", described("string", "The whole new content")}},
                      {"file_path", "content"}));
}

ToolSpec edit_tool_spec()
{
    Json cells = described("object", "Excel only, instead of a text replacement (then give old_string and new_string "
                                      "as empty strings): cell address (\"B2\" on the first sheet or \"Sheet!B2\") → "
                                      "value");
    // The keys of cells are cell addresses such as "B2", which cannot be listed as properties in
    // advance, so the schema has to admit arbitrary keys.
    cells["additionalProperties"] = true;
    // old_string and new_string stay required even when cells is used, which is why the
    // description of cells asks for them as empty strings. Making them optional would call for a
    // change in both places.
    return spec(
        "Edit",
        "Replace exact text in a file. Copy old_string from what Read (or Grep) showed, character for character — "
        "without the line number and tab at the start of each line — and never type it from memory: if that part of "
        "the file is no longer in front of you, Read it again. Keep old_string short: the lines you change, plus a "
        "neighbouring line when needed to make it occur once (or set replace_all to change every occurrence). If "
        "old_string is not found, the error shows the closest place in the file as it is now — copy from there. Word "
        "(.docx) and Excel (.xlsx) are edited in place, keeping all formatting: in Word old_string is text within one "
        "paragraph as Read shows it (a line break in new_string becomes a line break in the paragraph); in Excel "
        "old_string is text within one cell, or instead give cells to set by address — numbers, text, formulas "
        "starting with =, true/false, null to clear, e.g. {\"B2\": 42, \"Лист2!C3\": \"текст\", \"D4\": "
        "\"=SUM(D1:D3)\"}; missing rows and cells are created, formulas recalculate when the workbook opens.",
        object_schema(
            {{"file_path", typed("string")},
             {"old_string", described("string", "Exact text to replace, copied from the file as Read showed it "
                                                "(without line numbers)")},
             {"new_string", described("string", "Replacement text; an empty string deletes old_string")},
             {"replace_all", described("boolean", "Replace every occurrence")},
             {"cells", std::move(cells)}},
            {"file_path", "old_string", "new_string"}));
}

ToolSpec todo_write_tool()
{
    // These are the same three statuses that normalise_todos accepts. One added here alone would
    // be turned into "pending" when the list is stored.
    Json status = typed("string");
    status["enum"] = {"pending", "in_progress", "completed"};
    // activeForm is left out of the required names because normalise_todos fills it from the
    // content. A missing status would be repaired as well, to "pending", but the model is still
    // asked to give one.
    Json item = object_schema({{"content", described("string", "What to do")},
                               {"status", std::move(status)},
                               {"activeForm", described("string", "The same in progressive form, e.g. «Запускаю тесты»")}},
                              {"content", "status"});
    Json todos = typed("array");
    todos["items"] = std::move(item);
    return spec("TodoWrite",
                "Keep a to-do list for a task with several steps; the user sees it. Send the whole list every time. "
                "Statuses: pending, in_progress (one item at a time), completed — mark an item completed as soon as "
                "it is done. Use it for tasks of 3 or more steps, not for simple questions.",
                object_schema({{"todos", std::move(todos)}}, {"todos"}));
}

ToolSpec ask_user_question_tool()
{
    // The schema is built from the inside out: option, options, question, questions. Each level is
    // moved into the next, so the order of these statements matters and an inner value is empty of
    // use once its parent exists. The limits of 1–4 questions and 2–4 options are given in the
    // description, not as schema constraints.
    Json option = object_schema({{"label", typed("string")}, {"description", typed("string")}}, {"label"});
    Json options = typed("array");
    options["items"] = std::move(option);
    Json question = object_schema({{"question", typed("string")},
                                   {"header", described("string", "Short label, up to 12 characters")},
                                   {"options", std::move(options)},
                                   {"multiSelect", typed("boolean")}},
                                  {"question", "options"});
    Json questions = typed("array");
    questions["items"] = std::move(question);
    return spec("AskUserQuestion",
                "Ask the user to choose when you really need their decision to go on (preferences, unclear "
                "requirements, a choice between approaches). 1–4 questions with 2–4 options each; the user can also "
                "type their own answer. Do not ask what you can find out yourself.",
                object_schema({{"questions", std::move(questions)}}, {"questions"}));
}

ToolSpec web_fetch_tool_spec()
{
    return spec("WebFetch",
                "Open a web page (http/https) and get its readable text — documentation, articles, API references. "
                "Local and internal network addresses are refused (use Bash with curl for those). Long pages are cut "
                "at 60000 characters.",
                object_schema({{"url", described("string", "Full http(s) URL")}}, {"url"}));
}

ToolSpec browser_tool_spec()
{
    // One tool covers eight actions, and the schema can require only action, since the other
    // fields depend on it: open goes with url, click with index, type with index and text, eval
    // with script. That pairing is told to the model in the descriptions alone, so a new action
    // needs its fields explained there too.
    Json action = typed("string");
    action["enum"] = {"open", "snapshot", "click", "type", "back", "screenshot", "eval", "close"};
    return spec(
        "Browser",
        "Control a real web browser (headless Chromium) to check web pages, including local dev servers "
        "(http://localhost:3000). Each call returns the rendered page: title, address, visible text and a numbered "
        "list of interactive elements. Actions: open {url}; snapshot; click {index}; type {index, text, submit?} "
        "(replaces the field value, submit presses Enter); back; screenshot (shows the page to the user); eval "
        "{script} (JavaScript in the page, returns its value); close. Use element numbers from the latest result.",
        object_schema({{"action", std::move(action)},
                       {"url", described("string", "For open: http(s) address")},
                       {"index", described("integer", "For click and type: element number")},
                       {"text", described("string", "For type")},
                       {"submit", described("boolean", "For type: press Enter after typing")},
                       {"script", described("string", "For eval: JavaScript expression")}},
                      {"action"}));
}

// PLAN_MODE_PARAGRAPH tells the model to call this tool by name, so the two must change together.
// SUBAGENT_TOOLS does not contain it, so a sub-agent's tool list never does either.
ToolSpec exit_plan_mode_tool()
{
    return spec("ExitPlanMode",
                "In plan mode, when the plan is ready: present it (Markdown, concrete steps and files) for the user's "
                "approval. If approved, the mode switches and you continue straight away to implement the plan; if "
                "not, you get the user's remarks — revise the plan and call again.",
                object_schema({{"plan", described("string", "The plan in Markdown")}}, {"plan"}));
}

ToolSpec agent_tool()
{
    // The enum offers the two built-in kinds, while choose_subagent_kind also matches the names of
    // own definitions. The field is optional: run_agent_tool takes general-purpose when it is
    // absent. Agent itself is not in SUBAGENT_TOOLS, so a sub-agent is not given the means to
    // start another.
    Json subagent_type = typed("string");
    // Two plain strings in braces stay an array here; the library would make an object only if the
    // elements were themselves pairs.
    subagent_type["enum"] = {"Explore", "general-purpose"};
    return spec(
        "Agent",
        "Hand a self-contained task to a subagent with its own fresh context and get back its final report. Use "
        "subagent_type \"Explore\" for read-only research across many files (find where something is defined, how a "
        "feature works); \"general-purpose\" for multi-step work that may run commands and edit files. Give a "
        "complete, specific prompt: the subagent sees only it, not this conversation. Several Agent calls in one "
        "message run one after another.",
        object_schema({{"description", described("string", "Short task title, 3–5 words, in the user's language")},
                       {"prompt", described("string", "The full task for the subagent")},
                       {"subagent_type", std::move(subagent_type)}},
                      {"description", "prompt"}));
}

}  // namespace

const std::vector<ToolSpec>& tool_catalogue()
{
    // Built on the first call, and the language guarantees that this happens once even when
    // threads race for it. Callers may keep the returned reference, and pointers to its entries,
    // until the program's static objects are destroyed.
    static const std::vector<ToolSpec> catalogue = {
        bash_tool(),        task_output_tool(),    task_stop_tool(),         read_tool(),
        glob_tool(),        grep_tool(),           write_tool_spec(),        edit_tool_spec(),
        todo_write_tool(),  ask_user_question_tool(), web_fetch_tool_spec(), browser_tool_spec(),
        exit_plan_mode_tool(), agent_tool(),
    };
    return catalogue;
}

// Names are compared exactly, including case, and the first match wins. The result points into the
// table, so it is valid only while the table lives and its entries stay unchanged.
const McpTool* find_tool(const McpToolTable& table, std::string_view name)
{
    // A table that has not finished loading counts as having no tools, whatever its entries hold,
    // so callers get the same null as for an unknown name.
    if (!table.loaded)
        return nullptr;
    for (const auto& entry : table.entries) {
        if (entry.name == name)
            return &entry.tool;
    }
    return nullptr;
}

// Joins the tool's name and one telling input field: a block with name "Bash" and input
// {"command": "ls -la"} gives "Bash ls -la". Parts that are missing or of the wrong type are
// skipped instead of failing, so a block that is not an object gives an empty string.
std::string describe_tool_call(const Json& block)
{
    std::string out;
    if (block.is_object()) {
        if (auto it = block.find("name"); it != block.end() && it->is_string())
            out = it->get<std::string>();
    }
    out += ' ';
    if (block.is_object()) {
        if (auto input = block.find("input"); input != block.end() && input->is_object()) {
            // The order is the priority: a description written for the user beats the raw command,
            // and pattern beats path. The first key holding a string ends the search, even if that
            // string is empty. Tools with none of these fields, such as a WebFetch call with just
            // a url, show their name alone.
            for (const char* key : {"description", "command", "file_path", "pattern", "path", "task_id"}) {
                auto it = input->find(key);
                if (it != input->end() && it->is_string()) {
                    // The limit of 120 applies to this field only, not to the tool name in front
                    // of it. Cutting goes through text::take_chars and not a plain byte cut, since
                    // commands and descriptions may hold non-ASCII text.
                    out += text::take_chars(it->get_ref<const std::string&>(), 120);
                    break;
                }
            }
        }
    }
    // Removes the separating space added above when the name or the input field is absent, along
    // with blanks at the ends of the field itself.
    return std::string(text::trim(out));
}

}  // namespace kavra::agent
