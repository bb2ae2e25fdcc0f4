// Test support: running code as a user without the permission, also when the tests run as root.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace zu::test {

// Runs fn on a thread whose effective capabilities lack the permission-check overrides, so that a
// test run as root still meets unreadable files and folders. Capabilities belong to a thread, so the
// rest of the process keeps its own; threads that fn starts inherit the lack.
template <typename Fn>
void run_without_dac_override(Fn fn) {
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << cap);
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        fn();
    });
    worker.join();
}

}  // namespace zu::test
