// Helpers shared by the cdev_agent unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cdev.h"
#include "tests/support/TestFiles.h"

namespace cdevtest {

// A temporary directory that also receives the daemon's log file.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/cdev_unit_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Puts the transport back into USB mode with no device and an empty queue.
inline void resetTransport() {
    if (g_cdev_fd >= 0) close(g_cdev_fd);
    g_cdev_fd = -1;
    g_connect_mode = 1;
    BUFSIZE = 450;
    g_read_iov_func = read_iov_from_usb;
    g_write_iov_func = write_iov_to_usb;
    g_dev_ops = cdev_default_dev_ops;
    g_record_log = true;
    pthread_mutex_lock(&g_recv_msg_list_mutex);
    for (msg_list_entry *e = g_p_recv_msg_list; e != nullptr; e = e->next) {
        free_common_io_buf(e->msg);
        e->msg = nullptr;
    }
    pthread_mutex_unlock(&g_recv_msg_list_mutex);
}

inline void useCdevMode() {
    g_connect_mode = 0;
    BUFSIZE = 1024;
    g_read_iov_func = cdev_buf_recv_iov;
    g_write_iov_func = write_cdev_iov;
    if (g_send_buf == nullptr) cdev_init_send_buf();
}

// A SOCK_SEQPACKET pair; end [0] becomes the daemon's device.
struct DevicePair {
    int fds[2] = {-1, -1};
    DevicePair() {
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
        g_cdev_fd = fds[0];
        cdev_dev_attach_seqpacket(fds[0]);
    }
    ~DevicePair() {
        cdev_dev_detach(fds[0]);
        if (g_cdev_fd == fds[0]) g_cdev_fd = -1;
        close(fds[0]);
        close(fds[1]);
    }
    int bmc() const { return fds[1]; }
};

// Opens the daemon's log in dir at debug level, so tests can read lines.
struct LogCapture {
    TempDir dir;
    std::string logPath;
    std::string saved;
    LogCapture() {
        static std::string holder;
        holder = dir.path.string();
        g_log_dir = holder.c_str();
        setenv("DEBUG_NETWORK", "", 1);
        init_log(0);
        char comm[32] = {};
        read_comm_from_file("/proc/self/comm", comm, sizeof(comm));
        logPath = (dir.path / (std::string(comm) + ".log")).string();
    }
    ~LogCapture() {
        close_log();
        unsetenv("DEBUG_NETWORK");
        g_log_dir = "./log";
    }
    std::string text() const { return readFile(logPath); }
    bool has(const std::string &s) const { return text().find(s) != std::string::npos; }
};

}  // namespace cdevtest
