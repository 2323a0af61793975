// One secret (the MQTT password) in the desktop's protected store. The
// callbacks run on the GTK main context; the secret never reaches a log.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zelvorn::framework {

struct CredentialResult {
    bool ok = false;
    std::optional<std::string> secret;  // get: the stored secret, if any
    std::string error;                  // when !ok
};

using CredentialDone = std::function<void(CredentialResult)>;

void credential_get(CredentialDone done);
void credential_set(const std::string& secret, CredentialDone done);
void credential_delete(CredentialDone done);

// The error text when no secret service answers.
std::string no_store_text(const std::string& reason);

}  // namespace zelvorn::framework
