/*
 * Checks that environment values in a custom tool's server definition lie sealed in the stored
 * file, while the listing and the started server get them plain. Most tests take the same path:
 * env_server builds a definition, save_custom_tool stores it as srv.json, stored reads the raw
 * file back and listed gives the opened view. The key that seals the values is shared state
 * between saves: it lies in a key file in the data folder or in the session's Secret Service. The
 * later tests therefore set the session bus address before the first save, once to a bus that
 * stays silent and once to a private keyring used from child processes.
 */
#include "custom_tools_fixture.hpp"

#include "custom_tools/env_protection.hpp"
#include "support/own_test_process.hpp"

#include <cstdlib>
#include <future>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;
    using EnvProtection = CustomToolsTest;

    // Mixes characters that JSON, base64 and the shell could each mishandle with text outside
    // ASCII. The searches in raw files look for its plain ASCII start, "s3cr3t", which reads the
    // same however the rest is escaped.
    const std::string SECRET = "s3cr3t-Value/日本+=";

    // A server definition whose server answers the listing with one tool, "show_env", and a call of it with the
    // values of API_KEY and OTHER as it received them.
    std::string env_server(const std::map<std::string, std::string>& env)
    {
        // The cat in front reads to the end of the input, so the server answers once its input is
        // closed. The values are pasted into the JSON with %s and no escaping, so a test value
        // must hold no quote or backslash. A variable that is not set comes out as an empty text.
        const std::string script = R"(req=$(cat); case "$req" in
  *tools/list*) echo '{"id":1,"result":{"tools":[{"name":"show_env"}]}}' ;;
  *) printf '{"id":1,"result":["%s","%s"]}\n' "$API_KEY" "$OTHER" ;;
esac)";
        // The library turns a braced list into an object only if each item is a pair that starts
        // with a text. So mcp_config becomes an object, while the args, two plain texts, stay an
        // array. An empty env map becomes an empty object.
        nlohmann::json d = { { "name", "srv" }, { "description", "" }, { "tool_type", "mcp" },
            { "input_schema", nlohmann::json::object() },
            { "mcp_config", { { "command", "sh" }, { "args", { "-c", script } }, { "env", env } } } };
        return d.dump();
    }

    std::filesystem::path key_file(const TestApp& app)
    {
        return app.data_dir() / "custom_tools.key";
    }

    TEST_F(EnvProtection, ValuesAreSealedInTheFileAndPlainEverywhereElse)
    {
        // OTHER is empty on purpose: an empty value must be sealed like a full one, so that the
        // file does not even show that it is empty.
        ASSERT_TRUE(save_custom_tool(
            app.handle(), definition_from(env_server({ { "API_KEY", SECRET }, { "OTHER", "" } })), std::nullopt));

        const std::string file = stored("srv.json");
        EXPECT_EQ(file.find("s3cr3t"), std::string::npos) << file;
        // Parsed straight from the stored text and not through the listing, because the listing
        // would already have opened the values.
        const auto in_file = nlohmann::json::parse(file)["mcp_config"]["env"];
        EXPECT_TRUE(in_file["API_KEY"].get<std::string>().starts_with("enc:v1:")) << file;
        EXPECT_TRUE(in_file["OTHER"].get<std::string>().starts_with("enc:v1:")) << file;

        // The page sees and edits plain values; the server receives them plain.
        EXPECT_EQ(listed()[0]["mcp_config"]["env"], nlohmann::json({ { "API_KEY", SECRET }, { "OTHER", "" } }));
        // The server prints API_KEY first and OTHER second, which fixes the order of the expected
        // array.
        EXPECT_EQ(call_custom_tool(app.handle(), "show_env", nullptr, nullptr), nlohmann::json({ SECRET, "" }));

        // The key is the user's alone.
        struct stat info { };
        ASSERT_EQ(::stat(key_file(app).c_str(), &info), 0);
        // The mask drops the file type bits that st_mode also carries. 0600 leaves reading and
        // writing to the owner and nothing to group and others.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(read_text(key_file(app)).find(SECRET), std::string::npos);
    }

    TEST_F(EnvProtection, SavingAListedElementAgainKeepsTheValues)
    {
        ASSERT_TRUE(
            save_custom_tool(app.handle(), definition_from(env_server({ { "API_KEY", SECRET } })), std::nullopt));
        // The listed element carries the opened value, so this second save is handed plain text
        // and has to seal it again. Comparing the whole element afterwards also shows that no
        // other field changed on the way.
        const nlohmann::json element = listed()[0];
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(element.dump()), std::nullopt));
        EXPECT_EQ(listed()[0], element);
        EXPECT_EQ(stored("srv.json").find("s3cr3t"), std::string::npos);
    }

    TEST_F(EnvProtection, PlainValuesOfAnOlderFileAreReadAndSealedAtTheNextSave)
    {
        nlohmann::json old = nlohmann::json::parse(env_server({ { "API_KEY", SECRET } }));
        // The file is put in place by hand and not by a save, so it has to bring its own list of
        // tools, naming the show_env that is called below.
        old["mcp_tools_cache"] = nlohmann::json::parse(R"([{"name":"show_env"}])");
        put("srv.json", old.dump(2));
        EXPECT_EQ(listed()[0]["mcp_config"]["env"]["API_KEY"], SECRET);
        // The definition sets API_KEY alone; the empty second text is what the script prints for
        // the missing OTHER.
        EXPECT_EQ(call_custom_tool(app.handle(), "show_env", nullptr, nullptr), nlohmann::json({ SECRET, "" }));

        // Reading left the file as it was; it takes this save to replace the plain value by a
        // sealed one.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(listed()[0].dump()), std::nullopt));
        EXPECT_EQ(stored("srv.json").find("s3cr3t"), std::string::npos);
        EXPECT_EQ(listed()[0]["mcp_config"]["env"]["API_KEY"], SECRET);
    }

    TEST_F(EnvProtection, ValueThatNoKeyOpensIsKeptAsStored)
    {
        ASSERT_TRUE(
            save_custom_tool(app.handle(), definition_from(env_server({ { "API_KEY", SECRET } })), std::nullopt));
        // Taken while the first key still exists. Once the key file is removed, nothing can open
        // this text any more.
        const std::string sealed = nlohmann::json::parse(stored("srv.json"))["mcp_config"]["env"]["API_KEY"];

        // The key is lost and a new one takes its place.
        std::filesystem::remove(key_file(app));
        // Sealing "x" needs a key, so this save creates a new one. It also overwrites srv.json, as
        // both definitions are named "srv", which is why the old sealed text is put back by hand
        // below. The file then holds one value for the new key and one for the lost key.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(env_server({ { "OTHER", "x" } })), std::nullopt));
        nlohmann::json file = nlohmann::json::parse(stored("srv.json"));
        file["mcp_config"]["env"]["API_KEY"] = sealed;
        put("srv.json", file.dump(2));

        // The value that cannot be opened is passed on in its sealed form, and it does not keep
        // its neighbour OTHER from being opened.
        EXPECT_EQ(listed()[0]["mcp_config"]["env"]["API_KEY"], sealed);
        EXPECT_EQ(listed()[0]["mcp_config"]["env"]["OTHER"], "x");
        // Saved back from the page, it is neither lost nor sealed a second time.
        ASSERT_TRUE(save_custom_tool(app.handle(), definition_from(listed()[0].dump()), std::nullopt));
        EXPECT_EQ(nlohmann::json::parse(stored("srv.json"))["mcp_config"]["env"]["API_KEY"], sealed);
    }

    TEST_F(EnvProtection, DamagedKeyFileIsNeverReplaced)
    {
        ASSERT_TRUE(
            save_custom_tool(app.handle(), definition_from(env_server({ { "API_KEY", "first" } })), std::nullopt));
        // Kept to show that the failed save leaves the earlier definition, with "first" in it,
        // byte for byte in place.
        const std::string before = stored("srv.json");
        // The path is relative to the folder of the definitions; the key file lies one level above
        // it.
        put("../custom_tools.key", "not a key\n");

        auto saved
            = save_custom_tool(app.handle(), definition_from(env_server({ { "API_KEY", "second" } })), std::nullopt);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(),
            "Failed to protect the environment values: Failed to read " + key_file(app).string()
                + ": the file holds no valid key");
        EXPECT_EQ(stored("srv.json"), before);
        // Writing a new key over the damaged file would make every value sealed with the old key
        // unreadable for good, even if the user could still restore that file.
        EXPECT_EQ(read_text(key_file(app)), "not a key\n");

        // A definition without values needs no key.
        EXPECT_TRUE(save_custom_tool(app.handle(), definition_from(env_server({})), std::nullopt));
    }

    TEST_F(EnvProtection, EnvironmentNamesThatCannotBeVariablesAreRefused)
    {
        // Each name comes with the form the message shows it in, quoted and escaped like a JSON
        // text. The name with a NUL needs its length of 3 given, since a string built from the
        // bare literal would end at the NUL and be the harmless name "A".
        const struct {
            std::string name;
            std::string shown;
        } cases[] = { { "", "\"\"" }, { "A=B", "\"A=B\"" }, { std::string("A\0B", 3), "\"A\\u0000B\"" } };
        const auto marker = app.root() / "started";
        for (const auto& c : cases) {
            nlohmann::json d = nlohmann::json::parse(env_server({}));
            // Item 1 of args is the script after "-c". Replaced by a touch, it would leave the
            // marker file behind if the server were started at all.
            d["mcp_config"]["args"][1] = "touch '" + marker.string() + "'";
            d["mcp_config"]["env"][c.name] = "value";
            auto saved = save_custom_tool(app.handle(), definition_from(d.dump()), std::nullopt);
            ASSERT_FALSE(saved) << c.shown;
            EXPECT_EQ(saved.error(),
                "Refused environment variable name " + c.shown + ": a name must not be empty or hold \"=\" or NUL");
        }
        // The names are refused before anything is written, so not even the folder for definitions
        // has been created.
        EXPECT_FALSE(std::filesystem::exists(folder()));
        EXPECT_FALSE(std::filesystem::exists(marker));
    }

    TEST_F(EnvProtection, SealedValuesDifferEachTimeAndOpenAlike)
    {
        auto first = seal_env_values(app.handle(), { { "K", SECRET } });
        auto second = seal_env_values(app.handle(), { { "K", SECRET } });
        ASSERT_TRUE(first && second);
        // Equal plain values must not give equal sealed texts, or the file would show which values
        // are the same.
        EXPECT_NE(first->at("K"), second->at("K"));
        EXPECT_EQ(open_env_values(app.handle(), *first).at("K"), SECRET);
        EXPECT_EQ(open_env_values(app.handle(), *second).at("K"), SECRET);

        // Tampered text, a cut-off value, no base64 at all: kept as stored.
        std::string tampered = first->at("K");
        // Base64 ends in at most two padding signs, so the third character from the end belongs to
        // the data. Writing 'A', or 'B' where an 'A' already stands, makes sure the text really
        // changes.
        tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
        for (const std::string& stored : { tampered, std::string("enc:v1:AAAA"), std::string("enc:v1:!!") })
            EXPECT_EQ(open_env_values(app.handle(), { { "K", stored } }).at("K"), stored);
    }

    // A session bus that takes connections and never says a word.
    class SilentBus {
    public:
        // By the time the constructor returns, the socket is listening, so a client may connect at
        // once even if the thread has not reached its first accept.
        explicit SilentBus(const std::filesystem::path& path)
        {
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // Copies at most one byte less than the field holds. As the address was zeroed first,
            // the path ends in a NUL even when it is too long and gets cut.
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            EXPECT_EQ(::listen(m_fd, 8), 0);
            m_thread = std::thread([this] {
                while (true) {
                    const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                    // Accepting fails once the destructor has shut the socket down, and that is
                    // how the thread ends.
                    if (client < 0)
                        return;
                    // The connection is kept open: closing it would show the client an end of
                    // input, which is an answer of a kind, and the client would not have to wait.
                    m_clients.push_back(client);
                }
            });
        }
        ~SilentBus()
        {
            ::shutdown(m_fd, SHUT_RDWR);
            ::close(m_fd);
            // Shutting the socket down wakes the thread from a blocked accept, so this join
            // returns. m_clients has no lock; it may be read below because the thread that fills
            // it has ended.
            m_thread.join();
            for (int client : m_clients)
                ::close(client);
        }

    private:
        int m_fd = -1;
        std::thread m_thread;
        std::vector<int> m_clients;
    };

    TEST_F(EnvProtection, SecretServiceThatNeverAnswersDoesNotHoldUpTheSave)
    {
        const auto bus_path = app.root() / "silent-bus";
        // Declared before the environment change and the running save, so it is destroyed after
        // both and the bus stays up as long as the save may use it.
        SilentBus bus(bus_path);
        ScopedEnv silent("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path.string());

        auto saving = std::async(std::launch::async, [&] {
            return save_custom_tool(app.handle(), definition_from(env_server({ { "API_KEY", SECRET } })), std::nullopt);
        });
        // The future of std::async waits for its task when it is destroyed. On a timeout the
        // failure is therefore recorded first, and the test still lasts until the save returns.
        ASSERT_EQ(saving.wait_for(60s), std::future_status::ready) << "the save waits on the Secret Service";
        ASSERT_TRUE(saving.get());
        // With no answer from the bus, the key goes to the file instead.
        EXPECT_TRUE(std::filesystem::exists(key_file(app)));
        EXPECT_EQ(listed()[0]["mcp_config"]["env"]["API_KEY"], SECRET);
        EXPECT_EQ(stored("srv.json").find("s3cr3t"), std::string::npos);
    }

    // A session bus of its own with a real keyring daemon on it, its keyring unlocked, everything below a
    // temporary home; stopped and waited for at the end.
    class PrivateKeyring {
    public:
        explicit PrivateKeyring(const std::filesystem::path& home)
        {
            std::filesystem::create_directories(home / "run");
            // A runtime directory has to be accessible to its owner alone.
            std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
            // Each stage waits for the one before: the bus has to write its address before the
            // keyring daemon can join it, and "ready" appears only when the daemon owns its name
            // on the bus. The daemon reads the password for unlocking from its standard input. On
            // TERM the trap ends both daemons and waits for them; $k is unquoted, so it simply
            // drops out of the command while the daemon has not been started.
            const std::string script = R"(
dbus-daemon --session --nofork --print-address=1 > "$HOME/address" 2>/dev/null &
d=$!
trap 'kill $k $d 2>/dev/null; wait; exit 0' TERM
while [ ! -s "$HOME/address" ]; do sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$HOME/address")
printf 'password' | gnome-keyring-daemon --foreground --unlock --components=secrets > /dev/null 2>&1 &
k=$!
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q true; do sleep 0.05; done
echo "$DBUS_SESSION_BUS_ADDRESS" > "$HOME/ready"
wait
)";
            // HOME and every XDG_ variable of the caller are left out before the private ones are
            // added. So no name occurs twice, and the daemon does not work on the user's own
            // keyrings.
            std::vector<std::string> env;
            for (std::string& e : current_environment())
                if (!e.starts_with("HOME=") && !e.starts_with("XDG_"))
                    env.push_back(std::move(e));
            env.push_back("HOME=" + home.string());
            env.push_back("XDG_DATA_HOME=" + (home / "data").string());
            env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
            m_pid = spawn_with_environment("sh", { "sh", "-c", script }, env);
            EXPECT_GT(m_pid, 0);
            // Waits up to 400 times 25 ms, which is 10 seconds, for the script to report that the
            // keyring answers.
            for (int i = 0; i < 400 && !std::filesystem::exists(home / "ready"); ++i)
                std::this_thread::sleep_for(25ms);
            // The echo in the script ends the address with a line feed, which must not become part
            // of the environment variable made from it.
            m_address = read_whole_file(home / "ready");
            while (!m_address.empty() && m_address.back() == '\n')
                m_address.pop_back();
        }
        ~PrivateKeyring()
        {
            // The check matters: kill with a process id of -1 would signal every process the user
            // is allowed to signal.
            if (m_pid > 0) {
                ::kill(m_pid, SIGTERM);
                int status = 0;
                ::waitpid(m_pid, &status, 0);
            }
        }
        const std::string& address() const { return m_address; }

    private:
        pid_t m_pid = -1;
        std::string m_address;
    };

    // Runs one step of the keyring scenario in a fresh process of this test program. GLib keeps the session bus
    // of a process's first lookup for the rest of its life (and ends the process when that bus goes away), and
    // the lookup's outcome is remembered too, so each step needs a process of its own.
    int run_keyring_step(const std::string& step, const std::string& bus, const std::filesystem::path& shared)
    {
        // The child learns its step, the bus and the shared file from these variables, which the
        // disabled test below reads.
        const pid_t pid = start_own_test("custom_tools_tests", "EnvProtection.DISABLED_KeyringStepInAProcessOfItsOwn",
            { "KESTRUNE_TEST_KEYRING_STEP=" + step, "KESTRUNE_TEST_KEYRING_BUS=" + bus,
                "KESTRUNE_TEST_KEYRING_SHARED=" + shared.string() });
        if (pid < 0)
            return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Gives 0 when the child's tests passed. A child that was ended by a signal has no exit
        // status and counts as -1, like one that could not be started.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TEST_F(EnvProtection, KeyIsKeptInTheSecretServiceWhenOneAnswers)
    {
        for (const char* program : { "dbus-daemon", "gnome-keyring-daemon", "dbus-send" })
            ASSERT_EQ(std::system((std::string("command -v ") + program + " >/dev/null").c_str()), 0)
                << program << " is missing: run scripts/install-deps.sh";
        PrivateKeyring keyring(app.root() / "keyring-home");
        ASSERT_FALSE(keyring.address().empty()) << "the keyring daemon did not come up";
        const auto shared = app.root() / "srv.json";
        EXPECT_EQ(run_keyring_step("save", keyring.address(), shared), 0);
        // Asserted besides the exit status, because a skipped step also ends with 0; this file
        // exists only if the save step got to its end.
        ASSERT_TRUE(std::filesystem::exists(shared));
        EXPECT_EQ(read_text(shared).find("s3cr3t"), std::string::npos);
        // A later run, with another data folder and no key file, opens the value with the key from the keyring.
        EXPECT_EQ(run_keyring_step("open", keyring.address(), shared), 0);
    }

    // The DISABLED_ prefix keeps this test out of a normal run; it runs when run_keyring_step asks
    // for it by name. Started without the variables, it skips itself.
    TEST_F(EnvProtection, DISABLED_KeyringStepInAProcessOfItsOwn)
    {
        const char* step = std::getenv("KESTRUNE_TEST_KEYRING_STEP");
        const char* bus = std::getenv("KESTRUNE_TEST_KEYRING_BUS");
        const char* shared = std::getenv("KESTRUNE_TEST_KEYRING_SHARED");
        if (!step || !bus || !shared)
            GTEST_SKIP() << "a step of KeyIsKeptInTheSecretServiceWhenOneAnswers";
        // Must come before the first save or listing, as the bus found at the first lookup stays
        // in use for the whole process.
        ScopedEnv use(std::string("DBUS_SESSION_BUS_ADDRESS"), std::string(bus));
        if (std::string_view(step) == "save") {
            ASSERT_TRUE(
                save_custom_tool(app.handle(), definition_from(env_server({ { "API_KEY", SECRET } })), std::nullopt));
            EXPECT_FALSE(std::filesystem::exists(key_file(app))) << "the key went to a file, not to the keyring";
            EXPECT_EQ(listed()[0]["mcp_config"]["env"]["API_KEY"], SECRET);
            // Copies the raw file, so the next step receives the sealed value and no key along
            // with it.
            std::filesystem::copy_file(folder() / "srv.json", shared);
        } else {
            put("srv.json", read_text(shared));
            EXPECT_EQ(listed()[0]["mcp_config"]["env"]["API_KEY"], SECRET);
            // The value was opened without a key file being there, and opening it did not create
            // one.
            EXPECT_FALSE(std::filesystem::exists(key_file(app)));
        }
    }

} // namespace
} // namespace kestrune
