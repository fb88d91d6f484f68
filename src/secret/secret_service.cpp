// The Linux store of secrets: the Secret Service (gnome-keyring, KeePassXC, ...) on the
// session bus, read through libsecret. Entries are generic items carrying the attribute
// `target` with the entry's name.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "domain/error.hpp"
#include "secret/secret_store.hpp"

namespace lorvane::secret {

namespace {

// libsecret and the GLib it stands on are loaded on the first read: only a configuration
// from the desktop settings reads a credential, and every other start would pay for
// loading them. Only what this file calls is declared, as GLib's stable ABI lays it out.
struct GError {
    std::uint32_t domain;
    int code;
    char* message;
};
struct GList {
    void* data;
    GList* next;
    GList* prev;
};
struct GHashTable;
struct GDBusConnection;
struct SecretItem;
struct SecretValue;

constexpr int kBusTypeSession = 2;          // G_BUS_TYPE_SESSION
constexpr int kSearchAll = 1 << 1;          // SECRET_SEARCH_ALL
constexpr int kSearchLoadSecrets = 1 << 3;  // SECRET_SEARCH_LOAD_SECRETS

struct Library {
    void (*error_free)(GError*);
    void (*clear_error)(GError**);
    void (*free)(void*);
    void (*object_unref)(void*);
    GHashTable* (*hash_table_new)(unsigned (*)(const void*), int (*)(const void*, const void*));
    int (*hash_table_insert)(GHashTable*, void*, void*);
    void (*hash_table_unref)(GHashTable*);
    unsigned (*str_hash)(const void*);
    int (*str_equal)(const void*, const void*);
    void (*list_free_full)(GList*, void (*)(void*));
    GDBusConnection* (*bus_get_sync)(int bus_type, void* cancellable, GError**);
    void (*connection_set_exit_on_close)(GDBusConnection*, int);
    int (*dbus_error_is_remote_error)(const GError*);
    char* (*dbus_error_get_remote_error)(const GError*);
    GList* (*service_search_sync)(void* service, const void* schema, GHashTable* attributes,
                                  int flags, void* cancellable, GError**);
    int (*item_get_locked)(SecretItem*);
    SecretValue* (*item_get_secret)(SecretItem*);
    const char* (*value_get)(SecretValue*, std::size_t* length);
    void (*value_unref)(void*);
};

template <class F>
bool resolve(void* handle, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(handle, name));
    return function != nullptr;
}

// None when the library cannot be loaded: then there is no Secret Service to ask.
std::optional<Library> load() {
    // Its dependencies (GIO, GObject, GLib) come with it, and dlsym looks in them too.
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::nullopt;
    }
    Library lib{};
    const bool complete =
        resolve(handle, "g_error_free", lib.error_free) &&
        resolve(handle, "g_clear_error", lib.clear_error) && resolve(handle, "g_free", lib.free) &&
        resolve(handle, "g_object_unref", lib.object_unref) &&
        resolve(handle, "g_hash_table_new", lib.hash_table_new) &&
        resolve(handle, "g_hash_table_insert", lib.hash_table_insert) &&
        resolve(handle, "g_hash_table_unref", lib.hash_table_unref) &&
        resolve(handle, "g_str_hash", lib.str_hash) &&
        resolve(handle, "g_str_equal", lib.str_equal) &&
        resolve(handle, "g_list_free_full", lib.list_free_full) &&
        resolve(handle, "g_bus_get_sync", lib.bus_get_sync) &&
        resolve(handle, "g_dbus_connection_set_exit_on_close", lib.connection_set_exit_on_close) &&
        resolve(handle, "g_dbus_error_is_remote_error", lib.dbus_error_is_remote_error) &&
        resolve(handle, "g_dbus_error_get_remote_error", lib.dbus_error_get_remote_error) &&
        resolve(handle, "secret_service_search_sync", lib.service_search_sync) &&
        resolve(handle, "secret_item_get_locked", lib.item_get_locked) &&
        resolve(handle, "secret_item_get_secret", lib.item_get_secret) &&
        resolve(handle, "secret_value_get", lib.value_get) &&
        resolve(handle, "secret_value_unref", lib.value_unref);
    if (!complete) {
        return std::nullopt;
    }
    return lib;
}

const Library* library() {
    static const std::optional<Library> loaded = load();
    return loaded ? &*loaded : nullptr;
}

struct GErrorFree {
    void operator()(GError* e) const { library()->error_free(e); }
};
struct GObjectUnref {
    void operator()(void* p) const { library()->object_unref(p); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { library()->hash_table_unref(t); }
};
struct ItemListFree {
    void operator()(GList* l) const { library()->list_free_full(l, library()->object_unref); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { library()->value_unref(v); }
};
struct GFree {
    void operator()(char* p) const { library()->free(p); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The bus has no Secret Service and cannot start one: there is nothing stored.
bool is_service_missing(const GError* error) {
    const Library& lib = *library();
    if (!lib.dbus_error_is_remote_error(error)) {
        return false;
    }
    std::unique_ptr<char, GFree> name(lib.dbus_error_get_remote_error(error));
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
    const Library* loaded = library();
    if (loaded == nullptr) {
        return std::nullopt;
    }
    const Library& lib = *loaded;
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        lib.bus_get_sync(kBusTypeSession, nullptr, &raw_error));
    if (!bus) {
        // No session bus, so no Secret Service.
        lib.clear_error(&raw_error);
        return std::nullopt;
    }
    // The shared connection would otherwise end the whole process when the bus goes away.
    lib.connection_set_exit_on_close(bus.get(), 0);

    const std::string target_text(target);
    std::unique_ptr<GHashTable, HashTableUnref> attributes(
        lib.hash_table_new(lib.str_hash, lib.str_equal));
    lib.hash_table_insert(attributes.get(), const_cast<char*>("target"),
                          const_cast<char*>(target_text.c_str()));

    // Secrets are loaded but nothing is unlocked: a read never waits on a prompt.
    std::unique_ptr<GList, ItemListFree> items(lib.service_search_sync(
        nullptr, nullptr, attributes.get(), kSearchAll | kSearchLoadSecrets, nullptr, &raw_error));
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
        if (lib.item_get_locked(item)) {
            continue;
        }
        std::unique_ptr<SecretValue, SecretValueUnref> value(lib.item_get_secret(item));
        if (value) {
            std::size_t length = 0;
            const char* bytes = lib.value_get(value.get(), &length);
            return std::string(bytes, length);
        }
    }
    fail("the keyring that holds it is locked");
}

}  // namespace lorvane::secret
