/*
 * Carries out the tool calls: each method makes the refusals that need no engine, fetches the
 * shared engine if its work needs one, hands over to the function that does the work and wraps the
 * result. Where a method calls the engine, an AppError becomes a failure outcome instead of
 * leaving the method. The note tools work from the settings and the vault path, and reach the
 * engine only through the ingest callback they are given. shutdown_mcp_engine must come after the
 * last call.
 */
#include "mcp/engine_tools.hpp"

#include <chrono>

#include <fmt/format.h>

#include "domain/enums.hpp"
#include "engine/engine_status.hpp"
#include "mcp/ask_report.hpp"
#include "mcp/audit.hpp"
#include "mcp/cli.hpp"
#include "mcp/read_doc.hpp"
#include "mcp/search_hits.hpp"
#include "mcp/search_run.hpp"
#include "mcp/status_tools.hpp"
#include "mcp/write_tools.hpp"

namespace lorvane::mcp {

// vault_path_ is copied from the member config_, because the parameter has been moved from by
// then. Members are initialized in the order of their declaration, so config_ must stay declared
// before vault_path_.
EngineTools::EngineTools(config_store::AppConfig config, McpSettings settings,
                         std::optional<std::filesystem::path> audit_path,
                         std::optional<std::filesystem::path> usage_path)
    : config_(std::move(config)),
      vault_path_(config_.obsidian_vault),
      settings_(std::move(settings)),
      audit_path_(std::move(audit_path)) {
    // Without a usage path usage_ stays empty, and ask_kb then neither checks a budget nor records
    // tokens. The budgets come from settings_, since the parameter `settings` was moved from
    // above.
    if (usage_path) {
        usage_ = UsageBudget{std::move(*usage_path), settings_.daily_token_budget,
                             settings_.weekly_token_budget};
    }
}

ToolOutcome EngineTools::search_kb(SearchArgs args) {
    EngineOrFailure opened = ensure_engine(engine_, engine_opener());
    if (!opened.engine) {
        return ToolOutcome::failure(std::move(opened.failure));
    }
    retrieval::RetrievalOptions options;
    options.k = args.limit;
    // The range applies only when both ends are present; a single end is ignored. check_date_args
    // always fills both when it returns a range.
    if (args.since && args.until) {
        options.time_range = retrieval::TimeRange{*args.since, *args.until};
    }
    options.tags = args.tags;
    options.scope = args.scope;
    options.require = args.require;
    options.allow_retry = true;
    options.prefer_opinion = args.prefer_opinion;
    options.time_decay = args.time_decay;
    options.mode = args.mode;
    // A view text that parse_view does not accept is searched as All, while the echo below still
    // carries the text as it was given.
    options.view = domain::parse_view(args.view).value_or(domain::RetrievalView::All);
    // Declared outside the try block because the rendering below needs it; only the search itself
    // has its AppError turned into a failure.
    retrieval::RetrievalResult result;
    try {
        result = search_engine(*opened.engine, args.query, options);
    } catch (const domain::AppError& e) {
        return ToolOutcome::failure(e.text());
    }
    LineCache cache{vault_path_, {}};
    const SearchEcho echo{args.query, args.view, args.scope,
                          args.tags,  args.mode, args.snippet_chars};
    // Built before the return so that the text and the structured form come from the same result,
    // echo and cache.
    nlohmann::json structured = search_result_json(result, echo, cache);
    return ToolOutcome::success(search_result_text(result, echo, cache), std::move(structured));
}

ToolOutcome EngineTools::ask_kb(AskArgs args) {
    // The breaker comes first, so a used-up budget refuses before any engine opens.
    if (usage_) {
        if (auto refusal = token_budget_refusal(token_usage_totals(*usage_))) {
            return ToolOutcome::failure(std::move(*refusal));
        }
    }
    EngineOrFailure opened = ensure_engine(engine_, engine_opener());
    if (!opened.engine) {
        return ToolOutcome::failure(std::move(opened.failure));
    }
    engine::EngineAskRequest request;
    request.question = args.question;
    // Without a limit, the request keeps its own default for k.
    if (args.limit) {
        request.k = static_cast<std::size_t>(*args.limit);
    }
    request.lang = ask_language(args.lang, args.question);
    request.prefer_opinion = args.prefer_opinion;
    request.time_decay = args.time_decay;
    request.view = domain::parse_view(args.view).value_or(domain::RetrievalView::All);
    // The engine pointer moves into the worker thread, so an ask that outlives this call still
    // holds the engine; the slot keeps its own share for later calls. The request is moved too and
    // must not be used afterwards.
    AskOutcome outcome = ask_with_deadline(std::move(opened.engine), std::move(request),
                                           settings_.ask_timeout_secs, engine_.abandoned);
    if (std::holds_alternative<AskTimedOut>(outcome)) {
        return ToolOutcome::failure(fmt::format(
            "ask timed out ({} s). Reduce the number of sources, ask a shorter question, or "
            "raise ask_timeout_secs in mcp.json",
            settings_.ask_timeout_secs));
    }
    // With the timeout and the error handled, the variant can hold only an answer, which the
    // std::get below depends on.
    if (const auto* error = std::get_if<domain::AppError>(&outcome)) {
        return ToolOutcome::failure(error->text());
    }
    const services::AnswerResult& answer = std::get<services::AnswerResult>(outcome);
    // The cost is known only after the answer, so an ask that starts under the budget can end
    // above it: with 900 of 1,000 tokens used, an answer costing 300 is still returned and brings
    // the total to 1,200. The check at the top then sees that total on the next ask.
    if (usage_) {
        if (const std::uint64_t spent = spent_tokens(answer); spent != 0) {
            record_token_usage(*usage_, spent, "ask_kb");
        }
    }
    return ToolOutcome::success(ask_report_text(answer));
}

ToolOutcome EngineTools::read_doc(ReadDocArgs args) {
    // Needs the vault path alone, so a document can be read even when the engine cannot be opened.
    return tool_read_doc(vault_path_, args);
}

ToolOutcome EngineTools::list_scope() {
    EngineOrFailure opened = ensure_engine(engine_, engine_opener());
    if (!opened.engine) {
        return ToolOutcome::failure(std::move(opened.failure));
    }
    engine::EngineIndexStatus status;
    try {
        status = engine::engine_index_status(*opened.engine);
    } catch (const domain::AppError& e) {
        return ToolOutcome::failure(e.text());
    }
    // When usage is not tracked the value is JSON null, which keeps "no budget kept" apart from a
    // budget with nothing used.
    nlohmann::json budget = usage_ ? token_budget_json(token_usage_totals(*usage_)) : nullptr;
    // The mode text comes from the same function as the startup banner, so both describe the
    // settings in the same words.
    StatusText out = list_scope_text(status, settings_, vault_path_, describe_mcp_mode(settings_),
                                     std::move(budget));
    return ToolOutcome::success(std::move(out.text), std::move(out.structured));
}

ToolOutcome EngineTools::ingest_now() {
    // Tests the configured mode before anything is opened. An engine that fell back to read-only
    // on its own is not caught here; its refusal comes back as the text of the failed run.
    if (settings_.read_only) {
        return ToolOutcome::failure(
            "this server is in read-only mode and cannot ingest. Click Update library in the "
            "desktop app, or turn off read-only mode and restart this server");
    }
    IngestRunText run = mcp_ingest_run(engine_, engine_opener());
    return run.ok ? ToolOutcome::success(std::move(run.text))
                  : ToolOutcome::failure(std::move(run.text));
}

ToolOutcome EngineTools::index_status() {
    EngineOrFailure opened = ensure_engine(engine_, engine_opener());
    if (!opened.engine) {
        return ToolOutcome::failure(std::move(opened.failure));
    }
    // Both the status call and its rendering are inside the try block, so an AppError from either
    // becomes a failure outcome.
    try {
        StatusText out = index_status_text(engine::engine_index_status(*opened.engine));
        return ToolOutcome::success(std::move(out.text), std::move(out.structured));
    } catch (const domain::AppError& e) {
        return ToolOutcome::failure(e.text());
    }
}

// The returned callback captures `this`, so it must not outlive these tools; the methods below
// pass it straight into the call that uses it. The ingest is wrapped in a second callback and so
// has not run when write_outcome_text gets it. The engine is opened for a note write only if that
// inner callback is called.
WriteOutcomeText EngineTools::write_outcome() {
    return [this](std::string_view verb, const NoteWriteResult& written) {
        return write_outcome_text(verb, written.path, written.bytes, written.sha256,
                                  settings_.ingest_after_write,
                                  [this] { return mcp_ingest_run(engine_, engine_opener()); });
    };
}

ToolOutcome EngineTools::remember(RememberArgs args) {
    // The time is read once here and passed in, so the whole write works with a single instant.
    return tool_remember(settings_, vault_path_, args, std::chrono::system_clock::now(),
                         write_outcome());
}

ToolOutcome EngineTools::append_note(AppendNoteArgs args) {
    return tool_append_note(settings_, vault_path_, args, std::chrono::system_clock::now(),
                            write_outcome());
}

ToolOutcome EngineTools::append_to_doc(DocAppendArgs args) {
    return tool_append_to_doc(settings_, vault_path_, args, std::chrono::system_clock::now(),
                              write_outcome());
}

void EngineTools::append_audit_line(const ToolAuditRecord& record) {
    // The qualifier is needed: inside the class, the bare name finds this member and hides the
    // free function.
    mcp::append_audit_line(audit_path_, record);
}

ToolOutcome EngineTools::reindex() {
    // Refused before ensure_engine, so a call that is not permitted cannot be the one that opens
    // the engine.
    if (std::optional<std::string> refusal = maintenance_refusal(settings_)) {
        return ToolOutcome::failure(std::move(*refusal));
    }
    EngineOrFailure opened = ensure_engine(engine_, engine_opener());
    if (!opened.engine) {
        return ToolOutcome::failure(std::move(opened.failure));
    }
    // The engine is passed by reference; `opened` holds a share of it until the call returns.
    return reindex_on_engine(*opened.engine);
}

ToolOutcome EngineTools::note_lifecycle(NoteAction action, std::string path) {
    // Same order as in reindex: permission first, then the engine, then the work on the note.
    if (std::optional<std::string> refusal = maintenance_refusal(settings_)) {
        return ToolOutcome::failure(std::move(*refusal));
    }
    EngineOrFailure opened = ensure_engine(engine_, engine_opener());
    if (!opened.engine) {
        return ToolOutcome::failure(std::move(opened.failure));
    }
    return note_lifecycle_on_engine(*opened.engine, action, path);
}

void shutdown_mcp_engine(EngineTools& tools) {
    // The abandoned asks are joined first because they may still be using the engine; closing it
    // earlier would take it away under a running thread. This can wait until the last of them has
    // stopped.
    tools.engine_slot().abandoned.join_all();
    // The slot is empty when no call ever opened an engine, and then there is nothing to close.
    // The slot still holds the pointer after the close, so no tool may run after this.
    if (const std::shared_ptr<engine::Engine> engine = tools.engine_slot().engine.load()) {
        engine::close_engine(*engine);
    }
}

}  // namespace lorvane::mcp
