#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvessa::test {

/// Moves the calling thread into a network namespace of its own that has only a loopback interface, up, and moves
/// it back at the end. A fixed port such as 1433 is then free, and packet filters set here touch nothing else.
/// Threads started meanwhile (a stand-in's) and child processes (nft) stay in the new namespace. Needs root
/// (CAP_SYS_ADMIN); unavailable() says why it could not be made.
class OwnNetwork {
public:
    OwnNetwork() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            unavailable_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            unavailable_ = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
        if (!up)
            unavailable_ = std::string("cannot bring up the loopback interface: ") + std::strerror(errno);
        if (s >= 0)
            ::close(s);
    }

    ~OwnNetwork() {
        if (entered_)
            ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0)
            ::close(original_);
    }

    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    /// Empty when the namespace is in place.
    const std::string& unavailable() const { return unavailable_; }

    /// Runs a shell command inside the namespace; true when it exits with 0.
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string unavailable_;
};

} // namespace corvessa::test
