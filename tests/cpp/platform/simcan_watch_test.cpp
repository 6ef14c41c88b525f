// The watch a writing socket keeps on its interface's directory: every change that can alter
// what the socket read there is reported once, and nothing else is.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/simcan_watch.hpp"
#include "support/inotify.hpp"
#include "support/tool_process.hpp"

namespace kiv::platform::simcan {
namespace {

namespace fs = std::filesystem;

// A directory `watched` (holding a file `f`) next to a directory `outside`, both removed after.
class Watch : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivwatch-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directory(watched());
        fs::create_directory(outside());
        std::ofstream(watched() + "/f") << "index=1\n";
        // Every watch needs the process's inotify instance (and a watch of the user's).
        DirectoryWatch probe(root);
        probe.changed();
        if (!probe.watching()) {
            const int instance = ::inotify_init1(IN_CLOEXEC);
            const int error = errno;
            if (instance >= 0) {
                ::close(instance);
            }
            GTEST_SKIP() << test::no_inotify_reason(instance >= 0 ? ENOSPC : error);
        }
    }
    void TearDown() override { fs::remove_all(root); }

    std::string watched() const { return root + "/watched"; }
    std::string outside() const { return root + "/outside"; }

    std::string root;
};

// A datagram socket bound at `path`, closed when it goes (the path stays).
struct BoundSocket {
    explicit BoundSocket(const std::string& path) : fd(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~BoundSocket() { ::close(fd); }
    int fd;
};

// The watched directory and one beside it.
struct Dirs {
    std::string in;
    std::string out;
};

void open_for_writing_and_close(const std::string& path) {
    ::close(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
}

TEST_F(Watch, EachKindOfChangeIsReportedOnce) {
    struct Case {
        const char* name;
        std::function<void(const Dirs&)> change;
    };
    const Case cases[] = {
        {"endpoint bound", [](const Dirs& d) { const BoundSocket endpoint(d.in + "/ep-1-0"); }},
        {"entry deleted", [](const Dirs& d) { fs::remove(d.in + "/f"); }},
        {"renamed in over an entry",
         [](const Dirs& d) {
             std::ofstream(d.out + "/new") << "index=2\n";
             fs::rename(d.out + "/new", d.in + "/f");
         }},
        {"renamed out", [](const Dirs& d) { fs::rename(d.in + "/f", d.out + "/f"); }},
        {"rewritten in place", [](const Dirs& d) { std::ofstream(d.in + "/f") << "x\n"; }},
        {"opened for writing", [](const Dirs& d) { open_for_writing_and_close(d.in + "/f"); }},
        {"attributes", [](const Dirs& d) { ::chmod((d.in + "/f").c_str(), 0600); }},
        {"more changes than the queue holds",
         [](const Dirs& d) {
             int queue = 16384;
             std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
             for (int i = 0; i <= queue / 2; ++i) {  // two events each
                 fs::create_symlink("f", d.in + "/s");
                 fs::remove(d.in + "/s");
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        DirectoryWatch watch(watched());
        EXPECT_TRUE(watch.changed());  // nothing read yet
        EXPECT_FALSE(watch.changed());
        c.change(Dirs{watched(), outside()});
        EXPECT_TRUE(watch.changed());
        EXPECT_FALSE(watch.changed());
    }
}

TEST_F(Watch, ReadingListingAndSendingChangeNothing) {
    BoundSocket endpoint(watched() + "/ep-1-0");
    DirectoryWatch watch(watched());
    ASSERT_TRUE(watch.changed());
    ASSERT_TRUE(watch.watching());

    std::string content;
    std::ifstream(watched() + "/f") >> content;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(watched())) {
    }
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (watched() + "/ep-1-0").c_str());
    const char frame[16] = {};
    EXPECT_EQ(::sendto(sender, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof address),
              16);
    ::close(sender);
    EXPECT_FALSE(watch.changed());
}

TEST_F(Watch, ADirectoryGoneOrMovedAwayIsWatchedAgainOnceItIsBack) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "deleted");
        TearDown();
        SetUp();
        DirectoryWatch watch(watched());
        ASSERT_TRUE(watch.changed());
        ASSERT_FALSE(watch.changed());
        if (moved) {
            fs::rename(watched(), outside() + "/old");
        } else {
            fs::remove_all(watched());
        }
        EXPECT_TRUE(watch.changed());
        EXPECT_FALSE(watch.watching());
        EXPECT_TRUE(watch.changed());  // every call while absent

        fs::create_directory(watched());
        EXPECT_TRUE(watch.changed());
        EXPECT_TRUE(watch.watching());
        EXPECT_FALSE(watch.changed());
        if (moved) {
            std::ofstream(outside() + "/old/f2");  // no longer at the watched path
            EXPECT_FALSE(watch.changed());
        }
        std::ofstream(watched() + "/f2");
        EXPECT_TRUE(watch.changed());
    }
}

TEST_F(Watch, ReplacedBeforeTheNextLookIsWatchedAtTheNewDirectory) {
    DirectoryWatch watch(watched());
    ASSERT_TRUE(watch.changed());
    fs::rename(watched(), outside() + "/old");
    fs::create_directory(watched());
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());
    std::ofstream(watched() + "/f2");
    EXPECT_TRUE(watch.changed());
}

// A directory someone holds open reports its deletion only once let go: the caller that found
// it empty restarts the watch to follow the path.
TEST_F(Watch, RestartFollowsThePathWhileTheOldDirectoryIsHeldOpen) {
    DirectoryWatch watch(watched());
    ASSERT_TRUE(watch.changed());
    const int held = ::open(watched().c_str(), O_RDONLY | O_DIRECTORY);
    fs::remove_all(watched());
    EXPECT_TRUE(watch.changed());   // its entries went
    EXPECT_TRUE(watch.watching());  // but the directory's own end is not reported yet
    fs::create_directory(watched());
    watch.restart();
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.changed());
    std::ofstream(watched() + "/f2");
    EXPECT_TRUE(watch.changed());
    ::close(held);
    EXPECT_FALSE(watch.changed());  // the old directory's late end is no concern of ours
}

// However many directories are watched, the process holds one inotify instance.
TEST_F(Watch, AllWatchesShareOneDescriptor) {
    DirectoryWatch first(watched());
    ASSERT_TRUE(first.changed());
    const std::size_t before = test::open_descriptors();
    std::vector<DirectoryWatch> more;
    for (int i = 0; i < 20; ++i) {
        const std::string dir = root + "/d" + std::to_string(i);
        fs::create_directory(dir);
        more.emplace_back(dir);
        ASSERT_TRUE(more.back().changed());
        ASSERT_TRUE(more.back().watching());
    }
    EXPECT_EQ(test::open_descriptors(), before);
    std::ofstream(root + "/d7/f");
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(more[i].changed(), i == 7) << i;
    }
    EXPECT_FALSE(first.changed());
}

// Two watches on one directory share the kernel's watch: each sees every change once, and
// either may go, move or restart without the other missing one.
TEST_F(Watch, WatchesOfOneDirectoryEachSeeEveryChange) {
    DirectoryWatch a(watched());
    DirectoryWatch b(watched());
    ASSERT_TRUE(a.changed());
    ASSERT_TRUE(b.changed());
    std::ofstream(watched() + "/f2");
    EXPECT_TRUE(a.changed());
    EXPECT_FALSE(a.changed());
    EXPECT_TRUE(b.changed());
    EXPECT_FALSE(b.changed());

    b.restart();
    EXPECT_TRUE(b.changed());
    std::ofstream(watched() + "/f3");
    {
        DirectoryWatch moved(std::move(a));
        EXPECT_TRUE(moved.changed());
        EXPECT_TRUE(a.changed());  // moved from: watches nothing
    }
    EXPECT_TRUE(b.changed());
    fs::remove(watched() + "/f3");
    EXPECT_TRUE(b.changed());
    EXPECT_FALSE(b.changed());
}

}  // namespace
}  // namespace kiv::platform::simcan
