/*
 * Checks that the credential operations fail cleanly when no secret service can be reached. The
 * test points the session bus at a path that does not exist and runs get, set and delete in turn.
 * Each operation starts with a callback that stores its result, and the default GLib main context
 * is iterated until that result arrives or twenty seconds pass.
 */
#include "framework/credentials.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace zf = zelvorn::framework;

namespace {

// Runs the default main context until the operation reports, bounded in time.
zf::CredentialResult wait_for(void (*start)(zf::CredentialDone)) {
    std::optional<zf::CredentialResult> result;
    start([&](zf::CredentialResult r) { result = std::move(r); });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!result && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, FALSE);
    // A timeout gives a failed result whose error is "<no answer>", which then fails the prefix
    // check in the test.
    return result.value_or(zf::CredentialResult{false, std::nullopt, "<no answer>"});
}

TEST(Credentials, WithoutASecretServiceEveryOperationFailsWithAClearText) {
    // A bus that does not exist: the store is not there.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelvorn-test-bus", 1);
    unsetenv("DISPLAY");
    const std::string secret = "s3cret-never-echoed";
    auto set = [](zf::CredentialDone done) { zf::credential_set("s3cret-never-echoed", std::move(done)); };
    for (auto start : {static_cast<void (*)(zf::CredentialDone)>(zf::credential_get),
                       static_cast<void (*)(zf::CredentialDone)>(set),
                       static_cast<void (*)(zf::CredentialDone)>(zf::credential_delete)}) {
        auto r = wait_for(start);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.secret);
        // rfind with a start position of 0 can only match at the beginning, so this checks that
        // the error starts with the text.
        EXPECT_EQ(r.error.rfind("The credential store is not available", 0), 0u) << r.error;
        EXPECT_EQ(r.error.find(secret), std::string::npos) << "the secret leaked into " << r.error;
    }
}

}  // namespace
