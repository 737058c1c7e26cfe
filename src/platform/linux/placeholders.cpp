// Facilities whose Linux implementations come later. Each answers the way that keeps the
// program running honestly: nothing claims to have done work it did not do.

#include <utility>

#include "platform/deep_link.hpp"
#include "platform/download_handler.hpp"
#include "platform/shortcut.hpp"
#include "platform/single_instance.hpp"

namespace kavra::platform {

namespace {

class NoShortcuts final : public ShortcutRegistrar {
public:
    Result<void> register_shortcut(const std::string&, std::function<void(ShortcutState)>) override
    {
        return Error("глобальные горячие клавиши не поддерживаются");
    }
    Result<void> unregister_shortcut(const std::string&) override { return {}; }
};

class ArgumentLinks final : public DeepLinks {
public:
    explicit ArgumentLinks(std::vector<std::string> args) : args_(std::move(args)) {}
    void second_start(const std::vector<std::string>&) override {}
    void subscribe(std::function<void(const std::vector<std::string>&)>) override {}
    Result<void> register_scheme(const std::string&) override
    {
        return Error("регистрация схемы ссылок не поддерживается");
    }
    std::vector<std::string> current() const override
    {
        std::vector<std::string> links;
        for (const auto& arg : args_) {
            if (arg.starts_with("kavra:"))
                links.push_back(arg);
        }
        return links;
    }

private:
    std::vector<std::string> args_;
};

class AlwaysFirst final : public SingleInstance {
public:
    Result<InstanceRole> acquire(const std::vector<std::string>&, const std::string&) override
    {
        return InstanceRole::first;
    }
    void serve(Runtime&, const Timing&, std::function<void(SecondStart)>) override {}
};

class RefuseDownloads final : public DownloadHandler {
public:
    bool start(const std::string&, const std::string&) override { return false; }
};

}  // namespace

std::unique_ptr<ShortcutRegistrar> make_shortcut_registrar() { return std::make_unique<NoShortcuts>(); }
std::unique_ptr<DeepLinks> make_deep_links(std::vector<std::string> args, std::vector<std::string>, std::string_view)
{
    return std::make_unique<ArgumentLinks>(std::move(args));
}
std::unique_ptr<SingleInstance> make_single_instance(std::string_view) { return std::make_unique<AlwaysFirst>(); }
std::unique_ptr<DownloadHandler> make_download_handler() { return std::make_unique<RefuseDownloads>(); }

}  // namespace kavra::platform
