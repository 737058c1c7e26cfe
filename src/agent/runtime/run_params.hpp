#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/permission_mode.hpp"
#include "agent/runtime/agent_services.hpp"
#include "agent/runtime/call_ids.hpp"
#include "core/result.hpp"
#include "core/timing.hpp"
#include "llm/attachment.hpp"
#include "llm/chat_message.hpp"
#include "llm/provider_target.hpp"
#include "workspace/fwd.hpp"
#include "workspace/remote/remote_target.hpp"

namespace kavra::agent::shell {
class BackgroundTasks;
// An empty registry of background shell tasks (defined with the shell tools).
std::shared_ptr<BackgroundTasks> make_background_tasks();
}  // namespace kavra::agent::shell

namespace kavra::guard {
class RepositoryBoundary;
// A local run's repository boundary, empty until asked (defined with the guard's paths).
std::shared_ptr<RepositoryBoundary> make_local_repository_boundary();
}  // namespace kavra::guard

namespace kavra::agent {

class Agent;
using workspace::FileOps;
class ModeWatch;
class ReadStamps;
class UnattendedFiles;

// A provider access with its model, for sub-agents.
struct ModelChoice {
    llm::ProviderTarget provider;
    bool local_client = false;
    std::string model;
    bool service = false;  // the provider is the service account
};

// Everything a run needs, built once when it starts and never changed afterwards; shared
// read-only by the loop, the tool handling, the tools and the sub-agents.
struct RunParams {
    // A provider access has no empty state, so the parameters start from one.
    explicit RunParams(llm::ProviderTarget provider_target) : provider(std::move(provider_target)) {}

    // Identity.
    std::string chat_id;
    std::string msg_id;
    std::string model;  // trimmed

    // Provider.
    llm::ProviderTarget provider;
    bool local_client = false;  // the provider's host is local: use the direct client
    bool service = false;       // the provider id is the service account's "kavra"
    std::optional<ModelChoice> subagent_model;

    // Options.
    bool reasoning = false;
    bool web_search = false;
    bool vision = false;
    std::optional<std::string> compact;
    std::uint64_t context_window = 128000;

    // Mode: the initial one and the watch the run publishes on.
    PermissionMode initial_mode = PermissionMode::default_mode;
    std::shared_ptr<ModeWatch> mode;

    // Target.
    std::shared_ptr<FileOps> files;
    std::optional<workspace::RemotePath> remote;    // when the working folder is remote
    std::optional<workspace::RemoteFolderFacts> remote_facts;
    std::filesystem::path local_folder;             // the local working folder, else the home folder
    std::chrono::milliseconds remote_file_limit = Timing::defaults().remote_file_limit;  // the app's, per remote call
    std::optional<std::string> chat_folder;         // the chat's `cwd` as stored

    // History and system texts.
    std::vector<llm::ChatMessage> history;
    std::optional<std::string> system_extra;
    std::optional<std::string> instructions;

    // The ids of the chat's tool calls: those of its stored messages, and each call of this run
    // (and its sub-agents, which share them) as it comes.
    std::shared_ptr<CallIds> call_ids = std::make_shared<CallIds>();

    // The chat's remembered allow rules.
    std::vector<std::string> allow;

    // Extensions.
    HookSet hooks;
    // The project files that the hooks, the MCP servers and git run without the user's action,
    // found when the run starts (local runs only); none: no such files.
    std::shared_ptr<const UnattendedFiles> unattended;
    std::vector<SkillDef> skills;
    std::vector<SubagentDef> subagents;

    // Attachments: the folder and a reader of stored attachment paths (inside the folder,
    // at most 50 MiB; blocking: call it on the blocking pool).
    std::filesystem::path attachments_dir;
    std::function<Result<std::string>(const std::string& stored_path)> read_attachment;

    // The chat's files read so far, shared with the chat's other runs.
    std::shared_ptr<ReadStamps> read_stamps;

    // The background shell tasks started in this run; sub-agents share their parent's. Finished
    // tasks stay listed while the parameters live; running ones go on after the run ends.
    std::shared_ptr<shell::BackgroundTasks> background_tasks = shell::make_background_tasks();

    // On a local target, which paths reach a repository's own folder: what it reads of the
    // file system is kept for the whole run and shared with the sub-agents.
    std::shared_ptr<guard::RepositoryBoundary> repository = guard::make_local_repository_boundary();

    // Handles.
    std::shared_ptr<AgentServices> services;
    std::shared_ptr<McpSession> mcp;
    std::shared_ptr<DesktopControl> desktop;  // only with vision and computer use allowed
    std::weak_ptr<Agent> registry;  // weak: the registry holds the services that hold run bodies

    // Limits: none for a chat run; sub-agents set them.
    std::optional<std::uint32_t> max_steps;
    std::optional<std::vector<std::string>> allowed_tools;
};

}  // namespace kavra::agent
