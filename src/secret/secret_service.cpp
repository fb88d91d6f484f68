// The Linux store of secrets: the Secret Service (gnome-keyring, KeePassXC, ...) on the
// session bus, read through libsecret. Entries are generic items carrying the attribute
// `target` with the entry's name.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "domain/error.hpp"
#include "secret/secret_store.hpp"

namespace lorvane::secret {

namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The bus has no Secret Service and cannot start one: there is nothing stored.
bool is_service_missing(const GError* error) {
    if (!g_dbus_error_is_remote_error(error)) {
        return false;
    }
    std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(error), &g_free);
    const std::string remote = name ? name.get() : "";
    return remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           remote == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           remote.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

[[noreturn]] void fail(const std::string& reason) {
    throw domain::AppError::config("could not read the credential from the Secret Service: " +
                                   reason);
}

}  // namespace

std::optional<std::string> read_stored_secret(std::string_view target) {
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    if (!bus) {
        // No session bus, so no Secret Service.
        g_clear_error(&raw_error);
        return std::nullopt;
    }
    // The shared connection would otherwise end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    const std::string target_text(target);
    std::unique_ptr<GHashTable, HashTableUnref> attributes(
        g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("target"),
                        const_cast<char*>(target_text.c_str()));

    // Secrets are loaded but nothing is unlocked: a read never waits on a prompt.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        nullptr, nullptr, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw_error));
    ErrorPtr error(raw_error);
    if (error) {
        if (is_service_missing(error.get())) {
            return std::nullopt;
        }
        fail(error->message);
    }
    if (!items) {
        return std::nullopt;
    }
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            continue;
        }
        std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
        if (value) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return std::string(bytes, length);
        }
    }
    fail("the keyring that holds it is locked");
}

}  // namespace lorvane::secret
