// test_feishu_credentials: the stored App Secret and the page's App ID, checked with Feishu.

#include "providers/feishu.hpp"
#include "commands/commands.hpp"
#include "storage/repository.hpp"

namespace zemta::commands {

Result<nlohmann::ordered_json> test_feishu_credentials(const std::string& window, shell::App& app,
                                                       std::string app_id) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  // Read here, on this worker: the check is one short lookup, not a storage job.
  auto secret = app.state<storage::Repository>().secret("feishu");
  if (!secret) return fail(secret.error());
  if (!*secret) return fail(AppError::invalid("请先保存 App Secret"));
  // The open platform's hosts, unless a setting points the check elsewhere.
  const auto hosts = app.try_state<providers::FeishuHosts>();
  auto check = providers::test_feishu(app_id, **secret, hosts ? *hosts : providers::FeishuHosts{});
  if (!check) return fail(check.error());
  return check->to_json();
}

}  // namespace zemta::commands
