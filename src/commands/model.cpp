// complete_text and transcribe_audio, and the saved connection they both start from.

#include "commands/model.hpp"

#include "commands/commands.hpp"
#include "commands/repository_task.hpp"
#include "providers/config.hpp"
#include "text/base64.hpp"

namespace zemta::commands {

namespace {

// 16 MiB of Base64 text is the encoding of exactly 12 MiB of audio.
constexpr std::size_t kAudioTextLimit = 16'777'216;

}  // namespace

// Does all lookups in one job: finds the connection in the stored document, reads its config, then
// fetches the key under the config's own id. The id is captured by copy, so the job holds no
// reference to the caller's string.
Result<providers::Provider> saved_provider(shell::App& app, const std::string& connection_id) {
  return repository_task(
      app, [connection_id](storage::Repository& repository) -> Result<providers::Provider> {
        auto document = repository.load_workspace();
        if (!document) return fail(document.error());
        if (!*document) return fail(AppError::invalid("请先保存模型连接"));
        // Points into `document`, which must therefore outlive every use of `entry`.
        const nlohmann::json* entry = nullptr;
        // On a document that is not an object, find gives end(), so the search ends in the
        // not-found refusal below.
        const auto connections = (*document)->find("connections");
        if (connections != (*document)->end() && connections->is_array()) {
          for (const nlohmann::json& element : *connections) {
            // Malformed elements are skipped rather than refused, so one bad entry doesn't block
            // the others; the first matching id wins.
            if (!element.is_object()) continue;
            const auto id = element.find("id");
            if (id != element.end() && id->is_string() &&
                id->get_ref<const std::string&>() == connection_id) {
              entry = &element;
              break;
            }
          }
        }
        if (!entry) return fail(AppError::invalid("找不到已保存的模型连接"));
        auto config = providers::read_connection_config(*entry);
        if (!config) return fail(config.error());
        auto key = repository.secret(config->id);
        if (!key) return fail(key.error());
        if (!*key) return fail(AppError::invalid("请先保存此连接的 API Key"));
        return providers::Provider::create(std::move(*config), std::move(**key));
      });
}

Result<std::string> complete_text(const std::string& window, shell::App& app,
                                  std::string connection_id,
                                  const std::vector<providers::Message>& messages) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  auto provider = saved_provider(app, connection_id);
  if (!provider) return fail(provider.error());
  return provider->complete(messages);
}

Result<std::string> transcribe_audio(const std::string& window, shell::App& app,
                                     std::string connection_id, std::string format,
                                     std::string audio) {
  if (auto guard = main_only(window); !guard) return fail(guard.error());
  // Checked on the text, before decoding allocates anything: 16,777,216 characters pass, one more
  // is refused.
  if (audio.size() > kAudioTextLimit) {
    return fail(AppError::invalid("请选择 12 MB 以内的音频文件"));
  }
  // Decoding comes before the connection lookup, so invalid audio is refused without a storage
  // job.
  auto bytes = text::base64_decode(audio);
  if (!bytes) return fail(AppError::invalid("音频数据无效"));
  // The decoded bytes replace the text, so up to 16 MiB needn't stay held through the lookup and
  // the provider's request; clear() alone would keep the capacity.
  audio.clear();
  audio.shrink_to_fit();
  auto provider = saved_provider(app, connection_id);
  if (!provider) return fail(provider.error());
  return provider->transcribe(*bytes, format);
}

}  // namespace zemta::commands
