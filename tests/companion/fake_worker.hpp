// A worker for tests: counts its calls, runs until terminated, and can be told to fail.
#pragma once

#include "companion/worker/worker.hpp"
#include "kova_exception.hpp"

#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kova::test {

// Shared with the test body: what happened to the workers, in order.
struct fake_worker_log {
	std::atomic<int> thread_procs{0};
	std::atomic<int> running{0};
	std::atomic<int> set_up_awaited{0};
	// By worker id (below 8): the one CPU its thread may run on, or -1 when it may run on several;
	// written by the worker's thread before it counts itself in thread_procs.
	std::array<std::atomic<int>, 8> only_cpu{};
	std::vector<uint32_t> destroyed; // ids, written on the pool's thread only
};

class fake_worker : public kova::bench::companion::worker::worker {
public:
	enum class fault { none, throw_in_thread, throw_std_in_thread, throw_in_async_init, fail_set_up };

	fake_worker(uint32_t id, fake_worker_log &log, fault f = fault::none) : m_id{id}, m_log{log}, m_fault{f} {}
	~fake_worker() override { m_log.destroyed.push_back(m_id); }

	void populate_create_worker_response_fields(kova::bench::companion::worker::attribute_map &fields) override
	{
		fields["fake-id"] = std::to_string(m_id);
	}

	void thread_proc() override
	{
		if (m_id < m_log.only_cpu.size())
			m_log.only_cpu[m_id] = only_cpu();
		++m_log.thread_procs;
		if (m_fault == fault::throw_in_thread)
			KOVA_THROW(KOVA_ERROR_IO_FAILED, "fake worker lost its peer");
		if (m_fault == fault::throw_std_in_thread)
			throw std::runtime_error{"fake worker broke"};
		++m_log.running;
		while (!m_terminate.load())
			std::this_thread::sleep_for(std::chrono::microseconds{100});
		--m_log.running;
	}

	void terminate() override { m_terminate.exchange(true); }

	void start_async_init() override
	{
		if (m_fault == fault::throw_in_async_init)
			KOVA_THROW(KOVA_ERROR_NO_MEMORY, "fake worker has no memory");
	}

	void await_async_init() override
	{
		++m_log.set_up_awaited;
		if (m_fault == fault::fail_set_up)
			KOVA_THROW(KOVA_ERROR_TIME_OUT, "fake worker met no peer");
	}

	[[nodiscard]] uint32_t get_id() const override { return m_id; }
	[[nodiscard]] const char *get_type() const override { return "fake"; }

private:
	static int only_cpu() noexcept
	{
		cpu_set_t set;
		if (::pthread_getaffinity_np(::pthread_self(), sizeof(set), &set) != 0 || CPU_COUNT(&set) != 1)
			return -1;
		int cpu = 0;
		while (!CPU_ISSET(cpu, &set))
			++cpu;
		return cpu;
	}

	uint32_t m_id;
	fake_worker_log &m_log;
	fault m_fault;
	std::atomic<bool> m_terminate{false};
};

} // namespace kova::test
