#pragma once

// The one road from the command layer to the shared Repository: the job runs on the blocking
// pool and the calling task waits for its outcome. A storage command's body already runs on the
// blocking pool (the dispatcher puts it there whole), and there the job runs in place.

#include <type_traits>
#include <utility>

#include "error/app_error.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "storage/repository.hpp"

namespace zemta::commands {

inline AppError lost_job_error() {
  return AppError::invalid("本地任务执行失败，请重试");
}

// Runs `job(Repository&)`, which gives a `Result<T>`, on the blocking pool and gives its
// outcome unchanged. A job that throws, or that the pool drops before it finishes, gives
// `Invalid` "本地任务执行失败，请重试".
template <class Job>
std::invoke_result_t<Job&, storage::Repository&> repository_task(shell::App& app, Job job) {
  using Outcome = std::invoke_result_t<Job&, storage::Repository&>;
  if (runtime::Runtime::shared().on_blocking_pool()) {
    try {
      return job(app.state<storage::Repository>());
    } catch (...) {
      return fail(lost_job_error());
    }
  }
  auto done =
      runtime::Runtime::shared().spawn_blocking([&app, job = std::move(job)]() mutable -> Outcome {
        // Looked up on the pool thread; a missing state throws and counts as a lost job.
        return job(app.state<storage::Repository>());
      });
  auto outcome = done.wait();
  if (!outcome) return fail(lost_job_error());
  return std::move(*outcome);
}

}  // namespace zemta::commands
