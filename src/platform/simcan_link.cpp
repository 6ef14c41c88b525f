/*
 * Implements the simcan `link` record and everything done to it: formatting and parsing the
 * one-line record, creating and deleting interface directories, the administrative setters and the
 * index-checked link-control requests. Every change goes through modify_link, which validates the
 * name, takes the interface lock, reads and parses `link`, lets a callback edit the Link and
 * writes it back through a temporary file renamed over `link`. change_link wraps such a callback
 * in the index, `fail` and read-only checks, while checked_link applies the index and `fail`
 * checks to queries, which read without the lock. Interface indices come from a counter in
 * <dir>/.ifindex kept under its own flock.
 */
#include "platform/simcan_link.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>

#include "platform/simcan_files.hpp"

namespace kiv::platform::simcan {

namespace {

// Replaces `link` atomically, so readers never see a half-written line.
Result<void> write_link(const std::string& dir, const std::string& name, const Link& link) {
    // Shared by all threads; together with the pid it keeps temporary names distinct between
    // threads and processes writing the same interface.
    static std::atomic<unsigned> counter{0};
    const std::string temporary = interface_dir(dir, name) + "/.link-" +
                                  std::to_string(::getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1));
    {
        // O_EXCL refuses to reuse an existing file; ENOENT here means the interface directory is
        // gone, reported as ENODEV.
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd) {
            return absent_as_no_device(last_os_error());
        }
        // On a failed write the temporary is removed so no partial `.link-` file is left beside
        // `link`.
        if (Result<void> written = write_all(fd.get(), to_string(link) + "\n"); !written) {
            ::unlink(temporary.c_str());
            return written;
        }
    }
    // rename replaces `link` in one step: a reader opening it gets either the old line or the new
    // one, never a mix.
    if (::rename(temporary.c_str(), link_path(dir, name).c_str()) != 0) {
        const OsError error = last_os_error();
        ::unlink(temporary.c_str());
        return absent_as_no_device(error);
    }
    return {};
}

// One read-modify-write of `link` under the interface's lock. `change` may refuse with an error.
Result<void> modify_link(const std::string& dir, const std::string& name,
                         const std::function<Result<void>(Link&)>& change) {
    // A name that cannot exist is treated as an absent interface.
    if (!valid_interface_name(name)) {
        return OsError{ENODEV};
    }
    // The lock is held until `lock` is destroyed on return, covering read, change and write, so
    // two concurrent setters cannot lose each other's change.
    Result<Fd> lock = lock_interface(dir, name);
    if (!lock) {
        return lock.error();
    }
    Result<Link> link = read_link(dir, name);
    if (!link) {
        return link.error();
    }
    // A refused change writes nothing and leaves `link` as it was.
    if (Result<void> changed = change(link.value()); !changed) {
        return changed;
    }
    return write_link(dir, name, link.value());
}

// Takes the next interface index from <dir>/.ifindex.
Result<std::uint32_t> take_index(const std::string& dir) {
    // lock_file creates .ifindex when missing; its empty content then means index 1.
    Result<Fd> lock = lock_file(dir + "/.ifindex");
    if (!lock) {
        return lock.error();
    }
    const int fd = lock.value().get();
    Result<std::string> read = read_all(fd);
    if (!read) {
        return read.error();
    }
    std::string& content = read.value();
    // Trailing newlines and spaces are stripped, so "7\n" parses as 7.
    while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) {
        content.pop_back();
    }
    std::uint32_t index = 1;
    if (!content.empty()) {
        const auto [end, ec] =
            std::from_chars(content.data(), content.data() + content.size(), index);
        // Trailing characters ("7x"), out-of-range numbers and 0 all count as a corrupt counter.
        if (ec != std::errc{} || end != content.data() + content.size() || index == 0) {
            return OsError{EIO};
        }
    }
    // Example: content "7" returns index 7 and leaves "8\n" in the file.
    const std::string next = std::to_string(index + 1) + "\n";
    // read_all left the offset at the old end; without the seek the write would land there after a
    // zero-filled gap.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return last_os_error();
    }
    if (Result<void> written = write_all(fd, next); !written) {
        return written.error();
    }
    return index;
}

// The rules every link-control request obeys: ENODEV for another index (the interface was
// re-created), then the `fail` errno.
Result<void> request_allowed(const Link& link, std::uint32_t index) {
    // A deleted and re-added interface gets a new index, so a caller still holding the old index
    // gets ENODEV although the name exists.
    if (link.index != index) {
        return OsError{ENODEV};
    }
    if (link.fail != 0) {
        return OsError{link.fail};
    }
    return {};
}

// Reads without the lock; the rename in write_link ensures a whole line is seen.
Result<Link> checked_link(const std::string& dir, const std::string& name, std::uint32_t index) {
    Result<Link> link = read_link(dir, name);
    if (!link) {
        return link;
    }
    if (Result<void> allowed = request_allowed(link.value(), index); !allowed) {
        return allowed.error();
    }
    return link;
}

// The rules of the three changes; `change` applies the change itself.
Result<void> change_link(const std::string& dir, const std::string& name, std::uint32_t index,
                         const std::function<Result<void>(Link&)>& change) {
    // The checks run in order: index, then `fail`, then read-only, then whatever `change` itself
    // refuses (set_bit_timing's EBUSY).
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        if (Result<void> allowed = request_allowed(link, index); !allowed) {
            return allowed;
        }
        if (link.readonly) {
            return OsError{EPERM};
        }
        return change(link);
    });
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool parse_flag(std::string_view text, bool& out) {
    // Only the exact texts "0" and "1" are accepted; "01" or "true" invalidate the record.
    if (text == "0" || text == "1") {
        out = text == "1";
        return true;
    }
    return false;
}

bool apply_field(Link& link, std::string_view key, std::string_view value, bool& has_index) {
    if (key == "index") {
        // A repeated `index` overrides the earlier one; a bad value clears has_index and fails the
        // parse.
        has_index = parse_number(value, link.index);
        return has_index;
    }
    if (key == "up") {
        return parse_flag(value, link.up);
    }
    if (key == "readonly") {
        return parse_flag(value, link.readonly);
    }
    if (key == "bitrate") {
        std::uint32_t bitrate = 0;
        if (value == "-") {
            link.bitrate.reset();
        } else if (parse_number(value, bitrate)) {
            link.bitrate = bitrate;
        } else {
            return false;
        }
        return true;
    }
    if (key == "state") {
        if (value == "-") {
            link.state.reset();
            return true;
        }
        // Any text parse_can_state does not accept leaves `state` empty and makes the whole record
        // invalid.
        link.state = parse_can_state(value);
        return link.state.has_value();
    }
    if (key == "fail") {
        // from_chars accepts a leading '-' for int, so negative errnos are rejected explicitly.
        return parse_number(value, link.fail) && link.fail >= 0;
    }
    return true;  // unknown keys are for newer writers
}

}  // namespace

std::optional<std::string> directory_from_env() {
    const char* value = std::getenv(kEnvironmentVariable);
    // An empty value is treated like an unset variable.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Field order is fixed here, though parse_link accepts any order. Example: "index=3 up=1
// bitrate=500000 state=- readonly=0 fail=0".
std::string to_string(const Link& link) {
    return "index=" + std::to_string(link.index) + " up=" + (link.up ? "1" : "0") +
           " bitrate=" + (link.bitrate ? std::to_string(*link.bitrate) : "-") +
           " state=" + (link.state ? platform::to_string(*link.state) : "-") +
           " readonly=" + (link.readonly ? "1" : "0") + " fail=" + std::to_string(link.fail);
}

std::optional<Link> parse_link(std::string_view line) {
    // Only the first line counts; anything after the newline is ignored.
    if (const auto end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
    }
    Link link;
    bool has_index = false;
    // Fields are split on single spaces; doubled spaces yield empty fields that are skipped, and
    // for a repeated key the last value wins.
    while (!line.empty()) {
        const auto end = line.find(' ');
        const std::string_view field = line.substr(0, end);
        line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
        if (field.empty()) {
            continue;
        }
        const auto equals = field.find('=');
        // A token without '=' invalidates the record even when its key would be unknown.
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        if (!apply_field(link, field.substr(0, equals), field.substr(equals + 1), has_index)) {
            return std::nullopt;
        }
    }
    // Fields not present keep Link's defaults: down, no bit rate, no state, writable, fail 0.
    if (!has_index) {
        return std::nullopt;
    }
    return link;
}

bool valid_interface_name(std::string_view name) {
    // 15 bytes is the Linux interface-name limit (IFNAMSIZ less the terminating NUL).
    return !name.empty() && name.size() <= 15 && name.find('/') == std::string_view::npos &&
           name != "." && name != "..";
}

Result<Link> add_interface(const std::string& dir, const std::string& name, bool up) {
    if (!valid_interface_name(name)) {
        return OsError{EINVAL};
    }
    // EEXIST is accepted for both directories, so an interface directory left without `link` is
    // reused.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return last_os_error();
    }
    const std::string ifdir = interface_dir(dir, name);
    if (::mkdir(ifdir.c_str(), 0755) != 0 && errno != EEXIST) {
        return last_os_error();
    }
    // Under the interface lock, so a concurrent creator or deleter of the same name waits.
    Result<Fd> lock = lock_file(ifdir + "/lock");
    if (!lock) {
        return lock.error();
    }
    // Existence is decided by `link`, not by the directory, which may hold only a lock file.
    if (::access(link_path(dir, name).c_str(), F_OK) == 0) {
        return OsError{EEXIST};
    }
    // The index is taken only after the EEXIST check, so refusing an existing name does not use up
    // an index.
    Result<std::uint32_t> index = take_index(dir);
    if (!index) {
        return index.error();
    }
    Link link;
    link.index = index.value();
    link.up = up;
    link.state = CanState::ErrorActive;
    if (Result<void> written = write_link(dir, name, link); !written) {
        return written.error();
    }
    return link;
}

Result<void> delete_interface(const std::string& dir, const std::string& name) {
    if (!valid_interface_name(name)) {
        return OsError{ENODEV};
    }
    // lock_interface creates the lock file inside the interface directory; if that directory is
    // missing this returns ENODEV.
    Result<Fd> lock = lock_interface(dir, name);
    if (!lock) {
        return lock.error();
    }
    const std::string ifdir = interface_dir(dir, name);
    // Removing `link` first makes the interface absent for every reader at once, before its
    // endpoints and lock disappear; a second deleter finds no `link` and gets ENODEV.
    if (::unlink(link_path(dir, name).c_str()) != 0) {
        return absent_as_no_device(last_os_error());
    }
    // The interface is gone now; what remains is cleared. An opener that raced us may still
    // bind an endpoint here before the directory goes, hence a few rounds.
    for (int round = 0; round < 20; ++round) {
        // Entries include the lock file and any endpoints; failures to unlink are ignored and the
        // next round tries again.
        if (DIR* directory = ::opendir(ifdir.c_str())) {
            while (const dirent* entry = ::readdir(directory)) {
                const std::string_view entry_name = entry->d_name;
                if (entry_name != "." && entry_name != "..") {
                    ::unlink((ifdir + "/").append(entry_name).c_str());
                }
            }
            ::closedir(directory);
        }
        // Stops when the directory is removed or rmdir fails for a reason other than leftover
        // entries; success is returned either way, since the interface is already absent once
        // `link` is gone.
        if (::rmdir(ifdir.c_str()) == 0 || errno != ENOTEMPTY) {
            break;
        }
    }
    return {};
}

Result<Link> read_link(const std::string& dir, const std::string& name) {
    if (!valid_interface_name(name)) {
        return OsError{ENODEV};
    }
    // No lock: the atomic rename in write_link guarantees a complete line.
    Result<std::string> content = read_file(link_path(dir, name));
    if (!content) {
        return absent_as_no_device(content.error());
    }
    std::optional<Link> link = parse_link(content.value());
    if (!link) {
        // A `link` that exists but does not parse is EIO, distinct from an absent interface.
        return OsError{EIO};
    }
    return *link;
}

Result<void> set_up(const std::string& dir, const std::string& name, bool up) {
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.up = up;
        return {};
    });
}

Result<void> set_bitrate(const std::string& dir, const std::string& name,
                         std::optional<std::uint32_t> bitrate) {
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.bitrate = bitrate;
        return {};
    });
}

Result<void> set_state(const std::string& dir, const std::string& name,
                       std::optional<CanState> state) {
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.state = state;
        return {};
    });
}

Result<void> set_readonly(const std::string& dir, const std::string& name, bool readonly) {
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.readonly = readonly;
        return {};
    });
}

Result<void> set_fail(const std::string& dir, const std::string& name, int error) {
    // A negative value would be written but refused by parse_link, making the interface read back
    // as EIO.
    if (error < 0) {
        return OsError{EINVAL};
    }
    return modify_link(dir, name, [&](Link& link) -> Result<void> {
        link.fail = error;
        return {};
    });
}

// No index or `fail` check: this is how a caller learns the index it must pass to the other
// requests.
Result<std::uint32_t> lookup_index(const std::string& dir, const std::string& name) {
    Result<Link> link = read_link(dir, name);
    if (!link) {
        return link.error();
    }
    return link.value().index;
}

Result<std::optional<std::uint32_t>> bit_rate(const std::string& dir, const std::string& name,
                                              std::uint32_t index) {
    Result<Link> link = checked_link(dir, name, index);
    if (!link) {
        return link.error();
    }
    return link.value().bitrate;
}

Result<void> change_up(const std::string& dir, const std::string& name, std::uint32_t index,
                       bool up) {
    return change_link(dir, name, index, [&](Link& link) -> Result<void> {
        link.up = up;
        return {};
    });
}

Result<void> set_bit_timing(const std::string& dir, const std::string& name, std::uint32_t index,
                            const can_bittiming& timing) {
    return change_link(dir, name, index, [&](Link& link) -> Result<void> {
        // Checked only after index, `fail` and read-only; of the timing only the bit rate is kept
        // in the record.
        if (link.up) {
            return OsError{EBUSY};
        }
        link.bitrate = timing.bitrate;
        return {};
    });
}

Result<std::optional<CanState>> state(const std::string& dir, const std::string& name,
                                      std::uint32_t index) {
    Result<Link> link = checked_link(dir, name, index);
    if (!link) {
        return link.error();
    }
    return link.value().state;
}

}  // namespace kiv::platform::simcan
