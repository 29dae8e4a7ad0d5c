/*
 * Keeps secrets in the freedesktop Secret Service through libsecret, each public call opening its
 * own Conversation: a new session-bus connection, a check that the service's name is owned or
 * activatable, and a SecretService on top. Items are matched by the application and name
 * attributes. StoreSecret rewrites the first usable match or creates one in the default keyring,
 * ReadSecret reads the first usable match, and DeleteSecret removes every match. Locked items or
 * keyrings are unlocked through the desktop's prompt before use, and every libsecret failure goes
 * through fail, which tells cancellation apart from other errors.
 */
#include "platform/secret_store.h"

#include <memory>

#include <QFileInfo>

// libsecret's headers use the name "signals", which Qt's keywords take for themselves.
#undef signals
#include <libsecret/secret.h>

namespace TessavinBundle::Platform {

namespace {

// The bus name the service is looked up and opened by, also quoted in the message for a missing
// service.
constexpr char ServiceName[] = "org.freedesktop.secrets";

// Drops one GObject reference; GRef uses it for any GObject-derived type.
struct GObjectFree {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GRef = std::unique_ptr<T, GObjectFree>;

// std::unique_ptr invokes these deleters only for non-null pointers, so an ErrorRef or ValueRef
// holding null frees nothing.
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorRef = std::unique_ptr<GError, ErrorFree>;

struct ValueFree {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValueRef = std::unique_ptr<SecretValue, ValueFree>;

// Frees the attribute tables built by Items and StoreSecret; their keys are string literals and
// only their values are freed, by g_free.
struct AttributesFree {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// Unrefs every item of a search result, then frees the list nodes.
struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsRef = std::unique_ptr<GList, ItemsFree>;

// Items are matched by these two attributes alone (not by the schema's name), so that an item a
// child stored with `secret-tool` and the same attributes is the same secret.
const SecretSchema* schema() {
    // Built once on first use; made{} zeroes the rest of the attribute array, which ends the list
    // libsecret reads.
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.tessavinbundle.Secret";
        made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        made.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

// The GCancellable that SecretCall creates, passed to every blocking call so that Cancel
// interrupts it.
GCancellable* cancellable(const SecretCall& call) {
    return static_cast<GCancellable*>(call.Handle());
}

// Takes ownership of raised, which may be null, and always throws: a cancellation when the call
// was cancelled or GLib reports G_IO_ERROR_CANCELLED, otherwise a failure quoting GLib's message.
// doing completes the sentence, so "to store the secret" gives "The Secret Service failed to store
// the secret: …".
[[noreturn]] void fail(GError* raised, const SecretCall& call, const QString& doing) {
    const ErrorRef error(raised);
    if (call.Cancelled() || (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)))
        throw SecretError(QStringLiteral("The Secret Service was left before it answered (%1).").arg(doing));
    throw SecretError(
        QStringLiteral("The Secret Service failed %1: %2")
            .arg(doing, error ? QString::fromUtf8(error->message) : QStringLiteral("no reason given")));
}

// The message for a desktop without a usable service; why names the cause and goes inside the
// parentheses.
QString absent(const QString& why) {
    return QStringLiteral(
               "No Secret Service answers on this desktop (%1), so secrets cannot be kept safely; nothing "
               "was stored anywhere. Install or start a keyring that provides %2 on the session bus "
               "(GNOME Keyring, KWallet or KeePassXC, for example) and try again.")
        .arg(why, QString::fromLatin1(ServiceName));
}

// The session bus as D-Bus itself finds it, never by starting one (GLib would launch a bus of
// its own for a session that has none).
QByteArray sessionBusAddress() {
    const QByteArray given = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!given.isEmpty())
        return given;
    // Otherwise only the per-user socket counts, and only when that file exists; an empty result
    // tells Conversation there is no bus.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = runtime + QStringLiteral("/bus");
    if (runtime.isEmpty() || !QFileInfo(socket).exists())
        return {};
    // The path is escaped as a D-Bus address value, so a runtime folder of /run/user/1000 gives
    // unix:path=/run/user/1000/bus.
    char* escaped = g_dbus_address_escape_value(socket.toUtf8().constData());
    QByteArray address = QByteArrayLiteral("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// Declared ahead because UnlockedFirst names the keyring in its error.
QString keyringOf(SecretItem* item);

// One conversation with the Secret Service: the service, found first by its name on a connection
// of its own to the session bus (closed afterwards, so that a bus that restarts is found anew).
class Conversation {
public:
    // Runs in order, each step throwing SecretError on failure: find the bus address, connect,
    // confirm that the service name is owned or activatable, then open the service. A throw here
    // skips the destructor, so members already set are only released by their GRef deleters,
    // without the close.
    explicit Conversation(const SecretCall& call) : mCall(call) {
        const QByteArray address = sessionBusAddress();
        if (address.isEmpty())
            throw SecretError(absent(QStringLiteral("there is no session bus")));
        GError* error = nullptr;
        // Authenticates as a client and registers with the bus as a message-bus connection; it is
        // a new connection, not GLib's shared session bus.
        mBus.reset(g_dbus_connection_new_for_address_sync(
            address.constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable(call), &error));
        if (!mBus) {
            ErrorRef reason(error);
            // A cancelled connect is reported as a cancellation; any other failure means the bus
            // cannot be reached.
            if (call.Cancelled())
                fail(reason.release(), call, QStringLiteral("while reaching the session bus"));
            throw SecretError(absent(QStringLiteral("the session bus cannot be reached: ") +
                                     QString::fromUtf8(reason->message)));
        }
        // Found by its name on the bus, running or startable, whatever the desktop is.
        if (!nameHasOwner() && !nameIsActivatable())
            throw SecretError(
                absent(QStringLiteral("nothing provides %1 on the session bus").arg(ServiceName)));
        // A service of its own (not libsecret's shared one) on the session bus, which goes with it.
        mService.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, ServiceName, SECRET_SERVICE_NONE,
                                                cancellable(call), &error));
        if (mService)
            // A keyring or bus that goes away fails the call under way, never the application.
            g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(mService.get())),
                                                FALSE);
        if (!mService)
            fail(error, call, QStringLiteral("to start"));
    }
    // The service is dropped first, then the connection is closed synchronously and any error from
    // closing is ignored.
    ~Conversation() {
        mService.reset();
        if (mBus)
            g_dbus_connection_close_sync(mBus.get(), nullptr, nullptr);
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    SecretService* Service() const { return mService.get(); }
    GCancellable* Cancellable() const { return cancellable(mCall); }
    const SecretCall& Call() const { return mCall; }

    // The collection that new secrets go into ("default" names it).
    GRef<SecretCollection> DefaultCollection() const {
        GError* error = nullptr;
        GRef<SecretCollection> collection(secret_collection_for_alias_sync(
            mService.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, Cancellable(), &error));
        // An error and a missing alias are told apart: the first is a failed call, the second a
        // service with no default keyring.
        if (error)
            fail(error, mCall, QStringLiteral("to name its default keyring"));
        if (!collection)
            throw SecretError(
                QStringLiteral("The Secret Service has no default keyring to keep secrets in; nothing "
                               "was stored. Make one (the desktop's passwords tool does) and try "
                               "again."));
        return collection;
    }

    // Every item holding key's secret, in any keyring, locked or not.
    ItemsRef Items(const SecretKey& key) const {
        std::unique_ptr<GHashTable, AttributesFree> attributes(
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
        g_hash_table_insert(attributes.get(), const_cast<char*>("application"),
                            g_strdup(key.Application.toUtf8().constData()));
        g_hash_table_insert(attributes.get(), const_cast<char*>("name"),
                            g_strdup(key.Name.toUtf8().constData()));
        GError* error = nullptr;
        // SECRET_SEARCH_ALL returns every match, not only the first, without unlocking or loading
        // secrets; no match gives a null list, which callers treat as no secret.
        ItemsRef items(secret_service_search_sync(mService.get(), schema(), attributes.get(),
                                                  SECRET_SEARCH_ALL, Cancellable(), &error));
        if (error)
            fail(error, mCall, QStringLiteral("to search its keyrings"));
        return items;
    }

    // Asks the keyring to unlock objects (the desktop's prompt); fails unless all were unlocked.
    void Unlock(GList* objects, const QString& keyring, const QString& undone) const {
        GError* error = nullptr;
        GList* unlocked = nullptr;
        // unlocked receives the objects that ended up unlocked; it is counted and freed before the
        // error is checked, so it is released on every path.
        secret_service_unlock_sync(mService.get(), objects, Cancellable(), &unlocked, &error);
        const guint count = g_list_length(unlocked);
        g_list_free_full(unlocked, g_object_unref);
        if (error)
            fail(error, mCall, QStringLiteral("to unlock the keyring"));
        // Fewer unlocked than asked for means the prompt left some locked: asking for one keyring
        // and getting none back throws, with keyring and undone in the message.
        if (count < g_list_length(objects))
            throw SecretError(
                QStringLiteral("The keyring \"%1\" is locked and was not unlocked, so %2. Unlock it "
                               "(in the desktop's passwords tool, or by logging in again) and try "
                               "again.")
                    .arg(keyring, undone));
    }

    // The first item of items, unlocked; null when there is none.
    SecretItem* UnlockedFirst(GList* items, const QString& undone) const {
        if (!items)
            return nullptr;
        // An item that is already unlocked is taken as it is, with no prompt.
        for (GList* at = items; at; at = at->next)
            if (!secret_item_get_locked(SECRET_ITEM(at->data)))
                return SECRET_ITEM(at->data);
        // Otherwise only the first item is unlocked, passed as a one-node list built on the stack;
        // the returned item is borrowed from items, which must outlive it.
        GList first = {items->data, nullptr, nullptr};
        Unlock(&first, keyringOf(SECRET_ITEM(items->data)), undone);
        return SECRET_ITEM(items->data);
    }

private:
    bool nameHasOwner() const { return busAnswer("NameHasOwner", g_variant_new("(s)", ServiceName), "(b)"); }
    bool nameIsActivatable() const { return busAnswer("ListActivatableNames", nullptr, "(as)"); }

    // The bus's own answer about our service's name.
    bool busAnswer(const char* method, GVariant* parameters, const char* type) const {
        GError* error = nullptr;
        // A call to the bus daemon itself with the default timeout; the reply must match type, so
        // the type it has decides which answer is read.
        GVariant* answer = g_dbus_connection_call_sync(
            mBus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            parameters, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1, Cancellable(), &error);
        if (!answer)
            fail(error, mCall, QStringLiteral("on the session bus"));
        bool found = false;
        // NameHasOwner answers one boolean; ListActivatableNames answers a list, searched until
        // the service's name turns up.
        if (g_variant_is_of_type(answer, G_VARIANT_TYPE("(b)"))) {
            gboolean owned = FALSE;
            g_variant_get(answer, "(b)", &owned);
            found = owned;
        } else {
            GVariantIter* names = nullptr;
            const gchar* name = nullptr;
            g_variant_get(answer, "(as)", &names);
            while (!found && g_variant_iter_loop(names, "&s", &name))
                found = g_strcmp0(name, ServiceName) == 0;
            g_variant_iter_free(names);
        }
        g_variant_unref(answer);
        return found;
    }

    const SecretCall& mCall;
    GRef<GDBusConnection> mBus;
    GRef<SecretService> mService;
};

// The collection's label, or when it has none the last segment of its object path, e.g.
// /org/freedesktop/secrets/collection/login gives login.
QString labelOf(SecretCollection* collection) {
    gchar* label = secret_collection_get_label(collection);
    QString text = label && *label ? QString::fromUtf8(label)
                                   : QString::fromUtf8(g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)))
                                         .section(QLatin1Char('/'), -1);
    g_free(label);
    return text;
}

// The keyring holding item, as its object path names it ("login").
QString keyringOf(SecretItem* item) {
    // The second-to-last path segment, e.g. /org/freedesktop/secrets/collection/login/7 gives
    // login.
    return QString::fromUtf8(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)))
        .section(QLatin1Char('/'), -2, -2);
}

ValueRef valueOf(const QByteArray& bytes) {
    // Wraps a copy of the bytes as a SecretValue of content type text/plain, released when the
    // ValueRef goes.
    return ValueRef(secret_value_new(bytes.constData(), bytes.size(), "text/plain"));
}

} // namespace

SecretCall::SecretCall() : mHandle(g_cancellable_new()) {}

SecretCall::~SecretCall() {
    g_object_unref(mHandle);
}

// Sets the flag before cancelling, so fail sees Cancelled() as true even when GLib reports some
// other error for the interrupted call.
void SecretCall::Cancel() {
    mCancelled = true;
    g_cancellable_cancel(static_cast<GCancellable*>(mHandle));
}

SecretStoreState SecretStoreStatus(const SecretCall& call) {
    const Conversation service(call);
    // Throws through DefaultCollection when the service has no default keyring; Locked reports the
    // keyring as it is, without prompting.
    const GRef<SecretCollection> collection = service.DefaultCollection();
    return {QStringLiteral("Secret Service"), labelOf(collection.get()),
            bool(secret_collection_get_locked(collection.get()))};
}

void StoreSecret(const SecretKey& key, const QByteArray& value, const SecretCall& call) {
    const QString undone = QStringLiteral("the secret was not stored");
    const Conversation service(call);
    const ItemsRef items = service.Items(key);
    GError* error = nullptr;
    // The first unlocked match is used; if every match is locked, the first one is unlocked
    // through the prompt. With no match at all, a new item is made below.
    if (SecretItem* item = service.UnlockedFirst(items.get(), undone)) {
        // Replaced where it is, so that no moment passes without the old value or the new one.
        if (!secret_item_set_secret_sync(item, valueOf(value).get(), service.Cancellable(), &error))
            fail(error, call, QStringLiteral("to store the secret"));
        return;
    }
    const GRef<SecretCollection> collection = service.DefaultCollection();
    // A locked default keyring is unlocked before anything is created, so a refused unlock throws
    // with nothing written.
    if (secret_collection_get_locked(collection.get())) {
        GList only = {collection.get(), nullptr, nullptr};
        service.Unlock(&only, labelOf(collection.get()), undone);
    }
    std::unique_ptr<GHashTable, AttributesFree> attributes(
        g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    g_hash_table_insert(attributes.get(), const_cast<char*>("application"),
                        g_strdup(key.Application.toUtf8().constData()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("name"), g_strdup(key.Name.toUtf8().constData()));
    // The label shown in the desktop's tools, e.g. an application named Notes and a secret named
    // token give "Notes: token".
    const QString label = QStringLiteral("%1: %2").arg(key.ApplicationName, key.Name);
    // SECRET_ITEM_CREATE_REPLACE overwrites an item with the same attributes in this keyring
    // instead of adding a second one.
    GRef<SecretItem> made(secret_item_create_sync(collection.get(), schema(), attributes.get(),
                                                  label.toUtf8().constData(), valueOf(value).get(),
                                                  SECRET_ITEM_CREATE_REPLACE, service.Cancellable(), &error));
    if (!made)
        fail(error, call, QStringLiteral("to store the secret"));
}

std::optional<QByteArray> ReadSecret(const SecretKey& key, const SecretCall& call) {
    const Conversation service(call);
    const ItemsRef items = service.Items(key);
    SecretItem* item = service.UnlockedFirst(items.get(), QStringLiteral("the secret cannot be read"));
    if (!item)
        return std::nullopt;
    GError* error = nullptr;
    // Items from the search carry no secret until loaded, so the value is fetched here before it
    // is read.
    if (!secret_item_load_secret_sync(item, service.Cancellable(), &error))
        fail(error, call, QStringLiteral("to read the secret"));
    const ValueRef value(secret_item_get_secret(item));
    // No value after loading is returned as nullopt, the same as no item.
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The bytes are copied out before value is released at the end of the scope.
    return QByteArray(bytes, qsizetype(length));
}

bool DeleteSecret(const SecretKey& key, const SecretCall& call) {
    const Conversation service(call);
    const ItemsRef items = service.Items(key);
    if (!items)
        return false;
    // Every match is deleted, whichever keyring it is in, and each locked one is unlocked on its
    // own first; a refused unlock or failed delete throws and leaves the later items in place.
    for (GList* at = items.get(); at; at = at->next) {
        GList only = {at->data, nullptr, nullptr};
        if (secret_item_get_locked(SECRET_ITEM(at->data)))
            service.Unlock(&only, keyringOf(SECRET_ITEM(at->data)),
                           QStringLiteral("the secret was not deleted"));
        GError* error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(at->data), service.Cancellable(), &error))
            fail(error, call, QStringLiteral("to delete the secret"));
    }
    // True once at least one item existed and all of them were deleted.
    return true;
}

} // namespace TessavinBundle::Platform
