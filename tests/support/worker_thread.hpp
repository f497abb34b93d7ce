// A companion worker's thread_proc on a thread of its own, terminated and joined when the test
// leaves, a failed assertion included; what thread_proc throws is kept. A thread that does not end
// once terminated ends the test program with a line naming it.
#pragma once

#include "support/bounded_call.hpp"
#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace kova::test {

template <typename Worker>
class worker_thread {
public:
	// How long the thread may take to end once terminated.
	static constexpr std::chrono::seconds end_limit{30};

	explicit worker_thread(Worker &w) : m_worker{w}, m_thread{[this] { run(); }} {}
	~worker_thread() { stop(); }
	worker_thread(const worker_thread &) = delete;
	worker_thread &operator=(const worker_thread &) = delete;
	std::thread &get() { return m_thread; }
	// True once thread_proc has returned or thrown, within the limit.
	bool ended_within(std::chrono::seconds limit)
	{
		return eventually([this] { return m_ended.load(); }, limit);
	}
	void stop()
	{
		if (!m_thread.joinable())
			return;
		m_worker.terminate();
		bounded_call("the join of the worker's thread after terminate", end_limit, [this] { m_thread.join(); });
	}
	// What thread_proc threw; read after stop().
	std::string failure;

private:
	void run()
	{
		try {
			m_worker.thread_proc();
		} catch (const std::exception &e) {
			failure = e.what();
		}
		m_ended = true;
	}

	Worker &m_worker;
	std::atomic<bool> m_ended{false};
	std::thread m_thread;
};

} // namespace kova::test
