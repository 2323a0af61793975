/*
 * Reads, stores and clears one password in the desktop secret service through libsecret's
 * asynchronous calls, all keyed by the same schema and attribute pair. Each call moves the
 * callback to the heap and passes it as user data; the completion lambda takes it back into a
 * unique_ptr, so it is invoked once and freed on every path. Results reach the caller as a
 * CredentialResult, with failures turned into the no_store_text message.
 */
#include "framework/credentials.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

namespace zelvorn::framework {

namespace {

const SecretSchema* schema() {
    // Static, so the pointer handed to libsecret stays valid for the program's life; the attribute
    // list ends with a null name and the zeros fill the remaining fields.
    static const SecretSchema s = {
        "com.dravenko.zelvorn.mqtt",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

constexpr const char* kService = "zelvorn";
constexpr const char* kKey = "mqtt-password";

// `otherwise` stands for a failure the library gave no reason for.
std::string error_text(GError* error, const char* otherwise = "unknown error") {
    std::string reason = error && error->message ? error->message : otherwise;
    // The GError is taken over here and freed, so callers must not use it afterwards.
    g_clear_error(&error);
    return no_store_text(reason);
}

}  // namespace

std::string no_store_text(const std::string& reason) {
    return "The credential store is not available (no secret service is running?): " + reason;
}

void credential_get(CredentialDone done) {
    secret_password_lookup(
        schema(), nullptr,
        [](GObject*, GAsyncResult* res, gpointer data) {
            std::unique_ptr<CredentialDone> cb(static_cast<CredentialDone*>(data));
            GError* error = nullptr;
            gchar* secret = secret_password_lookup_finish(res, &error);
            if (error) return (*cb)({false, std::nullopt, error_text(error)});
            CredentialResult r{true, std::nullopt, {}};
            // A null secret without an error means nothing is stored: the result is still ok, with
            // no secret.
            if (secret) {
                r.secret = std::string(secret);
                secret_password_free(secret);
            }
            (*cb)(std::move(r));
        },
        new CredentialDone(std::move(done)), "service", kService, "key", kKey, nullptr);
}

void credential_set(const std::string& secret, CredentialDone done) {
    secret_password_store(
        schema(), SECRET_COLLECTION_DEFAULT, "Zelvorn MQTT password", secret.c_str(), nullptr,
        [](GObject*, GAsyncResult* res, gpointer data) {
            std::unique_ptr<CredentialDone> cb(static_cast<CredentialDone*>(data));
            GError* error = nullptr;
            // A false return with no GError still fails, and error_text then falls back to the
            // reason given here.
            if (!secret_password_store_finish(res, &error) || error)
                return (*cb)({false, std::nullopt, error_text(error, "the password was not stored")});
            (*cb)({true, std::nullopt, {}});
        },
        new CredentialDone(std::move(done)), "service", kService, "key", kKey, nullptr);
}

void credential_delete(CredentialDone done) {
    secret_password_clear(
        schema(), nullptr,
        [](GObject*, GAsyncResult* res, gpointer data) {
            std::unique_ptr<CredentialDone> cb(static_cast<CredentialDone*>(data));
            GError* error = nullptr;
            // False without an error means nothing was stored: deleting it is done.
            secret_password_clear_finish(res, &error);
            if (error) return (*cb)({false, std::nullopt, error_text(error)});
            (*cb)({true, std::nullopt, {}});
        },
        new CredentialDone(std::move(done)), "service", kService, "key", kKey, nullptr);
}

}  // namespace zelvorn::framework
