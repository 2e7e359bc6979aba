/*
 * Worker threads take jobs from one mutex-guarded queue, run `work` with the lock released, then
 * post `done` to the io_context, so `done` runs where that context is run.
 */
#include "server/WorkerPool.h"

#include "common/ErrorLog.h"

WorkerPool::WorkerPool(asio::io_context& io, int threads) : io_(io) {
    for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::Run(std::function<void()> work, std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(work), std::move(done)});
    }
    wake_.notify_one();
}

void WorkerPool::Loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Tested before the queue, so jobs not yet started are dropped; one under way finishes
            // and still posts, so the io_context must outlive the pool.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        Guarded("WorkerPool::Loop", job.work);
        asio::post(io_, std::move(job.done));
    }
}
