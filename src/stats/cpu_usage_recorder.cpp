#include "stats/cpu_usage_recorder.hpp"

#include "kova_exception.hpp"

#include <chrono>
#include <utility>

namespace kova::bench::stats {
namespace {

constexpr std::size_t reserved_sample_count = 1000;
constexpr std::chrono::milliseconds sample_period{1000};
// A last sample shorter than this joins the one before it: the statistics count in ticks of
// 10 ms, so a few ticks or none would read as an idle core.
constexpr std::chrono::milliseconds shortest_last_sample{500};

const std::vector<float> no_samples;

float mean(const std::vector<float> &values) noexcept
{
	if (values.empty())
		return 0.0f;
	float sum = 0.0f;
	for (float const value : values)
		sum += value;
	return sum / static_cast<float>(values.size());
}

} // namespace

cpu_usage_recorder::cpu_usage_recorder() : cpu_usage_recorder{utility::make_cpu_stats_provider()} {}

cpu_usage_recorder::cpu_usage_recorder(std::unique_ptr<utility::cpu_stats_provider> provider)
	: m_provider{std::move(provider)}
{
}

cpu_usage_recorder::~cpu_usage_recorder()
{
	if (m_thread.joinable()) {
		wake_to_stop();
		m_thread.join();
	}
}

void cpu_usage_recorder::start_cpu_usage_recording(const std::vector<uint32_t> &cores)
{
	if (m_thread.joinable())
		KOVA_THROW(KOVA_ERROR_BAD_STATE, "CPU usage recording is already running");

	m_selected_cores = cores;
	m_samples.clear();
	m_samples.reserve(reserved_sample_count);
	m_thread_error = nullptr;
	// The first sample then covers only the recording; the cores are checked
	// here so that a bad one fails on the caller's thread.
	(void)utility::filter_cpu_usage_stats_by_core_id_list(m_provider->query_cpu_usage(), m_selected_cores);
	m_sample_start = std::chrono::steady_clock::now();
	m_last_sample_length = {};

	m_stop_flag = false;
	m_thread = std::thread{cpu_usage_recorder_thread_proc, std::ref(*this)};
}

void cpu_usage_recorder::stop_cpu_usage_recording()
{
	if (!m_thread.joinable())
		return;
	wake_to_stop();
	m_thread.join();
	if (m_thread_error) {
		std::exception_ptr const error = std::exchange(m_thread_error, nullptr);
		std::rethrow_exception(error);
	}
}

void cpu_usage_recorder::wake_to_stop()
{
	{
		std::lock_guard const lock{m_stop_mutex};
		m_stop_flag = true;
	}
	m_stop_wake.notify_one();
}

const std::vector<float> &cpu_usage_recorder::get_cpu_usage_stats() const
{
	return m_thread.joinable() ? no_samples : m_samples;
}

void cpu_usage_recorder::query_and_record_cpu_usage(bool last)
{
	auto const now = std::chrono::steady_clock::now();
	float const usage =
		mean(utility::filter_cpu_usage_stats_by_core_id_list(m_provider->query_cpu_usage(), m_selected_cores));
	auto const covered = now - m_sample_start;
	m_sample_start = now;
	if (last && !m_samples.empty() && covered < shortest_last_sample) {
		float const before = std::chrono::duration<float>(m_last_sample_length).count();
		float const after = std::chrono::duration<float>(covered).count();
		if (before + after > 0.0f)
			m_samples.back() = (m_samples.back() * before + usage * after) / (before + after);
		return;
	}
	m_samples.push_back(usage);
	m_last_sample_length = covered;
}

void cpu_usage_recorder::cpu_usage_recorder_thread_proc(cpu_usage_recorder &recorder)
{
	using clock = std::chrono::steady_clock;
	try {
		std::unique_lock lock{recorder.m_stop_mutex};
		auto deadline = clock::now() + sample_period;
		// The last sample is read as soon as the stop comes: the time after it is not the run's.
		while (!recorder.m_stop_wake.wait_until(lock, deadline, [&recorder] { return recorder.m_stop_flag; })) {
			deadline = clock::now() + sample_period;
			lock.unlock();
			recorder.query_and_record_cpu_usage(false);
			lock.lock();
		}
		lock.unlock();
		recorder.query_and_record_cpu_usage(true);
	} catch (...) {
		recorder.m_thread_error = std::current_exception();
	}
}

} // namespace kova::bench::stats
