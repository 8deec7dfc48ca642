#include "state/state_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace quiven {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Closes the descriptor on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Close reports late write errors (NFS and the like), so the caller checks it.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::string directory_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> save_state_file(const LedgerState& state, const std::string& path,
                                           SnapshotSummary* summary) {
    const std::string bytes = LedgerSnapshot::encode(state, summary);
    const std::string temporary = path + ".tmp";

    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return fmt::format("cannot create '{}': {}", temporary, errno_text(errno));
    auto fail = [&](const std::string& what) {
        ::unlink(temporary.c_str());
        return std::optional<std::string>(what);
    };
    if (auto error = write_all(file.get(), bytes)) return fail(fmt::format("cannot write '{}': {}", temporary, *error));
    if (::fsync(file.get()) != 0) return fail(fmt::format("cannot flush '{}': {}", temporary, errno_text(errno)));
    if (file.close() != 0) return fail(fmt::format("cannot close '{}': {}", temporary, errno_text(errno)));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(fmt::format("cannot rename '{}' to '{}': {}", temporary, path, errno_text(errno)));
    }
    // The rename is only durable once the directory is on disk too.
    const std::string directory = directory_of(path);
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        return fmt::format("saved, but cannot flush the directory '{}': {}", directory, errno_text(errno));
    }
    return std::nullopt;
}

Result<std::shared_ptr<LedgerState>, std::string> load_state_file(const std::string& path,
                                                                  std::uint64_t history_limit) {
    auto refuse = [](std::string problem) { return tl::unexpected(std::move(problem)); };
    // Opened without waiting: a FIFO given as the file would otherwise hold the start until
    // something wrote to it. Reads of a regular file never wait either way.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        const int error = errno;
        if (error != ENOENT) return refuse(fmt::format("open failed: {}", errno_text(error)));
        // No file yet: fine, as long as the first save will be able to create it.
        const std::string directory = directory_of(path);
        struct stat info {};
        if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return refuse(fmt::format("no such file, and no directory '{}' to create it in", directory));
        }
        return std::shared_ptr<LedgerState>();
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return refuse(fmt::format("read failed: {}", errno_text(errno)));
    if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
    const auto size = static_cast<std::size_t>(info.st_size);

    auto read_at = [&](char* into, std::size_t want, std::size_t from) -> Result<std::size_t, std::string> {
        std::size_t filled = 0;
        while (filled < want) {
            const ssize_t got = ::pread(file.get(), into + filled, want - filled, static_cast<off_t>(from + filled));
            if (got < 0) {
                if (errno == EINTR) continue;
                return tl::unexpected(fmt::format("read failed: {}", errno_text(errno)));
            }
            if (got == 0) break;  // shrank while we read: what is there is judged below
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    };

    // The header is judged before the rest is read or mapped: a file that is not ours, or
    // whose length disagrees with its header, costs 32 bytes of reading, whatever its size.
    char start[LedgerSnapshot::header_size];
    const auto got = read_at(start, std::min(size, sizeof start), 0);
    if (!got) return refuse(got.error());
    if (auto header = LedgerSnapshot::read_header(std::string_view(start, *got), size); !header) {
        return refuse(std::move(header.error()));
    }

    // A large file is mapped rather than copied: its pages come straight from the page
    // cache, where a copy would first have the system clear as many fresh pages, which on
    // some machines is most of the cost of a load. The server replaces its file by rename,
    // never in place, so what is mapped holds still. Small files, and files the system
    // will not map, are read.
    constexpr std::size_t map_from = 1 << 20;
    if (size >= map_from) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.get(), 0);
        if (mapped != MAP_FAILED) {
            struct Unmap {
                void* at;
                std::size_t size;
                ~Unmap() { ::munmap(at, size); }
            } unmap{mapped, size};
            return LedgerSnapshot::decode(std::string_view(static_cast<const char*>(mapped), size), history_limit);
        }
    }
    const std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::malloc(size + 1)), &std::free);
    if (!buffer) return refuse("read failed: out of memory");
    const auto filled = read_at(buffer.get(), size, 0);
    if (!filled) return refuse(filled.error());
    return LedgerSnapshot::decode(std::string_view(buffer.get(), *filled), history_limit);
}

}  // namespace quiven
