// sim_slowdisk: serves one disk image "disk.img" on FUSE whose every read and
// write request waits a set time before it is answered.
//   sim_slowdisk <mount point> <size MiB> <delay ms>
// The image starts zero-filled and lives in memory. Opened files bypass the
// page cache, so every read of a loop device over the image reaches the
// server. Runs in the foreground until SIGINT or SIGTERM, then unmounts.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kName = "/disk.img";
std::vector<char> gImage;
std::mutex gLock;
int gDelayMs = 0;

void pause() {
    if (gDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gDelayMs));
}

int doGetattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(gImage.size());
    return 0;
}

int doReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, kName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int doOpen(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

int doRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    pause();
    std::lock_guard<std::mutex> g(gLock);
    if (off < 0 || static_cast<size_t>(off) >= gImage.size()) return 0;
    const size_t n = std::min(size, gImage.size() - static_cast<size_t>(off));
    std::memcpy(buf, gImage.data() + off, n);
    return static_cast<int>(n);
}

int doWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info*) {
    if (std::strcmp(path, kName) != 0) return -ENOENT;
    pause();
    std::lock_guard<std::mutex> g(gLock);
    if (off < 0 || static_cast<size_t>(off) >= gImage.size()) return -ENOSPC;
    const size_t n = std::min(size, gImage.size() - static_cast<size_t>(off));
    std::memcpy(gImage.data() + off, buf, n);
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <mount point> <size MiB> <delay ms>\n", argv[0]);
        return 2;
    }
    const long mib = std::strtol(argv[2], nullptr, 10);
    gDelayMs = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    if (mib <= 0 || mib > 1024 || gDelayMs < 0) {
        std::fprintf(stderr, "size must be 1..1024 MiB and the delay not negative\n");
        return 2;
    }
    gImage.assign(static_cast<size_t>(mib) << 20, 0);
    fuse_operations ops{};
    ops.getattr = doGetattr;
    ops.readdir = doReaddir;
    ops.open = doOpen;
    ops.read = doRead;
    ops.write = doWrite;
    char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
                    const_cast<char*>("default_permissions"), argv[1]};
    return fuse_main(5, args, &ops, nullptr);
}
