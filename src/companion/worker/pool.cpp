/*
 * Runs each worker on its own thread, bound to a core taken from a fixed set. add_worker gives a
 * worker a free core and starts its asynchronous set-up; start_workers and start_worker wait for
 * those set-ups and only then start threads. Stopping tells the worker to terminate and joins its
 * thread, after which the pool collects what the thread recorded. Each thread runs
 * thread_proc_catch_handler, which turns any exception into the heap-held failure_record its
 * work_thread owns. failure_list gathers failures across workers and throws one exception carrying
 * the first code and all messages joined by "; ".
 */
#include "companion/worker/pool.hpp"

#include "companion/process_flags.hpp"
#include "kova_exception.hpp"
#include "utility/join.hpp"

#include <kova/error.h>
#include <kova/version.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

namespace kova::bench::companion::worker {
namespace {

// Assigning the message may allocate; if that throws, the message is cleared but failed and
// error_seen are still set. The release store pairs with the acquire load in take_failure so the
// code and message are visible to the pool.
void record_failure(failure_record *record, kova_error code, const char *message) noexcept
{
	try {
		record->code = code;
		record->message = message;
	} catch (...) {
		record->message.clear();
	}
	record->failed.store(true, std::memory_order_release);
	error_seen.store(true);
}

struct failure_list {
	// Only the first failure's code is kept. Example: failures with codes A then B throw A with
	// "textA; textB".
	kova_error first_code = 0;
	std::vector<std::string> texts;

	void take_from(pool::work_thread &entry)
	{
		kova_error code = 0;
		std::string text;
		if (entry.take_failure(code, text))
			add(code, std::move(text));
	}

	void take_set_up_failure_from(pool::work_thread &entry)
	{
		kova_error code = 0;
		std::string text;
		if (entry.take_set_up_failure(code, text))
			add(code, std::move(text));
	}

	void add(kova_error code, std::string text)
	{
		if (texts.empty())
			first_code = code;
		texts.push_back(std::move(text));
	}

	void throw_if_any() const
	{
		if (!texts.empty())
			KOVA_THROW(first_code, utility::join(texts, "; "));
	}
};

// Binds the calling thread to the core; when the system refuses (a core it may not use), the thread
// runs where the scheduler puts it, and says so.
void bind_to_core(uint16_t core, const worker *w) noexcept
{
	cpu_set_t set;
	CPU_ZERO(&set);
	int error = EINVAL;
	// A core at or beyond CPU_SETSIZE cannot be put in the set, so it is reported as EINVAL
	// without calling the system.
	if (core < CPU_SETSIZE) {
		CPU_SET(core, &set);
		error = ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
	}
	if (error != 0) {
		std::fprintf(stderr, "[worker id: %u, type: %s] not bound to core %u: %s\n", w->get_id(), w->get_type(),
			     core, std::strerror(error));
		std::fflush(stderr);
	}
}

} // namespace

void thread_proc_catch_handler(uint16_t core, worker *w, failure_record *record) noexcept
{
	// Binding comes before thread_proc so all of the worker's work runs on its core.
	bind_to_core(core, w);
	try {
		w->thread_proc();
	} catch (const kova::exception &e) {
		std::printf("[worker id: %u, type: %s, core: %u] Caught kova::exception. \n\tcode: \"%s\"\n\tmessage: "
			    "\"%s\"\n\tsource location: %s:%s:%u\n\tkova_cver: \"%s\"\n\tkova_rver:  \"%s\"\n",
			    w->get_id(), w->get_type(), core, kova_error_get_name(e.code()), e.what(), e.file(),
			    e.function(), e.line(), KOVA_VERSION_STRING, kova_version_runtime());
		std::fflush(stdout);
		record_failure(record, e.code(), e.what());
	} catch (const std::bad_alloc &) {
		std::printf("[worker id: %u, type: %s, core: %u] Out of memory\n", w->get_id(), w->get_type(), core);
		std::fflush(stdout);
		record_failure(record, KOVA_ERROR_NO_MEMORY, "Out of memory");
	} catch (const std::exception &e) {
		std::printf("[worker id: %u, type: %s, core: %u] Unexpected exception: %s\n", w->get_id(), w->get_type(),
			    core, e.what());
		std::fflush(stdout);
		record_failure(record, KOVA_ERROR_INVALID_VALUE, e.what());
	} catch (...) {
		std::printf("[worker id: %u, type: %s, core: %u] Unexpected exception\n", w->get_id(), w->get_type(),
			    core);
		std::fflush(stdout);
		record_failure(record, KOVA_ERROR_INVALID_VALUE, "Unexpected exception");
	}
}

pool::work_thread::work_thread(std::unique_ptr<worker> w, uint16_t core)
	: m_worker{std::move(w)}, m_core{core}, m_failure{std::make_unique<failure_record>()}
{
}

// The moved-from entry is left with a null worker, thread and record, so its stop() in its
// destructor returns at once.
pool::work_thread::work_thread(work_thread &&other) noexcept
	: m_worker{std::move(other.m_worker)},
	  m_thread{std::move(other.m_thread)},
	  m_core{other.m_core},
	  m_started{other.m_started},
	  m_failure{std::move(other.m_failure)}
{
}

pool::work_thread &pool::work_thread::operator=(work_thread &&other) noexcept
{
	if (this == &other)
		return *this;
	// A joinable std::thread destroyed by the reset below would call std::terminate, so this
	// entry's own thread is joined first.
	stop();
	m_worker = std::move(other.m_worker);
	m_thread = std::move(other.m_thread);
	m_core = other.m_core;
	m_started = other.m_started;
	m_failure = std::move(other.m_failure);
	return *this;
}

pool::work_thread::~work_thread()
{
	stop();
}

void pool::work_thread::start()
{
	if (m_started)
		return;
	// Worker and record sit on the heap, so the addresses the thread holds stay valid when the
	// vector moves this entry.
	m_thread = std::make_unique<std::thread>(thread_proc_catch_handler, m_core, m_worker.get(), m_failure.get());
	m_started = true;
}

void pool::work_thread::stop() noexcept
{
	// m_started stays true after the reset, so a stopped entry is never restarted by start().
	if (m_thread == nullptr)
		return;
	// Terminate comes before join so that the join waits for a worker already told to end.
	m_worker->terminate();
	if (m_thread->joinable())
		m_thread->join();
	m_thread.reset();
}

bool pool::work_thread::take_failure(kova_error &code, std::string &text)
{
	// reported makes each failure reach a caller once; the acquire load pairs with
	// record_failure's release store.
	if (m_failure == nullptr || m_failure->reported || !m_failure->failed.load(std::memory_order_acquire))
		return false;
	m_failure->reported = true;
	code = m_failure->code;
	text = label() + " failed: " + m_failure->message;
	return true;
}

bool pool::work_thread::take_set_up_failure(kova_error &code, std::string &text)
{
	// Only a worker never started is awaited; only kova::exception is turned into a set-up
	// failure, and any other exception passes on.
	if (m_started)
		return false;
	try {
		m_worker->await_async_init();
	} catch (const kova::exception &e) {
		code = e.code();
		text = label() + " failed to set up: " + e.what();
		return true;
	}
	return false;
}

std::string pool::work_thread::label() const
{
	return "Worker " + std::to_string(m_worker->get_id()) + " (" + m_worker->get_type() + ", core " +
	       std::to_string(m_core) + ")";
}

// m_cores keeps the given order for terminate_all_workers; m_free_cores is used from the back.
// Example: cores {2, 3, 4} go to workers as 4, then 3, then 2.
pool::pool(const std::vector<uint16_t> &cores) : m_cores{cores}, m_free_cores{cores}
{
	m_work_threads.reserve(cores.size());
	std::vector<std::string> ids;
	ids.reserve(cores.size());
	for (uint16_t const core : cores)
		ids.push_back(std::to_string(core));
	std::printf("[pool::pool] created with core set: %s\n", utility::join(ids, ", ").c_str());
}

pool::~pool()
{
	for (auto &entry : m_work_threads)
		entry.stop();
	m_work_threads.clear();
}

bool pool::add_worker(std::unique_ptr<worker> w)
{
	if (m_free_cores.empty())
		return false;
	// The core is popped only after emplace_back succeeds, so an allocation failure there leaves
	// the free list unchanged.
	uint16_t const core = m_free_cores.back();
	m_work_threads.emplace_back(std::move(w), core);
	m_free_cores.pop_back();
	try {
		m_work_threads.back().get_worker()->start_async_init();
	} catch (...) {
		// The entry just added is last; popping it destroys the worker, whose thread never
		// started, and its core is freed again.
		m_work_threads.pop_back();
		m_free_cores.push_back(core);
		throw;
	}
	return true;
}

pool::work_thread *pool::find(uint32_t id) noexcept
{
	auto const found = std::find_if(m_work_threads.begin(), m_work_threads.end(),
					[id](const work_thread &entry) { return entry.get_worker()->get_id() == id; });
	// The pointer is into the vector and stops being valid when an entry is erased or the pool is
	// cleared.
	return found == m_work_threads.end() ? nullptr : &*found;
}

pool::work_thread &pool::find_or_throw(uint32_t id)
{
	work_thread *const entry = find(id);
	if (entry == nullptr)
		KOVA_THROW(KOVA_ERROR_NOT_FOUND, "No worker with the given id exists");
	return *entry;
}

kova::optional<uint16_t> pool::get_core_of(uint32_t id) const
{
	for (auto const &entry : m_work_threads) {
		if (entry.get_worker()->get_id() == id)
			return kova::optional<uint16_t>{entry.get_core()};
	}
	return {};
}

// Every set-up is awaited before any thread starts, so one failed set-up leaves all these workers
// unstarted.
void pool::start_workers()
{
	failure_list failures;
	for (auto &entry : m_work_threads)
		failures.take_set_up_failure_from(entry);
	failures.throw_if_any();
	for (auto &entry : m_work_threads)
		entry.start();
}

void pool::start_worker(uint32_t id)
{
	work_thread &entry = find_or_throw(id);
	failure_list failures;
	failures.take_set_up_failure_from(entry);
	failures.throw_if_any();
	entry.start();
}

void pool::stop_worker(uint32_t id)
{
	work_thread &entry = find_or_throw(id);
	entry.stop();
	failure_list failures;
	// Taken after stop(), so the thread has been joined and its record is complete.
	failures.take_from(entry);
	failures.throw_if_any();
}

void pool::stop_all_workers()
{
	failure_list failures;
	for (auto &entry : m_work_threads) {
		entry.stop();
		failures.take_from(entry);
	}
	failures.throw_if_any();
}

void pool::terminate_worker(uint32_t id) noexcept
{
	auto const found = std::find_if(m_work_threads.begin(), m_work_threads.end(),
					[id](const work_thread &entry) { return entry.get_worker()->get_id() == id; });
	if (found == m_work_threads.end())
		return;
	found->stop();
	uint16_t const core = found->get_core();
	// The core goes to the back of the free list, so the next add_worker takes it first.
	m_work_threads.erase(found);
	m_free_cores.push_back(core);
}

void pool::terminate_all_workers()
{
	failure_list failures;
	for (auto &entry : m_work_threads) {
		entry.stop();
		failures.take_from(entry);
	}
	m_work_threads.clear();
	// The free list returns to construction order, so cores are handed out again from the last one
	// given.
	m_free_cores = m_cores;
	// Thrown only after clearing, so the pool is empty even when this throws.
	failures.throw_if_any();
}

} // namespace kova::bench::companion::worker
