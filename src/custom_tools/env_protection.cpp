/*
 * Seals and opens the environment values of external tool servers with libsodium's secretbox.
 * Sealing uses one key, looked for in the Secret Service first, then in the key file, and made new
 * only when neither holds one; opening tries the keys of both places in turn. Calls to the Secret
 * Service run on a detached thread with a time limit, and one timeout turns the service off for
 * the rest of the run. A key found in the service is cached under one mutex, while a second mutex
 * covers the whole search for a sealing key and its creation.
 */
#include "custom_tools/env_protection.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sodium.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libsecret/secret.h>

namespace kestrune {

namespace {

    using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

    // Long enough for a running keyring to answer, short enough that a save never seems to hang.
    constexpr std::chrono::seconds SECRET_SERVICE_TIME_LIMIT { 2 };

    // The lookup searches by this text and the store files the key under it, so changing it would
    // leave an already stored key unfound.
    constexpr const char* KEY_PURPOSE = "custom-tool-env";

    // sodium_init gives 0 on success, 1 when it had already run and -1 on failure, hence the test
    // for not negative. The local static makes the call once, even when several threads arrive
    // together.
    bool sodium_ready()
    {
        static const bool ready = ::sodium_init() >= 0;
        return ready;
    }

    std::string to_base64(const unsigned char* bytes, std::size_t length)
    {
        // The length macro counts the terminating zero that sodium_bin2base64 writes; the resize
        // below cuts the string back to the text alone.
        std::string out(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
        ::sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
        out.resize(std::strlen(out.c_str()));
        return out;
    }

    std::optional<std::vector<unsigned char>> from_base64(std::string_view text)
    {
        // Four characters give three bytes, and the extra three cover a length that is no multiple
        // of four. The 44 characters of a 32-byte key get 44 / 4 * 3 + 3 = 36 bytes of room.
        std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
        std::size_t length = 0;
        const char* end = nullptr;
        // When it is given an end pointer, sodium_base642bin stops at the first character it
        // cannot use and still reports success. Comparing that pointer with the end of the text is
        // what refuses trailing characters.
        if (::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                sodium_base64_VARIANT_ORIGINAL)
                != 0
            || end != text.data() + text.size())
            return std::nullopt;
        out.resize(length);
        return out;
    }

    std::optional<Key> key_from_text(std::string_view text)
    {
        // create_key_file ends the key with a line feed, which from_base64 would refuse as a
        // leftover character.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.remove_suffix(1);
        auto bytes = from_base64(text);
        if (!bytes || bytes->size() != Key {}.size())
            return std::nullopt;
        Key key;
        std::copy(bytes->begin(), bytes->end(), key.begin());
        return key;
    }

    std::string key_to_text(const Key& key)
    {
        return to_base64(key.data(), key.size());
    }

    Key new_key()
    {
        Key key;
        ::crypto_secretbox_keygen(key.data());
        return key;
    }

    // ---------------------------------------------------------------------------------------------------------
    // The Secret Service

    enum class ServiceAnswer { key, none, unavailable };

    // Starts as unavailable, so a timeout, an exception or a service error never reads as "none",
    // the one answer that lets sealing_key store a new key.
    struct ServiceResult {
        ServiceAnswer answer = ServiceAnswer::unavailable;
        Key key {};
    };

    // Set once the service failed to answer in time: asking again would only stall every later save and list,
    // and leave one more thread waiting on it.
    std::atomic<bool> g_service_stuck { false };

    // Held only while the cached key is read or written, not while the service is asked, so a slow
    // answer does not block other readers of the cache.
    std::mutex g_service_key_mutex;
    std::optional<Key> g_service_key; // found once, kept for the run

    const SecretSchema* key_schema()
    {
        // Kept for the whole run, as detached threads may still be using it; the null ends the
        // list of attributes.
        static const SecretSchema* const schema = ::secret_schema_new(
            "com.ostrel.app.CustomToolKey", SECRET_SCHEMA_NONE, "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
        return schema;
    }

    // Without a session bus, libdbus-style autolaunching could start daemons of its own; only a bus that is
    // already there is asked.
    bool session_bus_present()
    {
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
            return true;
        // The usual place of the user's bus socket: a runtime folder /run/user/1000 is checked for
        // /run/user/1000/bus. With the error code passed in, a failed check counts as no bus
        // instead of throwing.
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
            std::error_code ec;
            return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
        }
        return false;
    }

    // Runs the work on its own thread and waits for it no longer than the time limit. After a
    // timeout the thread may outlive this call, so the promise is shared and the work must own
    // whatever it uses.
    ServiceResult ask_service(std::function<ServiceResult(GCancellable*)> work)
    {
        if (g_service_stuck.load() || !session_bus_present())
            return {};
        GCancellable* cancellable = ::g_cancellable_new();
        auto answer = std::make_shared<std::promise<ServiceResult>>();
        std::future<ServiceResult> future = answer->get_future();
        try {
            // The thread gets a reference of its own, because either side may finish last. If the
            // thread cannot be started, both references are dropped here.
            g_object_ref(cancellable);
            std::thread([answer, work = std::move(work), cancellable] {
                ServiceResult result;
                // An exception leaving a thread function would end the whole process; caught here,
                // it leaves the result as unavailable.
                try {
                    result = work(cancellable);
                } catch (...) {
                }
                answer->set_value(result);
                ::g_object_unref(cancellable);
            }).detach();
        } catch (const std::system_error&) {
            ::g_object_unref(cancellable);
            ::g_object_unref(cancellable);
            return {};
        }
        if (future.wait_for(SECRET_SERVICE_TIME_LIMIT) != std::future_status::ready) {
            // The blocked call is asked to give up but not waited for; an answer that still
            // arrives goes into a promise nobody reads.
            g_service_stuck.store(true);
            ::g_cancellable_cancel(cancellable);
            ::g_object_unref(cancellable);
            return {};
        }
        ::g_object_unref(cancellable);
        return future.get();
    }

    // Only a found key is cached. The other answers are asked for again next time, so a keyring
    // that is unlocked later is still noticed, unless a request has timed out before.
    ServiceResult lookup_service_key()
    {
        {
            std::lock_guard lock(g_service_key_mutex);
            if (g_service_key)
                return { ServiceAnswer::key, *g_service_key };
        }
        ServiceResult result = ask_service([](GCancellable* cancellable) {
            GError* error = nullptr;
            gchar* secret
                = ::secret_password_lookup_sync(key_schema(), cancellable, &error, "purpose", KEY_PURPOSE, nullptr);
            // A failure and a missing entry both come without a secret; only the error tells them
            // apart, so it is tested first.
            if (error) {
                ::g_error_free(error);
                return ServiceResult {};
            }
            if (!secret)
                return ServiceResult { ServiceAnswer::none, {} };
            auto key = key_from_text(secret);
            ::secret_password_free(secret);
            // A damaged entry is left alone (storing a new key would replace it); the key file serves instead.
            if (!key)
                return ServiceResult {};
            return ServiceResult { ServiceAnswer::key, *key };
        });
        if (result.answer == ServiceAnswer::key) {
            std::lock_guard lock(g_service_key_mutex);
            g_service_key = result.key;
        }
        return result;
    }

    bool store_service_key(const Key& key)
    {
        const std::string text = key_to_text(key);
        // The text is captured by value because the thread may still be storing it after this
        // function has returned on a timeout.
        ServiceResult result = ask_service([text](GCancellable* cancellable) {
            GError* error = nullptr;
            const gboolean stored = ::secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                "Kestrune custom tool settings", text.c_str(), cancellable, &error, "purpose", KEY_PURPOSE, nullptr);
            if (error)
                ::g_error_free(error);
            return stored ? ServiceResult { ServiceAnswer::key, {} } : ServiceResult {};
        });
        if (result.answer != ServiceAnswer::key)
            return false;
        std::lock_guard lock(g_service_key_mutex);
        g_service_key = key;
        return true;
    }

    // ---------------------------------------------------------------------------------------------------------
    // The key file

    Result<std::filesystem::path> key_file_path(const AppHandle& app)
    {
        auto data = app.app_data_dir();
        if (!data)
            return fail("Failed to get data dir: " + data.error());
        return *data / std::string(ENV_KEY_FILE_NAME);
    }

    // None when there is no key file; an error when there is one that cannot be read or holds no key.
    Result<std::optional<Key>> read_key_file(const std::filesystem::path& path)
    {
        std::error_code ec;
        // symlink_status does not follow links, so even a dangling link counts as an existing key
        // file and is not mistaken for a missing one.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
            return std::optional<Key>();
        auto text = read_file_bytes(path);
        if (!text)
            return fail("Failed to read " + path_to_utf8_lossy(path) + ": " + text.error());
        auto key = key_from_text(*text);
        if (!key)
            return fail("Failed to read " + path_to_utf8_lossy(path) + ": the file holds no valid key");
        return std::optional<Key>(*key);
    }

    // Creates the key file with the key, readable by the user alone. The file appears whole or not at all (it is
    // written under another name and linked into place), and an existing one is never replaced: when another
    // writer came first, its key is the one to use.
    Result<Key> create_key_file(const std::filesystem::path& path, const Key& key)
    {
        KESTRUNE_TRY_VOID(kestrune::create_directories(path.parent_path()));
        // The process id and a random number keep two writers apart. The name stays in the
        // target's folder because link cannot cross file systems.
        const std::string temporary
            = path.string() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(::randombytes_random());
        // O_EXCL refuses a name already taken, and the mode is given at creation, so there is no
        // gap before a later chmod.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail(last_os_error_text());
        const std::string text = key_to_text(key) + "\n";
        // The data is flushed before the link is made; otherwise a crash could leave the final
        // name on a file whose content never reached the disk.
        bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        // Saved at once, since close and unlink may overwrite errno.
        const int write_error = errno;
        ::close(fd);
        if (!written) {
            ::unlink(temporary.c_str());
            return fail(os_error_text(write_error));
        }
        // link fails with EEXIST when the target exists, where rename would replace it and lose
        // the key that stored values are sealed under. Removing the temporary name afterwards
        // leaves the data reachable under the final one.
        const int linked = ::link(temporary.c_str(), path.c_str());
        const int link_error = errno;
        ::unlink(temporary.c_str());
        if (linked == 0)
            return key;
        if (link_error == EEXIST) {
            KESTRUNE_TRY(existing, read_key_file(path));
            if (existing)
                return *existing;
        }
        return fail(os_error_text(link_error));
    }

    // Keys are made one at a time, so that two saves at once cannot each make a key of their own.
    std::mutex g_key_creation_mutex;

    // Gives the key to seal with. The lock covers the search as well as the creation, so the
    // second of two threads finds the key the first one made.
    Result<Key> sealing_key(const AppHandle& app)
    {
        if (!sodium_ready())
            return fail("Failed to protect the environment values: the cryptography library did not start");
        std::lock_guard lock(g_key_creation_mutex);
        const ServiceResult service = lookup_service_key();
        if (service.answer == ServiceAnswer::key)
            return service.key;
        KESTRUNE_TRY(path, key_file_path(app));
        auto file_key = read_key_file(path);
        if (!file_key)
            return fail("Failed to protect the environment values: " + file_key.error());
        if (*file_key)
            return **file_key;
        const Key key = new_key();
        // The service gets the new key only when it said it has none. When unavailable, it may
        // hold an entry that could not be read, and storing would replace that entry, so the key
        // file is used instead.
        if (service.answer == ServiceAnswer::none && store_service_key(key))
            return key;
        auto created = create_key_file(path, key);
        if (!created)
            return fail("Failed to protect the environment values: " + created.error());
        return *created;
    }

    // Gathers the service's key and the file's, since values may have been sealed under the file's
    // key while the service was out of reach. A source that fails just adds no key here, whereas
    // sealing_key stops at a damaged key file.
    std::vector<Key> opening_keys(const AppHandle& app)
    {
        std::vector<Key> keys;
        if (!sodium_ready())
            return keys;
        if (ServiceResult service = lookup_service_key(); service.answer == ServiceAnswer::key)
            keys.push_back(service.key);
        if (auto path = key_file_path(app))
            if (auto file_key = read_key_file(*path); file_key && *file_key)
                keys.push_back(**file_key);
        return keys;
    }

    std::string seal(const Key& key, std::string_view plain)
    {
        // The box holds a 24-byte nonce, a 16-byte tag and the encrypted text: a 10-byte value
        // makes 50 bytes, or 68 base64 characters after the prefix. The nonce is drawn anew for
        // each value, as reusing one under the same key would break the encryption.
        std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
        ::randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
        ::crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), box.data(), key.data());
        return std::string(SEALED_VALUE_PREFIX) + to_base64(box.data(), box.size());
    }

    // The caller must have checked the prefix, because substr throws on a text shorter than it.
    std::optional<std::string> open_sealed(const std::vector<Key>& keys, std::string_view stored)
    {
        auto box = from_base64(stored.substr(SEALED_VALUE_PREFIX.size()));
        if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
            return std::nullopt;
        // Nonce off first, then tag: a 50-byte box leaves 26 sealed bytes and 10 plain ones. The
        // size check above keeps both subtractions from wrapping.
        const std::size_t sealed_size = box->size() - crypto_secretbox_NONCEBYTES;
        std::string plain(sealed_size - crypto_secretbox_MACBYTES, '\0');
        for (const Key& key : keys) {
            // The tag makes a wrong key fail rather than yield garbage, which is what allows
            // trying the keys in turn.
            if (::crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                    box->data() + crypto_secretbox_NONCEBYTES, sealed_size, box->data(), key.data())
                == 0) {
                // This key was the right one, so the others are not tried; a value that is not
                // UTF-8 is reported as unopened.
                if (is_valid_utf8(plain))
                    return plain;
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

} // namespace

Result<std::map<std::string, std::string>> seal_env_values(
    const AppHandle& app, const std::map<std::string, std::string>& plain)
{
    std::map<std::string, std::string> out;
    std::optional<Key> key;
    for (const auto& [name, value] : plain) {
        if (value.starts_with(SEALED_VALUE_PREFIX)) {
            out.emplace(name, value);
            continue;
        }
        // Fetched at the first value that needs sealing, so a definition without plain values
        // cannot fail for lack of a key.
        if (!key) {
            KESTRUNE_TRY(found, sealing_key(app));
            key = found;
        }
        out.emplace(name, seal(*key, value));
    }
    return out;
}

std::map<std::string, std::string> open_env_values(
    const AppHandle& app, const std::map<std::string, std::string>& stored)
{
    std::map<std::string, std::string> out;
    std::optional<std::vector<Key>> keys;
    for (const auto& [name, value] : stored) {
        if (!value.starts_with(SEALED_VALUE_PREFIX)) {
            out.emplace(name, value);
            continue;
        }
        // Looked up once, at the first sealed value: a definition without any never waits for the
        // Secret Service.
        if (!keys)
            keys = opening_keys(app);
        out.emplace(name, open_sealed(*keys, value).value_or(value));
    }
    return out;
}

} // namespace kestrune
