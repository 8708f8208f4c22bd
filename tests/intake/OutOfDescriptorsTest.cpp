// Running out of descriptors, and accepting again once they are free.

#include "ConcurrencySupport.h"

namespace corvalis::test {
namespace {

using namespace std::chrono_literals;

// --- Running out of descriptors ----------------------------------------------

// The soft limit on descriptors that leaves exactly `free` numbers unused
// below it. The limit bounds the numbers handed out, not how many are open,
// so descriptors already open below it count against it.
rlim_t limitLeaving(int free) {
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);  // listed too, but free again once closed
        while (const dirent* entry = ::readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != own) open.push_back(fd);
        }
        ::closedir(dir);
    }
    std::sort(open.begin(), open.end());
    int limit = 0, below = 0;
    while (limit - below < free) {
        ++limit;
        below = static_cast<int>(std::lower_bound(open.begin(), open.end(), limit) - open.begin());
    }
    return static_cast<rlim_t>(limit);
}

// run out, so that its connection waits on the server's accept.
class LateClient {
public:
    LateClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~LateClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LateClient(const LateClient&) = delete;
    LateClient& operator=(const LateClient&) = delete;

    [[nodiscard]] bool connect(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 &&
               ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads until the server closes or the time runs out.
    [[nodiscard]] RawReply receive(std::chrono::milliseconds timeout) {
        std::string raw;
        auto deadline = Clock::now() + timeout;
        char buffer[4096];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        return parseReply(std::move(raw));
    }

private:
    int fd_;
};

std::chrono::nanoseconds processCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class OutOfDescriptors : public IntakeFixture {
protected:
    // The connection made after the descriptors ran out must find room in
    // the listen queue, whatever the fillers left there unaccepted.
    OutOfDescriptors() { limits.backlog = burstBacklog; }
};

TEST_F(OutOfDescriptors, TheServerGoesOnAcceptingOnceDescriptorsAreFreeAgain) {
    settings.set(Setting::ID, "T1");
    std::vector<std::unique_ptr<RawClient>> fillers;
    LateClient late;
    {
        DescriptorLimit limit(limitLeaving(16));
        ASSERT_TRUE(limit.lowered());
        for (;;) {
            auto client = std::make_unique<RawClient>(port());
            if (!client->connected()) break;
            fillers.push_back(std::move(client));
            ASSERT_LT(fillers.size(), 100u) << "the lowered limit did not hold";
        }
        ASSERT_TRUE(late.connect(port()));
        late.send(readingRequest("id=T1&leftaxis=5.5&rightaxis=3100"));
        // No descriptor is left for the server to accept this connection, and
        // while it waits for one it must not spin on the failing accept.
        auto cpuBefore = processCpuTime();
        EXPECT_EQ(late.receive(300ms).raw, "");
        EXPECT_LT(processCpuTime() - cpuBefore, 100ms);
    }
    fillers.clear();

    auto reply = late.receive(5000ms);
    EXPECT_EQ(reply.body, expectedReply("5.5", "3100"));
    auto started = Clock::now();
    auto next = get(port(), "/?id=T1&leftaxis=6.5&rightaxis=3200");
    EXPECT_EQ(next.body, expectedReply("6.5", "3200"));
    EXPECT_LT(Clock::now() - started, 3s);
}

}  // namespace
}  // namespace corvalis::test
