/*
 * Keeps one inotify watch per folder, since a watch does not cover what lies in subfolders, and
 * maps each watch descriptor to its folder's path. start_folder_watcher opens the inotify and wake
 * descriptors, has watch_root fill the map on the caller's thread, and then starts the watcher's
 * own thread. That thread sleeps in poll on both descriptors, turns events into handler calls, and
 * adds watches for new folders. Destruction signals the wake descriptor and joins the thread
 * before closing either one.
 */
#include "knowledge/folder_watcher.hpp"

#include "core/os_error.hpp"
#include "knowledge/folder_walk.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace kestrune {

namespace {

    // IN_MODIFY and IN_CLOSE_WRITE both report a write, so saving one file can bring several
    // notifications. The two SELF events matter for the root, whose parent is not watched.
    constexpr std::uint32_t WATCH_MASK = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM
        | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

    class InotifyFolderWatcher final : public FolderWatcher {
    public:
        // Takes ownership of both descriptors; the destructor closes them.
        InotifyFolderWatcher(int inotify_fd, int wake_fd, std::function<void(FolderNotification)> handler)
            : m_inotify(inotify_fd)
            , m_wake(wake_fd)
            , m_handler(std::move(handler))
        {
        }

        InotifyFolderWatcher(const InotifyFolderWatcher&) = delete;
        InotifyFolderWatcher& operator=(const InotifyFolderWatcher&) = delete;

        // Waits for a running handler to return, so the handler must not destroy the watcher: the
        // thread would join itself. The thread is not joinable when watch_root failed before
        // start.
        ~InotifyFolderWatcher() override
        {
            if (m_thread.joinable()) {
                // An eventfd takes an 8-byte integer. The count is not read back, so the
                // descriptor stays readable and the thread sees it at its next poll.
                const std::uint64_t one = 1;
                (void)!::write(m_wake, &one, sizeof one);
                m_thread.join();
            }
            ::close(m_wake);
            ::close(m_inotify);
        }

        Status watch_root(const std::filesystem::path& root)
        {
            // Without IN_ONLYDIR and IN_DONT_FOLLOW, unlike add_folder, so the root may be a
            // single file or a link.
            const int wd = ::inotify_add_watch(m_inotify, root.c_str(), WATCH_MASK);
            if (wd < 0)
                return fail(last_os_error_text());
            m_folders[wd] = root;
            add_subfolders(root);
            return {};
        }

        // Call after watch_root has returned: from here on the new thread uses the folder map
        // without a lock.
        void start()
        {
            m_thread = std::thread([this] { run(); });
        }

    private:
        // Watches every folder below `folder`; a folder that cannot be listed or watched is passed over.
        void add_subfolders(const std::filesystem::path& folder)
        {
            (void)walk_folder(
                folder,
                [this, &folder](const std::filesystem::path& path, WalkEntryType type) {
                    // The walk reports its starting folder first, and the callers have already
                    // watched that one.
                    if (type != WalkEntryType::directory || path == folder)
                        return;
                    // walk_folder visits a folder before listing it, so the watch is in place by
                    // the time the contents are read.
                    add_folder(path);
                },
                true);
        }

        void add_folder(const std::filesystem::path& path)
        {
            // inotify answers the same descriptor for a folder it already watches, so adding one
            // again replaces its path in the map. This is how a folder moved within the tree gets
            // its new path.
            const int wd = ::inotify_add_watch(m_inotify, path.c_str(), WATCH_MASK | IN_DONT_FOLLOW | IN_ONLYDIR);
            if (wd >= 0)
                m_folders[wd] = path;
        }

        void notify(FolderNotification notification)
        {
            try {
                // An exception leaving the thread's function would call std::terminate.
                m_handler(notification);
            } catch (...) {
                // A handler's failure must not end the watching.
            }
        }

        void run()
        {
            alignas(inotify_event) char buffer[64 * 1024];
            pollfd fds[2] = { { m_inotify, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
            for (;;) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    notify(FolderNotification::error);
                    return;
                }
                // Tested before the events, so a stop request wins over changes still waiting.
                if (fds[1].revents != 0)
                    return;
                // Reads until the queue is empty, which EAGAIN reports. This needs the
                // non-blocking descriptor: a blocking read would wait here, where the wake
                // descriptor is not seen.
                for (;;) {
                    const ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
                    if (got < 0) {
                        if (errno == EINTR)
                            continue;
                        if (errno != EAGAIN)
                            notify(FolderNotification::error);
                        break;
                    }
                    if (got == 0)
                        break;
                    handle_events(buffer, static_cast<std::size_t>(got));
                }
            }
        }

        void handle_events(const char* buffer, std::size_t size)
        {
            std::size_t at = 0;
            while (at + sizeof(inotify_event) <= size) {
                inotify_event event {};
                std::memcpy(&event, buffer + at, sizeof event);
                const char* name = buffer + at + sizeof(inotify_event);
                // len counts the name with its zero padding. For a folder "docs" it is 16, so with
                // the 16-byte header the next event starts 32 bytes on; an event without a name
                // has len 0.
                at += sizeof(inotify_event) + event.len;
                // The kernel has dropped this watch, for example after the folder was deleted. The
                // descriptor is forgotten without a notification.
                if (event.mask & IN_IGNORED) {
                    m_folders.erase(event.wd);
                    continue;
                }
                if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len > 0) {
                    // A new folder: watch it and whatever was made inside it before the watch began.
                    auto parent = m_folders.find(event.wd);
                    if (parent != m_folders.end()) {
                        const std::filesystem::path folder = parent->second / std::string(name);
                        // Watch first, then walk: a subfolder made between the two steps is found
                        // by the walk or reported by the watch. In the other order it could be
                        // missed by both.
                        add_folder(folder);
                        add_subfolders(folder);
                    }
                }
                // A queue overflow event also ends up here, so lost events still bring a change
                // notification.
                notify(FolderNotification::change);
            }
        }

        int m_inotify;
        int m_wake;
        std::function<void(FolderNotification)> m_handler;
        std::unordered_map<int, std::filesystem::path> m_folders; // touched by start-up, then the thread only
        std::thread m_thread;
    };

} // namespace

Result<std::unique_ptr<FolderWatcher>> start_folder_watcher(
    const std::filesystem::path& root, std::function<void(FolderNotification)> handler)
{
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0)
        return fail(last_os_error_text());
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        // Taken before close, which may change errno.
        const std::string error = last_os_error_text();
        ::close(inotify_fd);
        return fail(error);
    }
    // The watcher owns both descriptors from here on, so the early return on a failed watch_root
    // closes them through its destructor.
    auto watcher = std::make_unique<InotifyFolderWatcher>(inotify_fd, wake_fd, std::move(handler));
    KESTRUNE_TRY_VOID(watcher->watch_root(root));
    watcher->start();
    return std::unique_ptr<FolderWatcher>(std::move(watcher));
}

} // namespace kestrune
