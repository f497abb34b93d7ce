// The run loop table: which loop measures a run, by the pipeline's kind (SDK tasks, or led by a GPU
// step) and the mode. A row names the loop of each run limit the mode takes; the first limit set, in
// the order time, jobs, bytes, picks it. A mode with none of its limits set, or without loops,
// fails with the row's text.
#include "impl/thread_data.hpp"
#include "impl/thread_data_cold.hpp"
#include "kova_exception.hpp"

#include <kova/error.h>

#include <chrono>
#include <cstdint>

namespace kova::bench::impl {

void thread_data::run_measured_loop(configuration::benchmark_mode mode, const configuration::run_limits &limits)
{
	using benchmark_mode = configuration::benchmark_mode;
	struct row {
		bool gpu_pipeline;
		benchmark_mode mode;
		void (thread_data::*time_limited)(std::chrono::seconds);
		void (thread_data::*job_count_limited)(uint64_t);
		void (thread_data::*ingress_limited)(uint64_t);
		const char *refusal;
	};
	static constexpr row table[] = {
		{false, benchmark_mode::throughput, &thread_data::run_throughput_time_limited,
		 &thread_data::run_throughput_job_count_limited, &thread_data::run_throughput_ingress_limited,
		 "No run limit set for throughput mode"},
		{false, benchmark_mode::bulk_latency, &thread_data::run_bulk_latency_time_limited,
		 &thread_data::run_bulk_latency_job_count_limited, &thread_data::run_bulk_latency_ingress_limited,
		 "No run limit set for bulk latency mode"},
		{false, benchmark_mode::precision_latency, nullptr, &thread_data::run_precision_latency, nullptr,
		 "No run limit set for precision latency mode"},
		{false, benchmark_mode::max_bandwidth, nullptr, nullptr, nullptr, "max bandwidth mode is currently disabled"},
		{true, benchmark_mode::throughput, &thread_data::run_throughput_time_limited_rhun,
		 &thread_data::run_throughput_job_count_limited_rhun, &thread_data::run_throughput_ingress_limited_rhun,
		 "No run limit set for throughput mode"},
		{true, benchmark_mode::bulk_latency, nullptr, nullptr, nullptr, "bulk latency not available for Tessel"},
		{true, benchmark_mode::precision_latency, nullptr, nullptr, nullptr,
		 "precision latency not available for Tessel"},
		{true, benchmark_mode::max_bandwidth, nullptr, nullptr, nullptr, "max bandwidth mode is currently disabled"},
	};

	for (row const &r : table) {
		if (r.gpu_pipeline != m_cold->gpu_pipeline || r.mode != mode)
			continue;
		if (r.time_limited != nullptr && limits.max_execution_time.has_value())
			return (this->*r.time_limited)(*limits.max_execution_time);
		if (r.job_count_limited != nullptr && limits.max_jobs.has_value())
			return (this->*r.job_count_limited)(*limits.max_jobs);
		if (r.ingress_limited != nullptr && limits.max_bytes.has_value())
			return (this->*r.ingress_limited)(*limits.max_bytes);
		KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, r.refusal);
	}
	KOVA_THROW(KOVA_ERROR_NOT_SUPPORTED, "Unsupported benchmark mode");
}

} // namespace kova::bench::impl
