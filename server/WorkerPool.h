#pragma once

#include <asio.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "server/ServerCore.h"

// A few threads for the slow work of the core (password hashing); each result goes back to the
// io_context that serves the session, where `done` runs.
class WorkerPool final : public WorkRunner {
public:
    WorkerPool(asio::io_context& io, int threads);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void Run(std::function<void()> work, std::function<void()> done) override;

private:
    struct Job {
        std::function<void()> work, done;
    };
    void Loop();

    asio::io_context& io_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
