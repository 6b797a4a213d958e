#pragma once

// The operating system's credential store of the current user, reduced to the three operations
// the storage needs. Entries are keyed by (service, account) and hold UTF-8 text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/identity.hpp"

namespace zemta::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's text, or nothing when there is no such entry. Any other failure of the store is
  // `Io` carrying the store's own description.
  virtual Result<std::optional<std::string>> find(std::string_view service,
                                                  std::string_view account) = 0;
  // Adds the entry or replaces its text. Failures are `Io` with the store's description.
  virtual Result<void> add_or_replace(std::string_view service, std::string_view account,
                                      std::string_view secret) = 0;
  // Deletes the entry; an absent entry is not a failure.
  virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// The platform's store (the Secret Service through libsecret on Linux). Thread-safe; every call
// asks the store afresh, nothing is cached.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace zemta::platform
