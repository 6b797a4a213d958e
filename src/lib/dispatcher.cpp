#include "lib/dispatcher.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "commands/speech_jobs.hpp"
#include "lib/presentation.hpp"
#include "providers/config.hpp"
#include "runtime/runtime.hpp"

namespace zemta {
namespace {

using nlohmann::json;

// A refusal of the shell: the call is rejected with this text and the command does not run.
using Refusal = std::string;
template <class T>
using Decoded = std::expected<T, Refusal>;

struct Call {
  shell::Invocation invocation;
  shell::App& app;

  const std::string& name() const { return invocation.command; }
  const std::string& window() const { return invocation.window_label; }

  void answer(shell::Reply reply) {
    if (invocation.responder) invocation.responder->answer(std::move(reply));
  }
  void refuse(const Refusal& text) { answer(shell::Reply::error(text)); }
};

std::string describe_key(const Call& call, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name() + "`: ";
}

// Decodes page arguments from the call's argument object.
class Args {
 public:
  explicit Args(Call& call) : call_(call) {}

  Decoded<std::string> text(std::string_view key) {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(mistyped(key, **value, "string"));
    // Moved out: texts can be large (a Base64 upload).
    return std::move((*value)->get_ref<std::string&>());
  }

  Decoded<json> value(std::string_view key) {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    return std::move(**value);
  }

  // A binary placeholder (a typed array sent by the page) or a JSON array of 0 to 255.
  Decoded<std::vector<std::uint8_t>> bytes(std::string_view key) {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    json& v = **value;
    if (auto blob = call_.invocation.take_blob(v)) return std::move(*blob);
    if (!v.is_array()) return std::unexpected(mistyped(key, v, "array"));
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const json& element = v[i];
      if (!element.is_number()) {
        return std::unexpected(mistyped(key, element, "number") + " (element " + std::to_string(i) +
                               ")");
      }
      // Parsed text gives unsigned numbers, values built in code signed ones; both count.
      bool in_range = element.is_number_unsigned() ? element.get<std::uint64_t>() <= 255
                      : element.is_number_integer()
                          ? element.get<std::int64_t>() >= 0 && element.get<std::int64_t>() <= 255
                          : false;
      if (!in_range) {
        return std::unexpected(describe_key(call_, key) + "invalid value " + element.dump() +
                               " at element " + std::to_string(i) +
                               ", expected an integer from 0 to 255");
      }
      out.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
    }
    return out;
  }

  // The file a staged binary argument was spooled to as it arrived; null when it was not.
  std::shared_ptr<const shell::SpooledFile> spooled(std::string_view key) {
    auto value = find(key);
    return value ? call_.invocation.spooled_file(**value) : nullptr;
  }

  Decoded<std::vector<providers::Message>> messages(std::string_view key) {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    auto read = providers::read_messages(**value);
    if (!read) return std::unexpected(describe_key(call_, key) + read.error().detail());
    return std::move(*read);
  }

  // Only a channel reference made by the calling page's own channel object.
  Decoded<std::shared_ptr<shell::Channel>> channel(std::string_view key) {
    auto value = find(key);
    if (!value) return std::unexpected(value.error());
    std::shared_ptr<shell::Channel> channel;
    if (call_.invocation.resolve_channel) channel = call_.invocation.resolve_channel(**value);
    if (!channel) {
      return std::unexpected(describe_key(call_, key) +
                             "expected a channel created by the calling page");
    }
    return channel;
  }

 private:
  Decoded<json*> find(std::string_view key) {
    if (call_.invocation.raw_body) {
      return std::unexpected(describe_key(call_, key) +
                             "the call carried a raw binary body instead of an argument object");
    }
    json& args = call_.invocation.args;
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) return &*it;
    }
    return std::unexpected("command `" + call_.name() + "` missing required key `" +
                           std::string(key) + "`");
  }

  // The text carries the JSON library's own description of the type mismatch.
  std::string mistyped(std::string_view key, const json& value, const char* wanted) {
    std::string description;
    try {
      if (std::string_view(wanted) == "string") {
        (void)value.get<std::string>();
      } else if (std::string_view(wanted) == "array") {
        (void)value.get<std::vector<json>>();
      } else {
        (void)value.get<std::int64_t>();
      }
      description = std::string("type must be ") + wanted + ", but is " + value.type_name();
    } catch (const json::exception& error) {
      description = error.what();
    }
    return describe_key(call_, key) + description;
  }

  Call& call_;
};

// Answer forms.
void answer(Call& call, const Result<void>& result) {
  if (!result) return call.refuse(result.error().display());
  call.answer(shell::Reply::json("null"));
}

void answer_json(Call& call, const json& value) {
  // Compact, keys sorted; foreign bytes that are not UTF-8 are replaced, never thrown.
  call.answer(shell::Reply::json(value.dump(-1, ' ', false, json::error_handler_t::replace)));
}

void answer(Call& call, const Result<json>& result) {
  if (!result) return call.refuse(result.error().display());
  answer_json(call, *result);
}

void answer(Call& call, const Result<std::string>& result) {
  if (!result) return call.refuse(result.error().display());
  answer_json(call, json(*result));
}

void answer(Call& call, const Result<bool>& result) {
  if (!result) return call.refuse(result.error().display());
  call.answer(shell::Reply::json(*result ? "true" : "false"));
}

void answer(Call& call, const Result<nlohmann::ordered_json>& result) {
  if (!result) return call.refuse(result.error().display());
  call.answer(shell::Reply::json(
      result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

void answer(Call& call, Result<std::vector<std::uint8_t>>&& result) {
  if (!result) return call.refuse(result.error().display());
  call.answer(shell::Reply::binary(std::move(*result)));
}

// Decodes a chain of arguments; the first refusal answers the call.
#define ZEMTA_ARG(var, expr) \
  auto var = (expr);         \
  if (!var) return call.refuse(var.error())

void run_complete_text(Call& call) {
  Args args(call);
  ZEMTA_ARG(connection_id, args.text("connectionId"));
  ZEMTA_ARG(messages, args.messages("messages"));
  answer(call,
         commands::complete_text(call.window(), call.app, std::move(*connection_id), *messages));
}

void run_start_speech(Call& call) {
  Args args(call);
  ZEMTA_ARG(connection_id, args.text("connectionId"));
  ZEMTA_ARG(request_id, args.text("requestId"));
  ZEMTA_ARG(text, args.text("text"));
  ZEMTA_ARG(voice, args.text("voice"));
  ZEMTA_ARG(events, args.channel("events"));
  answer(call, commands::start_speech(call.window(), call.app, std::move(*connection_id),
                                      std::move(*request_id), std::move(*text), std::move(*voice),
                                      std::move(*events)));
}

void run_cancel_speech(Call& call) {
  auto& jobs = call.app.state<SpeechJobs>();
  Args args(call);
  ZEMTA_ARG(request_id, args.text("requestId"));
  answer(call, commands::cancel_speech(call.window(), jobs, *request_id));
}

void run_transcribe_audio(Call& call) {
  Args args(call);
  ZEMTA_ARG(connection_id, args.text("connectionId"));
  ZEMTA_ARG(format, args.text("format"));
  ZEMTA_ARG(audio, args.text("audio"));
  answer(call, commands::transcribe_audio(call.window(), call.app, std::move(*connection_id),
                                          std::move(*format), std::move(*audio)));
}

void run_test_feishu_credentials(Call& call) {
  Args args(call);
  ZEMTA_ARG(app_id, args.text("appId"));
  answer(call, commands::test_feishu_credentials(call.window(), call.app, std::move(*app_id)));
}

void run_load_workspace(Call& call) {
  answer(call, commands::load_workspace(call.app, call.window()));
}

void run_save_workspace(Call& call) {
  Args args(call);
  ZEMTA_ARG(workspace, args.value("workspace"));
  answer(call, commands::save_workspace(call.app, call.window(), std::move(*workspace)));
}

void run_save_pdf(Call& call) {
  Args args(call);
  ZEMTA_ARG(id, args.text("id"));
  // A file the bytes went to as they came, or came in, is stored as it lies: they are not taken.
  auto spooled = args.spooled("bytes");
  std::vector<std::uint8_t> bytes;
  if (!spooled) {
    ZEMTA_ARG(taken, args.bytes("bytes"));
    bytes = std::move(*taken);
  }
  answer(call, commands::save_pdf(call.app, call.window(), std::move(*id), std::move(bytes),
                                  std::move(spooled)));
}

void run_load_pdf(Call& call) {
  Args args(call);
  ZEMTA_ARG(id, args.text("id"));
  answer(call, commands::load_pdf(call.app, std::move(*id)));
}

void run_save_credential(Call& call) {
  Args args(call);
  ZEMTA_ARG(id, args.text("id"));
  ZEMTA_ARG(secret, args.text("secret"));
  answer(call,
         commands::save_credential(call.app, call.window(), std::move(*id), std::move(*secret)));
}

void run_has_credential(Call& call) {
  Args args(call);
  ZEMTA_ARG(id, args.text("id"));
  answer(call, commands::has_credential(call.app, call.window(), std::move(*id)));
}

void run_open_presentation(Call& call) {
  answer(call, commands::open_presentation(call.app, call.window()));
}

void run_update_presentation(Call& call) {
  auto& presentation = call.app.state<Presentation>();
  Args args(call);
  ZEMTA_ARG(payload, args.value("payload"));
  answer(call,
         commands::update_presentation(call.window(), call.app, presentation, std::move(*payload)));
}

void run_get_presentation(Call& call) {
  answer(call, commands::get_presentation(call.app.state<Presentation>()));
}

#undef ZEMTA_ARG

// Where a command's body runs, from decoding its arguments to sending its answer.
enum class Runs {
  // Synchronous: short work within the call, on the event-loop thread.
  InCall,
  // The async pool: the commands that call a model service, as tasks that a wait on the network
  // or a storage job suspends.
  Async,
  // The blocking pool, whole: the storage commands, whose file and database work blocks its
  // thread.
  Blocking,
};

struct Entry {
  std::string_view name;
  Runs runs;
  void (*run)(Call&);
};

// In the order the names are compared.
constexpr std::array<Entry, 14> kCommands{{
    {"complete_text", Runs::Async, run_complete_text},
    {"start_speech", Runs::InCall, run_start_speech},
    {"cancel_speech", Runs::InCall, run_cancel_speech},
    {"transcribe_audio", Runs::Async, run_transcribe_audio},
    {"test_feishu_credentials", Runs::Async, run_test_feishu_credentials},
    {"load_workspace", Runs::Blocking, run_load_workspace},
    {"save_workspace", Runs::Blocking, run_save_workspace},
    {"save_pdf", Runs::Blocking, run_save_pdf},
    {"load_pdf", Runs::Blocking, run_load_pdf},
    {"save_credential", Runs::Blocking, run_save_credential},
    {"has_credential", Runs::Blocking, run_has_credential},
    {"open_presentation", Runs::InCall, run_open_presentation},
    {"update_presentation", Runs::InCall, run_update_presentation},
    {"get_presentation", Runs::InCall, run_get_presentation},
}};

// Decodes the call body, then runs the command; whatever escapes still ends the call with an
// answer.
void run_guarded(const Entry& entry, Call& call) {
  try {
    if (auto refusal = call.invocation.decode_body())
      call.refuse(*refusal);
    else
      entry.run(call);
  } catch (...) {
  }
  call.answer(shell::Reply::error("command `" + call.name() + "` ended without an answer"));
}

}  // namespace

bool dispatch(shell::Invocation&& invocation, shell::App& app) {
  const Entry* entry = nullptr;
  for (const auto& candidate : kCommands) {
    if (invocation.command == candidate.name) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return false;

  auto task = [entry, call = Call{std::move(invocation), app}]() mutable {
    run_guarded(*entry, call);
  };
  switch (entry->runs) {
    case Runs::InCall:
      task();
      break;
    case Runs::Async:
      runtime::Runtime::shared().spawn_detached(std::move(task));
      break;
    case Runs::Blocking:
      runtime::Runtime::shared().spawn_blocking_detached(std::move(task));
      break;
  }
  return true;
}

}  // namespace zemta
