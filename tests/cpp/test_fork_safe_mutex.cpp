// ForkSafeMutex: who holds it as each thread sees it, mutual exclusion of
// waiting threads, and what a forked child makes of a mutex held at the fork
// by the forking thread, by a thread it does not have and by nobody (also in
// a grandchild); and a backend whose call mutex a thread held at the fork,
// down to its destructor in the child, which Python cannot reach (the lost
// thread's frames keep the object alive there). The children report through
// a pipe and run under an alarm.
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "runtime/fork_safe_mutex.h"

#if defined(ORBELIX_DEVICE_HOST)
#include <cudahost/hooks.h>
#endif

namespace py = pybind11;
using orbelix::cuda::Backend;
using orbelix::cuda::ForkSafeMutex;
using orbelix::cuda::this_thread_number;
using Holder = ForkSafeMutex::Holder;

namespace {

const char* holder_name(Holder holder) {
    switch (holder) {
        case Holder::none:
            return "none";
        case Holder::this_thread:
            return "this_thread";
        case Holder::live_thread:
            return "live_thread";
        default:
            return "lost_thread";
    }
}

// A thread that takes a mutex and holds it until told to let go.
class Holding {
public:
    explicit Holding(ForkSafeMutex& mutex) : thread_([this, &mutex] {
        const Holder taken = mutex.lock();
        std::unique_lock<std::mutex> lock(m_);
        taken_ = taken;
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return release_; });
        if (taken == Holder::none) {
            mutex.unlock();
        }
    }) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return holding_; });
    }
    ~Holding() {
        {
            std::lock_guard<std::mutex> lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Holder taken() const { return taken_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool holding_ = false;
    bool release_ = false;
    Holder taken_ = Holder::live_thread;
    std::thread thread_;
};

Holder seen_from_another_thread(const ForkSafeMutex& mutex) {
    Holder seen = Holder::none;
    std::thread([&] { seen = mutex.holder(); }).join();
    return seen;
}

// Runs `body` in a forked child under an alarm of `seconds`; returns what
// the child reported ("" when every check passed), or how it ended.
template <typename Body>
std::string in_child(Body body, unsigned seconds = 60) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(seconds);
        std::string failures;
        body(failures);
        (void)!write(fds[1], failures.data(), failures.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char chunk[512];
    ssize_t got;
    while ((got = read(fds[0], chunk, sizeof(chunk))) > 0) {
        report.append(chunk, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        report += std::string("child ended by signal ") + std::to_string(WTERMSIG(status)) +
                  (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report += "child failed";
    }
    return report;
}

void expect_holder(std::string& failures, const char* what, Holder actual, Holder expected) {
    if (actual != expected) {
        failures += std::string(what) + ": " + holder_name(actual) + ", expected " + holder_name(expected) + "\n";
    }
}

void expect_true(std::string& failures, const char* what, bool value) {
    if (!value) {
        failures += std::string(what) + "\n";
    }
}

}  // namespace

TEST(ForkSafeMutex, HolderAsEachThreadSeesIt) {
    ForkSafeMutex mutex;
    EXPECT_NE(this_thread_number(), 0u);
    EXPECT_EQ(this_thread_number(), this_thread_number());
    std::uint64_t other = 0;
    std::thread([&] { other = this_thread_number(); }).join();
    EXPECT_NE(other, this_thread_number());

    EXPECT_EQ(mutex.holder(), Holder::none);
    EXPECT_EQ(mutex.try_lock(), Holder::none);
    EXPECT_EQ(mutex.holder(), Holder::this_thread);
    EXPECT_EQ(mutex.try_lock(), Holder::this_thread);
    EXPECT_EQ(mutex.lock(), Holder::this_thread);  // a re-entry returns at once
    EXPECT_FALSE(mutex.take_from_lost());
    EXPECT_EQ(seen_from_another_thread(mutex), Holder::live_thread);
    mutex.unlock();
    EXPECT_EQ(mutex.holder(), Holder::none);
    EXPECT_EQ(seen_from_another_thread(mutex), Holder::none);
    EXPECT_FALSE(mutex.lock_replacing_lost());
    mutex.unlock();
}

TEST(ForkSafeMutex, WaitersTakeTurnsUntilTheHolderReleases) {
    ForkSafeMutex mutex;
    ASSERT_EQ(mutex.lock(), Holder::none);
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    long counter = 0;  // not atomic: the mutex alone keeps it exact
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kRounds; ++k) {
                const Holder taken = t % 2 == 0 ? mutex.lock() : (mutex.lock_replacing_lost() ? Holder::lost_thread
                                                                                              : Holder::none);
                if (taken != Holder::none) {
                    refused.fetch_add(1);
                    continue;
                }
                ++counter;
                mutex.unlock();
            }
        });
    }
    // Every thread waits on the held mutex first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counter, 0);
    mutex.unlock();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(mutex.holder(), Holder::none);
}

TEST(ForkSafeMutex, AForkedChildTellsTheForkingThreadFromThreadsItDoesNotHave) {
    ForkSafeMutex mine;    // held by the forking thread
    ForkSafeMutex theirs;  // held by a thread the child does not have
    ForkSafeMutex idle;    // held by nobody
    ASSERT_EQ(mine.lock(), Holder::none);
    Holding holding(theirs);
    ASSERT_EQ(holding.taken(), Holder::none);

    const std::string report = in_child([&](std::string& failures) {
        expect_holder(failures, "theirs: holder", theirs.holder(), Holder::lost_thread);
        expect_holder(failures, "theirs: try_lock", theirs.try_lock(), Holder::lost_thread);
        expect_holder(failures, "theirs: lock", theirs.lock(), Holder::lost_thread);
        expect_holder(failures, "mine: holder", mine.holder(), Holder::this_thread);
        expect_holder(failures, "mine: from a thread of the child", seen_from_another_thread(mine),
                      Holder::live_thread);
        expect_true(failures, "mine: taken from a live holder", !mine.take_from_lost());
        expect_holder(failures, "idle: lock", idle.lock(), Holder::none);
        idle.unlock();

        // A thread of the child waits for the forking thread's release.
        std::atomic<bool> taken{false};
        std::thread waiter([&] {
            if (mine.lock() == Holder::none) {
                taken = true;
                mine.unlock();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        expect_true(failures, "mine: taken while held", !taken.load());
        mine.unlock();
        waiter.join();
        expect_true(failures, "mine: not taken after the release", taken.load());

        // One thread takes the lost mutex over; the others wait for it.
        std::atomic<int> replaced{0};
        std::atomic<int> turns{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                const bool from_lost = theirs.lock_replacing_lost();
                replaced.fetch_add(from_lost ? 1 : 0);
                turns.fetch_add(1);
                theirs.unlock();
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        expect_true(failures, "theirs: not taken over exactly once", replaced.load() == 1 && turns.load() == 4);
        expect_holder(failures, "theirs: after the take-over", theirs.holder(), Holder::none);

        // A grandchild forked while a thread of the child holds `idle`: that
        // holder is lost there too, and the forking thread's own mutex is
        // its own.
        expect_holder(failures, "mine: lock again", mine.lock(), Holder::none);
        Holding child_holding(idle);
        failures += in_child([&](std::string& inner) {
            expect_holder(inner, "grandchild: idle", idle.holder(), Holder::lost_thread);
            expect_holder(inner, "grandchild: mine", mine.holder(), Holder::this_thread);
            expect_holder(inner, "grandchild: theirs", theirs.lock(), Holder::none);
            expect_true(inner, "grandchild: idle not taken over", idle.lock_replacing_lost());
        });
        mine.unlock();
    });
    EXPECT_EQ(report, "");
    mine.unlock();
    // In this process nothing changed.
    EXPECT_EQ(seen_from_another_thread(theirs), Holder::live_thread);
    EXPECT_EQ(theirs.try_lock(), Holder::live_thread);
}

TEST(ForkSafeMutex, ABackendInUseAtTheForkIsLostInTheChildAndItsDestructorLeaksItsDeviceState) {
    const auto config = [] {
        py::dict config;
        config["cutoff"] = 3.0;
        return config;
    };
    auto lost = std::make_unique<Backend>("NeighborList", config());
    auto idle = std::make_unique<Backend>("NeighborList", config());
    // A thread inside a call on `lost`, as far as its call mutex tells.
    Holding holding(lost->call_mutex);
    ASSERT_EQ(holding.taken(), Holder::none);

    const std::string report = in_child([&](std::string& failures) {
        const auto refused = [&](const char* what, auto call) {
            try {
                call();
                failures += std::string(what) + ": no error\n";
            } catch (const std::runtime_error& error) {
                if (std::string(error.what()) != orbelix::cuda::kBackendLostMessage) {
                    failures += std::string(what) + ": " + error.what() + "\n";
                }
            }
        };
        refused("compute", [&] { (void)lost->compute(py::none(), py::none()); });
        refused("close", [&] { lost->close(); });
        expect_true(failures, "feature count", lost->feature_count() == 4);
#if defined(ORBELIX_DEVICE_HOST)
        const int streams = cudahost_live_stream_count();
        lost.reset();
        expect_true(failures, "the lost backend's stream was destroyed", cudahost_live_stream_count() == streams);
        idle.reset();
        expect_true(failures, "the idle backend's stream was kept", cudahost_live_stream_count() == streams - 1);
#else
        lost.reset();
        idle.reset();
#endif
    });
    EXPECT_EQ(report, "");
}
